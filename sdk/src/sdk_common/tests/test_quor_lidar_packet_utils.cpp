// Packet records, checks, checksum and size rules against packets of the test kit's builder.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

using quortest::PacketBuilder;

namespace {

// ---- Log capture ---------------------------------------------------------------------------
// Collects level and message text of every record through the logger's callback.

struct LogLine {
  int level;
  std::string text;
  // Comparing vectors of records with EXPECT_EQ needs this operator, and both level and text must
  // agree.
  bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};

// GoogleTest prints a failed comparison through this operator, so a mismatch shows the levels and
// texts instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "{" << l.level << ", \"" << l.text << "\"}";
}

// Registers itself as the context of the process-wide log callback for its lifetime. The callback
// holds a raw pointer to this object, so it must be cleared before the object goes away, and a
// second capture running at the same time would replace the first one's registration.
class LogCapture {
 public:
  LogCapture() { quorvane::QuorLog::get_instance().set_logs_callback(&LogCapture::record, this); }
  ~LogCapture() { stop(); }

  // Unregisters the callback on the first call only and returns a copy of the records. The
  // destructor calls it again, and active_ keeps that second call from clearing a callback that
  // someone else has set since.
  std::vector<LogLine> stop() {
    if (active_) quorvane::QuorLog::get_instance().set_logs_callback(nullptr, nullptr);
    active_ = false;
    return lines_;
  }

 private:
  static void record(void* ctx, QuorLogLevel level, const char*, const char* header,
                     const char* message) {
    // The static function recovers the object from the context pointer. A record whose header
    // names another source file adds an extra entry with level -1, which matches no expected list
    // and so fails the comparison.
    auto* self = static_cast<LogCapture*>(ctx);
    // Every line of the checks comes from their own source file.
    if (!strstr(header, "quor_lidar_packet_utils.cpp:")) self->lines_.push_back({-1, header});
    self->lines_.push_back({(int)level, message});
  }

  bool active_ = true;
  std::vector<LogLine> lines_;
};

// Changes the global log level for one scope. The old value is restored on every exit, including
// the early return of a failed ASSERT, so later tests see the level they expect.
class LogLevelGuard {
 public:
  explicit LogLevelGuard(int level) : saved_(quor_log_level_g) { quor_log_level_g = level; }
  ~LogLevelGuard() { quor_log_level_g = saved_; }

 private:
  int saved_;
};

// Checks run on an exact-size heap copy, so that a read past the packet is caught by ASan.
struct Outcome {
  bool ok;
  std::vector<LogLine> lines;
};

enum class Check { kData, kStatus };

// Runs one check and returns its verdict together with what it logged. The claimed length buf_len
// is passed apart from the bytes, because 0 means that the caller doesn't know the length, while
// the copy still has its true size.
Outcome run_check(Check which, const std::vector<uint8_t>& bytes, size_t buf_len) {
  // An empty input still allocates one byte, and memcpy is skipped for it because an empty
  // vector's data() may be null.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  // Capturing starts after the copy is made and ends in the return statement. Braced
  // initialisation runs left to right, so the verdict and the finished record list belong to the
  // same call.
  LogCapture cap;
  bool ok;
  if (which == Check::kData) {
    ok = QuorDataPacketUtils::check_data_packet(*reinterpret_cast<QuorDataPacket*>(copy.get()),
                                                buf_len);
  } else {
    ok = QuorDataPacketUtils::check_status_packet(
        *reinterpret_cast<QuorStatusPacket*>(copy.get()), buf_len);
  }
  return {ok, cap.stop()};
}

// The separate declaration carries the format attribute, since GCC doesn't accept it in this place
// on a function definition. With it the compiler checks the arguments against the format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  // vsnprintf cuts the text at 511 characters plus the terminator, so a long message is shortened
  // and can't overrun the buffer.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The mismatch line of a packet whose stored checksum is wrong.
LogLine mismatch_line(const PacketBuilder& p) {
  // The checksum covers the size the packet claims at offset 10, capped at the bytes the builder
  // really holds, so a packet with a changed size field isn't read past its end.
  const uint32_t size = std::min<uint32_t>(p.get_u32(10), (uint32_t)p.size());
  return {4, fmt("checksum mismatch 0x%x vs 0x%x", p.get_u32(6),
                 quortest::packet_checksum(p.data(), size))};
}

// Three type 1 items of 33 bytes after the 70-byte header make 169 bytes, the number that returns
// in many of the expected messages below.
PacketBuilder block1(uint32_t n = 3) { return PacketBuilder::data(1).add_blocks(n).seal(); }

// Builds an item of any size whose first word is chosen freely, which lets a test state a message
// size that the builder's message() wouldn't produce. Items shorter than four bytes stay all zero,
// as the word wouldn't fit.
std::vector<uint8_t> raw_message(uint32_t item_size, uint32_t word) {
  std::vector<uint8_t> item(item_size, 0);
  if (item_size >= 4) memcpy(item.data(), &word, 4);
  return item;
}

}  // namespace

// ---- Test kit self-checks ------------------------------------------------------------------

TEST(PacketBuilder, ReferenceCrcAndProtocolLayouts) {
  const char* digits = "123456789";
  // 0xE3069283 is the standard check value of CRC-32C for the digits 1 to 9. The helper returns
  // the register without the final inversion, so the test inverts it here.
  EXPECT_EQ(~quortest::crc32c_bitwise(0xFFFFFFFFu, digits, 9), 0xE3069283u);

  // Protocol 1 packets have a 54-byte header in front of the items, while those of the current
  // protocol have 70 bytes. The same ten blocks would take 400 bytes there.
  auto v1 = PacketBuilder::data(1, 1).add_blocks(10).seal();
  EXPECT_EQ(v1.size(), 384u);  // 10 x 33 + 54
  EXPECT_EQ(v1.get_u32(10), 384u);
  EXPECT_EQ(v1.data()[2], 1);
  EXPECT_EQ(v1.get_u16(42), 33);
  EXPECT_EQ(PacketBuilder::status(1).seal().size(), 598u);
  EXPECT_EQ(PacketBuilder::status().seal().size(), 674u);
  EXPECT_EQ(PacketBuilder::ring_id_table({1, 2, 3}, 1, 1).seal().size(), 54u + 256);
  // The item is 40 fixed bytes, five characters and the terminator, 46 in all, and the packet is
  // 70 + 46 = 116 bytes. The size is stored twice, in the header at offset 42 and in the item's
  // first word at offset 70.
  auto msg = PacketBuilder::message(2, 9, "hello").seal();
  EXPECT_EQ(msg.get_u16(42), 46);  // 40 + 5 + NUL
  EXPECT_EQ(msg.get_u32(70), 46u);
  EXPECT_EQ(msg.size(), 116u);
}

// ---- Checksum --------------------------------------------------------------------------------

