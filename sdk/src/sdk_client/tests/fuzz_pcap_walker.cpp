// Fuzzes the pcap walker (record headers, link layers, IPv4 bounds, fragment reassembly,
// the payload stream) together with a framing of the stream that reads packets as the
// file input does and drops the rest of a datagram after a framing error. Input: the
// data, message and status ports (16-bit little-endian each), then a capture file.
//
// The stream must never serve more than asked, nor bytes of two datagrams in one read.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "stage_client_read_pcap.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quor_log_level_g = 0;
  if (size < 6) return 0;
  uint16_t ports[3];
  memcpy(ports, data, sizeof ports);
  quorvane::PcapWalker w(ports[0], ports[1], ports[2]);
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 6), size - 6, "rb");
  if (!f || w.open_stream_(f, "fuzz") != 0) return 0;
  static char buf[70000];
  for (int guard = 0; guard < 100000; ++guard) {
    const uint64_t before = w.datagrams_;
    int r = w.read_fd_(buf, 26);
    require(r >= 0 && r <= 26);
    if (r == 0) break;
    uint32_t psize;
    memcpy(&psize, buf + 10, sizeof psize);
    if (r != 26 || psize < 26 || psize > 65536) {
      w.drop_datagram_();
      continue;
    }
    r = w.read_fd_(buf + 26, psize - 26);
    require(r >= 0 && r <= (int)psize - 26);
    // A packet never reaches into the next datagram.
    require(w.datagrams_ == before + 1);
    if (r != (int)psize - 26) w.drop_datagram_();
  }
  return 0;
}
