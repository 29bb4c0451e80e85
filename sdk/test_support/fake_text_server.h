// A loopback server for the lidar's text-command framing: each connection carries one
// command line ended by a line feed; the reply is any bytes, normally ended by two line
// feeds. Replies come from a script (one per connection, in order) or, when the script
// is empty, from a handler; without either the server answers "OK\n\n".
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace quortest {

struct TextReply {
  std::string bytes = "OK\n\n";
  int delay_ms = 0;            // before the first byte
  std::vector<size_t> pieces;  // sizes of the first pieces; the rest goes in one
  int piece_gap_ms = 0;
  long close_after = -1;       // close after this many bytes
  bool hold_open = false;      // keep the connection until the client closes it
};

inline TextReply text_reply(std::string bytes, bool hold_open = false) {
  TextReply r;
  r.bytes = std::move(bytes);
  r.hold_open = hold_open;
  return r;
}

class FakeTextServer {
 public:
  // Runs on the connection after the command line was read; `command` is the line
  // without its line feed.
  using Handler = std::function<void(Conn& conn, const std::string& command)>;

  FakeTextServer();
  ~FakeTextServer();

  uint16_t port() const { return server_->port(); }
  bool ok() const { return server_->ok(); }

  void push_reply(TextReply reply);
  void set_handler(Handler handler);

  // Command lines (without the line feed) in order of arrival; a connection that ended
  // before a line feed records what it sent.
  std::vector<std::string> commands() const;
  size_t handled() const { return server_->finished(); }
  bool wait_handled(size_t count, double timeout_sec) const {
    return server_->wait_finished(count, timeout_sec);
  }
  void stop() { server_->stop(); }

  // Sends a scripted reply on `conn`.
  static void send_reply(Conn& conn, const TextReply& reply);

 private:
  void serve_(Conn& conn);

  mutable std::mutex mutex_;
  std::vector<TextReply> script_;
  size_t next_ = 0;
  Handler handler_;
  std::vector<std::string> commands_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace quortest
