#include "quor_lidar_packet_v1_adapt.h"

#include <stdint.h>
#include <string.h>

#include "log.h"
#include "quor_lidar_packet_utils.h"

namespace {

constexpr uint16_t kDataMagic = 0x176A;
constexpr uint16_t kStatusMagic = 0x186B;
constexpr size_t kV1HeaderSize = 54;      // items begin here in protocol 1
constexpr size_t kHeaderGrowth = 16;      // 70 - 54, also the receive offset
constexpr size_t kV1StatusSize = 598;
constexpr size_t kStatusSize = 674;
constexpr size_t kMessageMinItemSize = 40;

uint16_t rd16(const unsigned char* p, size_t off) {
  uint16_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
uint32_t rd32(const unsigned char* p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
void wr32(unsigned char* p, size_t off, uint32_t v) { memcpy(p + off, &v, sizeof v); }

bool verify_crc(const unsigned char* p) {
  return QuorPacketReader::verify_packet_crc32(reinterpret_cast<const QuorCommonHeader*>(p));
}
void seal(unsigned char* p) {
  QuorPacketReader::set_packet_crc32(reinterpret_cast<QuorCommonHeader*>(p));
}

// Checks the layout and checksum of a protocol-1 data, message or table packet. `size` is
// the number of readable bytes (0: the caller vouches for the size field's bytes).
bool check_v1_data(const unsigned char* p, size_t size) {
  if (size != 0 && size < kV1HeaderSize) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)size, (unsigned)kV1HeaderSize);
    return false;
  }
  const unsigned magic = rd16(p, 0);
  if (magic != kDataMagic) {
    QUOR_LOG(QUOR_LOG_WARN, "bad magic %x", magic);
    return false;
  }
  const uint32_t size_field = rd32(p, 10);
  if (size != 0 && size_field > size) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)size, size_field);
    return false;
  }
  const unsigned type = p[38];
  const uint32_t item_number = (uint32_t)p[39] | ((uint32_t)p[40] << 8) | ((uint32_t)p[41] << 16);
  const uint32_t item_size = rd16(p, 42);
  switch (type) {
    case 1:
    case 4: {
      if (type == 1) {
        const unsigned return_mode = (p[48] >> 2) & 0x7u;
        if (return_mode == 1) {
          if (item_size != 33) {
            QUOR_LOG(QUOR_LOG_WARN, "bad block1 item size %u, sizeof(QuorBlock1): %lu", item_size, 33ul);
            return false;
          }
        } else if (return_mode == 2 || return_mode == 3) {
          if (item_size != 49) {
            QUOR_LOG(QUOR_LOG_WARN, "bad block2 item size %u", item_size);
            return false;
          }
        } else {
          QUOR_LOG(QUOR_LOG_WARN, "bad return_mode %u", return_mode);
          return false;
        }
      } else if (item_size != 26) {
        QUOR_LOG(QUOR_LOG_WARN, "bad QuorXyzPoint item size %u", item_size);
        return false;
      }
      const uint64_t expected = (uint64_t)item_number * item_size + kV1HeaderSize;
      if (expected != size_field) {
        QUOR_LOG(QUOR_LOG_WARN, "bad size %lu %u", (unsigned long)expected, size_field);
        return false;
      }
      if (!verify_crc(p)) {
        QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for data packet");
        return false;
      }
      return true;
    }
    case 2:
    case 3:
    case 102: {
      // One item: a message (2, 3) or the ring id table (102).
      const bool message = type != 102;
      if (item_number != 1) {
        QUOR_LOG(QUOR_LOG_WARN, "bad item_number %u", item_number);
        return false;
      }
      if (message) {
        // The item's first word repeats its size; it lies past the header, so read it
        // only when it is there.
        const size_t readable = size != 0 ? size : size_field;
        const uint32_t item_word = readable >= kV1HeaderSize + 4 ? rd32(p, kV1HeaderSize) : 0;
        if (item_size <= kMessageMinItemSize || item_size != item_word) {
          QUOR_LOG(QUOR_LOG_WARN, "bad message size %u %u", item_size, item_word);
          return false;
        }
      }
      if (size_field != item_size + kV1HeaderSize) {
        QUOR_LOG(QUOR_LOG_WARN, "bad %s size %u, %lu", message ? "message" : "ring id table", size_field,
                 (unsigned long)(item_size + kV1HeaderSize));
        return false;
      }
      if (!verify_crc(p)) {
        QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for message packet");
        return false;
      }
      return true;
    }
    default:
      QUOR_LOG(QUOR_LOG_WARN, "bad type %u", type);
      return false;
  }
}

