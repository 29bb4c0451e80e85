// Byte layouts of everything a lidar sends and the library hands to applications: the
// common packet header, data packets and their item records, the message item, the status
// packet, angle-table and ring-id-table packets, and the raw-data datagram header.
//
// All records are packed and little-endian; offsets and sizes are pinned by static_asserts
// below. Whole-byte fields are plain members of the packed records (the compiler emits
// unaligned loads for them; never bind a pointer or reference to such a member). Fields
// narrower than a byte or crossing byte boundaries are read and written through
// quor_get_bits / quor_get_sbits / quor_set_bits, never through compiler bit-fields.
//
// The header also compiles as C (C99): there the records have the same layout without
// their accessors, the enumeration types are int32_t and the constants are enumeration
// constants of the same values.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------------------
// Bit-field accessor
//
// A field is addressed by its first bit counted from byte 0 of the record (bit n is bit
// n % 8 of byte n / 8) and its width; a field that spans bytes takes its low bits from the
// lower byte. Widths of 1 to 56 bits.
// ---------------------------------------------------------------------------------------

#ifdef __cplusplus
inline uint64_t quor_get_bits(const void* record, unsigned first_bit, unsigned width) {
  const uint8_t* p = static_cast<const uint8_t*>(record) + first_bit / 8;
  const unsigned shift = first_bit % 8;
  const unsigned nbytes = (shift + width + 7) / 8;
  uint64_t v = 0;
  for (unsigned i = 0; i < nbytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return (v >> shift) & ((static_cast<uint64_t>(1) << width) - 1);
}

// Two's complement field of the given width, sign-extended.
inline int64_t quor_get_sbits(const void* record, unsigned first_bit, unsigned width) {
  const uint64_t sign = static_cast<uint64_t>(1) << (width - 1);
  const uint64_t v = quor_get_bits(record, first_bit, width);
  return static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
}

// Stores the low `width` bits of `value` (a negative value is stored as its two's
// complement of that width); the bits around the field are left unchanged.
inline void quor_set_bits(void* record, unsigned first_bit, unsigned width, uint64_t value) {
  uint8_t* p = static_cast<uint8_t*>(record) + first_bit / 8;
  const unsigned shift = first_bit % 8;
  const unsigned nbytes = (shift + width + 7) / 8;
  const uint64_t mask = ((static_cast<uint64_t>(1) << width) - 1) << shift;
  uint64_t v = 0;
  for (unsigned i = 0; i < nbytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  v = (v & ~mask) | ((value << shift) & mask);
  for (unsigned i = 0; i < nbytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Accessor pairs for a field at a fixed bit position of the enclosing record.
#define QUOR_UBITS(name, first_bit, width)                                                  \
  uint32_t name() const { return static_cast<uint32_t>(quor_get_bits(this, first_bit, width)); } \
  void set_##name(uint32_t v) { quor_set_bits(this, first_bit, width, v); }
#define QUOR_SBITS(name, first_bit, width)                                                 \
  int32_t name() const { return static_cast<int32_t>(quor_get_sbits(this, first_bit, width)); } \
  void set_##name(int32_t v) { quor_set_bits(this, first_bit, width, static_cast<uint64_t>(static_cast<int64_t>(v))); }
#define QUOR_CONSTANT(type, name, value) constexpr type name = value;
#else
#define QUOR_UBITS(name, first_bit, width)
#define QUOR_SBITS(name, first_bit, width)
#define QUOR_CONSTANT(type, name, value) enum { name = value };
#endif

// ---------------------------------------------------------------------------------------
// Constants and enumerations
// ---------------------------------------------------------------------------------------

QUOR_CONSTANT(uint16_t, kQuorDataPacketMagic, 0x176A)    // data, message, angle-table, ring-id
QUOR_CONSTANT(uint16_t, kQuorStatusPacketMagic, 0x186B)  // status packets
QUOR_CONSTANT(uint8_t, kQuorProtocolMajorVersion, 4)
QUOR_CONSTANT(uint8_t, kQuorProtocolMinorVersion, 0)
QUOR_CONSTANT(size_t, kQuorCommonHeaderSize, 26)
QUOR_CONSTANT(size_t, kQuorDataPacketHeaderSize, 70)     // items start here
QUOR_CONSTANT(size_t, kQuorStatusPacketSize, 674)
QUOR_CONSTANT(size_t, kQuorAnglehvTableOffset, 80)       // first angle-table record
QUOR_CONSTANT(size_t, kQuorRingIdTableSize, 256)         // payload of a ring-id table packet
QUOR_CONSTANT(size_t, kQuorMessageTextOffset, 40)        // text offset inside a message item

// Item type (byte 38 of a data packet). Only the angle-table types carry a name; every
// other type is used by its value:
//   1 QuorBlock1/QuorBlock2, 2/3 message item, 4 QuorXyzPoint,
//   5/7/9 QuorEnBlock1/QuorEnBlock2, 6/8/10/15 QuorEnXyzPoint,
//   13/16 QuorCompactBlock1/QuorCompactBlock2, 100/101 angle table, 102 ring-id table.
#ifdef __cplusplus
enum QuorItemType : int32_t {
#else
typedef int32_t QuorItemType;
enum QuorItemType {
#endif
  QUOR_PELLANW_ITEM_TYPE_ANGLEHV_TABLE = 100,
};

// Type sets as bit masks over the type value; defined for types 0 to 16 only, so test
// membership with quor_item_type_in(), which range-checks before shifting.
QUOR_CONSTANT(uint32_t, kQuorSphereItemTypeMask, 0x122A2)          // {1, 5, 7, 9, 13, 16}
QUOR_CONSTANT(uint32_t, kQuorXyzItemTypeMask, 0x8550)              // {4, 6, 8, 10, 15}
QUOR_CONSTANT(uint32_t, kQuorPointItemTypeMask, 0x1A7F2)           // sphere and xyz types
QUOR_CONSTANT(uint32_t, kQuorPellanCorrectionItemTypeMask, 0x120A0)  // {5, 7, 13, 16}
QUOR_CONSTANT(uint32_t, kQuorMessageItemTypeMask, 0xC)             // {2, 3}

#ifdef __cplusplus
inline bool quor_item_type_in(uint32_t type, uint32_t mask) {
  return type <= 16 && ((mask >> type) & 1u) != 0;
}

// The two angle-table types, 100 and 101.
inline bool quor_item_type_is_anglehv_table(uint32_t type) {
  return type == QUOR_PELLANW_ITEM_TYPE_ANGLEHV_TABLE ||
         type == QUOR_PELLANW_ITEM_TYPE_ANGLEHV_TABLE + 1;
}
#endif

// Lidar mode (byte 24) and status (byte 25); values as the lidar defines them. Only the
// ones the library tests are named, by their value: low read bandwidth is reported in modes
// 3, 5 and 10 with status 2; the ring-id table is reset on a mode change only in status 0;
// a file replay reports mode 3 and status 2.
#ifdef __cplusplus
enum QuorLidarMode : int32_t {
#else
typedef int32_t QuorLidarMode;
enum QuorLidarMode {
#endif
  QUOR_LIDAR_MODE_3 = 3,
  QUOR_LIDAR_MODE_5 = 5,
  QUOR_LIDAR_MODE_10 = 10,
};

#ifdef __cplusplus
enum QuorLidarStatus : int32_t {
#else
typedef int32_t QuorLidarStatus;
enum QuorLidarStatus {
#endif
  QUOR_LIDAR_STATUS_0 = 0,
  QUOR_LIDAR_STATUS_2 = 2,
};

// Level of a message from the lidar or the library: the log levels 0 (fatal) to 8 (detail).
#ifdef __cplusplus
enum QuorMessageLevel : int32_t {
#else
typedef int32_t QuorMessageLevel;
enum QuorMessageLevel {
#endif
  QUOR_MESSAGE_LEVEL_FATAL = 0,
  QUOR_MESSAGE_LEVEL_CRITICAL = 1,
  QUOR_MESSAGE_LEVEL_ERROR = 2,
  QUOR_MESSAGE_LEVEL_TEMP = 3,
  QUOR_MESSAGE_LEVEL_WARN = 4,
  QUOR_MESSAGE_LEVEL_DEBUG = 5,
  QUOR_MESSAGE_LEVEL_INFO = 6,
  QUOR_MESSAGE_LEVEL_TRACE = 7,
  QUOR_MESSAGE_LEVEL_DETAIL = 8,
};

// Message codes with a meaning to the library; the lidar may send others.
#ifdef __cplusplus
enum QuorMessageCode : int32_t {
#else
typedef int32_t QuorMessageCode;
enum QuorMessageCode {
#endif
  QUOR_MESSAGE_CODE_VERSION_MISMATCH = 1,        // library and header versions differ
  QUOR_MESSAGE_CODE_CANNOT_READ = 3,             // cannot read from the lidar
  QUOR_MESSAGE_CODE_END_OF_INPUT = 7,            // end of a file or pcap input
  QUOR_MESSAGE_CODE_RAW_RECORDING_FINISHED = 8,
  QUOR_MESSAGE_CODE_RAW_DATA_SAVED = 9,          // the lidar saved raw data for a fault
  QUOR_MESSAGE_CODE_RING_ID_TABLE_RESET = 10,
  QUOR_MESSAGE_CODE_CALLBACK_ONLY = 10002,       // passed to the message callback, not logged
};

// Return mode (bits 2-4 of byte 48): 1 one return per channel, 2 and 3 two returns.
#ifdef __cplusplus
enum QuorMultipleReturnMode : int32_t {
#else
typedef int32_t QuorMultipleReturnMode;
enum QuorMultipleReturnMode {
#endif
  QUOR_MULTIPLE_RETURN_MODE_SINGLE = 1,
  QUOR_MULTIPLE_RETURN_MODE_DUAL_2 = 2,
  QUOR_MULTIPLE_RETURN_MODE_DUAL_3 = 3,
};

// Recorder callback types 1 to 8; NONE and MAX are the exclusive bounds.
#ifdef __cplusplus
enum QuorRecorderCallbackType : int32_t {
#else
typedef int32_t QuorRecorderCallbackType;
enum QuorRecorderCallbackType {
#endif
  QUOR_RECORDER_CALLBACK_TYPE_NONE = 0,
  QUOR_RECORDER_CALLBACK_TYPE_MAX = 9,
};

// C names the records without the struct keyword too.
typedef struct QuorCommonHeader QuorCommonHeader;
typedef struct QuorDataPacket QuorDataPacket;
typedef struct QuorBlockAngles QuorBlockAngles;
typedef struct QuorBlockHeader QuorBlockHeader;
typedef struct QuorChannelPoint QuorChannelPoint;
typedef struct QuorBlock1 QuorBlock1;
typedef struct QuorBlock2 QuorBlock2;
typedef struct QuorEnBlockHeader QuorEnBlockHeader;
typedef struct QuorEnChannelPoint QuorEnChannelPoint;
typedef struct QuorEnBlock1 QuorEnBlock1;
typedef struct QuorEnBlock2 QuorEnBlock2;
typedef struct QuorCompactBlockHeader QuorCompactBlockHeader;
typedef struct QuorCompactChannelPoint QuorCompactChannelPoint;
typedef struct QuorCompactBlock1 QuorCompactBlock1;
typedef struct QuorCompactBlock2 QuorCompactBlock2;
typedef struct QuorXyzPoint QuorXyzPoint;
typedef struct QuorEnXyzPoint QuorEnXyzPoint;
typedef struct QuorMessageItem QuorMessageItem;
typedef struct QuorAnglehvPair QuorAnglehvPair;
typedef struct QuorAnglehvRecord QuorAnglehvRecord;
typedef struct QuorStatusPacket QuorStatusPacket;
typedef struct Raw4UdpHeader Raw4UdpHeader;
typedef struct QuorXyzrD QuorXyzrD;

#pragma pack(push, 1)

// ---------------------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------------------

// Starts every lidar packet.
struct QuorCommonHeader {
  uint16_t magic;             // 0: kQuorDataPacketMagic or kQuorStatusPacketMagic
  uint8_t major_version;      // 2
  uint8_t minor_version;      // 3
  uint8_t reserved_4[2];      // 4: not interpreted
  uint32_t checksum;          // 6: CRC-32C of bytes 0-5 and 10..size-1
  uint32_t size;              // 10: whole packet, header included
  uint8_t reserved_14;        // 14: not interpreted
  uint8_t lidar_type;         // 15: 0 for the torvik M/M36 lidars
  double ts_start_us;         // 16: start time of the packet in microseconds
  uint8_t lidar_mode;         // 24: a QuorLidarMode value
  uint8_t lidar_status;       // 25: a QuorLidarStatus value
};

// Data packet (magic kQuorDataPacketMagic): a 70-byte header, then item_number() items of
// item_size bytes each.
struct QuorDataPacket {
  QuorCommonHeader common;    // 0
  uint64_t idx;               // 26: frame index
  uint16_t sub_idx;           // 34: packet index within its frame
  uint16_t sub_seq;           // 36: running sequence number, wraps at 65536
  uint8_t type;               // 38: item type (QuorItemType value)
  uint8_t item_number_le[3];  // 39: item count, 24-bit little-endian (item_number())
  uint16_t item_size;         // 42: size of one item
  uint8_t reserved_44[4];     // 44: not interpreted
  uint8_t flags;              // 48: see the accessors below
  uint8_t flags2;             // 49: bit 5 long_distance_mode
  uint8_t reserved_50[20];    // 50: not interpreted

  QUOR_UBITS(item_number, 39 * 8, 24)
  QUOR_UBITS(ring_id_table_half, 48 * 8 + 0, 1)  // ring-id table half (type 102, lookups)
  QUOR_UBITS(use_reflectance, 48 * 8 + 1, 1)
  QUOR_UBITS(return_mode, 48 * 8 + 2, 3)
  QUOR_UBITS(is_last_sub_frame, 48 * 8 + 7, 1)
  QUOR_UBITS(long_distance_mode, 49 * 8 + 5, 1)

#ifdef __cplusplus
  // The items (or, for angle-table and ring-id packets, the table) from byte 70.
  const char* payload() const { return reinterpret_cast<const char*>(this) + kQuorDataPacketHeaderSize; }
  char* payload() { return reinterpret_cast<char*>(this) + kQuorDataPacketHeaderSize; }
#endif
};

// ---------------------------------------------------------------------------------------
// Spherical blocks
// ---------------------------------------------------------------------------------------

// One channel's angle pair, horizontal first; 32768 units = 180 degrees, +v points up.
struct QuorBlockAngles {
  int16_t h_angle;
  int16_t v_angle;
};

// Header of a type-1 block.
struct QuorBlockHeader {
  int16_t h_angle;            // 0: channel 0
  int16_t v_angle;            // 2: channel 0
  uint16_t ts_10us;           // 4: after ts_start_us, 10 us units
  uint8_t bits_6[11];         // 6-16: the fields below

  QUOR_UBITS(scan_idx, 6 * 8, 14)
  QUOR_UBITS(scan_id, 8 * 8, 9)
  QUOR_SBITS(h_angle_diff_1, 9 * 8 + 1, 9)
  QUOR_SBITS(h_angle_diff_2, 10 * 8 + 2, 10)
  QUOR_SBITS(h_angle_diff_3, 11 * 8 + 4, 11)
  QUOR_SBITS(v_angle_diff_1, 12 * 8 + 7, 8)
  QUOR_SBITS(v_angle_diff_2, 13 * 8 + 7, 9)
  QUOR_SBITS(v_angle_diff_3, 15 * 8, 9)
  QUOR_UBITS(in_roi, 16 * 8 + 1, 2)
  QUOR_UBITS(facet, 16 * 8 + 3, 3)
  QUOR_UBITS(flag, 16 * 8 + 6, 1)
};

// One measurement of a type-1 block (little-endian uint32).
struct QuorChannelPoint {
  uint8_t bits_0[4];

  QUOR_UBITS(radius, 0, 17)          // 0: no return
  QUOR_UBITS(refl, 17, 8)
  QUOR_UBITS(is_2nd_return, 25, 1)
  QUOR_UBITS(point_type, 26, 2)
  QUOR_UBITS(elongation, 28, 4)
};

// Type-1 blocks; the point of channel c (0-3) and return r is points[c + 4 * r].
struct QuorBlock1 {
  QuorBlockHeader header;
  QuorChannelPoint points[4];
};
struct QuorBlock2 {
  QuorBlockHeader header;
  QuorChannelPoint points[8];
};

// Header of an En block (types 5, 7, 9).
struct QuorEnBlockHeader {
  int16_t h_angle;            // 0: channel 0
  int16_t v_angle;            // 2: channel 0
  uint16_t ts_10us;           // 4
  uint8_t bits_6[8];          // 6-13: the angle offsets below
  uint16_t scan_idx;          // 14
  uint8_t bits_16[2];         // 16-17: scan_id, in_roi, facet

  QUOR_SBITS(h_angle_diff_1, 6 * 8, 11)
  QUOR_SBITS(h_angle_diff_2, 7 * 8 + 3, 11)
  QUOR_SBITS(h_angle_diff_3, 8 * 8 + 6, 12)
  QUOR_SBITS(v_angle_diff_1, 10 * 8 + 2, 10)
  QUOR_SBITS(v_angle_diff_2, 11 * 8 + 4, 10)
  QUOR_SBITS(v_angle_diff_3, 12 * 8 + 6, 10)
  QUOR_UBITS(scan_id, 16 * 8, 9)
  QUOR_UBITS(in_roi, 17 * 8 + 1, 2)
  QUOR_UBITS(facet, 17 * 8 + 3, 3)
};

// One measurement of an En block.
struct QuorEnChannelPoint {
  uint16_t reflectance;       // 0
  uint16_t intensity;         // 2
  uint8_t bits_4[4];          // 4-7: is_2nd_return, radius, flag

  QUOR_UBITS(is_2nd_return, 4 * 8 + 7, 1)
  QUOR_UBITS(radius, 5 * 8, 19)
  QUOR_UBITS(flag, 7 * 8 + 5, 1)
};

// En blocks; point c + 4 * r.
struct QuorEnBlock1 {
  QuorEnBlockHeader header;
  QuorEnChannelPoint points[4];
};
struct QuorEnBlock2 {
  QuorEnBlockHeader header;
  QuorEnChannelPoint points[8];
};

// Header of a compact block (types 13, 16).
struct QuorCompactBlockHeader {
  int16_t h_angle;            // 0: angle-table lookup only
  uint8_t reserved_2[2];      // 2: not interpreted
  uint16_t ts_10us;           // 4
  uint16_t scan_idx;          // 6
  uint8_t bits_8[2];          // 8-9: scan_id, in_roi, facet

  QUOR_UBITS(scan_id, 8 * 8, 9)
  QUOR_UBITS(in_roi, 9 * 8 + 1, 2)
  QUOR_UBITS(facet, 9 * 8 + 3, 3)
};

// One measurement of a compact block (little-endian uint32).
struct QuorCompactChannelPoint {
  uint8_t bits_0[4];

  QUOR_UBITS(reflectance, 0, 12)
  QUOR_UBITS(radius, 12, 18)
  QUOR_UBITS(is_2nd_return, 30, 1)
  QUOR_UBITS(flag, 31, 1)
};

// Compact blocks; point c + 8 * r (channel c 0-7).
struct QuorCompactBlock1 {
  QuorCompactBlockHeader header;
  QuorCompactChannelPoint points[8];
};
struct QuorCompactBlock2 {
  QuorCompactBlockHeader header;
  QuorCompactChannelPoint points[16];
};

// ---------------------------------------------------------------------------------------
// Cartesian points
// ---------------------------------------------------------------------------------------

// Item of type 4.
struct QuorXyzPoint {
  float x;                    // 0, metres
  float y;                    // 4
  float z;                    // 8
  float radius;               // 12, metres
  uint16_t ts_10us;           // 16
  uint8_t bits_18[6];         // 18-23: the packed fields below
  uint16_t ring_id;           // 24

  QUOR_UBITS(scan_id, 18 * 8 + 0, 9)
  QUOR_UBITS(in_roi, 18 * 8 + 9, 2)
  QUOR_UBITS(facet, 18 * 8 + 11, 3)
  QUOR_UBITS(return_idx, 18 * 8 + 14, 1)
  QUOR_UBITS(flag, 18 * 8 + 15, 1)
  QUOR_UBITS(is_2nd_return, 18 * 8 + 16, 1)
  QUOR_UBITS(scan_idx, 18 * 8 + 17, 14)
  QUOR_UBITS(refl, 18 * 8 + 31, 8)
  // bit 39 is zero
  QUOR_UBITS(point_type, 18 * 8 + 40, 2)
  QUOR_UBITS(elongation, 18 * 8 + 42, 4)
  QUOR_UBITS(channel, 18 * 8 + 46, 2)
};

// Item of types 6, 8, 10, 15.
struct QuorEnXyzPoint {
  float x;                    // 0, metres
  float y;                    // 4
  float z;                    // 8
  float radius;               // 12, metres
  uint16_t ts_10us;           // 16
  uint16_t scan_id;           // 18: laser line (types 5, 7, 13, 16) or block scan_id (9)
  uint16_t scan_idx;          // 20
  double ts_s;                // 22: point time in seconds
  uint16_t reflectance;       // 30
  uint16_t intensity;         // 32
  uint8_t facet;              // 34
  uint8_t channel;            // 35
  uint8_t flag;               // 36
  uint8_t in_roi;             // 37
  uint8_t is_2nd_return;      // 38
  uint8_t return_idx;         // 39
};

// ---------------------------------------------------------------------------------------
// Message item, angle table, status packet, raw-data header
// ---------------------------------------------------------------------------------------

// The one item of a message packet (types 2, 3), at packet byte 70. The text runs from
// byte 40 of the item to its end; the receiver writes a NUL into the item's last byte.
struct QuorMessageItem {
  uint32_t size;              // 0: equals item_size
  uint8_t reserved_4[12];     // 4: not interpreted
  uint32_t level;             // 16: QuorMessageLevel
  uint32_t code;              // 20: QuorMessageCode
  uint8_t reserved_24[16];    // 24: not interpreted

#ifdef __cplusplus
  const char* content() const { return reinterpret_cast<const char*>(this) + kQuorMessageTextOffset; }
  char* content() { return reinterpret_cast<char*>(this) + kQuorMessageTextOffset; }
#endif
};

// One channel's angle pair in an angle table: vertical first (unlike QuorBlockAngles).
struct QuorAnglehvPair {
  int16_t v_angle;
  int16_t h_angle;
};

// One 32-byte record of an angle-table packet (types 100, 101); the records start at
// packet byte 80 (kQuorAnglehvTableOffset).
struct QuorAnglehvRecord {
  QuorAnglehvPair channels[8];
};

// Status packet (magic kQuorStatusPacketMagic), exactly 674 bytes.
struct QuorStatusPacket {
  QuorCommonHeader common;              // 0
  uint64_t idx;                         // 26: status packet counter
  uint8_t reserved_34[36];              // 34: not interpreted
  uint64_t in_faults;                   // 70: fault ids 0-63 (bit n = id n)
  uint32_t in_faults_64;                // 78: fault ids 64-95 (bit n = id 64 + n)
  uint32_t in_faults_96;                // 82: fault ids 96-126 (bit 31 reserved)
  uint64_t point_data_packet_sent;      // 86
  uint64_t point_sent;
  uint64_t message_packet_sent;
  uint64_t raw_data_read;
  uint64_t total_frame;
  uint64_t total_polygon_rotation;
  uint64_t total_polygon_facet;
  uint32_t power_up_time_in_second;     // 142
  uint32_t process_up_time_in_second;
  uint32_t lose_ptp_sync;
  uint32_t bad_data[4];                 // 154
  uint32_t data_drop[8];                // 170
  uint32_t signals[8];                  // 202
  uint16_t latency_10us_average[6];     // 234
  uint16_t latency_10us_variation[6];   // 246
  uint16_t latency_10us_max[6];         // 258
  uint32_t big_latency_frame;           // 270
  uint32_t bad_frame;
  uint32_t big_gap_frame;
  uint32_t small_gap_frame;
  uint16_t cpu_percentage;              // 286
  uint16_t mem_percentage;
  uint16_t motor[5];                    // 290
  uint16_t galvo[5];                    // 300
  uint16_t netstat_rx_speed_kBps;       // 310
  uint16_t netstat_tx_speed_kBps;       // 312
  uint16_t netstat_rx_drop;             // 314
  uint16_t netstat_tx_drop;             // 316
  uint16_t netstat_rx_err;              // 318
  uint16_t netstat_tx_err;              // 320
  uint16_t sys_cpu_percentage[4];       // 322
  uint8_t reserved_330[76];             // 330: not interpreted
  int16_t t_fpga;                       // 406
  int16_t t_laser;
  int16_t t_adc;
  int16_t t_board;
  int16_t t_det[4];                     // 414
  int16_t t_other[3];                   // 422
  uint16_t heater_ma;                   // 428
  uint32_t m_rpm;                       // 430
  uint32_t g_fpm;
  uint64_t m_total;                     // 438
  uint64_t g_total;
  uint16_t moisture[2];                 // 454
  uint16_t window_blockage[2];          // 458
  uint16_t motor_readings[6];           // 462
  uint16_t galvo_readings[6];           // 474
  uint16_t laser_readings[6];           // 486
  uint16_t galvo_client[2];             // 498
  uint8_t reserved_502[18];             // 502: not interpreted
  int16_t imu16[2][3];                  // 520
  int32_t imu32[2][3];                  // 532
  uint8_t reserved_556[118];            // 556: not interpreted
};

#pragma pack(pop)

// Header of a raw-data datagram in host byte order; on the wire it is 10 bytes,
// big-endian: uint32 message id, uint8 type, uint32 chunk sequence, uint8 last-chunk flag
// (QuorDataPacketUtils::raw4_header_from_net / raw4_header_to_net).
struct Raw4UdpHeader {
#ifdef __cplusplus
  static constexpr size_t kHeaderSize = 10;
#endif
  uint32_t message_id;
  uint8_t type;               // 0 serial number, 1 cause, 2 data
  uint32_t chunk_seq;
  uint8_t last_chunk;
};

// Result of one spherical-to-Cartesian conversion, metres.
struct QuorXyzrD {
  double x;
  double y;
  double z;
  double radius;
};

#undef QUOR_UBITS
#undef QUOR_SBITS
#undef QUOR_CONSTANT

// ---------------------------------------------------------------------------------------
// Layout checks
// ---------------------------------------------------------------------------------------

#ifdef __cplusplus

#define QUOR_ASSERT_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

static_assert(sizeof(QuorCommonHeader) == kQuorCommonHeaderSize, "QuorCommonHeader size");
QUOR_ASSERT_AT(QuorCommonHeader, major_version, 2);
QUOR_ASSERT_AT(QuorCommonHeader, minor_version, 3);
QUOR_ASSERT_AT(QuorCommonHeader, checksum, 6);
QUOR_ASSERT_AT(QuorCommonHeader, size, 10);
QUOR_ASSERT_AT(QuorCommonHeader, lidar_type, 15);
QUOR_ASSERT_AT(QuorCommonHeader, ts_start_us, 16);
QUOR_ASSERT_AT(QuorCommonHeader, lidar_mode, 24);
QUOR_ASSERT_AT(QuorCommonHeader, lidar_status, 25);

static_assert(sizeof(QuorDataPacket) == kQuorDataPacketHeaderSize, "QuorDataPacket size");
QUOR_ASSERT_AT(QuorDataPacket, idx, 26);
QUOR_ASSERT_AT(QuorDataPacket, sub_idx, 34);
QUOR_ASSERT_AT(QuorDataPacket, sub_seq, 36);
QUOR_ASSERT_AT(QuorDataPacket, type, 38);
QUOR_ASSERT_AT(QuorDataPacket, item_number_le, 39);
QUOR_ASSERT_AT(QuorDataPacket, item_size, 42);
QUOR_ASSERT_AT(QuorDataPacket, flags, 48);
QUOR_ASSERT_AT(QuorDataPacket, flags2, 49);
QUOR_ASSERT_AT(QuorDataPacket, reserved_50, 50);

static_assert(sizeof(QuorBlockAngles) == 4, "QuorBlockAngles size");
static_assert(sizeof(QuorBlockHeader) == 17, "QuorBlockHeader size");
QUOR_ASSERT_AT(QuorBlockHeader, ts_10us, 4);
QUOR_ASSERT_AT(QuorBlockHeader, bits_6, 6);
static_assert(sizeof(QuorChannelPoint) == 4, "QuorChannelPoint size");
static_assert(sizeof(QuorBlock1) == 33, "QuorBlock1 size");
static_assert(sizeof(QuorBlock2) == 49, "QuorBlock2 size");
QUOR_ASSERT_AT(QuorBlock1, points, 17);

static_assert(sizeof(QuorEnBlockHeader) == 18, "QuorEnBlockHeader size");
QUOR_ASSERT_AT(QuorEnBlockHeader, scan_idx, 14);
QUOR_ASSERT_AT(QuorEnBlockHeader, bits_16, 16);
static_assert(sizeof(QuorEnChannelPoint) == 8, "QuorEnChannelPoint size");
QUOR_ASSERT_AT(QuorEnChannelPoint, intensity, 2);
static_assert(sizeof(QuorEnBlock1) == 50, "QuorEnBlock1 size");
static_assert(sizeof(QuorEnBlock2) == 82, "QuorEnBlock2 size");
QUOR_ASSERT_AT(QuorEnBlock1, points, 18);

static_assert(sizeof(QuorCompactBlockHeader) == 10, "QuorCompactBlockHeader size");
QUOR_ASSERT_AT(QuorCompactBlockHeader, ts_10us, 4);
QUOR_ASSERT_AT(QuorCompactBlockHeader, scan_idx, 6);
static_assert(sizeof(QuorCompactChannelPoint) == 4, "QuorCompactChannelPoint size");
static_assert(sizeof(QuorCompactBlock1) == 42, "QuorCompactBlock1 size");
static_assert(sizeof(QuorCompactBlock2) == 74, "QuorCompactBlock2 size");
QUOR_ASSERT_AT(QuorCompactBlock1, points, 10);

static_assert(sizeof(QuorXyzPoint) == 26, "QuorXyzPoint size");
QUOR_ASSERT_AT(QuorXyzPoint, radius, 12);
QUOR_ASSERT_AT(QuorXyzPoint, ts_10us, 16);
QUOR_ASSERT_AT(QuorXyzPoint, bits_18, 18);
QUOR_ASSERT_AT(QuorXyzPoint, ring_id, 24);

static_assert(sizeof(QuorEnXyzPoint) == 40, "QuorEnXyzPoint size");
QUOR_ASSERT_AT(QuorEnXyzPoint, ts_10us, 16);
QUOR_ASSERT_AT(QuorEnXyzPoint, scan_id, 18);
QUOR_ASSERT_AT(QuorEnXyzPoint, scan_idx, 20);
QUOR_ASSERT_AT(QuorEnXyzPoint, ts_s, 22);
QUOR_ASSERT_AT(QuorEnXyzPoint, reflectance, 30);
QUOR_ASSERT_AT(QuorEnXyzPoint, intensity, 32);
QUOR_ASSERT_AT(QuorEnXyzPoint, facet, 34);
QUOR_ASSERT_AT(QuorEnXyzPoint, channel, 35);
QUOR_ASSERT_AT(QuorEnXyzPoint, flag, 36);
QUOR_ASSERT_AT(QuorEnXyzPoint, in_roi, 37);
QUOR_ASSERT_AT(QuorEnXyzPoint, is_2nd_return, 38);
QUOR_ASSERT_AT(QuorEnXyzPoint, return_idx, 39);

static_assert(sizeof(QuorMessageItem) == kQuorMessageTextOffset, "QuorMessageItem size");
QUOR_ASSERT_AT(QuorMessageItem, level, 16);
QUOR_ASSERT_AT(QuorMessageItem, code, 20);

static_assert(sizeof(QuorAnglehvPair) == 4, "QuorAnglehvPair size");
static_assert(sizeof(QuorAnglehvRecord) == 32, "QuorAnglehvRecord size");

static_assert(sizeof(QuorStatusPacket) == kQuorStatusPacketSize, "QuorStatusPacket size");
QUOR_ASSERT_AT(QuorStatusPacket, idx, 26);
QUOR_ASSERT_AT(QuorStatusPacket, in_faults, 70);
QUOR_ASSERT_AT(QuorStatusPacket, in_faults_64, 78);
QUOR_ASSERT_AT(QuorStatusPacket, in_faults_96, 82);
QUOR_ASSERT_AT(QuorStatusPacket, point_data_packet_sent, 86);
QUOR_ASSERT_AT(QuorStatusPacket, power_up_time_in_second, 142);
QUOR_ASSERT_AT(QuorStatusPacket, bad_data, 154);
QUOR_ASSERT_AT(QuorStatusPacket, data_drop, 170);
QUOR_ASSERT_AT(QuorStatusPacket, signals, 202);
QUOR_ASSERT_AT(QuorStatusPacket, latency_10us_average, 234);
QUOR_ASSERT_AT(QuorStatusPacket, latency_10us_variation, 246);
QUOR_ASSERT_AT(QuorStatusPacket, latency_10us_max, 258);
QUOR_ASSERT_AT(QuorStatusPacket, big_latency_frame, 270);
QUOR_ASSERT_AT(QuorStatusPacket, cpu_percentage, 286);
QUOR_ASSERT_AT(QuorStatusPacket, motor, 290);
QUOR_ASSERT_AT(QuorStatusPacket, galvo, 300);
QUOR_ASSERT_AT(QuorStatusPacket, netstat_rx_speed_kBps, 310);
QUOR_ASSERT_AT(QuorStatusPacket, netstat_tx_err, 320);
QUOR_ASSERT_AT(QuorStatusPacket, sys_cpu_percentage, 322);
QUOR_ASSERT_AT(QuorStatusPacket, reserved_330, 330);
QUOR_ASSERT_AT(QuorStatusPacket, t_fpga, 406);
QUOR_ASSERT_AT(QuorStatusPacket, t_det, 414);
QUOR_ASSERT_AT(QuorStatusPacket, t_other, 422);
QUOR_ASSERT_AT(QuorStatusPacket, heater_ma, 428);
QUOR_ASSERT_AT(QuorStatusPacket, m_rpm, 430);
QUOR_ASSERT_AT(QuorStatusPacket, m_total, 438);
QUOR_ASSERT_AT(QuorStatusPacket, moisture, 454);
QUOR_ASSERT_AT(QuorStatusPacket, window_blockage, 458);
QUOR_ASSERT_AT(QuorStatusPacket, motor_readings, 462);
QUOR_ASSERT_AT(QuorStatusPacket, galvo_readings, 474);
QUOR_ASSERT_AT(QuorStatusPacket, laser_readings, 486);
QUOR_ASSERT_AT(QuorStatusPacket, galvo_client, 498);
QUOR_ASSERT_AT(QuorStatusPacket, imu16, 520);
QUOR_ASSERT_AT(QuorStatusPacket, imu32, 532);
QUOR_ASSERT_AT(QuorStatusPacket, reserved_556, 556);

#undef QUOR_ASSERT_AT
#endif  // __cplusplus
