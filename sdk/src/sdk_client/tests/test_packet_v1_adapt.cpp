/*
 * Exercises the in-place upgrade of protocol-1 lidar packets to the current layouts, on buffers
 * sized so tightly that a stray access leaves them. A builder makes each packet, RxBuffer sets it
 * some bytes into a buffer, and the converter gets a pointer to the packet pointer plus the
 * caller's offset. Data, message and table packets gain 16 header bytes, taken from the room in
 * front, so their items stay put. Status packets gain 76 zero bytes at the tail, after a move to
 * the buffer start on the UDP path and in place on the stream path. Refused packets must leave
 * buffer, pointer and offset untouched.
 */
#include "quor_lidar_packet_v1_adapt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

using quortest::PacketBuilder;
using ::testing::HasSubstr;
using quortest::terminal_output;

namespace {

// Copies through memcpy because the fields read here sit at offsets such as 6 and 10, which are
// not multiples of four, so a cast to uint32_t* would be a misaligned read. The value comes out in
// host byte order.
uint32_t u32_at(const char* p, size_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}

// A receive buffer as an input holds it: the packet `offset` bytes in, followed by `spare`
// bytes and nothing else, so that any access outside the buffer is an ASan report.
struct RxBuffer {
  // The bytes in front of the packet and after it hold 0x5a, so a conversion that forgets to clear
  // its new fields shows up as non-zero bytes. With at = 16 and no spare, a 384-byte packet gives
  // a 400-byte buffer, exactly what the converted packet needs.
  RxBuffer(const std::vector<uint8_t>& pkt, size_t at, size_t spare = 0)
      : bytes(at + pkt.size() + spare, '\x5a'), offset(at) {
    std::copy(pkt.begin(), pkt.end(), bytes.begin() + (std::ptrdiff_t)at);
  }
  char* start() { return bytes.data(); }
  char* packet() { return bytes.data() + offset; }
  std::vector<char> bytes;
  size_t offset;
};

// Recomputes the checksum with the test kit's own routine and compares it with the word at offset
// 6. The length comes from the size field at offset 10, so the buffer must hold at least that many
// bytes.
bool kit_checksum_ok(const char* p) {
  const uint32_t size = u32_at(p, 10);
  return quortest::packet_checksum(reinterpret_cast<const uint8_t*>(p), size) == u32_at(p, 6);
}

// ---- Data, message and table packets ----------------------------------------------------------

struct V1Kind {
  const char* name;
  // Builds a new packet on each call, so no test sees bytes changed by another.
  std::function<PacketBuilder()> make;
  bool passes_current_check;  // ring-id tables have no check in the current protocol
};

// Where no block is added, the item size is set by hand to 33, since the layout check looks at it
// even with an item count of zero.
std::vector<V1Kind> v1_kinds() {
  std::vector<uint8_t> ids(256);
  // Descending ids, 255 down to 0, give each ring a different value, so a table shifted by even
  // one byte fails the comparison. The lambda below captures the vector by value because it runs
  // after this function has returned.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = (uint8_t)(255 - i);
  return {
      {"type 1, 10 blocks, one return", [] { return PacketBuilder::data(1, 1).return_mode(1).add_blocks(10).seal(); }, true},
      {"type 1, no blocks", [] { return PacketBuilder::data(1, 1).return_mode(1).item_size(33).seal(); }, true},
      {"type 1, return mode 2", [] { return PacketBuilder::data(1, 1).return_mode(2).add_blocks(3).seal(); }, true},
      {"type 1, return mode 3, last sub-frame",
       [] { return PacketBuilder::data(1, 1).return_mode(3).last_sub_frame(true).idx(77).sub_seq(9).add_blocks(5).seal(); }, true},
      {"type 4, 7 points", [] { return PacketBuilder::data(4, 1).add_items(7).seal(); }, true},
      {"message type 2", [] { return PacketBuilder::message(4, 9, "fault saved", 2, 1).seal(); }, true},
      {"message type 3, empty text (item size 41)", [] { return PacketBuilder::message(6, 1, "", 3, 1).seal(); }, true},
      {"ring-id table, half 1", [ids] { return PacketBuilder::ring_id_table(ids, 1, 1).seal(); }, false},
  };
}

// Works the sizes through with fixed numbers: a 54-byte header and 10 blocks of 33 bytes make 384,
// and the 16 added header bytes make 400. The later tests derive the same figures from the
// builder.
TEST(PacketV1Adapt, Type1PacketBecomesVersion21InItsBuffer) {
  const PacketBuilder v1 = PacketBuilder::data(1, 1).return_mode(1).add_blocks(10).seal();
  ASSERT_EQ(v1.size(), 384u);
  RxBuffer rx(v1.bytes(), 16);
  char* pkt = rx.packet();
  int offset = 16;
  ASSERT_TRUE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, v1.size(), offset));
  // The offset stays at 16, so the caller goes on receiving with the same room in front of the
  // next packet.
  EXPECT_EQ(offset, 16);
  ASSERT_EQ(pkt, rx.start());
  EXPECT_EQ(u32_at(pkt, 10), 400u);
  EXPECT_EQ(pkt[2], 2);
  EXPECT_EQ(pkt[3], 1);
  // Both strings are built with an explicit length of 16, because a comparison that stopped at the
  // first NUL would pass without looking at the rest.
  EXPECT_EQ(std::string(pkt + 54, 16), std::string(16, '\0'));
  // The rest of the header moved with it; the items did not move at all.
  EXPECT_EQ(0, memcmp(pkt, v1.data(), 2));
  // Bytes 6 to 13 are left out of the comparisons: they hold the checksum and the size, which both
  // have to change with the longer header.
  EXPECT_EQ(0, memcmp(pkt + 4, v1.data() + 4, 2));
  EXPECT_EQ(0, memcmp(pkt + 14, v1.data() + 14, 54 - 14));
  // Buffer offset 70 is 16 + 54, where the items lay before the call, and also the end of the new
  // 70-byte header. That is why only the header has to move.
  EXPECT_EQ(0, memcmp(rx.start() + 70, v1.data() + 54, 330));
  EXPECT_TRUE(kit_checksum_ok(pkt));
}

