// Packet checksum, packet checks, size rules and the raw-data header codec.
#include "quor_lidar_packet_utils.h"

#include <string.h>

#include <atomic>

#include "log.h"
#include "utils.h"

namespace {

constexpr size_t kSizeFieldEnd = 14;  // magic and size lie in bytes 0-13

// Bit n stands for item type n, so one mask tests a whole family: the second covers types 5, 7 and
// 9. A type must sit in just one of these masks, since the first match decides its item size.
constexpr uint32_t kBlockTypes = 1u << 1;
constexpr uint32_t kEnBlockTypes = (1u << 5) | (1u << 7) | (1u << 9);
constexpr uint32_t kCompactBlockTypes = (1u << 13) | (1u << 16);
constexpr uint32_t kXyzTypes = 1u << 4;
constexpr uint32_t kEnXyzTypes = (1u << 6) | (1u << 8) | (1u << 10) | (1u << 15);

// Packets of major version 4 with a non-zero minor version; throttles the upgrade warning.
// Atomic only to keep concurrent checks free of a data race; the count itself is advisory.
std::atomic<int32_t> minor_version_count_g{0};

// Item size of a point type for the return mode: 0 when the mode does not fit the type.
uint32_t point_item_size(uint32_t type, uint32_t return_mode) {
  // The xyz types are settled before the return mode is looked at, because their item size does
  // not depend on it.
  if (quor_item_type_in(type, kXyzTypes)) return sizeof(QuorXyzPoint);
  if (quor_item_type_in(type, kEnXyzTypes)) return sizeof(QuorEnXyzPoint);
  // Modes 2 and 3 share the two-return block layout. Any mode outside 1-3 yields 0 for a block
  // type, which get_data_packet_size hands on as its own result.
  const bool two = return_mode == 2 || return_mode == 3;
  if (!two && return_mode != 1) return 0;
  if (quor_item_type_in(type, kBlockTypes)) return two ? sizeof(QuorBlock2) : sizeof(QuorBlock1);
  if (quor_item_type_in(type, kEnBlockTypes))
    return two ? sizeof(QuorEnBlock2) : sizeof(QuorEnBlock1);
  if (quor_item_type_in(type, kCompactBlockTypes))
    return two ? sizeof(QuorCompactBlock2) : sizeof(QuorCompactBlock1);
  return 0;
}

// Item-size test of a point packet; logs and returns false on a mismatch.
bool check_point_item_size(const QuorDataPacket& pkt, uint32_t type) {
  const uint32_t item_size = pkt.item_size;
  if (quor_item_type_in(type, kXyzTypes)) {
    if (item_size == sizeof(QuorXyzPoint)) return true;
    QUOR_LOG(QUOR_LOG_WARN, "bad QuorXyzPoint item size %u", item_size);
    return false;
  }
  if (quor_item_type_in(type, kEnXyzTypes)) {
    if (item_size == sizeof(QuorEnXyzPoint)) return true;
    QUOR_LOG(QUOR_LOG_WARN, "bad QuorEnXyzPoint item size %u", item_size);
    return false;
  }
  const uint32_t return_mode = pkt.return_mode();
  uint32_t one = 0, two = 0;
  if (quor_item_type_in(type, kBlockTypes)) {
    one = sizeof(QuorBlock1);
    two = sizeof(QuorBlock2);
  } else if (quor_item_type_in(type, kEnBlockTypes)) {
    one = sizeof(QuorEnBlock1);
    two = sizeof(QuorEnBlock2);
  } else {
    one = sizeof(QuorCompactBlock1);
    two = sizeof(QuorCompactBlock2);
  }
  if (return_mode == 1) {
    if (item_size == one) return true;
    if (quor_item_type_in(type, kBlockTypes)) {
      QUOR_LOG(QUOR_LOG_WARN, "bad block1 item size %u, sizeof(QuorBlock1): %lu", item_size, (unsigned long)one);
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "bad block1 item size %u, sizeof(QuorEnBlock1): %lu", item_size,
                (unsigned long)one);
    }
    return false;
  }
  if (return_mode == 2 || return_mode == 3) {
    if (item_size == two) return true;
    QUOR_LOG(QUOR_LOG_WARN, "bad block2 item size %u", item_size);
    return false;
  }
  QUOR_LOG(QUOR_LOG_WARN, "bad return_mode %u", return_mode);
  return false;
}

bool check_version(const QuorDataPacket& pkt) {
  const uint32_t major = pkt.common.major_version;
  const uint32_t minor = pkt.common.minor_version;
  if (major > kQuorProtocolMajorVersion) {
    QUOR_LOG(QUOR_LOG_ERROR, "please upgrade client sdk, lidar protocol major version:%u sdk major version:%u",
             major, (unsigned)kQuorProtocolMajorVersion);
    return false;
  }
  if (major < kQuorProtocolMajorVersion || minor == kQuorProtocolMinorVersion) return true;
  const int32_t old = minor_version_count_g.fetch_add(1, std::memory_order_relaxed);
  if (old % 100 == 0) {
    QUOR_LOG(QUOR_LOG_WARN, "please upgrade client sdk, lidar protocol minor version:%u sdk minor version:%u",
              minor, (unsigned)kQuorProtocolMinorVersion);
  }
  return true;
}

