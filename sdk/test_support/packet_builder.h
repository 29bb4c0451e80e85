// Test packet builder: makes lidar packets byte by byte, independently of the library's
// record definitions and checksum code, so tests can check the library against it.
//
// Wire facts it relies on (all little-endian):
//   common header (26 bytes): magic u16 @0 (0x176A data / 0x186B status), major u8 @2,
//     minor u8 @3, checksum u32 @6, size u32 @10, lidar type u8 @15, ts_start_us f64 @16,
//     lidar mode u8 @24, lidar status u8 @25;
//   data header: idx u64 @26, sub_idx u16 @34, sub_seq u16 @36, type u8 @38,
//     item_number u24 @39, item_size u16 @42, flags u8 @48, flags2 u8 @49; items start at
//     byte 70 (protocol 4) or 54 (protocol 1);
//   status packet: 674 bytes (protocol 4) or 598 bytes (protocol 1);
//   checksum: CRC-32C over bytes 0-5 and 10..size-1, initial 0xFFFFFFFF, complemented.
//
// Typical use:
//   auto pkt = quortest::PacketBuilder::data(1).return_mode(1).add_blocks(10).seal();
//   check(pkt.data(), pkt.size());
//   pkt.put_u16(42, 34);            // break the item size ...
//   pkt.seal_crc();                 // ... but keep the checksum valid
//
// Every setter writes into the byte buffer at once and returns *this. seal() fills in the
// derived fields (item_number, item_size, size, checksum) unless a test fixed one of them
// with the matching setter, in which case the fixed value is kept. Items may be added after
// seal(); call seal() again afterwards. A packet without items gets the item size of its
// type and return mode (0 for types without one).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quortest {

// ---- Bit writer and reader ----------------------------------------------------------------
// Bit n of a record is bit n % 8 of byte n / 8; a field spanning bytes takes its low bits
// from the lower byte. Widths 1 to 64.
void put_bits(uint8_t* record, unsigned first_bit, unsigned width, uint64_t value);
uint64_t get_bits(const uint8_t* record, unsigned first_bit, unsigned width);

// ---- Reference CRC-32C ----------------------------------------------------------------------
// Bitwise CRC-32C update (Castagnoli, reflected), no initial or final inversion.
uint32_t crc32c_bitwise(uint32_t crc, const void* data, size_t len);
// The packet checksum of the `size` bytes at `packet` (size >= 10).
uint32_t packet_checksum(const uint8_t* packet, size_t size);

// ---- Items by value ---------------------------------------------------------------------------
// Fields are stored as given, truncated to their width; signed offsets in two's complement.

struct ChannelPoint {          // type 1 channel measurement (4 bytes)
  uint32_t radius = 0;         // 17 bits
  uint32_t refl = 0;           // 8 bits
  uint32_t is_2nd_return = 0;  // 1 bit
  uint32_t point_type = 0;     // 2 bits
  uint32_t elongation = 0;     // 4 bits
};

struct Block {                 // type 1 block: 17-byte header + 4 or 8 points
  int16_t h_angle = 0;
  int16_t v_angle = 0;
  uint16_t ts_10us = 0;
  uint32_t scan_idx = 0;       // 14 bits
  uint32_t scan_id = 0;        // 9 bits
  int32_t h_angle_diff[3] = {0, 0, 0};  // channels 1-3: 9, 10, 11 bits
  int32_t v_angle_diff[3] = {0, 0, 0};  // channels 1-3: 8, 9, 9 bits
  uint32_t in_roi = 0;         // 2 bits
  uint32_t facet = 0;          // 3 bits
  uint32_t flag = 0;           // 1 bit
  std::vector<ChannelPoint> points;  // c + 4 r; missing points are zero
};

struct EnChannelPoint {        // En channel measurement (8 bytes)
  uint16_t reflectance = 0;
  uint16_t intensity = 0;
  uint32_t is_2nd_return = 0;
  uint32_t radius = 0;         // 19 bits
  uint32_t flag = 0;
};

struct EnBlock {               // types 5, 7, 9: 18-byte header + 4 or 8 points
  int16_t h_angle = 0;
  int16_t v_angle = 0;
  uint16_t ts_10us = 0;
  int32_t h_angle_diff[3] = {0, 0, 0};  // 11, 11, 12 bits
  int32_t v_angle_diff[3] = {0, 0, 0};  // 10 bits each
  uint16_t scan_idx = 0;
  uint32_t scan_id = 0;        // 9 bits
  uint32_t in_roi = 0;
  uint32_t facet = 0;
  std::vector<EnChannelPoint> points;  // c + 4 r
};

