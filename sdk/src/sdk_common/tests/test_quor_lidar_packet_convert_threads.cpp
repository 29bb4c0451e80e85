// test-labels: threaded
// Several threads convert at once while another one flips the process-wide axis order:
// every output packet is converted entirely in one order or the other.
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

namespace {

using quortest::PacketBuilder;

// Each seed shifts the horizontal angles by 1000, so the threads convert different packets: seed 3
// runs from 3000 to 8700, well inside int16_t. Return mode 2 takes eight points per block for this
// type.
std::vector<uint8_t> type1_packet(int seed) {
  PacketBuilder b = PacketBuilder::data(1);
  b.return_mode(2);
  for (int i = 0; i < 20; ++i) {
    quortest::Block blk;
    blk.h_angle = static_cast<int16_t>(seed * 1000 + 300 * i);
    blk.v_angle = static_cast<int16_t>(-2000 + 150 * i);
    for (int k = 0; k < 8; ++k) {
      quortest::ChannelPoint p;
      p.radius = 1000 + 37 * k + i;
      blk.points.push_back(p);
    }
    b.add_block(blk);
  }
  return b.seal().bytes();
}

// The whole 65536-byte buffer is returned, zero-filled past what the converter writes, so a later
// comparison also covers the bytes after the packet.
std::vector<uint8_t> convert(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(65536);
  EXPECT_TRUE(QuorDataPacketUtils::convert_to_xyz_pointcloud(*reinterpret_cast<const QuorDataPacket*>(in.data()),
                                                             reinterpret_cast<QuorDataPacket*>(out.data()), out.size(),
                                                             false, nullptr, nullptr, false));
  return out;
}

TEST(ConvertThreads, EachPacketSeesOneAxisOrder) {
  constexpr int kThreads = 4;
  std::vector<std::vector<uint8_t>> in, plain, vehicle;
  for (int t = 0; t < kThreads; ++t) {
    in.push_back(type1_packet(t));
    plain.push_back(convert(in.back()));
  }
  // Both reference sets are built before the flipper starts, while the setting is stable. Equal
  // references would make the counts below meaningless, hence the ASSERT_NE.
  QuorDataPacketUtils::vehicle_coordinate_.store(1);
  for (int t = 0; t < kThreads; ++t) vehicle.push_back(convert(in[t]));
  QuorDataPacketUtils::vehicle_coordinate_.store(0);
  ASSERT_NE(plain[0], vehicle[0]);

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    uint8_t v = 0;
    while (!stop.load()) QuorDataPacketUtils::vehicle_coordinate_.store(v ^= 1, std::memory_order_relaxed);
  });
  std::atomic<int> mixed{0}, seen_plain{0}, seen_vehicle{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<uint8_t> out(65536);
      auto* o = reinterpret_cast<QuorDataPacket*>(out.data());
      const auto& src = *reinterpret_cast<const QuorDataPacket*>(in[t].data());
      for (int i = 0; i < 300; ++i) {
        // A failed conversion counts as mixed, so one counter catches both kinds of error and the
        // two good counts must add up to 4 * 300 = 1200.
        if (!QuorDataPacketUtils::convert_to_xyz_pointcloud(src, o, out.size(), false, nullptr, nullptr, false)) {
          ++mixed;
          continue;
        }
        if (out == plain[t]) {
          ++seen_plain;
        } else if (out == vehicle[t]) {
          ++seen_vehicle;
        } else {
          ++mixed;
        }
      }
    });
  }
  // The workers are joined before the flipper is stopped, so flipping lasts for all their
  // conversions. The flipper may end on 1, so the setting is put back to 0 for later tests.
  for (auto& w : workers) w.join();
  stop = true;
  flipper.join();
  QuorDataPacketUtils::vehicle_coordinate_.store(0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(seen_plain + seen_vehicle, kThreads * 300);
}

}  // namespace