uint32_t load_u32_be(const char* p) {
  // Reading through uint8_t matters where char is signed: byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the higher bytes. Widening to uint32_t before the shift keeps a top
  // byte of 0x80 or more out of the sign bit of int.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
}

void store_u32_be(char* p, uint32_t v) {
  // The most significant byte goes first whatever the host order: 0x01020304 is written as 01 02
  // 03 04.
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
}

}  // namespace

// ---- QuorPacketReader -------------------------------------------------------------------

uint32_t QuorPacketReader::calculate_packet_crc32(const QuorCommonHeader* header) {
  const char* bytes = reinterpret_cast<const char*>(header);
  uint32_t size;
  // The size is copied out because byte 10 is not a multiple of four, so a direct uint32_t read
  // could be misaligned.
  memcpy(&size, bytes + 10, sizeof size);
  uint32_t crc = quorvane::QuorUtils::crc32_do(0xFFFFFFFFu, bytes, 6);
  // Bytes 6-9 hold the checksum itself and are skipped; passing the running value on makes both
  // ranges count as one stream. Size 70 covers 6 + 60 bytes. A size below 10 would wrap the
  // unsigned subtraction to nearly 4 GiB, which is why callers must bound the size first.
  crc = quorvane::QuorUtils::crc32_do(crc, bytes + 10, size - 10);
  return ~crc;
}

void QuorPacketReader::set_packet_crc32(QuorCommonHeader* header) {
  // This has to be the last write to the packet: the size steers the calculation, and changing any
  // covered byte afterwards makes verification fail.
  header->checksum = calculate_packet_crc32(header);
}

bool QuorPacketReader::verify_packet_crc32(const QuorCommonHeader* header) {
  const uint32_t stored = header->checksum;
  const uint32_t computed = calculate_packet_crc32(header);
  if (stored == computed) return true;
  QUOR_LOG(QUOR_LOG_WARN, "checksum mismatch 0x%x vs 0x%x", stored, computed);
  return false;
}

// ---- QuorDataPacketUtils: checks ---------------------------------------------------------

bool QuorDataPacketUtils::check_data_packet(const QuorDataPacket& pkt, size_t buf_len) {
  // Magic and size lie in the first 14 bytes; shorter input has no readable size (0).
  if (buf_len != 0 && buf_len < kSizeFieldEnd) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)buf_len, 0u);
    return false;
  }
  const uint32_t magic = pkt.common.magic;
  if (magic != kQuorDataPacketMagic) {
    QUOR_LOG(QUOR_LOG_WARN, "bad magic %x", magic);
    return false;
  }
  const uint32_t size = pkt.common.size;
  // The item fields are read next: the caller's bytes must hold the whole 70-byte header.
  if (buf_len != 0 && (size > buf_len || buf_len < kQuorDataPacketHeaderSize)) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)buf_len, size);
    return false;
  }
  // Without a buffer length only `size` bytes are known to be readable, and no packet with
  // the data magic is shorter than its 70-byte header.
  if (buf_len == 0 && size < kQuorDataPacketHeaderSize) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)kQuorDataPacketHeaderSize, size);
    return false;
  }
  const uint32_t type = pkt.type;
  if (quor_item_type_in(type, kQuorPointItemTypeMask)) {
    if (!check_point_item_size(pkt, type)) return false;
    const uint64_t expected =
        kQuorDataPacketHeaderSize + (uint64_t)pkt.item_number() * pkt.item_size;
    if (expected != size) {
      QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)expected, size);
      return false;
    }
    if (!QuorPacketReader::verify_packet_crc32(&pkt.common)) {
      QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for data packet");
      return false;
    }
    return check_version(pkt);
  }
  if (quor_item_type_in(type, kQuorMessageItemTypeMask)) {
    const uint32_t item_number = pkt.item_number();
    if (item_number != 1) {
      QUOR_LOG(QUOR_LOG_WARN, "bad item_number %u", item_number);
      return false;
    }
    const uint32_t item_size = pkt.item_size;
    // The size test comes before the item is read, so that its first word is known to lie
    // inside the packet.
    if (size != (uint64_t)item_size + kQuorDataPacketHeaderSize) {
      QUOR_LOG(QUOR_LOG_WARN, "bad message size %u, %lu", size,
                (unsigned long)item_size + kQuorDataPacketHeaderSize);
      return false;
    }
    uint32_t item_word = 0;
    if (item_size >= sizeof item_word) memcpy(&item_word, pkt.payload(), sizeof item_word);
    if (item_size <= kQuorMessageTextOffset || item_size != item_word) {
      QUOR_LOG(QUOR_LOG_WARN, "bad message size %u %u", item_size, item_word);
      return false;
    }
    if (!QuorPacketReader::verify_packet_crc32(&pkt.common)) {
      QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for message packet");
      return false;
    }
    return true;
  }
  if (quor_item_type_is_anglehv_table(type)) {
    // The checksum covers `size` bytes: the header and at least the table offset must be
    // there before it is computed.
    if (size < kQuorAnglehvTableOffset) {
      QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)kQuorAnglehvTableOffset, size);
      return false;
    }
    if (!QuorPacketReader::verify_packet_crc32(&pkt.common)) {
      QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for QUOR_PELLANW_ITEM_TYPE_ANGLEHV_TABLE packet");
      return false;
    }
    return true;
  }
  QUOR_LOG(QUOR_LOG_WARN, "bad type %u", type);
  return false;
}