// Every kind of protocol-1 packet converts, keeps its items in place, is sealed with a
// valid checksum and, apart from ring-id tables, passes the current packet check.
TEST(PacketV1Adapt, EveryKindConvertsAndPassesTheCurrentCheck) {
  for (const V1Kind& k : v1_kinds()) {
    SCOPED_TRACE(k.name);
    const PacketBuilder v1 = k.make();
    // No spare bytes follow the packet, so the growth can only come from the 16 bytes in front.
    RxBuffer rx(v1.bytes(), 16);
    char* pkt = rx.packet();
    int offset = 16;
    ASSERT_TRUE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, v1.size(), offset));
    ASSERT_EQ(pkt, rx.start());
    const size_t size = v1.size() + 16;
    EXPECT_EQ(u32_at(pkt, 10), size);
    EXPECT_EQ(pkt[2], 2);
    EXPECT_EQ(pkt[3], 1);
    EXPECT_EQ(std::string(pkt + 54, 16), std::string(16, '\0'));
    EXPECT_EQ(0, memcmp(pkt + 14, v1.data() + 14, 54 - 14));  // idx, type, counts, flags
    // For the packet without blocks the length is 54 - 54 = 0 and this comparison holds trivially;
    // the header checks carry that case.
    EXPECT_EQ(0, memcmp(pkt + 70, v1.data() + 54, v1.size() - 54));
    EXPECT_TRUE(kit_checksum_ok(pkt));
    if (k.passes_current_check) {
      EXPECT_TRUE(QuorDataPacketUtils::check_data_packet(
          *reinterpret_cast<const QuorDataPacket*>(pkt), size));
    }
  }
}

struct Refusal {
  const char* name;
  // Most cases change the field first and seal afterwards, so the checksum matches and the layout
  // rule is what refuses the packet. The checksum cases flip a byte after sealing instead.
  std::function<PacketBuilder()> make;
  std::string log;  // the line that names the reason
  // The 0 is replaced by the packet's length before the call, because a length of 0 has a meaning
  // of its own for the converter.
  size_t avail = 0;  // readable bytes passed to the check; 0: the packet's length
};

