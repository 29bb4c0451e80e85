// Static packet routines: checksum (QuorPacketReader), packet checks and size rules, the
// raw-data header codec, status-packet utilities, correction tables and the xyz
// conversion (QuorDataPacketUtils). Record layouts are in quor_lidar_packet.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "quor_lidar_packet.h"

// Ring-id lookup used by the xyz conversion to fill QuorXyzPoint::ring_id.
class RingIdConverterInterface {
 public:
  virtual ~RingIdConverterInterface() {}
  virtual uint16_t get_ring_id(QuorLidarMode mode, uint32_t half, uint32_t scan_id,
                               uint32_t channel) = 0;
};

class QuorPacketReader {
 public:
  // CRC-32C (initial 0xFFFFFFFF, complemented) of bytes 0-5 and 10..size-1, size being the
  // uint32 at byte 10. The caller guarantees 10 <= size <= the bytes readable at `header`.
  static uint32_t calculate_packet_crc32(const QuorCommonHeader* header);
  // Stores the checksum at byte 6 (same precondition).
  static void set_packet_crc32(QuorCommonHeader* header);
  // True when the stored checksum matches; otherwise logs the mismatch (level 4).
  static bool verify_packet_crc32(const QuorCommonHeader* header);
  // HTTP checksums, forwarded to QuorUtils (quor_packet_reader_http.cpp).
  static uint32_t calculate_http_crc32(const char* text, uint32_t length, bool with_separator);
  // 1 no checksum header, 0 match, -1 mismatch; `url` may be null (body alone).
  static int verify_http_crc32(const char* url, const char* text);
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

  // ---- Point conversion (own sources) ----------------------------------------------------
  // One channel measurement to metres: angles through the sine/cosine tables, then the
  // model's near-range correction. `channel` is the channel (types 1, 9) or the laser line
  // (types 5, 7, 13, 16); a channel or line outside the correction tables gets no
  // correction. `flag` 0 selects the pin tables for the pin lines of type 13.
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
  // Compact-block field of view: h in [-10922, 10922] and v in [-10012, 2730].
  static bool is_pellanw_inside_fov_point(int32_t h_angle, int32_t v_angle);

  // Axis order of types 1, 13 and 16: when set, (x, y, z) is written as (z, -y, x).
  // Process-wide; read once per converted packet.
  static std::atomic<uint8_t> vehicle_coordinate_;

  // Laser-line maps, indexed by scan_id x channels + channel.
  static const uint8_t pellane_channel_mapping[48];
  static const uint8_t pellanw_channel_mapping[48];
  static const uint8_t pellancrest_channel_mapping[96];

  // ---- Correction tables, built from the factory tables before main ----------------------
  static constexpr double kAdjustmentUnitInMeter_ = 0.0025;
  static constexpr double kAdjustmentUnitInMeterPellan_ = 0.001;
  static const int32_t kPellanDist_[7];  // raw-radius limits of the pin distance bins

  static int32_t v_angle_offset_[10][4];                   // [item type][channel]
  static int8_t nps_adjustment_[16][64][4][2];             // [v bin][h bin][channel][x, z]
  static int8_t pellanw_nps_adjustment_[192][64][3];       // [line][h bin][x, y, z]
  static int8_t pellanw_nps_adjustment_pin_[8][192][64][3];  // [distance bin][line][h bin][xyz]
  static int8_t pellancrest_nps_adjustment_[96][64][3];    // [line][h bin][x, y, z]
  static int init_;

  static int init_f();
  static void init_f_torvik();
  static void init_f_pellan();

 private:
  static void init_pellanw_nps_adjustment_();
  static void init_pellanw_nps_adjustment_pin_();
  static void init_pellancrest_nps_adjustment_();
};
