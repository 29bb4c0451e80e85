// Fuzzes the conversion of the compact block types through a hostile angle table: any table
// packet whose size field stays within the bytes held (what the library's fetch, the node's
// table file and its packet messages all make sure of) with any records, against data
// packets that pass the packet check. Input: a control byte, a 16-bit little-endian table
// length, the table, then the data packet. Control bit 0: set the table's size field to its
// length; bit 1: set the data packet's size field to its length and reseal its checksum with
// the test kit's CRC, so that the check passes and the conversion is reached; bit 2: the
// vehicle coordinate frame.
//
// The table and the packet lie in exact-size allocations, and the output in an exact-size
// buffer of 64 KiB or (bit 3) 1 KiB: any access past them is reported. A conversion that
// succeeds gives a consistent, sealed xyz packet.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_packet_bytes.h"
#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quor_log_level_g = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t control = data[0];
  size_t table_len = (size_t)data[1] | (size_t)data[2] << 8;
  if (table_len > size - 3) table_len = size - 3;
  if (table_len < kQuorAnglehvTableOffset) return 0;
  std::unique_ptr<uint8_t[]> table(new uint8_t[table_len]);
  memcpy(table.get(), data + 3, table_len);
  if (control & 1) {
    const uint32_t n = (uint32_t)table_len;
    memcpy(table.get() + 10, &n, 4);
  }
  if (le32(table.get() + 10) > table_len) return 0;  // outside the callers' contract

  const size_t len = size - 3 - table_len;
  if (len < 70) return 0;
  std::unique_ptr<uint8_t[]> packet(new uint8_t[len]);
  memcpy(packet.get(), data + 3 + table_len, len);
  if (control & 2) {
    const uint32_t n = (uint32_t)len;
    memcpy(packet.get() + 10, &n, 4);
    const uint32_t crc = quortest::packet_checksum(packet.get(), len);
    memcpy(packet.get() + 6, &crc, 4);
  }
  const auto* in = reinterpret_cast<const QuorDataPacket*>(packet.get());
  if (!quor_lidar_check_data_packet(in, len)) return 0;

  const size_t out_size = (control & 8) ? 1024 : 65536;
  std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
  QuorDataPacketUtils::vehicle_coordinate_.store((control & 4) != 0, std::memory_order_relaxed);
  const uint32_t type = packet[38];
  if (quor_lidar_convert_to_xyz_pointcloud2(in, reinterpret_cast<QuorDataPacket*>(out.get()), out_size,
                                            false, reinterpret_cast<const QuorDataPacket*>(table.get()))) {
    const uint32_t out_type = out[38];
    const uint32_t item_size = (uint32_t)out[42] | (uint32_t)out[43] << 8;
    const uint32_t items = (uint32_t)out[39] | (uint32_t)out[40] << 8 | (uint32_t)out[41] << 16;
    const uint32_t out_len = le32(out.get() + 10);
    REQUIRE(out_type == (type == 1 ? 4u : type == 13 ? 8u : type == 16 ? 15u : type + 1));
    REQUIRE((uint64_t)out_len == 70 + (uint64_t)items * item_size && out_len <= out_size);
    REQUIRE(items <= QuorDataPacketUtils::get_max_points_count(*in));
    REQUIRE(le32(out.get() + 6) == quortest::packet_checksum(out.get(), out_len));
  }
  QuorDataPacketUtils::vehicle_coordinate_.store(false, std::memory_order_relaxed);
  return 0;
}
