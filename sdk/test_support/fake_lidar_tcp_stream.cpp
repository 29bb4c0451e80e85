/*
 * Replays one stored byte script to each connection the HTTP service hands over, from a copy taken
 * under the lock, so packets added later reach only later connections.
 */
#include "fake_lidar_tcp_stream.h"

namespace quortest {

FakeLidarTcpStream& FakeLidarTcpStream::add(const PacketBuilder& packet) {
  return add(packet.bytes());
}

FakeLidarTcpStream& FakeLidarTcpStream::add(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return *this;
}

void FakeLidarTcpStream::set_end(End end) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_ = end;
}

void FakeLidarTcpStream::attach(FakeLidarHttp& http) {
  // The handler holds a bare pointer to this object, which must outlive its use by the service.
  http.set_stream_handler([this](Conn& c) { serve_(c); });
}

std::vector<std::string> FakeLidarTcpStream::after_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return after_request_;
}

void FakeLidarTcpStream::serve_(Conn& conn) {
  // A client sends its request in one write: whatever follows the blank line is there at
  // once.
  char after[64];
  const long n = conn.read_some(after, sizeof after, 100);
  std::string bytes;
  End end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    after_request_.push_back(n > 0 ? std::string(after, (size_t)n) : std::string());
    bytes = bytes_;
    end = end_;
  }
  // Raised after the record above: a test that sees started() reach 2 finds at least two entries
  // in after_request().
  ++started_;
  if (!conn.write_all(bytes)) return;
  // Counted before the pause, so a test can see the script sent while the connection is still
  // open.
  ++completed_;
  if (end == End::kPause) conn.wait_peer_close();
}

}  // namespace quortest