TEST(PacketChecksum, MatchesReferenceAndSkipsChecksumBytes) {
  for (auto p : {block1(), PacketBuilder::message(4, 1, "x").seal(), PacketBuilder::status().seal(),
                 PacketBuilder::data(13).return_mode(2).add_items(5).seal()}) {
    const auto* h = reinterpret_cast<const QuorCommonHeader*>(p.data());
    EXPECT_EQ(QuorPacketReader::calculate_packet_crc32(h), p.get_u32(6));
    EXPECT_TRUE(QuorPacketReader::verify_packet_crc32(h));
    // The stored value is overwritten with junk, and the calculation must still agree with the
    // reference. The setter then has to replace the junk at offset 6 with that same value.
    p.put_u32(6, 0xDEADBEEF);
    EXPECT_EQ(QuorPacketReader::calculate_packet_crc32(h),
              quortest::packet_checksum(p.data(), p.size()));
    QuorPacketReader::set_packet_crc32(reinterpret_cast<QuorCommonHeader*>(p.data()));
    EXPECT_EQ(p.get_u32(6), quortest::packet_checksum(p.data(), p.size()));
  }
}

TEST(PacketChecksum, EveryFlippedByteFails) {
  // The loop below makes every byte of six packets fail three times, and the level is set to 1
  // only while this test runs.
  LogLevelGuard quiet(1);
  std::vector<std::pair<PacketBuilder, Check>> packets = {
      {block1(), Check::kData},
      {PacketBuilder::data(5).return_mode(2).add_items(2).seal(), Check::kData},
      {PacketBuilder::data(15).add_items(3).seal(), Check::kData},
      {PacketBuilder::message(6, 3, "lidar says hi").seal(), Check::kData},
      {PacketBuilder::anglehv_table(101).add_anglehv_record({}).add_anglehv_record({}).seal(),
       Check::kData},
      {PacketBuilder::status().put_u64(quortest::status_offset::kInFaults, 5).seal(),
       Check::kStatus},
  };
  for (auto& entry : packets) {
    const PacketBuilder& good = entry.first;
    // The unchanged packet has to pass first. Otherwise the failures below could come from a badly
    // built packet and not from the flipped bits.
    ASSERT_TRUE(run_check(entry.second, good.bytes(), good.size()).ok);
    for (size_t i = 0; i < good.size(); ++i) {
      // The masks flip all bits, the lowest bit and the highest bit of a byte. The loop also runs
      // over the header, including the size and checksum fields, so a damaged packet may be
      // refused by an earlier test than the checksum.
      for (uint8_t mask : {0xFF, 0x01, 0x80}) {
        // Each flip starts from a fresh copy, so exactly one byte differs from the sealed packet.
        PacketBuilder bad = good;
        bad.flip(i, mask);
        EXPECT_FALSE(run_check(entry.second, bad.bytes(), bad.size()).ok)
            << "type " << (int)good.data()[38] << " byte " << i << " mask " << (int)mask;
      }
    }
  }
}

// ---- Check table -------------------------------------------------------------------------------

struct CheckCase {
  // One row of the check table: how to build the packet, how many bytes to claim, and the verdict
  // and log records expected. make is a function, so the packet is built inside the loop and under
  // that case's trace name.
  const char* name;
  Check which;
  std::function<PacketBuilder()> make;
  // Bytes the caller claims: -1 the whole buffer, -2 the whole buffer minus one, else as given.
  long buf_len;
  bool ok;
  // Expected records; a null text stands for the checksum mismatch line of the packet.
  std::vector<std::pair<int, std::string>> lines;
};

