// Fuzzes the UDP input's datagram path (version dispatch, protocol-1 upgrade with the
// receive offset, checks, counters, the move to the start of the unit) over a sequence of
// datagrams that one reader thread receives. Input: records of a control byte, a 16-bit
// little-endian length and that many bytes. Control bit 0: reseal the checksum with the
// test kit's CRC first, so the checks behind it are reached.
//
// Every packet handed on must start at its pool unit and fit it; the unit goes back to the
// pool, which aborts on any other pointer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "client_test_seam.h"
#include "fake_lidar_udp.h"
#include "input_test_seam.h"
#include "lidar_client.h"
#include "log.h"
#include "stage_client_read.h"

using quorvane::ClientServices;
using quorvane::QuorLidarClient;
using quorvane::UdpInput;

namespace {

void require(bool ok) {
  if (!ok) abort();
}

char* g_unit = nullptr;
QuorLidarClient* g_client = nullptr;

void take(QuorCommonHeader* p) {
  require(reinterpret_cast<char*>(p) == g_unit);
  require(p->size <= QuorLidarClient::kMaxPacketSize);
  ClientServices(g_client).free_buffer(p);
}

UdpInput* input() {
  static UdpInput* in = [] {
    quor_log_level_g = 0;
    g_client = new QuorLidarClient("fuzz", "127.0.0.1", (uint16_t)9, false, (uint16_t)0);
    UdpInput* u = static_cast<UdpInput*>(quorvane::client_seam(g_client).stage_read->input());
    u->deliver_ = [](QuorCommonHeader* p) { take(p); };
    u->deliver_after_correct_ = [](QuorDataPacket* p) {
      take(&p->common);
      return 0;
    };
    return u;
  }();
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UdpInput* in = input();
  int offset = 0;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t control = data[pos];
    size_t len = (size_t)data[pos + 1] | (size_t)data[pos + 2] << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    const uint8_t* bytes = data + pos;
    pos += len;
    in->misorder_correct_enable_ = control >> 7;  // the window path is the same hand-off here
    if (len <= 25 || len > QuorLidarClient::kMaxPacketSize - (size_t)offset) continue;
    g_unit = static_cast<char*>(ClientServices(g_client).alloc_buffer(QuorLidarClient::kMaxPacketSize));
    require(g_unit != nullptr);
    memcpy(g_unit + offset, bytes, len);
    if (control & 1) {
      std::vector<uint8_t> v(bytes, bytes + len);
      quortest::reseal(v);
      memcpy(g_unit + offset, v.data(), len);
    }
    bool delivered = false;
    quorvane::input_seam(*in).handle_datagram(g_unit, offset, len, &delivered);
    require(offset == 0 || offset == 16);
    if (!delivered) ClientServices(g_client).free_buffer(g_unit);
    g_unit = nullptr;
  }
  return 0;
}
