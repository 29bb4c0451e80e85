// Static packet routines: checksum (QuorPacketReader), packet checks and size rules, the
// raw-data header codec, status-packet utilities, correction tables and the xyz
// conversion (QuorDataPacketUtils). Record layouts are in quor_lidar_packet.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quor_lidar_packet.h"

class RingIdConverterInterface;

class QuorPacketReader {
 public:
  // CRC-32C (initial 0xFFFFFFFF, complemented) of bytes 0-5 and 10..size-1, size being the
  // uint32 at byte 10. The caller guarantees 10 <= size <= the bytes readable at `header`.
  static uint32_t calculate_packet_crc32(const QuorCommonHeader* header);
  // Stores the checksum at byte 6 (same precondition).
  static void set_packet_crc32(QuorCommonHeader* header);
  // True when the stored checksum matches; otherwise logs the mismatch (level 4).
  static bool verify_packet_crc32(const QuorCommonHeader* header);
};

class QuorDataPacketUtils {
 public:
  // ---- Checks and size rules -------------------------------------------------------------
  // A packet with the data magic (data, message, angle-table): layout, size, checksum and
  // protocol version. `buf_len` is the number of bytes readable at `pkt`; 0 means unknown,
  // and then the caller guarantees that the packet's `size` bytes are readable. On failure
  // logs one line (level 4; level 2 for a too-new major version) and returns false.
  static bool check_data_packet(const QuorDataPacket& pkt, size_t buf_len);
  // A status packet: magic, size 674, checksum. `buf_len` as above.
  static bool check_status_packet(const QuorStatusPacket& pkt, size_t buf_len);
  // 70 + item_number x item size for the type and return mode; 0 for a block type with a
  // return mode other than 1, 2, 3. Any type without points is a fatal broken invariant.
  static size_t get_data_packet_size(QuorItemType type, uint32_t item_number, uint32_t return_mode);
  // Largest number of points the packet's items can yield; any type without points is a
  // fatal broken invariant.
  static uint32_t get_max_points_count(const QuorDataPacket& pkt);

  // ---- Raw-data datagram header ----------------------------------------------------------
  // False when `buf` or `out` is null or `len` < 10 (`out` untouched); else decodes the
  // big-endian 10-byte header.
  static bool raw4_header_from_net(const char* buf, size_t len, Raw4UdpHeader* out);
  // False when `buf` is null or `len` < 10; else writes the 10-byte big-endian form.
  static bool raw4_header_to_net(const Raw4UdpHeader& header, char* buf, size_t len);

  // ---- Status-packet utilities (own source) ----------------------------------------------
  static int32_t printf_status_packet(const QuorStatusPacket& pkt, char* buf, size_t size);
  static bool check_status_packet_fault(const QuorStatusPacket& pkt);
  static bool check_status_packet_fault_id(const QuorStatusPacket& pkt, int id);
  static bool fix_imu_status(const QuorStatusPacket& src, QuorStatusPacket& dst, bool flag);

  // ---- Point conversion (own source) -----------------------------------------------------
  static void get_xyzr_meter(QuorBlockAngles angles, uint32_t radius, uint32_t channel,
                             QuorXyzrD* out, QuorItemType type, uint32_t flag,
                             bool long_distance);
  static bool convert_to_xyz_pointcloud(const QuorDataPacket& in, QuorDataPacket* out,
                                        size_t out_size, bool crc_disable,
                                        RingIdConverterInterface* ring_id_converter,
                                        const char* anglehv_table, bool append);
  static QuorDataPacket* convert_to_xyz_pointcloud_malloced(
      const QuorDataPacket& in, RingIdConverterInterface* ring_id_converter,
      const char* anglehv_table);
};