// The order of builder calls matters: return_mode(2) after add_blocks leaves 33-byte blocks under
// a mode that needs the larger ones, whereas v1_kinds sets the mode first and gets a valid packet.
std::vector<Refusal> refusals() {
  auto type1 = [] { return PacketBuilder::data(1, 1).return_mode(1).add_blocks(10); };
  // An empty text gives item size 41, so five letters give 46 and the whole packet is 54 + 46 =
  // 100 bytes. One appended byte produces the "101, 100" line. Item size 40 is one below the
  // minimum, even when the size word agrees with it.
  auto msg = [] { return PacketBuilder::message(4, 2, "hello", 2, 1); };  // item size 46
  // The packet is 54 + 256 = 310 bytes, which gives the 311 against 310 in the size case. The
  // cases capture these helper lambdas by value, since they run after this function has ended.
  auto table = [] { return PacketBuilder::ring_id_table(std::vector<uint8_t>(256, 3), 0, 1); };
  return {
      {"block1 item size 49", [=] { return type1().item_size(49).seal(); },
       "bad block1 item size 49, sizeof(QuorBlock1): 33"},
      {"block2 item size 33", [] { return PacketBuilder::data(1, 1).add_blocks(3).return_mode(2).seal(); },
       "bad block2 item size 33"},
      {"return mode 0", [] { return PacketBuilder::data(1, 1).add_blocks(2).return_mode(0).seal(); },
       "bad return_mode 0"},
      {"return mode 4", [] { return PacketBuilder::data(1, 1).add_blocks(2).return_mode(4).seal(); },
       "bad return_mode 4"},
      {"xyz item size 40", [] { return PacketBuilder::data(4, 1).add_items(2).item_size(40).seal(); },
       "bad QuorXyzPoint item size 40"},
      {"size field not items + header", [=] { return type1().append({0}).seal(); }, "bad size 384 385"},
      {"size field beyond the buffer", [=] { return type1().seal(); }, "bad size 383 384", 383},
      {"shorter than the header", [] { return PacketBuilder::data(1, 1).return_mode(1).seal().resize(53); },
       "bad size 53 54"},
      {"data checksum", [=] { return type1().seal().flip(200); }, "crc32 mismatch for data packet"},
      {"status magic", [=] { return type1().magic(0x186B).seal(); }, "bad magic 186b"},
      {"type 5", [] { return PacketBuilder::data(5, 1).add_items(1).seal(); }, "bad type 5"},
      {"type 6", [] { return PacketBuilder::data(6, 1).add_items(1).seal(); }, "bad type 6"},
      {"type 100", [] { return PacketBuilder::data(100, 1).append(std::vector<uint8_t>(64, 1)).seal(); },
       "bad type 100"},
      {"message item size 40",
       [] { return PacketBuilder::message(4, 2, "", 2, 1).item_size(40).put_u32(54, 40).seal(); },
       "bad message size 40 40"},
      {"message size word differs", [=] { return msg().put_u32(54, 47).seal(); }, "bad message size 46 47"},
      {"message item_number 2", [=] { return msg().item_number(2).seal(); }, "bad item_number 2"},
      {"message size field", [=] { return msg().append({0}).seal(); }, "bad message size 101, 100"},
      {"message checksum", [=] { return msg().seal().flip(60); }, "crc32 mismatch for message packet"},
      // The size word would lie past the readable bytes: it is not read.
      {"message cut before its size word",
       [] { return PacketBuilder::message(4, 2, "", 2, 1).seal().resize(56).size_field(56).seal_crc(); },
       "bad message size 41 0"},
      {"table item_number 2", [=] { return table().item_number(2).seal(); }, "bad item_number 2"},
      {"table size field", [=] { return table().append({0}).seal(); }, "bad ring id table size 311, 310"},
      {"table checksum", [=] { return table().seal().flip(100); }, "crc32 mismatch for message packet"},
  };
}

// A refused packet is dropped: false, the reason logged, nothing in the buffer, the packet
// pointer or the offset changed.
TEST(PacketV1Adapt, RefusesMalformedPackets) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    const PacketBuilder v1 = r.make();
    RxBuffer rx(v1.bytes(), 16);
    const std::vector<char> before = rx.bytes;
    // Offset 0 matters as well: only a valid packet may switch the caller to 16, so a malformed
    // one has to leave the 0 alone. The packet itself sits 16 bytes in for both values.
    for (int start_offset : {16, 0}) {
      char* pkt = rx.packet();
      int offset = start_offset;
      // Starts as true so that a call that never assigned a result would fail the test.
      bool ok = true;
      const std::string log = terminal_output([&] {
        ok = QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(
            &pkt, r.avail ? r.avail : v1.size(), offset);
      });
      EXPECT_FALSE(ok);
      EXPECT_THAT(log, HasSubstr(r.log));
      EXPECT_EQ(pkt, rx.packet());
      EXPECT_EQ(offset, start_offset);
      // Compares the whole buffer, including the 16 bytes in front, where a header moved before
      // the checks were finished would show.
      EXPECT_EQ(rx.bytes, before);
    }
  }
}

