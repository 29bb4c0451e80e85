// Fuzzes the data and status packet checks. Each input is tried as it is and again with its
// size field and checksum repaired, so that the layout tests behind the checksum are reached.
// Input is copied into an exact-size buffer: any read past the claimed bytes is reported.
// Every accepted spherical packet is also converted to xyz, into a 64 KiB and a 1 KiB
// buffer (both exactly sized), once and again in append mode, with and without an angle
// table.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_packet_bytes.h"
#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

namespace {

// An angle-table packet in an allocation of exactly its size: two facets of type-16 records
// (four of type 13), angles in and around the compact-block field of view.
const uint8_t* angle_table() {
  static std::unique_ptr<uint8_t[]> table;
  if (!table) {
    quortest::PacketBuilder b = quortest::PacketBuilder::anglehv_table(100);
    uint32_t seed = 12345;
    for (int r = 0; r < 12 * 65 * 2; ++r) {
      quortest::AnglePair pairs[8];
      for (auto& p : pairs) {
        seed = seed * 1664525u + 1013904223u;
        p.v_angle = static_cast<int16_t>(-11000 + static_cast<int>((seed >> 8) % 15000));
        seed = seed * 1664525u + 1013904223u;
        p.h_angle = static_cast<int16_t>(-12000 + static_cast<int>((seed >> 8) % 24000));
      }
      b.add_anglehv_record(pairs);
    }
    const std::vector<uint8_t>& bytes = b.seal().bytes();
    table.reset(new uint8_t[bytes.size()]);
    memcpy(table.get(), bytes.data(), bytes.size());
  }
  return table.get();
}

// After a successful conversion the output is a consistent, sealed xyz packet.
void require_xyz_packet(const uint8_t* out, size_t out_size, uint32_t in_type) {
  const uint32_t out_type = out[38];
  const uint32_t item_size = (uint32_t)out[42] | (uint32_t)out[43] << 8;
  const uint32_t items = (uint32_t)out[39] | (uint32_t)out[40] << 8 | (uint32_t)out[41] << 16;
  const uint32_t size = le32(out + 10);
  REQUIRE(out_type == (in_type == 1 ? 4u : in_type == 13 ? 8u : in_type == 16 ? 15u : in_type + 1));
  REQUIRE(item_size == (in_type == 1 ? 26u : 40u));
  REQUIRE((uint64_t)size == 70 + (uint64_t)items * item_size && size <= out_size);
  REQUIRE(le32(out + 6) == quortest::packet_checksum(out, size));
}

void convert_all(const QuorDataPacket& in, uint8_t vehicle) {
  const uint32_t type = in.type;
  const uint32_t max_points = QuorDataPacketUtils::get_max_points_count(in);
  QuorDataPacketUtils::vehicle_coordinate_.store(vehicle & 1, std::memory_order_relaxed);
  for (size_t out_size : {size_t{65536}, size_t{1024}}) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
    auto* pkt = reinterpret_cast<QuorDataPacket*>(out.get());
    for (const char* table : {static_cast<const char*>(nullptr), reinterpret_cast<const char*>(angle_table()) + 80}) {
      memset(out.get(), 0xA5, out_size);
      uint32_t before = 0;
      for (bool append : {false, true}) {
        const bool ok = QuorDataPacketUtils::convert_to_xyz_pointcloud(in, pkt, out_size, false, nullptr, table, append);
        const uint32_t items = (uint32_t)out[39] | (uint32_t)out[40] << 8 | (uint32_t)out[41] << 16;
        if (ok) {
          require_xyz_packet(out.get(), out_size, type);
          REQUIRE(items <= before + max_points);
        }
        before = items;
      }
    }
  }
  QuorDataPacket* m = QuorDataPacketUtils::convert_to_xyz_pointcloud_malloced(in, nullptr, nullptr);
  if (m) {
    require_xyz_packet(reinterpret_cast<const uint8_t*>(m),
                       70 + (size_t)max_points * (type == 1 ? 26 : 40), type);
    free(m);
  }
  QuorDataPacketUtils::vehicle_coordinate_.store(0, std::memory_order_relaxed);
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
      if (quor_item_type_in(type, kQuorSphereItemTypeMask)) convert_all(data, bytes[14]);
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
