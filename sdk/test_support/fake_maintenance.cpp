/*
 * Answers maintenance commands from tables that a test fills in. The text server hands handle_ the
 * complete command lines that its own script did not answer. handle_ tries exact text replies
 * first, then register access, downloads, uploads and the start stream, so a text reply overrides
 * the other kinds for the same command. mutex_ guards the tables and is released before connection
 * I/O, so a slow client does not block the setters.
 */
#include "fake_maintenance.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace quortest {

namespace {

std::string be32(uint32_t v) {
  std::string s(4, 0);
  s[0] = (char)(v >> 24);
  s[1] = (char)(v >> 16);
  s[2] = (char)(v >> 8);
  s[3] = (char)v;
  return s;
}

}  // namespace

// Writes the data to a temporary file and runs md5sum on it. The result is empty when the file
// cannot be created or the command prints nothing.
std::string kit_md5_hex(const std::string& data) {
  char path[] = "/tmp/quor_kit_md5_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(fd);
  std::string cmd = std::string("/usr/bin/md5sum ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[128];
    // md5sum prints the digest followed by the file name; only the 32 digits are kept.
    if (fgets(buf, sizeof buf, p)) out.assign(buf, 32);
    pclose(p);
  }
  unlink(path);
  return out;
}

// The handler captures this. server_ is the last member declared and so the first destroyed, which
// stops the server while the tables and mutex still exist.
FakeMaintenance::FakeMaintenance() {
  server_.set_handler([this](Conn& c, const std::string& cmd) { handle_(c, cmd); });
}

void FakeMaintenance::set_reply(const std::string& command, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[command] = text;
}

void FakeMaintenance::set_register(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  registers_[address] = value;
}

std::optional<uint32_t> FakeMaintenance::get_register(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registers_.find(address);
  if (it == registers_.end()) return std::nullopt;
  return it->second;
}

void FakeMaintenance::set_download(const std::string& command, Download download) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloads_[command] = std::move(download);
}

void FakeMaintenance::set_upload(const std::string& command, Upload::Ack ack) {
  std::lock_guard<std::mutex> lock(mutex_);
  upload_acks_[command] = ack;
}

std::vector<Upload> FakeMaintenance::uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

void FakeMaintenance::set_stream(const std::string& bytes, bool close_after) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ = bytes;
  stream_close_after_ = close_after;
  stream_endless_ = false;
}

void FakeMaintenance::set_endless_stream(const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_ = block;
  stream_close_after_ = false;
  // An empty block would make the endless loop spin without sending, so it becomes an ordinary
  // empty stream that stays open until the client closes.
  stream_endless_ = !block.empty();
}

void FakeMaintenance::handle_(Conn& conn, const std::string& command) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto reply = replies_.find(command);
  if (reply != replies_.end()) {
    std::string text = reply->second + "\n\n";
    lock.unlock();
    conn.write_all(text);
    return;
  }
  unsigned address = 0, value = 0;
  char tail;
  // The trailing %c detects extra text: "reg_rd 1f" converts one item and matches, while "reg_rd
  // 1f x" converts two and falls through.
  if (sscanf(command.c_str(), "reg_rd %x%c", &address, &tail) == 1) {
    auto it = registers_.find(address);
    char text[64];
    if (it != registers_.end())
      snprintf(text, sizeof text, "reg_rd: %x %x\n\n", address, it->second);
    else
      snprintf(text, sizeof text, "Error: no register %x\n\n", address);
    lock.unlock();
    conn.write_all(text);
    return;
  }
  // Both numbers are hexadecimal, so "reg_wr 10 ff" stores 255 at address 16, creating the
  // register if it was absent.
  if (sscanf(command.c_str(), "reg_wr %x %x%c", &address, &value, &tail) == 2) {
    registers_[address] = value;
    lock.unlock();
    conn.write_all("OK\n\n");
    return;
  }
  auto download = downloads_.find(command);
  if (download != downloads_.end()) {
    // Copied because the table may change once the lock is released, and hashing and sending take
    // time.
    Download d = download->second;
    lock.unlock();
    // An explicit length changes only the announcement; the payload is still sent in full in the
    // modes that reach the end.
    uint32_t length = d.length ? *d.length : (uint32_t)d.payload.size();
    std::string digest = kit_md5_hex(d.payload);
    switch (d.mode) {
      case Download::Mode::kGood:
        break;
      case Download::Mode::kWrongDigest:
        digest = kit_md5_hex(d.payload + "x");
        break;
      case Download::Mode::kUpperDigest:
        for (auto& c : digest) c = (char)toupper((unsigned char)c);
        break;
      case Download::Mode::kTruncated:
        conn.write_all(be32(length) + d.payload.substr(0, d.payload.size() / 2));
        return;
      case Download::Mode::kCloseAfterLength:
        conn.write_all(be32(length));
        return;
    }
    // The terminator makes the digest 33 bytes on the wire.
    digest.push_back('\0');
    if (conn.write_all(be32(length)) && conn.write_all(d.payload) && conn.write_all(digest))
      conn.wait_peer_close();
    return;
  }
  auto upload = upload_acks_.find(command);
  if (upload != upload_acks_.end()) {
    Upload::Ack ack = upload->second;
    lock.unlock();
    Upload u;
    u.command = command;
    unsigned char len[4];
    bool ok = conn.read_exact(len, 4);
    uint32_t n = ok ? ((uint32_t)len[0] << 24 | (uint32_t)len[1] << 16 | (uint32_t)len[2] << 8 | len[3]) : 0;
    // The announced length is limited to below 64 MiB before memory is reserved for it. A larger
    // one is still recorded, as an incomplete upload with no data.
    if (ok && n < (64u << 20)) {
      u.data.resize(n);
      u.digest.resize(33);
      ok = (n == 0 || conn.read_exact(&u.data[0], n)) && conn.read_exact(&u.digest[0], 33);
      u.complete = ok;
    }
    {
      // Recorded before the acknowledgement, so a client that has seen it can already find its
      // upload in uploads(). Incomplete uploads are listed too.
      std::lock_guard<std::mutex> relock(mutex_);
      uploads_.push_back(u);
    }
    if (!u.complete || ack == Upload::Ack::kNone) return;
    conn.write_all(be32(ack == Upload::Ack::kExact ? n : n - 1));
    conn.wait_peer_close();
    return;
  }
  // Matches by prefix, so arguments after "start" are ignored. Without a configured stream the
  // command gets the unknown-command error.
  if (command.compare(0, 5, "start") == 0 && stream_) {
    std::string bytes = *stream_;
    bool close_after = stream_close_after_;
    bool endless = stream_endless_;
    lock.unlock();
    if (endless) {
      // Ends only when a write fails, as when the client closes.
      while (conn.write_all(bytes)) {
      }
      return;
    }
    if (conn.write_all(bytes) && !close_after) conn.wait_peer_close();
    return;
  }
  lock.unlock();
  conn.write_all("Error: unknown command " + command + "\n\n");
}

}  // namespace quortest
