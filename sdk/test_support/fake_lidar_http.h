// The fake lidar's HTTP command service: a loopback server that records every raw
// request and answers from a script (one reply per connection, in order) or, when the
// script is empty, from its attribute table:
//   "/command/?get_<name>"        -> 200 with the attribute's text, 404 when unknown
//   "/command/?set_<name>=<value>" -> stores the value, 200 with an empty body
// Replies carry Content-Length, the X-QUOR-CRC32 checksum of the body (text up to its
// first NUL) and the protocol version headers 4 and 0 unless the reply says otherwise.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace quortest {

// CRC-32C (start 0xFFFFFFFF, result inverted), bit by bit: the test kit's own.
uint32_t kit_crc32c(const void* data, size_t length, uint32_t crc = 0xFFFFFFFFu);
// "%8x" of `crc`.
std::string crc_header_text(uint32_t crc);

struct HttpReply {
  enum class Crc { kRight, kWrong, kAbsent };

  int status = 200;
  std::string body;
  Crc crc = Crc::kRight;
  // Header name of the length ("" for none) and its value (default: the body size).
  std::string length_name = "Content-Length";
  std::optional<std::string> length_value;
  // Version headers; nullopt leaves the header out.
  std::optional<std::string> major = std::string("4");
  std::optional<std::string> minor = std::string("0");
  std::vector<std::string> extra_headers;  // whole lines without CR LF
  // When set, these bytes are sent instead of a built response.
  std::optional<std::string> raw;

  // Misbehaviour on the wire.
  int delay_ms = 0;               // before the first byte
  std::vector<size_t> pieces;     // sizes of the first pieces; the rest goes in one
  int piece_gap_ms = 0;           // pause between pieces
  long close_after = -1;          // close after this many bytes
  bool hold_open = false;         // keep the connection until the client closes it

  // The response bytes this reply describes.
  std::string wire() const;
};

class FakeLidarHttp {
 public:
  FakeLidarHttp();
  ~FakeLidarHttp();

  uint16_t port() const { return server_->port(); }
  bool ok() const { return server_->ok(); }

  void push_reply(HttpReply reply);
  void set_attribute(const std::string& name, const std::string& value);
  std::optional<std::string> attribute(const std::string& name) const;

  void remove_attribute(const std::string& name);

  // Decides what a setting "/command/?set_<name>=<value>" stores under <name> (by default
  // the value itself); called without the service's lock, so it may call back into it.
  // E.g. a lidar that switches its UDP streams on when told its ports.
  typedef std::function<std::string(const std::string& name, const std::string& value)> SetHook;
  void set_on_set(SetHook hook);
  // Serves the packet-stream request "/start/" on its connection (see fake_lidar_tcp_stream.h).
  typedef std::function<void(Conn& conn)> StreamHandler;
  void set_stream_handler(StreamHandler handler);

  // The replies a live client's start asks for: the attributes "sw_version",
  // "command_line", "fw_version", "lidar_id", "debug", "udp_ports_ip",
  // "status_interval_ms", "sn" and "frame_rate" with plausible values. "udp_ports_ip" names
  // no ports ("0,0,0,127.0.0.1"): a started UDP client then opens no socket and ends its
  // read with "cannot read from lidar" (code 3); tests of the UDP streams set their own ports.
  void set_start_attributes();
  // Request targets of the start queries, in the order start sends them.
  static std::vector<std::string> start_queries();

  // The lidar queries beyond the start ones: "model" ("t"), "mode_status" (mode 3,
  // previous mode 3, status 2, 0 ms in transition: "3,3,2,0"), "fw_state" ("2,0") and
  // "roi" ("0.000000,0.000000"). A setting "mode=<m>" also moves "mode_status" on to
  // "<m>,<old mode>,2,0" (as long as "mode_status" is set).
  void set_query_attributes();
  // The binary body of "/command/?get_anglehv_table" (an angle-table packet, built by the
  // test, with whatever checksum and size field it carries).
  void set_anglehv_table(const std::string& packet);
  // Settings of `name` are answered with `status` (and nothing is stored) until
  // clear_failing(name).
  void fail_setting(const std::string& name, int status = 500);
  void clear_failing(const std::string& name);
  // Every setting's command text ("<name>=<value>") in order of arrival, failed ones
  // included.
  std::vector<std::string> set_commands() const;
  // Requests seen with exactly this target.
  size_t count_target(const std::string& target) const;

  // Raw requests (everything read up to and including the blank line) in order of arrival.
  std::vector<std::string> requests() const;
  // Request targets of every request seen, in order of arrival ("" for a malformed one).
  std::vector<std::string> targets() const;
  // Connections fully handled so far.
  size_t handled() const { return server_->finished(); }
  bool wait_handled(size_t count, double timeout_sec) const {
    return server_->wait_finished(count, timeout_sec);
  }
  void stop() { server_->stop(); }

  // The request target of a raw request ("" when the request line is malformed).
  static std::string target_of(const std::string& request);
  // The exact request the client must send for `url`.
  static std::string expected_request(const std::string& url);

 private:
  void serve_(Conn& conn);
  HttpReply answer_(const std::string& target);

  mutable std::mutex mutex_;
  std::vector<HttpReply> script_;
  SetHook on_set_;
  StreamHandler stream_handler_;
  size_t next_ = 0;
  std::map<std::string, std::string> attributes_;
  std::map<std::string, int> failing_;
  std::vector<std::string> set_commands_;
  std::vector<std::string> requests_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace quortest
