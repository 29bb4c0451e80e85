// The fake lidar's maintenance service: one command line per connection (journaled by
// the underlying FakeTextServer), answered from tables:
//   text replies by exact command (sent with the blank line that closes them),
//   "get_server_info" pairs, a register map for "reg_rd %x" / "reg_wr %x %x",
//   downloads (4-byte big-endian length, payload, 33-byte MD5 text) in good or broken
//   forms, uploads (length, bytes, MD5 text; acknowledged with N, N-1 or nothing),
//   and a data stream on commands beginning with "start".
// Faults for the next connections come from the script of the text server (`text()`).
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_text_server.h"

namespace quortest {

// MD5 of `data` as 32 lowercase hexadecimal digits, computed by the system's md5sum.
std::string kit_md5_hex(const std::string& data);

struct Download {
  enum class Mode {
    kGood,             // length, payload, digest
    kWrongDigest,      // digest of other bytes
    kUpperDigest,      // the right digest in capitals
    kTruncated,        // length, then only half of the payload, then close
    kCloseAfterLength  // length only, then close
  };
  Download(std::string payload_in = "", Mode mode_in = Mode::kGood,
           std::optional<uint32_t> length_in = std::nullopt)
      : payload(std::move(payload_in)), mode(mode_in), length(length_in) {}
  std::string payload;
  Mode mode;
  std::optional<uint32_t> length;  // announced length; default: the payload size
};

struct Upload {
  enum class Ack { kExact, kOneShort, kNone };
  std::string command;
  std::string data;
  std::string digest;  // the 33 bytes as received
  bool complete = false;
};

class FakeMaintenance {
 public:
  FakeMaintenance();

  uint16_t port() const { return server_.port(); }
  FakeTextServer& text() { return server_; }
  std::vector<std::string> commands() const { return server_.commands(); }

  // `text` is sent followed by "\n\n".
  void set_reply(const std::string& command, const std::string& text);
  void set_server_info(const std::string& pairs) { set_reply("get_server_info", pairs); }
  void set_register(uint32_t address, uint32_t value);
  std::optional<uint32_t> get_register(uint32_t address) const;
  void set_download(const std::string& command, Download download);
  void set_upload(const std::string& command, Upload::Ack ack);
  std::vector<Upload> uploads() const;
  // Bytes sent on a "start..." command; the connection then stays open until the client
  // closes it, or is closed at once with `close_after`.
  void set_stream(const std::string& bytes, bool close_after = false);
  // `block` sent over and over on a "start..." command, as fast as the client takes it,
  // until the client closes.
  void set_endless_stream(const std::string& block);

 private:
  void handle_(Conn& conn, const std::string& command);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::map<uint32_t, uint32_t> registers_;
  std::map<std::string, Download> downloads_;
  std::map<std::string, Upload::Ack> upload_acks_;
  std::vector<Upload> uploads_;
  std::optional<std::string> stream_;
  bool stream_close_after_ = false;
  bool stream_endless_ = false;
  FakeTextServer server_;
};

}  // namespace quortest
