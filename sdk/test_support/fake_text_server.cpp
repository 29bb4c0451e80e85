/*
 * Reads one line per connection, logs it, and answers with the next scripted reply or, once the
 * script is used up, through the handler. mutex_ guards the script, log and handler, but is not
 * held while replying.
 */
#include "fake_text_server.h"

namespace quortest {

namespace {
constexpr size_t kMaxLine = 1 << 20;
}

FakeTextServer::FakeTextServer()
    : server_(new LoopbackServer([this](Conn& c) { serve_(c); })) {}

// Stops the server before the members its callback uses are destroyed.
FakeTextServer::~FakeTextServer() { server_->stop(); }

void FakeTextServer::push_reply(TextReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeTextServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeTextServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void FakeTextServer::send_reply(Conn& conn, const TextReply& reply) {
  if (reply.delay_ms > 0 && !conn.pause_ms(reply.delay_ms)) return;
  if (!conn.write_pieces(reply.bytes, reply.pieces, reply.piece_gap_ms, reply.close_after))
    return;
  if (reply.hold_open) conn.wait_peer_close();
}

void FakeTextServer::serve_(Conn& conn) {
  std::string line;
  bool complete = conn.read_until(&line, "\n", kMaxLine);
  if (complete) line.pop_back();
  bool scripted = false;
  TextReply reply;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A line cut short is logged too and still uses up a scripted reply, though nothing is sent
    // for it.
    commands_.push_back(line);
    if (next_ < script_.size()) {
      reply = script_[next_++];
      scripted = true;
    } else {
      handler = handler_;
    }
  }
  if (!complete) return;
  // With neither script nor handler, a default TextReply is sent.
  if (scripted || !handler) {
    send_reply(conn, reply);
  } else {
    handler(conn, line);
  }
}

}  // namespace quortest