// The cases with two faults at once fix the order of the tests: magic first, then the size against
// buf_len, then the item layout, then the checksum, then the major version. A packet with major
// version 5 and a flipped byte therefore logs only the checksum records. Status packets skip the
// version test and accept version 9.3.
TEST(PacketChecks, MutatedPacketsLogTheFirstFailingTest) {
  // The sizes in the texts follow from the layout. Four claimed items of 33 bytes need 70 + 4 * 33
  // = 202 against 169 present, and 0x10000 items of 26 bytes need 1704006. For a message whose
  // 43-byte item is followed by five extra bytes the pair is 118 and 113. An angle table has 80
  // bytes before its first record and 32 per record, so one record gives 112, and claiming one
  // byte less logs 111 112.
  const std::vector<CheckCase> cases = {
      // Packets that pass.
      {"type 1 mode 1", Check::kData, [] { return block1(); }, -1, true, {}},
      {"type 1 mode 2, buf_len unknown", Check::kData,
       [] { return PacketBuilder::data(1).return_mode(2).add_items(4).seal(); }, 0, true, {}},
      {"type 1 mode 3, larger buffer", Check::kData,
       [] { return PacketBuilder::data(1).return_mode(3).add_items(4).seal().append({1, 2, 3}); },
       -1, true, {}},
      {"type 5 mode 1", Check::kData, [] { return PacketBuilder::data(5).add_items(2).seal(); },
       -1, true, {}},
      {"type 7 mode 2", Check::kData,
       [] { return PacketBuilder::data(7).return_mode(2).add_items(2).seal(); }, -1, true, {}},
      {"type 9 mode 3", Check::kData,
       [] { return PacketBuilder::data(9).return_mode(3).add_items(2).seal(); }, -1, true, {}},
      {"type 13 mode 1", Check::kData, [] { return PacketBuilder::data(13).add_items(2).seal(); },
       -1, true, {}},
      {"type 16 mode 2", Check::kData,
       [] { return PacketBuilder::data(16).return_mode(2).add_items(2).seal(); }, -1, true, {}},
      {"type 4 any mode", Check::kData,
       [] { return PacketBuilder::data(4).return_mode(0).add_items(3).seal(); }, -1, true, {}},
      {"type 6", Check::kData, [] { return PacketBuilder::data(6).add_items(3).seal(); }, -1, true, {}},
      {"type 8", Check::kData, [] { return PacketBuilder::data(8).add_items(1).seal(); }, -1, true, {}},
      {"type 10", Check::kData, [] { return PacketBuilder::data(10).add_items(1).seal(); }, -1, true, {}},
      {"type 15 no items", Check::kData, [] { return PacketBuilder::data(15).seal(); }, -1, true, {}},
      {"message item_size 41", Check::kData, [] { return PacketBuilder::message(2, 5, "").seal(); },
       -1, true, {}},
      {"message type 3, any version", Check::kData,
       [] { return PacketBuilder::message(6, 9, "text", 3).version(9, 9).seal(); }, -1, true, {}},
      {"angle table 100, header only", Check::kData,
       [] { return PacketBuilder::anglehv_table(100).seal(); }, -1, true, {}},
      {"angle table 101 with records", Check::kData,
       [] { return PacketBuilder::anglehv_table(101).add_anglehv_record({{1, 2}}).seal(); }, 0,
       true, {}},
      {"major version 3", Check::kData, [] { return block1().version(3, 7).seal(); }, -1, true, {}},
      {"status", Check::kStatus, [] { return PacketBuilder::status().seal(); }, -1, true, {}},
      {"status, buf_len unknown", Check::kStatus, [] { return PacketBuilder::status().seal(); }, 0,
       true, {}},
      {"status in a larger buffer", Check::kStatus,
       [] { return PacketBuilder::status().seal().resize(700); }, -1, true, {}},

      // Common header.
      {"bad magic", Check::kData, [] { return block1().magic(0x1234).seal(); }, -1, false,
       {{4, "bad magic 1234"}}},
      {"bad magic wins over size and checksum", Check::kData,
       [] { return block1().magic(0x186B).size_field(5000).checksum(1).seal(); }, -1, false,
       {{4, "bad magic 186b"}}},
      {"size above buf_len", Check::kData, [] { return block1(); }, -2, false,
       {{4, "bad size 168 169"}}},
      {"size above buf_len wins over item size", Check::kData,
       [] { return block1().item_size(49).seal(); }, -2, false, {{4, "bad size 168 169"}}},
      {"buf_len below the data header", Check::kData,
       [] { return block1().resize(69).seal(); }, -1, false, {{4, "bad size 69 69"}}},
      {"buf_len below the size field", Check::kData, [] { return block1().resize(13); }, -1, false,
       {{4, "bad size 13 0"}}},
      {"unknown buf_len, size below the data header", Check::kData,
       [] { return block1().resize(40).seal(); }, 0, false, {{4, "bad size 70 40"}}},

      // Item layout of point packets.
      {"type 1 return mode 0", Check::kData,
       [] { return PacketBuilder::data(1).return_mode(0).add_items(2).seal(); }, -1, false,
       {{4, "bad return_mode 0"}}},
      {"type 1 return mode 4, item size 49", Check::kData,
       [] { return PacketBuilder::data(1).return_mode(2).add_items(2).return_mode(4).seal(); }, -1,
       false, {{4, "bad return_mode 4"}}},
      {"type 1 mode 1, item size 49", Check::kData,
       [] { return PacketBuilder::data(1).return_mode(2).add_items(2).return_mode(1).seal(); }, -1,
       false, {{4, "bad block1 item size 49, sizeof(QuorBlock1): 33"}}},
      {"type 1 mode 2, item size 33", Check::kData,
       [] { return PacketBuilder::data(1).add_items(2).return_mode(2).seal(); }, -1, false,
       {{4, "bad block2 item size 33"}}},
      {"type 5 mode 1, item size 82", Check::kData,
       [] { return PacketBuilder::data(5).return_mode(3).add_items(1).return_mode(1).seal(); }, -1,
       false, {{4, "bad block1 item size 82, sizeof(QuorEnBlock1): 50"}}},
      {"type 9 mode 3, item size 50", Check::kData,
       [] { return PacketBuilder::data(9).add_items(1).return_mode(3).seal(); }, -1, false,
       {{4, "bad block2 item size 50"}}},
      {"type 7 mode 7", Check::kData,
       [] { return PacketBuilder::data(7).add_items(1).return_mode(7).seal(); }, -1, false,
       {{4, "bad return_mode 7"}}},
      {"type 13 mode 1, item size 50", Check::kData,
       [] { return PacketBuilder::data(13).add_items(1).item_size(50).seal(); }, -1, false,
       {{4, "bad block1 item size 50, sizeof(QuorEnBlock1): 42"}}},
      {"type 16 mode 2, item size 42", Check::kData,
       [] { return PacketBuilder::data(16).add_items(1).return_mode(2).seal(); }, -1, false,
       {{4, "bad block2 item size 42"}}},
      {"type 16 mode 0", Check::kData,
       [] { return PacketBuilder::data(16).return_mode(0).add_items(1).seal(); }, -1, false,
       {{4, "bad return_mode 0"}}},
      {"type 4 item size 40", Check::kData,
       [] { return PacketBuilder::data(4).add_items(2).item_size(40).seal(); }, -1, false,
       {{4, "bad QuorXyzPoint item size 40"}}},
      {"type 15 item size 26", Check::kData,
       [] { return PacketBuilder::data(15).add_items(2).item_size(26).seal(); }, -1, false,
       {{4, "bad QuorEnXyzPoint item size 26"}}},
      {"type 10 item size 26, bad checksum too", Check::kData,
       [] { return PacketBuilder::data(10).add_items(1).item_size(26).checksum(0).seal(); }, -1,
       false, {{4, "bad QuorEnXyzPoint item size 26"}}},
      {"item count above the items", Check::kData, [] { return block1().item_number(4).seal(); },
       -1, false, {{4, "bad size 202 169"}}},
      {"24-bit item count 0x010000", Check::kData,
       [] { return PacketBuilder::data(4).add_items(1).item_number(0x10000).seal(); }, -1, false,
       {{4, "bad size 1704006 96"}}},
      {"size field below the bytes, item count agrees", Check::kData,
       [] { return block1().size_field(168).seal(); }, -1, false, {{4, "bad size 169 168"}}},
      {"type 1 bad checksum", Check::kData, [] { return block1().flip(100); }, -1, false,
       {{4, ""}, {4, "crc32 mismatch for data packet"}}},
      {"major version 5 after the checksum", Check::kData,
       [] { return block1().version(5, 0).seal(); }, -1, false,
       {{2, "please upgrade client sdk, lidar protocol major version:5 sdk major version:4"}}},
      {"major version 5 with a bad checksum", Check::kData,
       [] { return block1().version(5, 0).seal().flip(80); }, -1, false,
       {{4, ""}, {4, "crc32 mismatch for data packet"}}},

      // Message packets.
      {"message item_number 2", Check::kData,
       [] { return PacketBuilder::message(2, 5, "abc").item_number(2).seal(); }, -1, false,
       {{4, "bad item_number 2"}}},
      {"message item_number 0", Check::kData,
       [] { return PacketBuilder::message(2, 5, "abc").item_number(0).seal(); }, -1, false,
       {{4, "bad item_number 0"}}},
      {"message item_size 40", Check::kData,
       [] { return PacketBuilder::data(2).add_raw_item(raw_message(40, 40)).seal(); }, -1, false,
       {{4, "bad message size 40 40"}}},
      {"message size word differs", Check::kData,
       [] { return PacketBuilder::message(2, 5, "hi").put_u32(70, 99).seal(); }, -1, false,
       {{4, "bad message size 43 99"}}},
      {"message size beyond its item", Check::kData,
       [] { return PacketBuilder::message(2, 5, "hi").append({0, 0, 0, 0, 0}).seal(); }, -1, false,
       {{4, "bad message size 118, 113"}}},
      {"message item_size beyond the packet", Check::kData,
       [] { return PacketBuilder::message(3, 5, "hi").item_size(5000).seal(); }, -1, false,
       {{4, "bad message size 113, 5070"}}},
      {"message header only, item size 0", Check::kData,
       [] { return PacketBuilder::data(2).item_number(1).seal(); }, -1, false,
       {{4, "bad message size 0 0"}}},
      {"message bad checksum", Check::kData,
       [] { return PacketBuilder::message(2, 5, "hello").seal().flip(90, 1); }, -1, false,
       {{4, ""}, {4, "crc32 mismatch for message packet"}}},

      // Angle tables.
      {"angle table bad checksum", Check::kData,
       [] { return PacketBuilder::anglehv_table(100).add_anglehv_record({{3, 4}}).seal().flip(85); },
       -1, false, {{4, ""}, {4, "crc32 mismatch for QUOR_PELLANW_ITEM_TYPE_ANGLEHV_TABLE packet"}}},
      {"angle table size 9", Check::kData,
       [] { return PacketBuilder::anglehv_table(100).size_field(9).seal(); }, -1, false,
       {{4, "bad size 80 9"}}},
      {"angle table size 9, buf_len unknown", Check::kData,
       [] { return PacketBuilder::anglehv_table(100).size_field(9).seal(); }, 0, false,
       {{4, "bad size 70 9"}}},
      {"angle table size 79", Check::kData,
       [] { return PacketBuilder::anglehv_table(101).size_field(79).seal(); }, -1, false,
       {{4, "bad size 80 79"}}},
      {"angle table size above buf_len", Check::kData,
       [] { return PacketBuilder::anglehv_table(101).add_anglehv_record({}).seal(); }, -2, false,
       {{4, "bad size 111 112"}}},

      // Types without a check.
      {"type 0", Check::kData, [] { return PacketBuilder::data(0).add_items(1).seal(); }, -1,
       false, {{4, "bad type 0"}}},
      {"type 11", Check::kData, [] { return PacketBuilder::data(11).add_items(1).seal(); }, -1,
       false, {{4, "bad type 11"}}},
      {"type 12", Check::kData, [] { return PacketBuilder::data(12).seal(); }, -1, false,
       {{4, "bad type 12"}}},
      {"type 14", Check::kData, [] { return PacketBuilder::data(14).seal(); }, -1, false,
       {{4, "bad type 14"}}},
      {"type 17", Check::kData, [] { return PacketBuilder::data(17).add_items(1).seal(); }, -1,
       false, {{4, "bad type 17"}}},
      {"type 99", Check::kData, [] { return PacketBuilder::data(99).seal(); }, -1, false,
       {{4, "bad type 99"}}},
      {"ring-id table of the current protocol", Check::kData,
       [] { return PacketBuilder::ring_id_table({1, 2, 3}).seal(); }, -1, false,
       {{4, "bad type 102"}}},
      {"type 255", Check::kData, [] { return PacketBuilder::data(255).seal(); }, -1, false,
       {{4, "bad type 255"}}},

      // Status packets.
      {"status bad magic", Check::kStatus,
       [] { return PacketBuilder::status().magic(0x176A).size_field(1).seal(); }, -1, false,
       {{4, "bad magic 176a"}}},
      {"status size above buf_len", Check::kStatus, [] { return PacketBuilder::status().seal(); },
       -2, false, {{4, "bad size status packet 673 674"}}},
      {"status 675 bytes", Check::kStatus,
       [] { return PacketBuilder::status().resize(675).seal(); }, -1, false,
       {{4, "bad size status packet 675 674"}}},
      {"status of protocol 1 (598 bytes)", Check::kStatus,
       [] { return PacketBuilder::status(1).seal(); }, -1, false,
       {{4, "bad size status packet 598 674"}}},
      {"status size wins over checksum", Check::kStatus,
       [] { return PacketBuilder::status().size_field(600).checksum(7).seal(); }, 0, false,
       {{4, "bad size status packet 600 674"}}},
      {"status buf_len below the common header", Check::kStatus,
       [] { return PacketBuilder::status().seal().resize(20); }, -1, false,
       {{4, "bad size status packet 20 674"}}},
      {"status buf_len below the size field", Check::kStatus,
       [] { return PacketBuilder::status().seal().resize(5); }, -1, false,
       {{4, "bad size status packet 5 0"}}},
      {"status bad checksum", Check::kStatus,
       [] { return PacketBuilder::status().seal().flip(600, 4); }, -1, false,
       {{4, ""}, {4, "crc32 mismatch for status packet"}}},
      {"status version is not checked", Check::kStatus,
       [] { return PacketBuilder::status().version(9, 3).seal(); }, -1, true, {}},
  };

  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuilder p = c.make();
    // Resolves the two negative codes against the real packet size. Any other value is passed on
    // as it is, including 0 for an unknown length.
    size_t buf_len = c.buf_len == -1   ? p.size()
                     : c.buf_len == -2 ? p.size() - 1
                                       : (size_t)c.buf_len;
    // Hand over exactly the bytes the caller claims (all of them when it claims none).
    std::vector<uint8_t> bytes = p.bytes();
    // The bytes are cut to the claimed length, so the exact-size copy in run_check ends where the
    // check was told the buffer ends. With a claim of 0 the whole packet is kept, because the
    // check then relies on the size field.
    if (buf_len != 0) bytes.resize(buf_len);
    Outcome out = run_check(c.which, bytes, buf_len);
    EXPECT_EQ(out.ok, c.ok);
    std::vector<LogLine> expected;
    // An empty text can't be written down in advance, as it depends on the stored and the computed
    // checksum, so it is replaced by the line worked out from the finished packet p.
    for (const auto& l : c.lines) expected.push_back(l.second.empty() ? mismatch_line(p) : LogLine{l.first, l.second});
    // The full lists are compared, so a missing, extra or reordered record fails, and a packet
    // that passes must log nothing.
    EXPECT_EQ(out.lines, expected);
  }
}