// The offset protocol: a valid packet at offset 0 switches the caller to 16 and is dropped;
// at 16 it is converted; any other offset hands it on as it is.
TEST(PacketV1Adapt, OffsetProtocol) {
  const PacketBuilder v1 = PacketBuilder::data(4, 1).add_items(3).seal();

  // There is no room in front here, so a conversion at offset 0 would write before the buffer. The
  // packet has to stay as it is while the offset tells the caller to leave room next time.
  RxBuffer first(v1.bytes(), 0);
  char* pkt = first.packet();
  int offset = 0;
  EXPECT_FALSE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, v1.size(), offset));
  EXPECT_EQ(offset, 16);
  EXPECT_EQ(pkt, first.packet());
  EXPECT_EQ(0, memcmp(first.packet(), v1.data(), v1.size()));

  // Uses the offset the first call returned, as a receiver would for its next packet.
  RxBuffer second(v1.bytes(), (size_t)offset);
  pkt = second.packet();
  EXPECT_TRUE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, v1.size(), offset));
  EXPECT_EQ(pkt, second.start());
  EXPECT_EQ(u32_at(pkt, 10), v1.size() + 16);

  // Here true means only that the packet is passed on: it keeps its protocol-1 layout and the
  // pointer does not move.
  RxBuffer odd(v1.bytes(), 8);
  pkt = odd.packet();
  offset = 8;
  EXPECT_TRUE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, v1.size(), offset));
  EXPECT_EQ(offset, 8);
  EXPECT_EQ(pkt, odd.packet());
  EXPECT_EQ(0, memcmp(odd.packet(), v1.data(), v1.size()));
}

// The stream framing knows the packet's bytes already and may pass 0 as the length.
TEST(PacketV1Adapt, UnknownLengthStillChecksTheLayout) {
  const PacketBuilder v1 = PacketBuilder::data(1, 1).return_mode(1).add_blocks(4).seal();
  RxBuffer rx(v1.bytes(), 16);
  char* pkt = rx.packet();
  int offset = 16;
  // With length 0 there is nothing to compare the size field against, yet the packet still grows
  // from 54 + 4 * 33 = 186 to 202 bytes.
  EXPECT_TRUE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, 0, offset));
  EXPECT_EQ(u32_at(pkt, 10), v1.size() + 16);

  // The header claims 49-byte items over 33-byte blocks. The refusal shows that a length of 0 does
  // not switch off the item size rule.
  const PacketBuilder bad = PacketBuilder::data(1, 1).return_mode(1).add_blocks(4).item_size(49).seal();
  RxBuffer rx2(bad.bytes(), 16);
  pkt = rx2.packet();
  EXPECT_FALSE(QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&pkt, 0, offset));
}

// ---- Status packets -------------------------------------------------------------------------

PacketBuilder v1_status() {
  PacketBuilder b = PacketBuilder::status(1);
  // Neighbouring bytes differ by 7 modulo 256 (offset 36 holds 252, offset 37 holds 3), so a body
  // copied to the wrong place by a byte or two cannot compare equal. Sealing comes last because
  // the checksum has to cover this pattern.
  for (size_t off = 26; off < 598; ++off) b.put_u8(off, (uint8_t)(off * 7));
  return b.idx(12345).seal();
}

// Shared by the UDP and stream tests, whose results differ only in the version: 2.1 and 4.0.
// Everything from offset 14 to the old end at 598 must survive, and the 76 bytes up to 674 must be
// zero.
void expect_upgraded_status(const char* pkt, const PacketBuilder& v1, int major, int minor) {
  EXPECT_EQ(u32_at(pkt, 10), 674u);
  EXPECT_EQ(pkt[2], major);
  EXPECT_EQ(pkt[3], minor);
  EXPECT_EQ(0, memcmp(pkt + 14, v1.data() + 14, 598 - 14));
  EXPECT_EQ(std::string(pkt + 598, 76), std::string(76, '\0'));
  EXPECT_TRUE(kit_checksum_ok(pkt));
  EXPECT_TRUE(QuorDataPacketUtils::check_status_packet(*reinterpret_cast<const QuorStatusPacket*>(pkt), 674));
}

TEST(StatusV1Udp, UpgradesToVersion21AtTheBufferStart) {
  const PacketBuilder v1 = v1_status();
  ASSERT_EQ(v1.size(), 598u);
  // The spare is 60 bytes: moving the packet back by 16 supplies the rest of the 76 it grows by.
  // One byte written past 674 would leave the buffer.
  RxBuffer rx(v1.bytes(), 16, 674 - 16 - 598);  // a buffer of exactly 674 bytes
  char* pkt = rx.packet();
  int offset = 16;
  ASSERT_TRUE(QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(&pkt, 598, offset));
  ASSERT_EQ(pkt, rx.start());
  expect_upgraded_status(pkt, v1, 2, 1);
}

