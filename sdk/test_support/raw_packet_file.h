// Raw packet files for replay tests: packets written back to back, without framing of
// their own, exactly as a lidar's packet stream carries them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "packet_builder.h"
#include "temp_dir.h"  // TempDir, which the users of these files mostly need too

namespace quortest {

class RawPacketFile {
 public:
  // Creates (or truncates) the file at `path`.
  explicit RawPacketFile(const std::string& path);
  ~RawPacketFile();
  RawPacketFile(const RawPacketFile&) = delete;
  RawPacketFile& operator=(const RawPacketFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  RawPacketFile& add(const PacketBuilder& packet) { return add(packet.data(), packet.size()); }
  RawPacketFile& add(const std::vector<uint8_t>& bytes) { return add(bytes.data(), bytes.size()); }
  RawPacketFile& add(const void* bytes, size_t n);
  // Writes what is buffered and closes the file; false when any write failed.
  bool close();
  uint64_t bytes_written() const { return total_; }

 private:
  bool flush_();

  int fd_ = -1;
  bool failed_ = false;
  std::string pending_;
  uint64_t total_ = 0;
};

}  // namespace quortest