TEST(PacketChecks, MinorVersionWarningAtPackets1And101) {
  // The only test of this program that passes packets of version 4 with a non-zero minor
  // version, so the process-wide count starts at 0 here.
  const auto pkt = block1().version(4, 1).seal();
  // Level 4 and the exact text are expected, and the packet is still accepted: a newer minor
  // version warns, while a newer major version rejects.
  const LogLine warning{4, "please upgrade client sdk, lidar protocol minor version:1 sdk minor version:0"};
  std::vector<int> warned;
  for (int i = 0; i < 250; ++i) {
    // Even rounds claim an unknown length and odd rounds the true size, so both ways of calling
    // must advance the same count.
    Outcome out = run_check(Check::kData, pkt.bytes(), i % 2 ? pkt.size() : 0);
    ASSERT_TRUE(out.ok) << i;
    if (!out.lines.empty()) {
      EXPECT_EQ(out.lines, std::vector<LogLine>{warning}) << i;
      warned.push_back(i);
    }
    // Version 4.0 packets in between neither warn nor count.
    EXPECT_TRUE(run_check(Check::kData, block1().bytes(), 0).lines.empty());
  }
  // Indices count from zero, so 0, 100 and 200 are the 1st, 101st and 201st packets. A warning on
  // each packet or a single one would both give a different list.
  EXPECT_EQ(warned, (std::vector<int>{0, 100, 200}));
}

// ---- Size rules --------------------------------------------------------------------------------