// The conversion of a checked packet at *packet into protocol 2.1 in the room that the
// caller leaves in front of each packet (`offset`). With no room yet (offset 0) it only
// asks for it and gives false; with room of another size the packet is left as it is.
// Otherwise its first `kept` bytes move 16 bytes to the front, the size field becomes
// `new_size`, the `zeroed` bytes after the moved ones are cleared and *packet points to the
// result.
bool grow_in_front(char** packet, int& offset, size_t kept, uint32_t new_size, size_t zeroed) {
  if (offset == 0) {
    // From now on the caller leaves room in front of each packet; this one has none.
    offset = (int)kHeaderGrowth;
    return false;
  }
  if (offset != (int)kHeaderGrowth) return true;

  unsigned char* d = reinterpret_cast<unsigned char*>(*packet) - kHeaderGrowth;
  memmove(d, d + kHeaderGrowth, kept);
  wr32(d, 10, new_size);
  d[2] = 2;
  d[3] = 1;
  memset(d + kept, 0, zeroed);
  seal(d);
  *packet = reinterpret_cast<char*>(d);
  return true;
}

}  // namespace

bool QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(char** packet, size_t size,
                                                                int& offset) {
  if (packet == nullptr || *packet == nullptr) return false;
  unsigned char* p = reinterpret_cast<unsigned char*>(*packet);
  if (!check_v1_data(p, size)) return false;

  // The header grows into the 16 free bytes in front: the items stay where they are and
  // now begin at byte 70.
  return grow_in_front(packet, offset, kV1HeaderSize, rd32(p, 10) + (uint32_t)kHeaderGrowth,
                       kHeaderGrowth);
}

bool QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(char** packet, size_t size,
                                                                  int& offset) {
  if (packet == nullptr || *packet == nullptr) return false;
  unsigned char* p = reinterpret_cast<unsigned char*>(*packet);
  const uint32_t size_field = size >= 14 ? rd32(p, 10) : 0;
  if (size < 14 || size_field > size) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %lu %u", (unsigned long)size, size_field);
    return false;
  }
  const unsigned magic = rd16(p, 0);
  if (magic != kStatusMagic) {
    QUOR_LOG(QUOR_LOG_WARN, "bad magic %x", magic);
    return false;
  }
  if (size_field != kV1StatusSize) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %u %lu", size_field, (unsigned long)kV1StatusSize);
    return false;
  }
  if (!verify_crc(p)) {
    QUOR_LOG(QUOR_LOG_WARN, "crc32 mismatch for status packet");
    return false;
  }

  return grow_in_front(packet, offset, kV1StatusSize, (uint32_t)kStatusSize,
                       kStatusSize - kV1StatusSize);
}

bool QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(char* packet,
                                                                     size_t buf_len) {
  if (packet == nullptr) return false;
  unsigned char* p = reinterpret_cast<unsigned char*>(packet);
  if (buf_len < kStatusSize) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %lu %u", (unsigned long)buf_len, (unsigned)kStatusSize);
    return false;
  }
  const unsigned magic = rd16(p, 0);
  if (magic != kStatusMagic) {
    QUOR_LOG(QUOR_LOG_WARN, "bad magic %x", magic);
    return false;
  }
  const uint32_t size_field = rd32(p, 10);
  if (size_field != kV1StatusSize) {
    QUOR_LOG(QUOR_LOG_WARN, "bad size status packet %u %lu", size_field, (unsigned long)kV1StatusSize);
    return false;
  }
  if (!verify_crc(p)) {
    QUOR_LOG(QUOR_LOG_WARN, "status packet checksum error");
    return false;
  }
  wr32(p, 10, (uint32_t)kStatusSize);
  p[2] = 4;
  p[3] = 0;
  memset(p + kV1StatusSize, 0, kStatusSize - kV1StatusSize);
  seal(p);
  return true;
}
