// Fuzzes the pcap walker (record headers, link layers, IPv4 bounds, fragment reassembly,
// the payload stream) and the pcap input over it. Input: the data, message and status
// ports (16-bit little-endian each), then a capture file.
//
// First a framing of the stream that drops the rest of a datagram after an error: the
// stream must never serve more than asked, nor bytes of two datagrams in one read. Then two
// rounds of the pcap input over the same capture (read from a memory file): the file
// input's framing, checks and resynchronisation; every packet handed on is a pool unit
// that goes back to the pool, each round must end without a framing error ending it, and
// both rounds must hand on as many packets.
//
// The walkers and inputs are made once per port triple and kept (see Player), so that an
// input costs its capture's work and not some megabytes of buffers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "client_test_seam.h"
#include "input_test_seam.h"
#include "lidar_client.h"
#include "log.h"
#include "stage_client_read_pcap.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

quorvane::QuorLidarClient* client() {
  static quorvane::QuorLidarClient* c = new quorvane::QuorLidarClient("fuzz", "/dev/null", 0, 0, 0);
  return c;
}

// A walker and a pcap input for one port triple. Both allocate their reassembly slots and
// read buffers (some megabytes) when made, which is what an input must not pay for: they
// are kept for the 32 port triples seen last, and every capture opens a new stream on them.
struct Player {
  uint16_t ports[3];
  quorvane::PcapWalker walker;
  QuorLidarSourceCtx ctx;
  std::unique_ptr<quorvane::PcapInput> input;

  Player(const uint16_t p[3], int fd)
      : ports{p[0], p[1], p[2]}, walker(p[0], p[1], p[2]) {
    memset(&ctx, 0, sizeof ctx);
    ctx.source_type = SOURCE_PCAP;
    snprintf(ctx.filename, sizeof ctx.filename, "/proc/self/fd/%d", fd);
    ctx.data_port = p[0];
    ctx.message_port = p[1];
    ctx.status_port = p[2];
    input.reset(new quorvane::PcapInput(client(), ctx));
    input->send_fatal_ = [] {};
  }
};

constexpr size_t kPlayers = 32;

// The capture as a file for the pcap input, which opens it by name.
int capture_fd() {
  static int fd = memfd_create("capture", MFD_CLOEXEC);
  require(fd >= 0);
  return fd;
}

Player& player(const uint16_t ports[3]) {
  static std::vector<std::unique_ptr<Player>> players;  // most recently used last
  for (size_t i = 0; i < players.size(); ++i) {
    if (memcmp(players[i]->ports, ports, sizeof players[i]->ports) == 0) {
      std::unique_ptr<Player> p = std::move(players[i]);
      players.erase(players.begin() + (long)i);
      players.push_back(std::move(p));
      return *players.back();
    }
  }
  if (players.size() == kPlayers) players.erase(players.begin());
  players.emplace_back(new Player(ports, capture_fd()));
  return *players.back();
}

// Two rounds of the pcap input over the capture: each must hand on as many packets.
void play_rounds(Player& pl, const uint8_t* capture, size_t size) {
  quorvane::QuorLidarClient* c = client();
  const int fd = capture_fd();
  // Written over the last capture, then cut to its size: the file's pages stay.
  require(pwrite(fd, capture, size, 0) == (ssize_t)size);
  require(ftruncate(fd, (off_t)size) == 0);
  // A table cached by an earlier input would change what this one does.
  quorvane::client_seam(c).anglehv_table_cached.store(false);
  quorvane::PcapInput& in = *pl.input;
  uint64_t handed = 0;
  in.deliver_ = [&](QuorCommonHeader* p) {
    ++handed;
    quorvane::ClientServices(c).free_buffer(p);
  };
  in.deliver_after_correct_ = [&](QuorDataPacket* p) {
    ++handed;
    quorvane::ClientServices(c).free_buffer(p);
    return 0;
  };
  in.start();
  uint64_t handed_in[2], served_in[2];
  for (int round = 0; round < 2; ++round) {
    // Each time the only round of a replay without rewind (a round that hands on nothing
    // is not followed by the pause before the next one), on the same input and walker.
    in.round_ = 0;
    handed = 0;
    const uint64_t before = in.walker().datagrams_;
    require(in.read_data() == 0);
    require(in.round_ == 1);
    served_in[round] = in.walker().datagrams_ - before;
    handed_in[round] = handed;
    require(handed <= served_in[round]);
  }
  // A new round is a new stream: nothing of the last one is carried into it.
  require(handed_in[0] == handed_in[1] && served_in[0] == served_in[1]);
  require(in.read_data() == -3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quor_log_level_g = 0;
  if (size < 6) return 0;
  uint16_t ports[3];
  memcpy(ports, data, sizeof ports);
  Player& pl = player(ports);
  quorvane::PcapWalker& w = pl.walker;
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 6), size - 6, "rb");
  if (!f || quorvane::walker_seam(w).open_stream(f, "fuzz") != 0) return 0;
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
  w.close_file_();
  play_rounds(pl, data + 6, size - 6);
  return 0;
}
