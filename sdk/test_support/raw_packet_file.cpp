/*
 * Gathers packet bytes in memory and writes them out once at least 1 MiB is pending, with the
 * remainder going out on close(), which also reports any write that failed earlier.
 */
#include "raw_packet_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace quortest {

namespace {
constexpr size_t kFlushAt = 1 << 20;
}

RawPacketFile::RawPacketFile(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

RawPacketFile::~RawPacketFile() { close(); }

RawPacketFile& RawPacketFile::add(const void* bytes, size_t n) {
  pending_.append(static_cast<const char*>(bytes), n);
  total_ += n;
  if (pending_.size() >= kFlushAt) flush_();
  return *this;
}

// A short write resumes at `done`. After an error the rest of the buffer is dropped and failed_
// stays set.
bool RawPacketFile::flush_() {
  size_t done = 0;
  while (fd_ >= 0 && done < pending_.size()) {
    ssize_t w = write(fd_, pending_.data() + done, pending_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      break;
    }
    done += (size_t)w;
  }
  pending_.clear();
  return !failed_;
}

bool RawPacketFile::close() {
  if (fd_ < 0) return false;
  flush_();
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

}  // namespace quortest