struct CompactChannelPoint {   // compact channel measurement (4 bytes)
  uint32_t reflectance = 0;    // 12 bits
  uint32_t radius = 0;         // 18 bits
  uint32_t is_2nd_return = 0;
  uint32_t flag = 0;
};

struct CompactBlock {          // types 13, 16: 10-byte header + 8 or 16 points
  int16_t h_angle = 0;
  uint16_t ts_10us = 0;
  uint16_t scan_idx = 0;
  uint32_t scan_id = 0;        // 9 bits
  uint32_t in_roi = 0;
  uint32_t facet = 0;
  std::vector<CompactChannelPoint> points;  // c + 8 r
};

struct XyzPoint {              // type 4 (26 bytes)
  float x = 0, y = 0, z = 0, radius = 0;
  uint16_t ts_10us = 0;
  uint32_t scan_id = 0, in_roi = 0, facet = 0, return_idx = 0, flag = 0, is_2nd_return = 0;
  uint32_t scan_idx = 0, refl = 0, point_type = 0, elongation = 0, channel = 0;
  uint16_t ring_id = 0;
};

struct EnXyzPoint {            // types 6, 8, 10, 15 (40 bytes)
  float x = 0, y = 0, z = 0, radius = 0;
  uint16_t ts_10us = 0, scan_id = 0, scan_idx = 0;
  double ts_s = 0;
  uint16_t reflectance = 0, intensity = 0;
  uint8_t facet = 0, channel = 0, flag = 0, in_roi = 0, is_2nd_return = 0, return_idx = 0;
};

// Angle pair of an angle-table record: vertical first.
struct AnglePair {
  int16_t v_angle = 0;
  int16_t h_angle = 0;
};

// ---- Status packet offsets (protocol 4; the first 598 bytes are those of protocol 1) ------
namespace status_offset {
constexpr size_t kIdx = 26, kInFaults = 70, kInFaults64 = 78, kInFaults96 = 82;
constexpr size_t kPointDataPacketSent = 86, kPointSent = 94, kMessagePacketSent = 102;
constexpr size_t kRawDataRead = 110, kTotalFrame = 118, kTotalPolygonRotation = 126;
constexpr size_t kTotalPolygonFacet = 134, kPowerUpTime = 142, kProcessUpTime = 146;
constexpr size_t kLosePtpSync = 150, kBadData = 154, kDataDrop = 170, kSignals = 202;
constexpr size_t kLatencyAverage = 234, kLatencyVariation = 246, kLatencyMax = 258;
constexpr size_t kBigLatencyFrame = 270, kBadFrame = 274, kBigGapFrame = 278;
constexpr size_t kSmallGapFrame = 282, kCpuPercentage = 286, kMemPercentage = 288;
constexpr size_t kMotor = 290, kGalvo = 300, kNetstat = 310, kSysCpuPercentage = 322;
constexpr size_t kTFpga = 406, kTLaser = 408, kTAdc = 410, kTBoard = 412, kTDet = 414;
constexpr size_t kTOther = 422, kHeaterMa = 428, kMRpm = 430, kGFpm = 434, kMTotal = 438;
constexpr size_t kGTotal = 446, kMoisture = 454, kWindowBlockage = 458;
constexpr size_t kMotorReadings = 462, kGalvoReadings = 474, kLaserReadings = 486;
constexpr size_t kGalvoClient = 498, kImu16 = 520, kImu32 = 532;
}  // namespace status_offset

// ---- The builder ------------------------------------------------------------------------------

class PacketBuilder {
 public:
  // Data packet of item type `type` (any value 0-255), protocol 4 (version 4.0, items at
  // 70) or protocol 1 (version 1.0, items at 54). Return mode 1, no items.
  static PacketBuilder data(uint8_t type, int protocol = 4);
  // Message packet (type 2 or 3) with one item: size word, level, code, text and a NUL;
  // item_size = 40 + text length + 1.
  static PacketBuilder message(uint32_t level, uint32_t code, const std::string& text,
                               uint8_t type = 2, int protocol = 4);
  // Angle-table packet (type 100 or 101): header, 10 spare bytes, then add_anglehv_record().
  static PacketBuilder anglehv_table(uint8_t type = 100);
  // Ring-id table packet (type 102): one 256-byte item; `half` goes to byte 48 bit 0.
  static PacketBuilder ring_id_table(const std::vector<uint8_t>& ids, uint32_t half = 0,
                                     int protocol = 4);
  // Status packet: 674 zero bytes (protocol 4) or 598 (protocol 1) with magic and version.
  static PacketBuilder status(int protocol = 4);

  // ---- Common header
  PacketBuilder& magic(uint16_t v);
  PacketBuilder& version(uint8_t major, uint8_t minor);
  PacketBuilder& lidar_type(uint8_t v);
  PacketBuilder& ts_start_us(double v);
  PacketBuilder& lidar_mode(uint8_t v);
  PacketBuilder& lidar_status(uint8_t v);