TEST(PacketSizeRules, DataPacketSizeAndMaxPoints) {
  // The cast allows type numbers that are passed on purpose without being valid for the function.
  const auto T = [](int t) { return static_cast<QuorItemType>(t); };
  // Return modes 0 and 4 give a size of 0 for block types, so a caller can't mistake them for a
  // real size. Point types such as 4 ignore the mode: 70 + 10 * 26 = 330 even with mode 4.
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(1), 10, 4), 0u);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(1), 10, 0), 0u);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(4), 10, 4), 330u);
  // Mode 1 stores one return per channel and takes 33 bytes per type 1 block, giving 70 + 330 =
  // 400. Modes 2 and 3 share the 49-byte block, giving 70 + 490 = 560.
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(1), 10, 1), 400u);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(1), 10, 3), 560u);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(9), 3, 2), 70u + 3 * 82);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(7), 3, 1), 70u + 3 * 50);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(13), 2, 1), 70u + 2 * 42);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(16), 2, 2), 70u + 2 * 74);
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(15), 5, 0), 270u);
  // The item count is a 24-bit field, so 0x10000 items must not wrap to zero. The result is
  // 2621510 bytes.
  EXPECT_EQ(QuorDataPacketUtils::get_data_packet_size(T(6), 0x10000, 1), 70u + 0x10000 * 40);

  struct MaxCase {
    // The expected points are items times points per item. A block holds 4 channels for type 1 and
    // 8 for types 5, 9, 13 and 16, and modes 2 and 3 double that: three type 9 blocks in mode 2
    // give 3 * 16 = 48 slots at most, but the table counts 24 points.
    int type, mode;
    uint32_t items, points;
  };
  for (const MaxCase& c : std::vector<MaxCase>{{5, 0, 3, 24}, {1, 1, 3, 12}, {9, 2, 3, 24},
                                               {13, 1, 2, 16}, {16, 3, 2, 32}, {4, 2, 7, 7},
                                               {10, 1, 0x10000, 0x10000}}) {
    // Only the header's item count is set and no items are appended, so the result has to come
    // from the header fields alone.
    auto p = PacketBuilder::data((uint8_t)c.type).return_mode((uint32_t)c.mode).item_number(c.items).seal();
    EXPECT_EQ(QuorDataPacketUtils::get_max_points_count(p.as<QuorDataPacket>()), c.points)
        << "type " << c.type;
  }
}

TEST(PacketSizeRulesDeathTest, TypesWithoutPointsAreFatal) {
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its error
  // output, so the test program survives. The value -1 checks that the type is printed as a signed
  // number.
  for (int t : {2, 17, 40, 100, 255, -1}) {
    EXPECT_DEATH(QuorDataPacketUtils::get_data_packet_size(static_cast<QuorItemType>(t), 1, 1),
                 "condition check failed: \\(false\\).*bad type = " + std::to_string(t))
        << t;
  }
  // These types carry no points, so asking for a point count ends the process. The packet itself
  // is sealed and well formed, which leaves the type as the reason.
  for (int t : {0, 3, 101, 102, 200}) {
    auto p = PacketBuilder::data((uint8_t)t).item_number(1).seal();
    EXPECT_DEATH(QuorDataPacketUtils::get_max_points_count(p.as<QuorDataPacket>()),
                 "invalid type " + std::to_string(t))
        << t;
  }
}

// ---- Raw-data header ---------------------------------------------------------------------------

TEST(Raw4Header, BigEndianCodec) {
  // The ten bytes are a big-endian 32-bit id, one type byte, a big-endian 32-bit chunk number and
  // one last-chunk byte. Four different id bytes reveal a wrong byte order, and 00 00 01 07 must
  // read as 0x107.
  const char wire[10] = {0x01, 0x02, 0x03, 0x04, 2, 0x00, 0x00, 0x01, 0x07, 1};
  // The fields start with marker values that differ from the wire data, so the checks after the
  // three refused calls show that a failed decode leaves the header untouched.
  Raw4UdpHeader h{0xAAAAAAAA, 9, 0xBBBBBBBB, 9};
  EXPECT_FALSE(QuorDataPacketUtils::raw4_header_from_net(wire, 9, &h));
  EXPECT_FALSE(QuorDataPacketUtils::raw4_header_from_net(nullptr, 10, &h));
  EXPECT_FALSE(QuorDataPacketUtils::raw4_header_from_net(wire, 10, nullptr));
  EXPECT_EQ(h.message_id, 0xAAAAAAAAu);
  EXPECT_EQ(h.type, 9);
  EXPECT_EQ(h.chunk_seq, 0xBBBBBBBBu);
  EXPECT_EQ(h.last_chunk, 9);

  ASSERT_TRUE(QuorDataPacketUtils::raw4_header_from_net(wire, 10, &h));
  EXPECT_EQ(h.message_id, 0x01020304u);
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.chunk_seq, 0x107u);
  EXPECT_EQ(h.last_chunk, 1);

  // One byte more than the encoded header is kept, filled with 0x5A. It must still hold that value
  // after the successful call, which shows that exactly ten bytes are written.
  char out[11];
  memset(out, 0x5A, sizeof out);
  EXPECT_FALSE(QuorDataPacketUtils::raw4_header_to_net(h, out, 9));
  EXPECT_FALSE(QuorDataPacketUtils::raw4_header_to_net(h, nullptr, 10));
  EXPECT_EQ(out[0], 0x5A);
  ASSERT_TRUE(QuorDataPacketUtils::raw4_header_to_net(h, out, 10));
  // Encoding the decoded header must give back the original bytes, so the two directions agree on
  // order and layout.
  EXPECT_EQ(memcmp(out, wire, 10), 0);
  EXPECT_EQ(out[10], 0x5A);
}

// ---- Record accessors ----------------------------------------------------------------------------

struct FieldCase {
  const char* name;
  size_t record_size;
  // first_bit counts from the start of the record, not from the storage unit of the field.
  // item_number at 312 therefore begins at byte 39 of the packet, and its 24 bits end just before
  // item_size at byte 42.
  unsigned first_bit, width;
  bool is_signed;
  // The accessors take void pointers, so fields of different record types fit into one table and
  // one loop. The pointer handed in must point to a record of the type named in the row.
  std::function<int64_t(const void*)> get;
  std::function<void(void*, int64_t)> set;
};

