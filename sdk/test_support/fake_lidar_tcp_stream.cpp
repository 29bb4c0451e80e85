/*
 * Joins packets into one byte string that serve_, installed by attach as the HTTP service's stream
 * handler, writes to each start connection.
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
  // The handler keeps `this`, so this object must outlive its use by `http`.
  http.set_stream_handler([this](Conn& c) { serve_(c); });
}

void FakeLidarTcpStream::serve_(Conn& conn) {
  std::string bytes;
  End end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that writing holds no lock; packets added later reach only later connections.
    bytes = bytes_;
    end = end_;
  }
  ++started_;
  if (!conn.write_all(bytes)) return;
  ++completed_;
  if (end == End::kPause) conn.wait_peer_close();
}

}  // namespace quortest