  // ---- Data header
  PacketBuilder& idx(uint64_t v);
  PacketBuilder& sub_idx(uint16_t v);
  PacketBuilder& sub_seq(uint16_t v);
  PacketBuilder& type(uint8_t v);
  PacketBuilder& flags(uint8_t v);       // whole byte 48
  PacketBuilder& flags2(uint8_t v);      // whole byte 49
  PacketBuilder& return_mode(uint32_t v);  // byte 48 bits 2-4; also sizes later blocks
  PacketBuilder& ring_id_half(uint32_t v);  // byte 48 bit 0
  PacketBuilder& use_reflectance(bool v);  // byte 48 bit 1
  PacketBuilder& last_sub_frame(bool v);   // byte 48 bit 7
  PacketBuilder& long_distance(bool v);    // byte 49 bit 5

  // ---- Fixed values that seal() keeps instead of deriving them
  PacketBuilder& item_number(uint32_t v);  // 24 bits at 39
  PacketBuilder& item_size(uint16_t v);    // at 42
  PacketBuilder& size_field(uint32_t v);   // at 10
  PacketBuilder& checksum(uint32_t v);     // at 6

  // ---- Items. Blocks get 4/8 (compact 8/16) channel slots: the larger count when the
  // builder's return mode is 2 or 3 at the time of the call.
  PacketBuilder& add_block(const Block& b);                 // type 1
  PacketBuilder& add_en_block(const EnBlock& b);            // types 5, 7, 9
  PacketBuilder& add_compact_block(const CompactBlock& b);  // types 13, 16
  PacketBuilder& add_xyz_point(const XyzPoint& p);          // type 4
  PacketBuilder& add_en_xyz_point(const EnXyzPoint& p);     // types 6, 8, 10, 15
  PacketBuilder& add_anglehv_record(const AnglePair (&pairs)[8]);  // 32 bytes, not an item
  PacketBuilder& add_raw_item(const std::vector<uint8_t>& bytes);
  // `n` items of the kind that fits the packet's type, with varied field values (any other
  // type gets 16-byte raw items).
  PacketBuilder& add_items(uint32_t n);
  PacketBuilder& add_blocks(uint32_t n) { return add_items(n); }
  // Appends raw bytes after everything else (not counted as an item).
  PacketBuilder& append(const std::vector<uint8_t>& bytes);

  // ---- Finishing
  // item_number, item_size (data packets), size and checksum; fixed values are kept. The
  // checksum covers min(size field, buffer length) bytes.
  PacketBuilder& seal();
  // Only the checksum, over the current size field (clamped to the buffer).
  PacketBuilder& seal_crc();

  // ---- Raw access (writes go straight to the buffer; nothing is re-derived)
  PacketBuilder& put_u8(size_t off, uint8_t v);
  PacketBuilder& put_u16(size_t off, uint16_t v);
  PacketBuilder& put_u24(size_t off, uint32_t v);
  PacketBuilder& put_u32(size_t off, uint32_t v);
  PacketBuilder& put_u64(size_t off, uint64_t v);
  PacketBuilder& put_f32(size_t off, float v);
  PacketBuilder& put_f64(size_t off, double v);
  PacketBuilder& flip(size_t off, uint8_t mask = 0xFF);  // xor one byte
  PacketBuilder& resize(size_t n);  // truncate or zero-extend the buffer
  uint32_t get_u32(size_t off) const;
  uint16_t get_u16(size_t off) const;

  std::vector<uint8_t>& bytes() { return buf_; }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  size_t header_size() const { return header_size_; }  // 70, 54, 674 or 598
  uint32_t items() const { return item_count_; }

  // The packet viewed as a library record, e.g. pkt.as<QuorDataPacket>().
  template <class T>
  const T& as() const { return *reinterpret_cast<const T*>(buf_.data()); }
  template <class T>
  T& as() { return *reinterpret_cast<T*>(buf_.data()); }

 private:
  PacketBuilder(size_t header_size, bool is_data);
  bool two_returns() const;
  uint8_t* at(size_t need);  // the buffer, grown to at least `need` bytes
  void add_item(const std::vector<uint8_t>& item);

  std::vector<uint8_t> buf_;
  size_t header_size_;
  bool is_data_;
  uint32_t item_count_ = 0;
  uint32_t last_item_size_ = 0;
  uint32_t return_mode_ = 1;
  bool fixed_item_number_ = false, fixed_item_size_ = false;
  bool fixed_size_ = false, fixed_checksum_ = false;
  uint32_t item_number_ = 0, size_field_ = 0, checksum_ = 0;
  uint16_t item_size_ = 0;
};

}  // namespace quortest
