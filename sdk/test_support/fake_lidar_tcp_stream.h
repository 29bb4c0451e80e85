// The fake lidar's TCP packet stream: attached to the fake HTTP service, it answers the
// request "GET /start/ HTTP/1.0" with a scripted list of packets, back to back, and then
// either pauses (keeps the connection open and silent until the client closes it) or
// closes the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fake_lidar_http.h"
#include "packet_builder.h"

namespace quortest {

class FakeLidarTcpStream {
 public:
  enum class End { kPause, kClose };

  FakeLidarTcpStream& add(const PacketBuilder& packet);
  FakeLidarTcpStream& add(const std::vector<uint8_t>& bytes);
  void set_end(End end);
  // Serves the start requests of `http` from now on.
  void attach(FakeLidarHttp& http);
  // Connections that asked for the stream, and those whose whole script went out.
  size_t started() const { return started_.load(); }
  size_t completed() const { return completed_.load(); }
  // Per started connection, the bytes that followed the request's blank line before the
  // stream began (what arrived within 100 ms; "" when nothing did).
  std::vector<std::string> after_request() const;

 private:
  void serve_(Conn& conn);

  mutable std::mutex mutex_;
  std::string bytes_;
  End end_ = End::kPause;
  std::vector<std::string> after_request_;
  std::atomic<size_t> started_{0};
  std::atomic<size_t> completed_{0};
};

}  // namespace quortest
