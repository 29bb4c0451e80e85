// Fuzzes the command channel's reply bodies through the real client over loopback TCP: the
// client asks, an in-process peer answers with the input. Input: a control byte, then the
// reply body. Control bits 0-3 pick the query; bit 6: for the angle table, set the packet's
// size field to the body's length and reseal its checksum with the test kit's CRC, so that
// the fetch's check passes and the table is cached; bit 7: the rest is the whole response
// as sent (status line and headers included) instead of a body in a 200 response with the
// right length and checksum headers.
//
// Every text handed back must be terminated inside its (exactly sized) buffer; a cached
// table must be the packet that was checked.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "client_test_seam.h"
#include "fake_lidar_http.h"
#include "lidar_client.h"
#include "lidar_client_communication.h"
#include "log.h"
#include "packet_builder.h"
#include "serial_peer.h"

using quorvane::ClientServices;
using quorvane::QuorLidarClient;
using quortest::SerialPeer;

namespace {

void require(bool ok) {
  if (!ok) abort();
}

struct World {
  SerialPeer peer;
  QuorLidarClient* client = nullptr;
};

World& world() {
  static World* w = [] {
    quor_log_level_g = -1;
    World* n = new World;
    require(n->peer.ok());
    const std::string address = "127.0.0.1:" + std::to_string(n->peer.port());
    n->client = new QuorLidarClient("fuzz", address.c_str(), n->peer.port(), false, 0);
    return n;
  }();
  return *w;
}

// A text buffer of exactly `size` bytes: the result must end inside it.
void require_text(const char* buf, size_t size) { require(memchr(buf, 0, size) != nullptr); }

void query(QuorLidarClient* c, int kind, uint8_t arg) {
  quorvane::LidarClientCommunication* comm = quorvane::client_seam(c).lidar_comm.get();
  switch (kind) {
    case 0: {
      double v = 0;
      (void)c->get_attribute((arg & 1) ? "server_frame_rate" : "frame_rate", &v);
      break;
    }
    case 1: {
      const size_t size = 1 + arg % 64;
      std::unique_ptr<char[]> buf(new char[size]);
      if (c->get_attribute_string((arg & 0x80) ? "server_sn" : "sw_version", buf.get(), size) == 0)
        require_text(buf.get(), size);
      break;
    }
    case 2: {
      double h = 0, v = 0;
      (void)c->get_roi(&h, &v);
      break;
    }
    case 3: {
      QuorLidarMode m{}, p{};
      QuorLidarStatus s{};
      uint64_t t = 0;
      if (arg & 1)
        (void)c->get_mode_status(&m, &p, &s, &t);
      else
        (void)c->set_mode(static_cast<QuorLidarMode>(3), &m, &s);
      break;
    }
    case 4: {
      int d = -1, m = -1, s = -1;
      std::unique_ptr<char[]> ip(new char[33]), ip2(new char[33]);
      if (comm->get_server_udp_ports_ip(&d, &m, &s, ip.get(), 33, ip2.get(), 33) == 0) {
        require(d >= 0 && d <= 65535 && m >= 0 && m <= 65535 && s >= 0 && s <= 65535);
        require_text(ip.get(), 33);
        require_text(ip2.get(), 33);
      }
      break;
    }
    case 5: {
      int port = 0;
      std::unique_ptr<char[]> ip(new char[33]);
      if (comm->get_server_udp_raw_port(&port, ip.get(), 33) == 0) require_text(ip.get(), 33);
      break;
    }
    case 6: {
      QuorLidarState st{};
      int v = 0;
      (void)c->get_fw_state(&st, &v);
      break;
    }
    case 7: {
      QuorLogLevel level{};
      (void)comm->get_debug(&level);
      break;
    }
    case 8: {
      quorvane::client_seam(c).anglehv_table_cached.store(false);
      std::unique_ptr<char[]> out(new char[QuorLidarClient::kAnglehvTableSize]);
      if (c->get_anglehv_table(reinterpret_cast<QuorDataPacket*>(out.get())) == 0) {
        uint32_t size;
        memcpy(&size, out.get() + 10, 4);
        require(size >= sizeof(QuorCommonHeader) && size <= QuorLidarClient::kAnglehvTableSize);
        uint32_t crc;
        memcpy(&crc, out.get() + 6, 4);
        require(crc == quortest::packet_checksum(reinterpret_cast<const uint8_t*>(out.get()), size));
        require(ClientServices(c).anglehv_table_for_conversion() != nullptr);
      }
      quorvane::client_seam(c).anglehv_table_cached.store(false);
      break;
    }
    default: {
      const size_t size = 1 + arg % 48;
      std::unique_ptr<char[]> buf(new char[size]);
      int r;
      if (kind == 9)
        r = c->get_fw_version(buf.get(), (int)size);
      else if (kind == 10)
        r = c->get_sn(buf.get(), (int)size);
      else
        r = c->get_model(buf.get(), (int)size);
      if (r == 0) require_text(buf.get(), size);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const int kind = (control & 0x0F) % 12;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (kind == 8 && (control & 0x40) && body.size() >= 14) {
    const uint32_t n = (uint32_t)body.size();
    memcpy(&body[10], &n, 4);
    const uint32_t crc = quortest::packet_checksum(reinterpret_cast<const uint8_t*>(body.data()), n);
    memcpy(&body[6], &crc, 4);
  }
  std::string response;
  if (control & 0x80) {
    response = body;
  } else {
    quortest::HttpReply r;
    r.body = body;
    response = r.wire();
  }
  // set_mode sends a setting after its query: answer that with an empty 200.
  quortest::HttpReply ok;
  w.peer.set_replies({response, ok.wire()}, SerialPeer::Framing::kHttp);
  query(w.client, kind, size > 1 ? data[1] : 0);
  return 0;
}
