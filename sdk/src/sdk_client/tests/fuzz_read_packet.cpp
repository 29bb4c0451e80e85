// Fuzzes the packet framing of the stream inputs on an in-memory byte source: the input is
// the byte stream; packets are framed one after another until the framing ends. Control
// byte 0 bit 0: reseal the checksum of every complete packet with the test kit's CRC, so
// the checks behind it are reached (the stream then starts at byte 1).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "input_test_seam.h"
#include "lidar_client.h"
#include "log.h"
#include "packet_builder.h"
#include "stage_client_read_file.h"

namespace {

using quorvane::FileInput;
using quorvane::QuorLidarClient;

void require(bool ok) {
  if (!ok) abort();
}

class MemoryInput : public FileInput {
 public:
  MemoryInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx, const uint8_t* data, size_t size)
      : FileInput(lidar, ctx, 0), data_(data), size_(size) {}
  int read_fd_(char* buf, size_t len) override {
    if (size_ - pos_ < len) {
      pos_ = size_;
      return -1;
    }
    memcpy(buf, data_ + pos_, len);
    pos_ += len;
    return (int)len;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reseals packets along the stream by their size fields (as far as they reach).
void reseal_all(std::vector<uint8_t>& s) {
  size_t pos = 0;
  while (s.size() - pos >= 14) {
    uint32_t size;
    memcpy(&size, s.data() + pos + 10, 4);
    if (size < 14 || size > s.size() - pos) break;
    const uint32_t crc = quortest::packet_checksum(s.data() + pos, size);
    memcpy(s.data() + pos + 6, &crc, 4);
    pos += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (quor_log_level_g = 0, true);
  (void)quiet;
  static QuorLidarClient* client = new QuorLidarClient("fuzz", "/dev/null", 0, 0, 0);
  static std::vector<char> buffers[3] = {std::vector<char>(65536), std::vector<char>(65536),
                                         std::vector<char>(65536)};
  if (size < 1) return 0;
  std::vector<uint8_t> stream(data + 1, data + size);
  if (data[0] & 1) reseal_all(stream);
  QuorLidarSourceCtx ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.source_type = SOURCE_FILE;
  MemoryInput in(client, ctx, stream.data(), stream.size());
  for (int n = 0; n < 64; ++n) {
    size_t lens[3] = {65536, 65536, 65536};
    int version = 0;
    bool table = false;
    const int r = quorvane::input_seam(in).read_packet(
        reinterpret_cast<QuorDataPacket*>(buffers[0].data()), &lens[0],
        reinterpret_cast<QuorDataPacket*>(buffers[1].data()), &lens[1],
        reinterpret_cast<QuorStatusPacket*>(buffers[2].data()), &lens[2], version, table);
    if (r <= 0) {
      require(r >= -3);
      break;
    }
    // Exactly one length holds the packet, or none for a table.
    const int held = (lens[0] != 0) + (lens[1] != 0) + (lens[2] != 0);
    require(table ? held == 0 : held == 1);
    for (size_t l : lens) require(l <= 65536);
    if (lens[2]) require(lens[2] == 674);
  }
  return 0;
}
