// test-labels: threaded
#include "ring_id_converter.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "packet_builder.h"

using quorvane::RingIdConverter;
using quortest::PacketBuilder;

namespace {

const QuorLidarMode kMode = static_cast<QuorLidarMode>(3);

std::vector<uint8_t> table_of(uint8_t (*f)(uint32_t)) {
  std::vector<uint8_t> ids(256);
  for (uint32_t i = 0; i < 256; ++i) ids[i] = f(i);
  return ids;
}

PacketBuilder table_packet(const std::vector<uint8_t>& ids, uint32_t half) {
  return PacketBuilder::ring_id_table(ids, half).seal();
}

void update(RingIdConverter& conv, PacketBuilder pkt) {
  conv.update_ring_id_table(&pkt.as<QuorDataPacket>());
}

// Every lookup of the half through the interface, by scan line and channel.
void expect_half(RingIdConverterInterface& conv, uint32_t half, const std::vector<uint8_t>& ids) {
  for (uint32_t scan = 0; scan < 64; ++scan) {
    for (uint32_t ch = 0; ch < 4; ++ch) {
      ASSERT_EQ(conv.get_ring_id(kMode, half, scan, ch), ids[scan * 4 + ch])
          << "half " << half << " scan " << scan << " channel " << ch;
    }
  }
}

const std::vector<uint8_t> kZero(256, 0);

TEST(RingIdConverterTest, NewConverterAnswersZero) {
  auto conv = std::make_unique<RingIdConverter>();
  expect_half(*conv, 0, kZero);
  expect_half(*conv, 1, kZero);
}

TEST(RingIdConverterTest, EachHalfIsFilledByItsOwnTablePackets) {
  auto conv = std::make_unique<RingIdConverter>();
  const auto ids1 = table_of([](uint32_t i) { return static_cast<uint8_t>(255 - i); });
  // Other bits of byte 48 do not select the half.
  update(*conv, PacketBuilder::ring_id_table(ids1, 1).return_mode(2).last_sub_frame(true).seal());
  expect_half(*conv, 0, kZero);
  expect_half(*conv, 1, ids1);
  // Entries are zero-extended bytes: byte 0xFF is ring 255.
  EXPECT_EQ(conv->get_ring_id(kMode, 1, 0, 0), 255);

  const auto ids0 = table_of([](uint32_t i) { return static_cast<uint8_t>(i * 7 + 3); });
  update(*conv, table_packet(ids0, 0));
  expect_half(*conv, 0, ids0);
  expect_half(*conv, 1, ids1);
  // Scan line 63, channel 3 is the last entry.
  EXPECT_EQ(conv->get_ring_id(kMode, 0, 63, 3), static_cast<uint8_t>(255 * 7 + 3));

  // The mode plays no part.
  EXPECT_EQ(conv->get_ring_id(static_cast<QuorLidarMode>(10), 0, 1, 2), ids0[6]);

  // A newer table of a half replaces it whole.
  update(*conv, table_packet(ids1, 0));
  expect_half(*conv, 0, ids1);

  conv->update_ring_id_table(nullptr);
  expect_half(*conv, 0, kZero);
  expect_half(*conv, 1, kZero);
}

TEST(RingIdConverterTest, LookupsOutsideTheTableAnswerZero) {
  // Every entry of both halves is non-zero, so a lookup that strays into the other half or
  // past the table would show.
  auto conv = std::make_unique<RingIdConverter>();
  update(*conv, table_packet(std::vector<uint8_t>(256, 0x11), 0));
  update(*conv, table_packet(std::vector<uint8_t>(256, 0x22), 1));
  struct Case {
    uint32_t half, scan_id, channel;
  } cases[] = {
      {0, 64, 0},          {1, 64, 0},          {0, 511, 3},  {1, 511, 3},
      {0, 0, 256},         {1, 63, 4},          {2, 0, 0},    {UINT32_MAX, 0, 0},
      {0, 0x40000000, 0},  // scan_id x 4 wraps to 0 in 32 bits
      {1, 0, UINT32_MAX},  // index wraps in 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conv->get_ring_id(kMode, c.half, c.scan_id, c.channel), 0)
        << "half " << c.half << " scan " << c.scan_id << " channel " << c.channel;
  }
  EXPECT_EQ(conv->get_ring_id(kMode, 0, 63, 3), 0x11);
  EXPECT_EQ(conv->get_ring_id(kMode, 1, 63, 3), 0x22);
}

TEST(RingIdConverterTest, TablePacketsTooShortForTheTableAreIgnored) {
  auto conv = std::make_unique<RingIdConverter>();
  const auto old_ids = table_of([](uint32_t i) { return static_cast<uint8_t>(i); });
  update(*conv, table_packet(old_ids, 0));
  const std::vector<uint8_t> new_ids(256, 0x5A);

  // The size field says 325 bytes: one table byte short. The buffer holds only those.
  auto short_pkt = PacketBuilder::ring_id_table(new_ids, 0).seal();
  short_pkt.resize(325).size_field(325).seal_crc();
  // Read from a heap copy of exactly 325 bytes so that any read past it is caught.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[325]);
  memcpy(exact.get(), short_pkt.data(), 325);
  conv->update_ring_id_table(reinterpret_cast<QuorDataPacket*>(exact.get()));
  expect_half(*conv, 0, old_ids);

  // A header alone, and a size below the header.
  update(*conv, PacketBuilder::ring_id_table(new_ids, 0).size_field(70).seal());
  update(*conv, PacketBuilder::ring_id_table(new_ids, 0).size_field(26).seal());
  expect_half(*conv, 0, old_ids);

  // Exactly 70 + 256 bytes is a whole table.
  auto exact_pkt = PacketBuilder::ring_id_table(new_ids, 0).seal();
  ASSERT_EQ(exact_pkt.size(), 326u);
  update(*conv, exact_pkt);
  expect_half(*conv, 0, new_ids);
}

// Lookups from another thread while tables are replaced see, entry by entry, an old or a
// new value and nothing else.
TEST(RingIdConverterTest, LookupsDuringUpdatesSeeOldOrNewEntries) {
  auto conv = std::make_unique<RingIdConverter>();
  const auto ones = PacketBuilder::ring_id_table(std::vector<uint8_t>(256, 1), 1).seal();
  const auto twos = PacketBuilder::ring_id_table(std::vector<uint8_t>(256, 2), 1).seal();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      PacketBuilder pkt = (i % 2) ? ones : twos;
      conv->update_ring_id_table(&pkt.as<QuorDataPacket>());
    }
    done.store(true);
  });
  bool bad = false;
  while (!done.load() && !bad) {
    for (uint32_t scan = 0; scan < 64 && !bad; ++scan) {
      uint16_t v = conv->get_ring_id(kMode, 1, scan, scan % 4);
      bad = v > 2;
    }
  }
  writer.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(conv->get_ring_id(kMode, 1, 0, 0), 1);
}

}  // namespace