TEST(StatusV1Udp, OffsetProtocol) {
  const PacketBuilder v1 = v1_status();
  RxBuffer rx(v1.bytes(), 0);
  char* pkt = rx.packet();
  int offset = 0;
  EXPECT_FALSE(QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(&pkt, 598, offset));
  EXPECT_EQ(offset, 16);
  EXPECT_EQ(0, memcmp(rx.packet(), v1.data(), 598));

  // As with data packets, an offset other than 0 and 16 passes the status packet through
  // unconverted.
  RxBuffer odd(v1.bytes(), 4);
  pkt = odd.packet();
  offset = 4;
  EXPECT_TRUE(QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(&pkt, 598, offset));
  EXPECT_EQ(pkt, odd.packet());
  EXPECT_EQ(0, memcmp(odd.packet(), v1.data(), 598));
}

TEST(StatusV1Udp, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    PacketBuilder pkt;
    size_t received;
    std::string log;
  };
  // In the first case the size field still says 598 after the cut to 597. The ten-byte packet ends
  // where the size field would start, so the length has to be tested before that field is read.
  const Case cases[] = {
      {"shorter than its size field", v1_status().resize(597), 597, "bad size status packet 597 598"},
      {"current size", v1_status().resize(674).size_field(674).seal(), 674, "bad size status packet 674 598"},
      {"checksum", v1_status().flip(300), 598, "crc32 mismatch for status packet"},
      {"data magic", v1_status().magic(0x176A).seal(), 598, "bad magic 176a"},
      {"ten bytes", v1_status().resize(10), 10, "bad size status packet 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RxBuffer rx(c.pkt.bytes(), 16);
    const std::vector<char> before = rx.bytes;
    char* pkt = rx.packet();
    int offset = 16;
    bool ok = true;
    const std::string log = terminal_output([&] {
      ok = QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(&pkt, c.received, offset);
    });
    EXPECT_FALSE(ok);
    EXPECT_THAT(log, HasSubstr(c.log));
    EXPECT_EQ(pkt, rx.packet());
    EXPECT_EQ(offset, 16);
    EXPECT_EQ(rx.bytes, before);
  }
}

TEST(StatusV1Stream, UpgradesToVersion40InPlace) {
  const PacketBuilder v1 = v1_status();
  // The stream version has no offset argument and leaves the packet where it is, so all 76 extra
  // bytes must already be available behind it.
  RxBuffer rx(v1.bytes(), 0, 674 - 598);
  ASSERT_TRUE(QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(rx.start(), 674));
  expect_upgraded_status(rx.start(), v1, 4, 0);
}

TEST(StatusV1Stream, RefusesABadChecksumMagicOrShortBuffer) {
  {
    PacketBuilder bad = v1_status();
    // Flipped after sealing, so the stored checksum no longer matches the bytes.
    bad.flip(100);
    RxBuffer rx(bad.bytes(), 0, 674 - 598);
    const std::vector<char> before = rx.bytes;
    bool ok = true;
    const std::string log = terminal_output(
        [&] { ok = QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(rx.start(), 674); });
    EXPECT_FALSE(ok);
    EXPECT_THAT(log, HasSubstr("status packet checksum error"));
    EXPECT_EQ(rx.bytes, before);
  }
  {
    PacketBuilder data_magic = v1_status();
    // Sealed again after the magic is changed, so the checksum is valid and the magic alone causes
    // the refusal.
    data_magic.magic(0x176A).seal();
    RxBuffer rx(data_magic.bytes(), 0, 674 - 598);
    const std::vector<char> before = rx.bytes;
    EXPECT_FALSE(QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(rx.start(), 674));
    EXPECT_EQ(rx.bytes, before);
  }
  {
    const PacketBuilder v1 = v1_status();
    // The packet itself is complete and valid, but the buffer is one byte short of the 674 the
    // upgraded packet needs.
    RxBuffer rx(v1.bytes(), 0, 673 - 598);
    const std::vector<char> before = rx.bytes;
    EXPECT_FALSE(QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(rx.start(), 673));
    EXPECT_EQ(rx.bytes, before);
  }
}

}  // namespace
