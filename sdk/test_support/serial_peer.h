// A TCP peer on 127.0.0.1 with an ephemeral port for fuzz targets: one thread serves the
// connections one after another, each with the next reply of a script. Cheap per input (no
// thread per connection), so that a target can drive a whole exchange of a client through
// real sockets at thousands of inputs a second.
//
// Each connection: the request is read up to its end (a blank line for HTTP, a line feed
// for a text command), the reply is written, the peer's side is shut for writing (the
// client sees the end of the stream) and whatever the client still sends is read until it
// closes (or a short wait passes). A connection beyond the script is closed at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quortest {

class SerialPeer {
 public:
  enum class Framing { kHttp, kLine };

  SerialPeer();
  ~SerialPeer();
  SerialPeer(const SerialPeer&) = delete;
  SerialPeer& operator=(const SerialPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The replies of the next connections, in order; replaces what was left of the last script.
  void set_replies(std::vector<std::string> replies, Framing framing);
  // Connections served since the last set_replies.
  size_t served() const;

 private:
  void serve_loop_();
  void serve_(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
  Framing framing_ = Framing::kHttp;
  size_t next_ = 0;
  std::thread thread_;
};

}  // namespace quortest
