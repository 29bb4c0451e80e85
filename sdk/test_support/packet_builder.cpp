// Test packet builder (see packet_builder.h). Knows the wire layout by byte and bit offsets
// only; shares no code with the library.
#include "packet_builder.h"

#include <string.h>

#include <algorithm>

namespace quortest {

// Changes only the named bits, so fields that share a byte can be written in any order. Value bits
// above `width` are dropped. For example, value 5 in 8 bits from bit 17 sets bits 17 and 19, which
// makes byte 2 0x0A in a zeroed record, and clears bits 18 and 20-24, the last of them in byte 3.
void put_bits(uint8_t* record, unsigned first_bit, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned bit = first_bit + i;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1u) {
      record[bit / 8] |= mask;
    } else {
      record[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

// The result is not sign-extended: -22 stored in 10 bits reads back as 1002.
uint64_t get_bits(const uint8_t* record, unsigned first_bit, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned bit = first_bit + i;
    if ((record[bit / 8] >> (bit % 8)) & 1u) v |= static_cast<uint64_t>(1) << i;
  }
  return v;
}

// Since nothing is inverted here, the result can be passed in again as `crc` to continue over a
// second range, as packet_checksum() does.
uint32_t crc32c_bitwise(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return crc;
}

// One running CRC skips bytes 6-9, where the checksum itself is stored, so writing the result does
// not change its own input. The first six bytes are read whatever `size` says.
uint32_t packet_checksum(const uint8_t* packet, size_t size) {
  uint32_t crc = crc32c_bitwise(0xFFFFFFFFu, packet, 6);
  if (size > 10) crc = crc32c_bitwise(crc, packet + 10, size - 10);
  return ~crc;
}

namespace {

// Writes the low `n` bytes of `value`, lowest first, and grows the vector with zeros when the
// field ends past it: 0x176A in two bytes becomes 6A 17. `n` must be at most 8 to keep the shift
// below 64.
void le(std::vector<uint8_t>& v, size_t off, uint64_t value, size_t n) {
  if (v.size() < off + n) v.resize(off + n, 0);
  for (size_t i = 0; i < n; ++i) v[off + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000, where a cast
// would give 1.
uint32_t f32_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

uint64_t f64_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// The conversion wraps modulo 2^64, so the low bits are the two's complement form that put_bits()
// cuts to width: -4 in 8 bits is stored as 252.
uint64_t s(int64_t v) { return static_cast<uint64_t>(v); }

}  // namespace

PacketBuilder::PacketBuilder(size_t header_size, bool is_data)
    : buf_(header_size, 0), header_size_(header_size), is_data_(is_data) {}

// Any protocol other than 1 gets the protocol 4 layout. Return mode 1 sits in bits 2-4, so byte 48
// starts as 0x04.
PacketBuilder PacketBuilder::data(uint8_t type, int protocol) {
  PacketBuilder b(protocol == 1 ? 54 : 70, true);
  b.magic(0x176A).version(protocol == 1 ? 1 : 4, 0).type(type).return_mode(1);
  return b;
}

PacketBuilder PacketBuilder::message(uint32_t level, uint32_t code, const std::string& text,
                                     uint8_t type, int protocol) {
  PacketBuilder b = data(type, protocol);
  // The zero fill supplies the closing NUL, so only the text is copied. For "abc" the item has 40
  // + 3 + 1 = 44 bytes, and its size word says 44 too.
  std::vector<uint8_t> item(40 + text.size() + 1, 0);
  le(item, 0, item.size(), 4);
  le(item, 16, level, 4);
  le(item, 20, code, 4);
  memcpy(item.data() + 40, text.data(), text.size());
  b.add_item(item);
  return b;
}

PacketBuilder PacketBuilder::anglehv_table(uint8_t type) {
  PacketBuilder b = data(type, 4);
  // Records start at byte 80, after the 70-byte header and the spare bytes. They are not counted
  // as items, so seal() writes item number and item size 0 unless these were fixed.
  b.buf_.resize(80, 0);
  return b;
}

PacketBuilder PacketBuilder::ring_id_table(const std::vector<uint8_t>& ids, uint32_t half,
                                           int protocol) {
  PacketBuilder b = data(102, protocol);
  std::vector<uint8_t> item(256, 0);
  // Missing ids stay 0 and ids beyond the first 256 are dropped.
  std::copy_n(ids.begin(), std::min<size_t>(ids.size(), 256), item.begin());
  b.ring_id_half(half).add_item(item);
  return b;
}

PacketBuilder PacketBuilder::status(int protocol) {
  // is_data_ is false, so seal() writes no item number or item size into a status packet.
  PacketBuilder b(protocol == 1 ? 598 : 674, false);
  b.magic(0x186B).version(protocol == 1 ? 1 : 4, 0);
  return b;
}

PacketBuilder& PacketBuilder::magic(uint16_t v) { return put_u16(0, v); }
PacketBuilder& PacketBuilder::version(uint8_t major, uint8_t minor) {
  return put_u8(2, major).put_u8(3, minor);
}
PacketBuilder& PacketBuilder::lidar_type(uint8_t v) { return put_u8(15, v); }
PacketBuilder& PacketBuilder::ts_start_us(double v) { return put_f64(16, v); }
PacketBuilder& PacketBuilder::lidar_mode(uint8_t v) { return put_u8(24, v); }
PacketBuilder& PacketBuilder::lidar_status(uint8_t v) { return put_u8(25, v); }

PacketBuilder& PacketBuilder::idx(uint64_t v) { return put_u64(26, v); }
PacketBuilder& PacketBuilder::sub_idx(uint16_t v) { return put_u16(34, v); }
PacketBuilder& PacketBuilder::sub_seq(uint16_t v) { return put_u16(36, v); }
PacketBuilder& PacketBuilder::type(uint8_t v) { return put_u8(38, v); }
PacketBuilder& PacketBuilder::flags(uint8_t v) {
  // The mode is taken from the byte as well, or later blocks would be sized by the old one: 0x0C
  // gives mode 3 and so the larger blocks.
  return_mode_ = (v >> 2) & 7u;
  return put_u8(48, v);
}
PacketBuilder& PacketBuilder::flags2(uint8_t v) { return put_u8(49, v); }
PacketBuilder& PacketBuilder::return_mode(uint32_t v) {
  return_mode_ = v & 7u;
  // Bit numbers count from the start of the packet, so the field begins at bit 386. at(49) first
  // makes sure that byte 48 exists. A value above 7 loses its high bits here and in return_mode_
  // alike, so 9 acts as 1. Blocks already added keep their size.
  put_bits(at(49), 48 * 8 + 2, 3, v);
  return *this;
}
PacketBuilder& PacketBuilder::ring_id_half(uint32_t v) {
  put_bits(at(49), 48 * 8, 1, v);
  return *this;
}
PacketBuilder& PacketBuilder::use_reflectance(bool v) {
  put_bits(at(49), 48 * 8 + 1, 1, v);
  return *this;
}
PacketBuilder& PacketBuilder::last_sub_frame(bool v) {
  put_bits(at(49), 48 * 8 + 7, 1, v);
  return *this;
}
PacketBuilder& PacketBuilder::long_distance(bool v) {
  put_bits(at(50), 49 * 8 + 5, 1, v);
  return *this;
}

PacketBuilder& PacketBuilder::item_number(uint32_t v) {
  // The flag makes seal() write this value again instead of the count. items() still returns the
  // number of items really added.
  fixed_item_number_ = true;
  item_number_ = v;
  return put_u24(39, v);
}
PacketBuilder& PacketBuilder::item_size(uint16_t v) {
  fixed_item_size_ = true;
  item_size_ = v;
  return put_u16(42, v);
}
PacketBuilder& PacketBuilder::size_field(uint32_t v) {
  // The field also sets how many bytes seal_crc() covers, so a fixed size changes the checksum as
  // well.
  fixed_size_ = true;
  size_field_ = v;
  return put_u32(10, v);
}
PacketBuilder& PacketBuilder::checksum(uint32_t v) {
  fixed_checksum_ = true;
  checksum_ = v;
  return put_u32(6, v);
}

// The pointer holds only until the buffer next grows, so fetch it anew for each write.
uint8_t* PacketBuilder::at(size_t need) {
  if (buf_.size() < need) buf_.resize(need, 0);
  return buf_.data();
}

bool PacketBuilder::two_returns() const { return return_mode_ == 2 || return_mode_ == 3; }

// Appends at the current end, even behind bytes from append(). With items of mixed sizes, seal()
// writes the size of the last one.
void PacketBuilder::add_item(const std::vector<uint8_t>& item) {
  buf_.insert(buf_.end(), item.begin(), item.end());
  ++item_count_;
  last_item_size_ = static_cast<uint32_t>(item.size());
}

PacketBuilder& PacketBuilder::add_block(const Block& b) {
  // Gives 17 + 4 * 4 = 33 bytes for one return or 17 + 4 * 8 = 49 for two; seal() uses the same
  // numbers for an empty packet.
  const size_t n = two_returns() ? 8 : 4;
  std::vector<uint8_t> it(17 + 4 * n, 0);
  uint8_t* p = it.data();
  le(it, 0, static_cast<uint16_t>(b.h_angle), 2);
  le(it, 2, static_cast<uint16_t>(b.v_angle), 2);
  le(it, 4, b.ts_10us, 2);
  // From here the fields are packed by bit number, not by byte. Bits 62-63 and 135 belong to no
  // field and stay zero.
  put_bits(p, 48, 14, b.scan_idx);
  put_bits(p, 64, 9, b.scan_id);
  put_bits(p, 73, 9, s(b.h_angle_diff[0]));
  put_bits(p, 82, 10, s(b.h_angle_diff[1]));
  put_bits(p, 92, 11, s(b.h_angle_diff[2]));
  put_bits(p, 103, 8, s(b.v_angle_diff[0]));
  put_bits(p, 111, 9, s(b.v_angle_diff[1]));
  put_bits(p, 120, 9, s(b.v_angle_diff[2]));
  put_bits(p, 129, 2, b.in_roi);
  put_bits(p, 131, 3, b.facet);
  put_bits(p, 134, 1, b.flag);
  // Points beyond the slots are ignored and missing ones stay zero. With two returns, point 4 is
  // the first channel's second return and starts at byte 17 + 16 = 33.
  for (size_t i = 0; i < n && i < b.points.size(); ++i) {
    uint8_t* q = p + 17 + 4 * i;
    const ChannelPoint& c = b.points[i];
    put_bits(q, 0, 17, c.radius);
    put_bits(q, 17, 8, c.refl);
    put_bits(q, 25, 1, c.is_2nd_return);
    put_bits(q, 26, 2, c.point_type);
    put_bits(q, 28, 4, c.elongation);
  }
  add_item(it);
  return *this;
}

PacketBuilder& PacketBuilder::add_en_block(const EnBlock& b) {
  const size_t n = two_returns() ? 8 : 4;
  std::vector<uint8_t> it(18 + 8 * n, 0);
  uint8_t* p = it.data();
  le(it, 0, static_cast<uint16_t>(b.h_angle), 2);
  le(it, 2, static_cast<uint16_t>(b.v_angle), 2);
  le(it, 4, b.ts_10us, 2);
  // The six offsets take 11 + 11 + 12 + 10 + 10 + 10 = 64 bits, bits 48 to 111, so scan_idx starts
  // on a byte boundary at byte 14.
  put_bits(p, 48, 11, s(b.h_angle_diff[0]));
  put_bits(p, 59, 11, s(b.h_angle_diff[1]));
  put_bits(p, 70, 12, s(b.h_angle_diff[2]));
  put_bits(p, 82, 10, s(b.v_angle_diff[0]));
  put_bits(p, 92, 10, s(b.v_angle_diff[1]));
  put_bits(p, 102, 10, s(b.v_angle_diff[2]));
  le(it, 14, b.scan_idx, 2);
  put_bits(p, 128, 9, b.scan_id);
  put_bits(p, 137, 2, b.in_roi);
  put_bits(p, 139, 3, b.facet);
  for (size_t i = 0; i < n && i < b.points.size(); ++i) {
    const size_t o = 18 + 8 * i;
    const EnChannelPoint& c = b.points[i];
    le(it, o, c.reflectance, 2);
    le(it, o + 2, c.intensity, 2);
    // Bit numbers count from the start of this 8-byte point. Bits 32-38, 59-60 and 62-63 stay
    // zero.
    put_bits(p + o, 39, 1, c.is_2nd_return);
    put_bits(p + o, 40, 19, c.radius);
    put_bits(p + o, 61, 1, c.flag);
  }
  add_item(it);
  return *this;
}

PacketBuilder& PacketBuilder::add_compact_block(const CompactBlock& b) {
  // Twice the slots of the other blocks, giving 10 + 4 * 8 = 42 or 10 + 4 * 16 = 74 bytes. Bytes
  // 2-3 are left zero, as this block has no vertical angle.
  const size_t n = two_returns() ? 16 : 8;
  std::vector<uint8_t> it(10 + 4 * n, 0);
  uint8_t* p = it.data();
  le(it, 0, static_cast<uint16_t>(b.h_angle), 2);
  le(it, 4, b.ts_10us, 2);
  le(it, 6, b.scan_idx, 2);
  put_bits(p, 64, 9, b.scan_id);
  put_bits(p, 73, 2, b.in_roi);
  put_bits(p, 75, 3, b.facet);
  for (size_t i = 0; i < n && i < b.points.size(); ++i) {
    uint8_t* q = p + 10 + 4 * i;
    const CompactChannelPoint& c = b.points[i];
    put_bits(q, 0, 12, c.reflectance);
    put_bits(q, 12, 18, c.radius);
    put_bits(q, 30, 1, c.is_2nd_return);
    put_bits(q, 31, 1, c.flag);
  }
  add_item(it);
  return *this;
}

PacketBuilder& PacketBuilder::add_xyz_point(const XyzPoint& pt) {
  std::vector<uint8_t> it(26, 0);
  le(it, 0, f32_bits(pt.x), 4);
  le(it, 4, f32_bits(pt.y), 4);
  le(it, 8, f32_bits(pt.z), 4);
  le(it, 12, f32_bits(pt.radius), 4);
  le(it, 16, pt.ts_10us, 2);
  // Bit numbers below count from byte 18. The fields fill 48 bits, up to ring_id at byte 24,
  // except bit 39, which stays zero.
  uint8_t* q = it.data() + 18;
  put_bits(q, 0, 9, pt.scan_id);
  put_bits(q, 9, 2, pt.in_roi);
  put_bits(q, 11, 3, pt.facet);
  put_bits(q, 14, 1, pt.return_idx);
  put_bits(q, 15, 1, pt.flag);
  put_bits(q, 16, 1, pt.is_2nd_return);
  put_bits(q, 17, 14, pt.scan_idx);
  put_bits(q, 31, 8, pt.refl);
  put_bits(q, 40, 2, pt.point_type);
  put_bits(q, 42, 4, pt.elongation);
  put_bits(q, 46, 2, pt.channel);
  le(it, 24, pt.ring_id, 2);
  add_item(it);
  return *this;
}

PacketBuilder& PacketBuilder::add_en_xyz_point(const EnXyzPoint& pt) {
  std::vector<uint8_t> it(40, 0);
  le(it, 0, f32_bits(pt.x), 4);
  le(it, 4, f32_bits(pt.y), 4);
  le(it, 8, f32_bits(pt.z), 4);
  le(it, 12, f32_bits(pt.radius), 4);
  le(it, 16, pt.ts_10us, 2);
  le(it, 18, pt.scan_id, 2);
  le(it, 20, pt.scan_idx, 2);
  // The double starts at byte 22, which is not a multiple of 8; writing it byte by byte needs no
  // alignment.
  le(it, 22, f64_bits(pt.ts_s), 8);
  le(it, 30, pt.reflectance, 2);
  le(it, 32, pt.intensity, 2);
  it[34] = pt.facet;
  it[35] = pt.channel;
  it[36] = pt.flag;
  it[37] = pt.in_roi;
  it[38] = pt.is_2nd_return;
  it[39] = pt.return_idx;
  add_item(it);
  return *this;
}

PacketBuilder& PacketBuilder::add_anglehv_record(const AnglePair (&pairs)[8]) {
  // The start is taken before the loop because le() grows the buffer with each write. Pair 3, for
  // example, lands at o + 12, vertical angle first.
  const size_t o = buf_.size();
  for (size_t i = 0; i < 8; ++i) {
    le(buf_, o + 4 * i, static_cast<uint16_t>(pairs[i].v_angle), 2);
    le(buf_, o + 4 * i + 2, static_cast<uint16_t>(pairs[i].h_angle), 2);
  }
  return *this;
}

PacketBuilder& PacketBuilder::add_raw_item(const std::vector<uint8_t>& bytes) {
  add_item(bytes);
  return *this;
}

PacketBuilder& PacketBuilder::add_items(uint32_t n) {
  // The type is read from the packet, so a later type() or put_u8(38, ...) also changes which
  // items are made.
  const uint32_t t = buf_.size() > 38 ? buf_[38] : 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The running item count varies the values, so a second call continues the pattern:
    // add_items(2) and then add_items(3) use 0 to 4.
    const uint32_t k = item_count_;
    const size_t slots = two_returns() ? 8 : 4;
    if (t == 1) {
      Block b;
      // The unsigned subtraction wraps and the cast brings back the negative angle: item 0 gets
      // -3000, item 1 gets -2963.
      b.h_angle = static_cast<int16_t>(k * 37 - 3000);
      b.v_angle = static_cast<int16_t>(100 - static_cast<int>(k) * 5);
      b.ts_10us = static_cast<uint16_t>(k * 3);
      b.scan_idx = k;
      b.scan_id = k % 128;
      b.h_angle_diff[0] = 11;
      b.h_angle_diff[1] = -22;
      b.h_angle_diff[2] = 33;
      b.v_angle_diff[0] = -4;
      b.v_angle_diff[1] = 5;
      b.v_angle_diff[2] = -6;
      b.facet = k % 5;
      // The radius tells slots and items apart: slot 5 of item 2 gets 1000 + 50 + 2 = 1052. Slots
      // from 4 on are marked as second returns.
      for (size_t c = 0; c < slots; ++c) b.points.push_back({static_cast<uint32_t>(1000 + 10 * c + k), 7, c >= 4, 1, 2});
      add_block(b);
    } else if (t == 5 || t == 7 || t == 9) {
      EnBlock b;
      b.h_angle = static_cast<int16_t>(k * 41 - 2000);
      b.v_angle = static_cast<int16_t>(50 - static_cast<int>(k));
      b.ts_10us = static_cast<uint16_t>(k * 2);
      b.h_angle_diff[0] = -100;
      b.h_angle_diff[1] = 200;
      b.h_angle_diff[2] = -300;
      b.v_angle_diff[0] = 10;
      b.v_angle_diff[1] = -20;
      b.v_angle_diff[2] = 30;
      b.scan_idx = static_cast<uint16_t>(k);
      b.scan_id = k % 12;
      for (size_t c = 0; c < slots; ++c) b.points.push_back({static_cast<uint16_t>(c), static_cast<uint16_t>(2 * c), c >= 4, static_cast<uint32_t>(4000 + c + k), 0});
      add_en_block(b);
    } else if (t == 13 || t == 16) {
      CompactBlock b;
      b.h_angle = static_cast<int16_t>(k * 13);
      b.ts_10us = static_cast<uint16_t>(k);
      b.scan_idx = static_cast<uint16_t>(k);
      b.scan_id = k % 6;
      b.facet = k % 4;
      // Compact blocks have eight channels, so there are 8 or 16 points and the second return
      // starts at slot 8.
      for (size_t c = 0; c < 2 * slots; ++c) b.points.push_back({static_cast<uint32_t>(c + 1), static_cast<uint32_t>(3000 + c + k), c >= 8, static_cast<uint32_t>(c % 2)});
      add_compact_block(b);
    } else if (t == 4) {
      XyzPoint p;
      p.x = 1.0f + k;
      p.y = -2.0f;
      p.z = 0.5f;
      p.radius = 2.3f + k;
      p.scan_id = k % 128;
      p.scan_idx = k;
      p.refl = 9;
      p.channel = k % 4;
      add_xyz_point(p);
    } else if (t == 6 || t == 8 || t == 10 || t == 15) {
      EnXyzPoint p;
      p.x = 3.0f;
      p.y = 1.0f + k;
      p.z = -1.0f;
      p.radius = 3.3f;
      p.scan_id = static_cast<uint16_t>(k);
      p.ts_s = 1.5;
      p.channel = static_cast<uint8_t>(k % 4);
      add_en_xyz_point(p);
    } else {
      // Each raw item repeats the low byte of its number, so item 258 is filled with 2.
      add_raw_item(std::vector<uint8_t>(16, static_cast<uint8_t>(k)));
    }
  }
  return *this;
}

// The bytes do not change the item number or item size, but the next seal() counts them in the
// size field unless that is fixed.
PacketBuilder& PacketBuilder::append(const std::vector<uint8_t>& bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return *this;
}

PacketBuilder& PacketBuilder::seal() {
  // 44 is the end of the item size field. A buffer cut shorter by resize() is left alone, because
  // the put calls would grow it again; the checks for 14 and 10 bytes do the same for size and
  // checksum.
  if (is_data_ && buf_.size() >= 44) {
    put_u24(39, fixed_item_number_ ? item_number_ : item_count_);
    uint32_t natural = last_item_size_;
    if (item_count_ == 0) {  // an empty packet still names the item size of its type
      const uint32_t t = buf_[38];
      const bool two = two_returns();
      // These sizes must match what the add functions build, for example 18 + 8 * 4 = 50 for an En
      // block with one return.
      if (t == 1) natural = two ? 49 : 33;
      if (t == 5 || t == 7 || t == 9) natural = two ? 82 : 50;
      if (t == 13 || t == 16) natural = two ? 74 : 42;
      if (t == 4) natural = 26;
      if (t == 6 || t == 8 || t == 10 || t == 15) natural = 40;
    }
    put_u16(42, fixed_item_size_ ? item_size_ : static_cast<uint16_t>(natural));
  }
  // The size goes in before the checksum, which covers these bytes and reads its range from them.
  if (buf_.size() >= 14) put_u32(10, fixed_size_ ? size_field_ : static_cast<uint32_t>(buf_.size()));
  return seal_crc();
}

PacketBuilder& PacketBuilder::seal_crc() {
  if (buf_.size() < 10) return *this;
  if (fixed_checksum_) return put_u32(6, checksum_);
  // A buffer of 10 to 13 bytes has no complete size field, so its length is used. Otherwise the
  // field is limited at both ends: 1000 in a 500-byte packet covers 500 bytes, and 4 is raised to
  // 10, the least that packet_checksum() accepts.
  size_t n = buf_.size() >= 14 ? get_u32(10) : buf_.size();
  n = std::min(n, buf_.size());
  return put_u32(6, packet_checksum(buf_.data(), std::max<size_t>(n, 10)));
}

PacketBuilder& PacketBuilder::put_u8(size_t off, uint8_t v) {
  le(buf_, off, v, 1);
  return *this;
}
PacketBuilder& PacketBuilder::put_u16(size_t off, uint16_t v) {
  le(buf_, off, v, 2);
  return *this;
}
PacketBuilder& PacketBuilder::put_u24(size_t off, uint32_t v) {
  le(buf_, off, v, 3);
  return *this;
}
PacketBuilder& PacketBuilder::put_u32(size_t off, uint32_t v) {
  le(buf_, off, v, 4);
  return *this;
}
PacketBuilder& PacketBuilder::put_u64(size_t off, uint64_t v) {
  le(buf_, off, v, 8);
  return *this;
}
PacketBuilder& PacketBuilder::put_f32(size_t off, float v) { return put_u32(off, f32_bits(v)); }
PacketBuilder& PacketBuilder::put_f64(size_t off, double v) { return put_u64(off, f64_bits(v)); }
// An offset past the end is ignored, whereas the put calls grow the buffer. Flipping twice with
// the same mask restores the byte.
PacketBuilder& PacketBuilder::flip(size_t off, uint8_t mask) {
  if (off < buf_.size()) buf_[off] ^= mask;
  return *this;
}
// The size field keeps its old value until seal() runs, so a cut packet still claims its former
// length.
PacketBuilder& PacketBuilder::resize(size_t n) {
  buf_.resize(n, 0);
  return *this;
}
// Bytes past the end read as zero and the buffer does not grow.
uint32_t PacketBuilder::get_u32(size_t off) const {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < buf_.size(); ++i) v |= static_cast<uint32_t>(buf_[off + i]) << (8 * i);
  return v;
}
uint16_t PacketBuilder::get_u16(size_t off) const {
  uint16_t v = 0;
  for (size_t i = 0; i < 2 && off + i < buf_.size(); ++i) v |= static_cast<uint16_t>(buf_[off + i] << (8 * i));
  return v;
}

}  // namespace quortest
