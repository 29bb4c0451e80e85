// Fuzzes the data and status packet checks. Each input is tried as it is and again with its
// size field and checksum repaired, so that the layout tests behind the checksum are reached.
// Input is copied into an exact-size buffer: any read past the claimed bytes is reported.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

namespace {

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// buf_len 0: the caller vouches for the packet's size bytes (only used when size == len).
void check_both(const uint8_t* bytes, size_t len, size_t buf_len) {
  const auto& data = *reinterpret_cast<const QuorDataPacket*>(bytes);
  if (QuorDataPacketUtils::check_data_packet(data, buf_len)) {
    const uint32_t size = le32(bytes + 10);
    REQUIRE(len >= 70 && size >= 70 && size <= len);
    REQUIRE(bytes[0] == 0x6A && bytes[1] == 0x17);
    REQUIRE(QuorPacketReader::verify_packet_crc32(&data.common));
    const uint32_t type = bytes[38];
    if (quor_item_type_in(type, kQuorPointItemTypeMask)) {
      const uint32_t items = (uint32_t)bytes[39] | (uint32_t)bytes[40] << 8 | (uint32_t)bytes[41] << 16;
      const uint32_t item_size = (uint32_t)bytes[42] | (uint32_t)bytes[43] << 8;
      REQUIRE((uint64_t)size == 70 + (uint64_t)items * item_size);
      REQUIRE(QuorDataPacketUtils::get_data_packet_size(static_cast<QuorItemType>(type), items,
                                                        data.return_mode()) == size);
      (void)QuorDataPacketUtils::get_max_points_count(data);
    } else if (type == 2 || type == 3) {
      REQUIRE(size > 110 && le32(bytes + 70) + 70 == size);
    } else {
      REQUIRE(type == 100 || type == 101);
      REQUIRE(size >= 80);
    }
  }
  const auto& status = *reinterpret_cast<const QuorStatusPacket*>(bytes);
  if (QuorDataPacketUtils::check_status_packet(status, buf_len)) {
    REQUIRE(len >= 674 && le32(bytes + 10) == 674);
    REQUIRE(bytes[0] == 0x6B && bytes[1] == 0x18);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor_log_level_g = 1;  // the checks log every rejection at level 4
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t len) {
  if (len == 0) return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
  memcpy(buf.get(), input, len);
  check_both(buf.get(), len, len);

  if (len >= 14 && len <= UINT32_MAX) {
    const uint32_t size = (uint32_t)len;
    memcpy(buf.get() + 10, &size, 4);
    const uint32_t crc = quortest::packet_checksum(buf.get(), len);
    memcpy(buf.get() + 6, &crc, 4);
    check_both(buf.get(), len, len);
    check_both(buf.get(), len, 0);
  }
  return 0;
}