bool QuorDataPacketUtils::check_status_packet(const QuorStatusPacket& pkt, size_t buf_len) {
  if (buf_len != 0 && buf_len < kSizeFieldEnd) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %lu %u", (unsigned long)buf_len, 0u);
    return false;
  }
  const uint32_t magic = pkt.common.magic;
  if (magic != kQuorStatusPacketMagic) {
    QUOR_LOG(QUOR_LOG_WARN, "bad magic %x", magic);
    return false;
  }
  const uint32_t size = pkt.common.size;
  if (buf_len != 0 && (size > buf_len || buf_len < kQuorCommonHeaderSize)) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %lu %u", (unsigned long)buf_len, size);
    return false;
  }
  if (size != kQuorStatusPacketSize) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %u %lu", size, (unsigned long)kQuorStatusPacketSize);
    return false;
  }
  if (!QuorPacketReader::verify_packet_crc32(&pkt.common)) {
    QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for status packet");
    return false;
  }
  return true;
}

// ---- QuorDataPacketUtils: size rules -----------------------------------------------------

size_t QuorDataPacketUtils::get_data_packet_size(QuorItemType type, uint32_t item_number,
                                                 uint32_t return_mode) {
  const uint32_t t = (uint32_t)type;
  if (!quor_item_type_in(t, kQuorPointItemTypeMask)) {
    QUOR_CHECK(false, "bad type = %d", (int)type);
  }
  const uint32_t item_size = point_item_size(t, return_mode);
  // 0 cannot be mistaken for a real size, since even a packet without items takes the 70 header
  // bytes.
  if (item_size == 0) return 0;
  return kQuorDataPacketHeaderSize + (size_t)item_number * item_size;
}

uint32_t QuorDataPacketUtils::get_max_points_count(const QuorDataPacket& pkt) {
  const uint32_t type = pkt.type;
  const uint32_t items = pkt.item_number();
  // An xyz item is a single point, so the return mode plays no part.
  if (quor_item_type_in(type, kQuorXyzItemTypeMask)) return items;
  uint32_t per_block = 0;
  if (quor_item_type_in(type, kBlockTypes | kEnBlockTypes)) {
    per_block = 4;
  } else if (quor_item_type_in(type, kCompactBlockTypes)) {
    per_block = 8;
  } else {
    QUOR_CHECK(false, "invalid type %u", type);
  }
  // Every mode other than 1 is counted as two returns per channel, which keeps the result an upper
  // bound: 10 compact blocks in mode 2 give 10 x 16 = 160 points.
  if (pkt.return_mode() != 1) per_block *= 2;
  return items * per_block;
}

// ---- QuorDataPacketUtils: raw-data header ------------------------------------------------

bool QuorDataPacketUtils::raw4_header_from_net(const char* buf, size_t len, Raw4UdpHeader* out) {
  if (buf == nullptr || out == nullptr || len < Raw4UdpHeader::kHeaderSize) return false;
  // The fields are packed without padding: id in bytes 0-3, type in 4, chunk number in 5-8 and
  // last-chunk mark in 9. The chunk number starts at an odd offset, so it is assembled byte by
  // byte rather than read as a word.
  out->message_id = load_u32_be(buf);
  out->type = (uint8_t)buf[4];
  out->chunk_seq = load_u32_be(buf + 5);
  out->last_chunk = (uint8_t)buf[9];
  return true;
}

bool QuorDataPacketUtils::raw4_header_to_net(const Raw4UdpHeader& header, char* buf, size_t len) {
  if (buf == nullptr || len < Raw4UdpHeader::kHeaderSize) return false;
  // These offsets must stay the mirror of raw4_header_from_net, or a header would not survive the
  // round trip. Only the first ten bytes of the buffer are written.
  store_u32_be(buf, header.message_id);
  buf[4] = (char)header.type;
  store_u32_be(buf + 5, header.chunk_seq);
  buf[9] = (char)header.last_chunk;
  return true;
}
