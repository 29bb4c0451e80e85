// Fuzzes the protocol-1 upgrade. Input: one control byte, then the packet bytes.
// Control bits 0-1: data check at a receive offset / data check with an unknown length /
// status upgrade of the UDP form / status upgrade of the stream form; bit 2: reseal the
// checksum with the test kit's CRC first, so the layout checks behind it are reached;
// bits 3-4: receive offset 16, 0 or 8.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"
#include "quor_lidar_packet_v1_adapt.h"

namespace {
void require(bool ok) {
  if (!ok) abort();
}
uint32_t u32_at(const char* p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}
void reseal(uint8_t* p, size_t len) {
  if (len < 14) return;
  uint32_t size = u32_at(reinterpret_cast<char*>(p), 10);
  if (size < 10) return;
  if (size > len) size = (uint32_t)len;
  const uint32_t crc = quortest::packet_checksum(p, size);
  memcpy(p + 6, &crc, 4);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (quor_log_level_g = 0, true);
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const uint8_t* body = data + 1;
  const size_t len = size - 1;
  const int mode = control & 3;
  const int offsets[4] = {16, 0, 8, 16};
  int offset = offsets[(control >> 3) & 3];

  if (mode == 0 || mode == 1) {
    if (len == 0) return 0;  // a length of 0 means "unknown", never "empty"
    // The packet `offset` bytes into an exact-size buffer.
    const size_t room = (size_t)offset;
    std::vector<char> buf(room + len);
    memcpy(buf.data() + room, body, len);
    uint8_t* p = reinterpret_cast<uint8_t*>(buf.data() + room);
    if (control & 4) reseal(p, len);
    size_t avail = len;
    if (mode == 1) {
      // An unknown length is only allowed when the size field's bytes are there.
      if (len < 54 || u32_at(buf.data() + room, 10) > len) return 0;
      avail = 0;
    }
    char* pkt = buf.data() + room;
    const int before = offset;
    const bool ok = QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, avail, offset);
    if (ok && before == 16) {
      require(pkt == buf.data());
      const uint32_t new_size = u32_at(pkt, 10);
      require(new_size >= 70 && new_size <= len + 16);
      require(quortest::packet_checksum(reinterpret_cast<uint8_t*>(pkt), new_size) == u32_at(pkt, 6));
      if (pkt[38] != 102)
        require(QuorDataPacketUtils::check_data_packet(*reinterpret_cast<QuorDataPacket*>(pkt), new_size));
    }
    if (!ok) require(offset == before || (before == 0 && offset == 16));
  } else if (mode == 2) {
    const size_t room = (size_t)offset;
    std::vector<char> buf(room + len > 674 ? room + len : 674);
    memcpy(buf.data() + room, body, len);
    if (control & 4) reseal(reinterpret_cast<uint8_t*>(buf.data() + room), len);
    char* pkt = buf.data() + room;
    const bool ok = QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(&pkt, len, offset);
    if (ok && room == 16) {
      require(pkt == buf.data() && u32_at(pkt, 10) == 674);
      require(QuorDataPacketUtils::check_status_packet(*reinterpret_cast<QuorStatusPacket*>(pkt), 674));
    }
  } else {
    const size_t cap = len > 674 ? len : 674;
    const size_t buf_len = (control & 0x20) ? cap : len;  // sometimes shorter than a packet
    std::vector<char> buf(cap);
    memcpy(buf.data(), body, len);
    if (control & 4) reseal(reinterpret_cast<uint8_t*>(buf.data()), len);
    if (QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(buf.data(), buf_len)) {
      require(buf_len >= 674);
      require(QuorDataPacketUtils::check_status_packet(*reinterpret_cast<QuorStatusPacket*>(buf.data()), 674));
    }
  }
  return 0;
}