// Builds a row from a type and a field name, which must have a getter of that name and a setter
// with the set_ prefix. The name is also turned into text for the failure trace.
#define UFIELD(T, f, bit, w)                                                       \
  FieldCase {                                                                      \
    #T "::" #f, sizeof(T), bit, w, false,                                          \
        [](const void* p) { return (int64_t) static_cast<const T*>(p)->f(); },      \
        [](void* p, int64_t v) { static_cast<T*>(p)->set_##f((uint32_t)v); }        \
  }
// The same for signed fields. The getter's value widens to int64_t with its sign, so -1 compares
// equal to -1 and not to the field's raw bit pattern.
#define SFIELD(T, f, bit, w)                                                       \
  FieldCase {                                                                      \
    #T "::" #f, sizeof(T), bit, w, true,                                           \
        [](const void* p) { return (int64_t) static_cast<const T*>(p)->f(); },      \
        [](void* p, int64_t v) { static_cast<T*>(p)->set_##f((int32_t)v); }         \
  }

// Many of these fields touch or cross byte borders: scan_id covers bits 64 to 72 of the block
// header and h_angle_diff_1 starts at 73. A setter with a mask one bit too wide would damage the
// field next to it, which the comparison of the whole buffer catches.
TEST(PacketRecords, BitFieldRoundTripsLeaveNeighboursAlone) {
  const std::vector<FieldCase> fields = {
      UFIELD(QuorDataPacket, item_number, 312, 24),
      UFIELD(QuorDataPacket, ring_id_table_half, 384, 1),
      UFIELD(QuorDataPacket, use_reflectance, 385, 1),
      UFIELD(QuorDataPacket, return_mode, 386, 3),
      UFIELD(QuorDataPacket, is_last_sub_frame, 391, 1),
      UFIELD(QuorDataPacket, long_distance_mode, 397, 1),
      UFIELD(QuorBlockHeader, scan_idx, 48, 14),
      UFIELD(QuorBlockHeader, scan_id, 64, 9),
      SFIELD(QuorBlockHeader, h_angle_diff_1, 73, 9),
      SFIELD(QuorBlockHeader, h_angle_diff_2, 82, 10),
      SFIELD(QuorBlockHeader, h_angle_diff_3, 92, 11),
      SFIELD(QuorBlockHeader, v_angle_diff_1, 103, 8),
      SFIELD(QuorBlockHeader, v_angle_diff_2, 111, 9),
      SFIELD(QuorBlockHeader, v_angle_diff_3, 120, 9),
      UFIELD(QuorBlockHeader, in_roi, 129, 2),
      UFIELD(QuorBlockHeader, facet, 131, 3),
      UFIELD(QuorBlockHeader, flag, 134, 1),
      UFIELD(QuorChannelPoint, radius, 0, 17),
      UFIELD(QuorChannelPoint, refl, 17, 8),
      UFIELD(QuorChannelPoint, is_2nd_return, 25, 1),
      UFIELD(QuorChannelPoint, point_type, 26, 2),
      UFIELD(QuorChannelPoint, elongation, 28, 4),
      SFIELD(QuorEnBlockHeader, h_angle_diff_1, 48, 11),
      SFIELD(QuorEnBlockHeader, h_angle_diff_2, 59, 11),
      SFIELD(QuorEnBlockHeader, h_angle_diff_3, 70, 12),
      SFIELD(QuorEnBlockHeader, v_angle_diff_1, 82, 10),
      SFIELD(QuorEnBlockHeader, v_angle_diff_2, 92, 10),
      SFIELD(QuorEnBlockHeader, v_angle_diff_3, 102, 10),
      UFIELD(QuorEnBlockHeader, scan_id, 128, 9),
      UFIELD(QuorEnBlockHeader, in_roi, 137, 2),
      UFIELD(QuorEnBlockHeader, facet, 139, 3),
      UFIELD(QuorEnChannelPoint, is_2nd_return, 39, 1),
      UFIELD(QuorEnChannelPoint, radius, 40, 19),
      UFIELD(QuorEnChannelPoint, flag, 61, 1),
      UFIELD(QuorCompactBlockHeader, scan_id, 64, 9),
      UFIELD(QuorCompactBlockHeader, in_roi, 73, 2),
      UFIELD(QuorCompactBlockHeader, facet, 75, 3),
      UFIELD(QuorCompactChannelPoint, reflectance, 0, 12),
      UFIELD(QuorCompactChannelPoint, radius, 12, 18),
      UFIELD(QuorCompactChannelPoint, is_2nd_return, 30, 1),
      UFIELD(QuorCompactChannelPoint, flag, 31, 1),
      UFIELD(QuorXyzPoint, scan_id, 144, 9),
      UFIELD(QuorXyzPoint, in_roi, 153, 2),
      UFIELD(QuorXyzPoint, facet, 155, 3),
      UFIELD(QuorXyzPoint, return_idx, 158, 1),
      UFIELD(QuorXyzPoint, flag, 159, 1),
      UFIELD(QuorXyzPoint, is_2nd_return, 160, 1),
      UFIELD(QuorXyzPoint, scan_idx, 161, 14),
      UFIELD(QuorXyzPoint, refl, 175, 8),
      UFIELD(QuorXyzPoint, point_type, 184, 2),
      UFIELD(QuorXyzPoint, elongation, 186, 4),
      UFIELD(QuorXyzPoint, channel, 190, 2),
  };
  for (const FieldCase& f : fields) {
    SCOPED_TRACE(f.name);
    // For a 9-bit signed field the values are -1, with all bits set, and -256, with only the top
    // bit set. An unsigned field of the same width gets 511 and 256. For 1-bit fields all three
    // test values are 1.
    const int64_t all_ones = f.is_signed ? -1 : (int64_t)((1ull << f.width) - 1);
    const int64_t sign_only = f.is_signed ? -(int64_t)(1ull << (f.width - 1))
                                          : (int64_t)(1ull << (f.width - 1));
    // On zeros a stray set bit shows up, on ones a wrongly cleared bit, and 0xA5 mixes both within
    // each byte.
    for (uint8_t background : {0x00, 0xFF, 0xA5}) {
      for (int64_t value : {all_ones, sign_only, (int64_t)1}) {
        // One guard byte on each side; the record itself starts at an odd address.
        std::vector<uint8_t> buf(f.record_size + 2, background), want = buf;
        f.set(buf.data() + 1, value);
        // The expected buffer is written by the test kit's own bit writer and not by the record's
        // setter, so an error in the setter can't hide in both buffers. A negative value goes in
        // as two's complement.
        quortest::put_bits(want.data() + 1, f.first_bit, f.width, (uint64_t)value);
        // Comparing the complete buffers covers the field, its neighbours in the record and the
        // two guard bytes. The getter is then checked separately.
        EXPECT_EQ(buf, want) << "value " << value << " background " << (int)background;
        EXPECT_EQ(f.get(buf.data() + 1), value) << "background " << (int)background;
      }
    }
  }
}

// Writes items through the builder and reads them back through the record types, so both sides
// must agree on each layout. Many values sit at the limit of their field, where a wrong width or a
// missing sign extension changes the result.
TEST(PacketRecords, BuilderBlocksReadBackThroughTheRecords) {
  quortest::Block b;
  b.h_angle = -1234;
  b.v_angle = 321;
  b.ts_10us = 65535;
  b.scan_idx = 0x3FFF;
  b.scan_id = 300;
  // The three horizontal differences are 9, 10 and 11 bits wide, so -512 is the lowest value of
  // the second and 1023 the highest of the third. The vertical ones are 8, 9 and 9 bits wide,
  // which makes -128 and 255 limits as well.
  b.h_angle_diff[0] = -1;  // all ones
  b.h_angle_diff[1] = -512;
  b.h_angle_diff[2] = 1023;
  b.v_angle_diff[0] = -128;
  b.v_angle_diff[1] = 255;
  b.v_angle_diff[2] = -2;
  b.in_roi = 3;
  b.facet = 5;
  b.flag = 1;
  // Each point gets different values so that a mix-up between points is noticed. The radius counts
  // down from 0x1FFFF, the 17-bit maximum, and the second-return bit is set for points 4 to 7.
  for (uint32_t i = 0; i < 8; ++i) b.points.push_back({0x1FFFF - i, 200 + i, i >= 4, i % 4, 15 - i});
  auto p = PacketBuilder::data(1).return_mode(2).add_block(b).seal();
  const auto& blk = *reinterpret_cast<const QuorBlock2*>(p.data() + 70);
  // The unary plus makes a temporary value. EXPECT_EQ takes its arguments by reference, and a
  // reference to a multi-byte member of a packed record could be misaligned or refused by the
  // compiler.
  EXPECT_EQ(+blk.header.h_angle, -1234);
  EXPECT_EQ(+blk.header.v_angle, 321);
  EXPECT_EQ(+blk.header.ts_10us, 65535);
  EXPECT_EQ(blk.header.scan_idx(), 0x3FFFu);
  EXPECT_EQ(blk.header.scan_id(), 300u);
  EXPECT_EQ(blk.header.h_angle_diff_1(), -1);
  EXPECT_EQ(blk.header.h_angle_diff_2(), -512);
  EXPECT_EQ(blk.header.h_angle_diff_3(), 1023);
  EXPECT_EQ(blk.header.v_angle_diff_1(), -128);
  EXPECT_EQ(blk.header.v_angle_diff_2(), 255);
  EXPECT_EQ(blk.header.v_angle_diff_3(), -2);
  EXPECT_EQ(blk.header.in_roi(), 3u);
  EXPECT_EQ(blk.header.facet(), 5u);
  EXPECT_EQ(blk.header.flag(), 1u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(blk.points[i].radius(), 0x1FFFF - i);
    EXPECT_EQ(blk.points[i].refl(), 200 + i);
    EXPECT_EQ(blk.points[i].is_2nd_return(), i >= 4 ? 1u : 0u);
    EXPECT_EQ(blk.points[i].point_type(), i % 4);
    EXPECT_EQ(blk.points[i].elongation(), 15 - i);
  }
  const auto& pkt = p.as<QuorDataPacket>();
  EXPECT_EQ(pkt.return_mode(), 2u);
  EXPECT_EQ(pkt.item_number(), 1u);
  EXPECT_EQ(+pkt.item_size, 49);

  quortest::EnBlock e;
  // This header has wider differences: 11, 11 and 12 bits horizontally, 10 bits each vertically.
  // The values -1024 and 1023 are the limits of 11 bits, and -512 and 511 those of 10 bits.
  e.h_angle_diff[0] = -1024;
  e.h_angle_diff[1] = 1023;
  e.h_angle_diff[2] = -1;
  e.v_angle_diff[0] = -512;
  e.v_angle_diff[1] = 511;
  e.v_angle_diff[2] = -3;
  e.scan_idx = 0xBEEF;
  e.scan_id = 511;
  e.in_roi = 2;
  e.facet = 7;
  // The first radius fills all 19 bits and the second sets only the top one. The second point also
  // clears both flags, so a flag read from the wrong point shows up.
  e.points = {{0x1111, 0x2222, 1, 0x7FFFF, 1}, {1, 2, 0, 0x40000, 0}};
  auto pe = PacketBuilder::data(7).add_en_block(e).seal();
  const auto& eb = *reinterpret_cast<const QuorEnBlock1*>(pe.data() + 70);
  EXPECT_EQ(eb.header.h_angle_diff_1(), -1024);
  EXPECT_EQ(eb.header.h_angle_diff_2(), 1023);
  EXPECT_EQ(eb.header.h_angle_diff_3(), -1);
  EXPECT_EQ(eb.header.v_angle_diff_1(), -512);
  EXPECT_EQ(eb.header.v_angle_diff_2(), 511);
  EXPECT_EQ(eb.header.v_angle_diff_3(), -3);
  EXPECT_EQ(+eb.header.scan_idx, 0xBEEF);
  EXPECT_EQ(eb.header.scan_id(), 511u);
  EXPECT_EQ(eb.header.in_roi(), 2u);
  EXPECT_EQ(eb.header.facet(), 7u);
  EXPECT_EQ(+eb.points[0].reflectance, 0x1111);
  EXPECT_EQ(+eb.points[0].intensity, 0x2222);
  EXPECT_EQ(eb.points[0].is_2nd_return(), 1u);
  EXPECT_EQ(eb.points[0].radius(), 0x7FFFFu);
  EXPECT_EQ(eb.points[0].flag(), 1u);
  EXPECT_EQ(eb.points[1].radius(), 0x40000u);
  EXPECT_EQ(eb.points[1].flag(), 0u);

  quortest::CompactBlock c;
  c.h_angle = -5;
  c.ts_10us = 7;
  c.scan_idx = 9;
  c.scan_id = 257;
  c.in_roi = 1;
  c.facet = 6;
  // 0xFFF and 0x3FFFF fill the 12-bit reflectance and the 18-bit radius, which share one 32-bit
  // word with the two flags. The small values of the second point show that nothing leaks between
  // the fields or from point to point.
  c.points = {{0xFFF, 0x3FFFF, 1, 1}, {1, 2, 0, 0}};
  auto pc = PacketBuilder::data(16).add_compact_block(c).seal();
  const auto& cb = *reinterpret_cast<const QuorCompactBlock1*>(pc.data() + 70);
  EXPECT_EQ(+cb.header.h_angle, -5);
  EXPECT_EQ(+cb.header.ts_10us, 7);
  EXPECT_EQ(+cb.header.scan_idx, 9);
  EXPECT_EQ(cb.header.scan_id(), 257u);
  EXPECT_EQ(cb.header.in_roi(), 1u);
  EXPECT_EQ(cb.header.facet(), 6u);
  EXPECT_EQ(cb.points[0].reflectance(), 0xFFFu);
  EXPECT_EQ(cb.points[0].radius(), 0x3FFFFu);
  EXPECT_EQ(cb.points[0].is_2nd_return(), 1u);
  EXPECT_EQ(cb.points[0].flag(), 1u);
  EXPECT_EQ(cb.points[1].reflectance(), 1u);
  EXPECT_EQ(cb.points[1].radius(), 2u);

  quortest::XyzPoint x;
  // 1.5 and 9.25 have exact binary forms, so the floats can be compared with plain equality.
  x.x = 1.5f;
  x.radius = 9.25f;
  x.ts_10us = 77;
  x.scan_id = 511;
  x.in_roi = 3;
  x.facet = 7;
  x.return_idx = 1;
  x.flag = 1;
  x.is_2nd_return = 1;
  x.scan_idx = 0x3FFF;
  x.refl = 255;
  x.point_type = 3;
  x.elongation = 15;
  x.channel = 3;
  x.ring_id = 0xABCD;
  auto px = PacketBuilder::data(4).add_xyz_point(x).seal();
  const auto& xp = *reinterpret_cast<const QuorXyzPoint*>(px.data() + 70);
  EXPECT_EQ(+xp.x, 1.5f);
  EXPECT_EQ(+xp.radius, 9.25f);
  EXPECT_EQ(+xp.ts_10us, 77);
  EXPECT_EQ(xp.scan_id(), 511u);
  EXPECT_EQ(xp.in_roi(), 3u);
  EXPECT_EQ(xp.facet(), 7u);
  EXPECT_EQ(xp.return_idx(), 1u);
  EXPECT_EQ(xp.flag(), 1u);
  EXPECT_EQ(xp.is_2nd_return(), 1u);
  EXPECT_EQ(xp.scan_idx(), 0x3FFFu);
  EXPECT_EQ(xp.refl(), 255u);
  // Byte 18 is bit 144 of the record, so this reads bit 183, the single unused bit between refl,
  // which ends at 182, and point_type, which starts at 184. With refl at 255 and point_type at 3,
  // a field shifted by one bit would set it.
  EXPECT_EQ(quortest::get_bits(px.data() + 70 + 18, 39, 1), 0u);
  EXPECT_EQ(xp.point_type(), 3u);
  EXPECT_EQ(xp.elongation(), 15u);
  EXPECT_EQ(xp.channel(), 3u);
  EXPECT_EQ(+xp.ring_id, 0xABCD);

  quortest::EnXyzPoint ex;
  ex.scan_idx = 4242;
  // 12.5 is exact in a double, so the time can be compared without a tolerance.
  ex.ts_s = 12.5;
  ex.intensity = 17;
  ex.return_idx = 1;
  auto pex = PacketBuilder::data(8).add_en_xyz_point(ex).seal();
  const auto& exp = *reinterpret_cast<const QuorEnXyzPoint*>(pex.data() + 70);
  EXPECT_EQ(+exp.scan_idx, 4242);
  EXPECT_EQ(+exp.ts_s, 12.5);
  EXPECT_EQ(+exp.intensity, 17);
  EXPECT_EQ(+exp.return_idx, 1);

  auto pm = PacketBuilder::message(3, 10002, "ring reset").seal();
  const auto& mi = *reinterpret_cast<const QuorMessageItem*>(pm.data() + 70);
  // The item's own size word must equal the item_size in the packet header, a rule that
  // check_data_packet also enforces. Reading the text with EXPECT_STREQ relies on the terminator
  // stored after it.
  EXPECT_EQ(+mi.size, pm.get_u16(42));
  EXPECT_EQ(+mi.level, 3u);
  EXPECT_EQ(+mi.code, 10002u);
  EXPECT_STREQ(mi.content(), "ring reset");

  // Only the first pair is given and the other seven are zero-initialised. Records of an angle
  // table start at kQuorAnglehvTableOffset, not at byte 70 where items of other packets begin.
  quortest::AnglePair pairs[8] = {{-7, 9}};
  auto pa = PacketBuilder::anglehv_table().add_anglehv_record(pairs).seal();
  const auto& rec = *reinterpret_cast<const QuorAnglehvRecord*>(pa.data() + kQuorAnglehvTableOffset);
  EXPECT_EQ(+rec.channels[0].v_angle, -7);
  EXPECT_EQ(+rec.channels[0].h_angle, 9);

  // The status fields are written by byte offset and read by name. Offset 20 in the imu32 block is
  // element 5 of 4 bytes, which is row 1, column 2 with three columns per row. The pattern
  // 0x80000000 must read as the lowest int32_t.
  auto ps = PacketBuilder::status()
                .put_u64(quortest::status_offset::kInFaults, 1)
                .put_u16(quortest::status_offset::kNetstat + 10, 0x1234)
                .put_u32(quortest::status_offset::kImu32 + 20, 0x80000000u)
                .seal();
  const auto& st = ps.as<QuorStatusPacket>();
  EXPECT_EQ(+st.in_faults, 1u);
  EXPECT_EQ(+st.netstat_tx_err, 0x1234);
  EXPECT_EQ(+st.imu32[1][2], INT32_MIN);
}

// Writes the seed corpus of fuzz_packet_check into $QUOR_SEED_DIR; run by hand with
// --gtest_also_run_disabled_tests --gtest_filter='*SeedCorpus*'
// (QUOR_SEED_DIR=sdk/src/sdk_common/tests/corpus/packet_check).
TEST(PacketCheckFuzzSeeds, DISABLED_WriteSeedCorpus) {
  const char* dir = getenv("QUOR_SEED_DIR");
  // Stops before dir is turned into a std::string, which must not be built from a null pointer.
  ASSERT_NE(dir, nullptr);
  // The corpus also holds packets that the checks refuse, such as the ring-id table, major version
  // 5 and the 598-byte status packet, so fuzzing starts with inputs for the rejecting paths as
  // well.
  const std::vector<std::pair<std::string, PacketBuilder>> seeds = {
      {"type1_mode1", PacketBuilder::data(1).add_items(2).seal()},
      {"type1_mode2_last", PacketBuilder::data(1).return_mode(2).last_sub_frame(true).long_distance(true).add_items(1).seal()},
      {"type4", PacketBuilder::data(4).add_items(2).seal()},
      {"type5_mode3", PacketBuilder::data(5).return_mode(3).add_items(1).seal()},
      {"type7", PacketBuilder::data(7).add_items(1).seal()},
      {"type9_mode2", PacketBuilder::data(9).return_mode(2).add_items(1).seal()},
      {"type13", PacketBuilder::data(13).add_items(1).seal()},
      {"type16_mode2", PacketBuilder::data(16).return_mode(2).add_items(1).seal()},
      {"type6", PacketBuilder::data(6).add_items(1).seal()},
      {"type8", PacketBuilder::data(8).add_items(1).seal()},
      {"type10", PacketBuilder::data(10).add_items(1).seal()},
      {"type15_empty", PacketBuilder::data(15).seal()},
      {"message2", PacketBuilder::message(4, 9, "fault").seal()},
      {"message3", PacketBuilder::message(1, 3, "", 3).seal()},
      {"anglehv100", PacketBuilder::anglehv_table(100).add_anglehv_record({{1, 2}, {3, 4}}).seal()},
      {"anglehv101_empty", PacketBuilder::anglehv_table(101).seal()},
      {"ringid102", PacketBuilder::ring_id_table({0, 1, 2, 3}, 1).seal()},
      {"major5", PacketBuilder::data(1).version(5, 0).add_items(1).seal()},
      {"minor1", PacketBuilder::data(4).version(4, 1).add_items(1).seal()},
      {"v1_type1", PacketBuilder::data(1, 1).add_items(1).seal()},
      {"status", PacketBuilder::status().put_u64(quortest::status_offset::kInFaults, 3).seal()},
      {"status_v1", PacketBuilder::status(1).seal()},
  };
  for (const auto& s : seeds) {
    const std::string path = std::string(dir) + "/" + s.first;
    // Opening with "wb" replaces an existing seed of the same name, so the test can be run again
    // after a layout change. It doesn't create the directory, and a missing one ends the test here
    // with the path in the message.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(s.second.data(), 1, s.second.size(), f), s.second.size());
    fclose(f);
  }
}
