// Fuzzes the pcap walker (record headers, link layers, IPv4 bounds, fragment reassembly,
// the payload stream) and the pcap input over it. Input: the data, message and status
// ports (16-bit little-endian each), then a capture file.
//
// First a framing of the stream that drops the rest of a datagram after an error: the
// stream must never serve more than asked, nor bytes of two datagrams in one read. Then one
// round of the pcap input over the same capture (read from a memory file): the file
// input's framing, checks and resynchronisation; every packet handed on is a pool unit
// that goes back to the pool, and the round must end without a framing error ending it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lidar_client.h"
#include "log.h"
#include "stage_client_read_pcap.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

void play_round(const uint16_t ports[3], const uint8_t* capture, size_t size) {
  static quorvane::QuorLidarClient* client =
      new quorvane::QuorLidarClient("fuzz", "/dev/null", 0, 0, 0);
  static int fd = memfd_create("capture", 0);
  require(fd >= 0);
  require(ftruncate(fd, 0) == 0);
  require(pwrite(fd, capture, size, 0) == (ssize_t)size);
  QuorLidarSourceCtx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.source_type = SOURCE_PCAP;
  snprintf(ctx.filename, sizeof ctx.filename, "/proc/self/fd/%d", fd);
  ctx.data_port = ports[0];
  ctx.message_port = ports[1];
  ctx.status_port = ports[2];
  quorvane::PcapInput in(client, ctx);
  uint64_t handed = 0;
  in.deliver_ = [&](QuorCommonHeader* p) {
    ++handed;
    client->free_buffer_(p);
  };
  in.deliver_after_correct_ = [&](QuorDataPacket* p) {
    ++handed;
    client->free_buffer_(p);
    return 0;
  };
  in.send_fatal_ = [] {};
  in.start();
  require(in.read_data() == 0);
  require(in.round_ == 1);
  require(handed <= in.walker().datagrams_);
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
  play_round(ports, data + 6, size - 6);
  return 0;
}
