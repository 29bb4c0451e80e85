// Packet utilities of the library interface, on packets of the test kit's builder.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "log_capture.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"

using quortest::PacketBuilder;

namespace {

// Compares the interface functions with fixed values or with the QuorDataPacketUtils calls behind
// the same job. The 330 bytes are the 70-byte header plus 10 points of 26 bytes; the return mode
// does not change the size for type 4.
TEST(PacketUtilsApi, SizeRulesAndChecksForward) {
  for (int mode : {1, 2, 3})
    EXPECT_EQ(quor_lidar_get_data_packet_size(QuorItemType(4), 10, QuorMultipleReturnMode(mode)),
              330u);
  PacketBuilder xyz = PacketBuilder::data(4);
  xyz.add_items(10).seal();
  const QuorDataPacket& pkt = xyz.as<QuorDataPacket>();
  EXPECT_EQ(quor_lidar_get_max_points_count(&pkt), QuorDataPacketUtils::get_max_points_count(pkt));
  EXPECT_TRUE(quor_lidar_check_data_packet(&pkt, xyz.size()));
  EXPECT_FALSE(quor_lidar_check_data_packet(&pkt, xyz.size() - 1));  // the buffer is short
  // Offset 80 lies inside the first point, which spans bytes 70 to 95, so the header stays valid
  // and only the checksum fails.
  xyz.flip(80);
  EXPECT_FALSE(quor_lidar_check_data_packet(&xyz.as<QuorDataPacket>(), xyz.size()));

  PacketBuilder status = PacketBuilder::status();
  status.seal();
  const QuorStatusPacket& s = status.as<QuorStatusPacket>();
  EXPECT_TRUE(quor_lidar_check_status_packet(&s, status.size()));
  EXPECT_FALSE(quor_lidar_check_status_packet(&s, 600));
  // Two separate buffers, so that the text can be compared as well as the returned value.
  char a[4096], b[4096];
  EXPECT_EQ(quor_lidar_printf_status_packet(&s, a, sizeof a),
            QuorDataPacketUtils::printf_status_packet(s, b, sizeof b));
  EXPECT_STREQ(a, b);
  EXPECT_EQ(quor_lidar_check_status_packet_fault(&s), QuorDataPacketUtils::check_status_packet_fault(s));
  EXPECT_EQ(quor_lidar_check_status_packet_fault_id(&s, 3),
            QuorDataPacketUtils::check_status_packet_fault_id(s, 3));

  // IMU correction is only for lidar type 0: another type is refused and copied unchanged.
  status.lidar_type(1).seal();
  // The 0xEE filling proves that the refused call still writes the packet: with a return value of
  // 0 and no copy, the comparison below would fail.
  std::vector<uint8_t> out(status.size(), 0xEE);
  EXPECT_EQ(quor_lidar_correct_imu_status(&status.as<QuorStatusPacket>(),
                                          reinterpret_cast<QuorStatusPacket*>(out.data()), true),
            0);
  EXPECT_EQ(out, status.bytes());
  status.lidar_type(0).seal();
  EXPECT_EQ(quor_lidar_correct_imu_status(&status.as<QuorStatusPacket>(),
                                          reinterpret_cast<QuorStatusPacket*>(out.data()), false),
            1);
}

TEST(PacketUtilsApi, SecondConversionTakesTheRecordsAfterTheTablePacketHeader) {
  // Runs the same conversion through the interface, which takes the whole table packet, and
  // directly, with a pointer to the first record 80 bytes into it. A wrong start in the interface
  // would pick other angles and change the points.
  PacketBuilder table = PacketBuilder::anglehv_table(100);
  quortest::AnglePair pairs[8];
  for (int r = 0; r < 64; ++r) {
    // Each record and channel gets its own pair, so angles read from a wrong place differ. The
    // extremes stay well inside int16_t: r = 63, i = 7 gives 637 and 2338.
    for (int i = 0; i < 8; ++i) pairs[i] = {static_cast<int16_t>(100 * i - r), static_cast<int16_t>(37 * r + i)};
    table.add_anglehv_record(pairs);
  }
  table.seal();
  PacketBuilder compact = PacketBuilder::data(13);
  compact.add_items(4).seal();
  const QuorDataPacket& src = compact.as<QuorDataPacket>();
  const QuorDataPacket& tbl = table.as<QuorDataPacket>();

  // Both buffers start zeroed, so comparing them whole also covers the bytes that neither
  // conversion writes.
  std::vector<char> via_api(65536, 0), direct(65536, 0);
  QuorDataPacket* out_api = reinterpret_cast<QuorDataPacket*>(via_api.data());
  QuorDataPacket* out_direct = reinterpret_cast<QuorDataPacket*>(direct.data());
  ASSERT_TRUE(quor_lidar_convert_to_xyz_pointcloud2(&src, out_api, via_api.size(), false, &tbl));
  ASSERT_TRUE(QuorDataPacketUtils::convert_to_xyz_pointcloud(
      src, out_direct, direct.size(), false, nullptr,
      reinterpret_cast<const char*>(table.data()) + 80, false));
  EXPECT_EQ(via_api, direct);

  // Without a table there is nothing to take angles from.
  EXPECT_FALSE(quor_lidar_convert_to_xyz_pointcloud2(&src, out_api, via_api.size(), false, nullptr));
  EXPECT_FALSE(quor_lidar_convert_to_xyz_pointcloud(&src, out_api, via_api.size(), false));

  // Type 1 converts through the call that takes no table, which ties the failures above to the
  // missing angles and not to the output buffer or its size.
  PacketBuilder spherical = PacketBuilder::data(1);
  spherical.add_blocks(3).seal();
  EXPECT_TRUE(quor_lidar_convert_to_xyz_pointcloud(&spherical.as<QuorDataPacket>(), out_api,
                                                   via_api.size(), false));
}

// The size rules end the process for a type outside their tables; through the interface a
// caller's item type, or a packet's, gives 0 and a line instead.
TEST(PacketUtilsApi, TypesWithoutPointsGiveZero) {
  // Earlier lines are dropped first, because the checks below look for exact text in the captured
  // log.
  quortest::clear_log();
  quor_lidar_log_callback(quortest::capture_log, nullptr);
  struct Case {
    int type;
    bool point_type;
  } cases[] = {{999, false}, {0, false}, {2, false}, {17, false}, {100, false}, {-1, false},
               {1, true},    {4, true},  {16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t size =
        quor_lidar_get_data_packet_size(QuorItemType(c.type), 10, QuorMultipleReturnMode(1));
    // Tests both directions: a point type must give a size and log nothing, any other type must
    // give 0 and log its line.
    EXPECT_EQ(size != 0, c.point_type);
    EXPECT_EQ(quortest::logged(2, "bad type = " + std::to_string(c.type) + ", no data packet size"),
              !c.point_type);
    // Casting would turn -1 into 255 and 999 into 231, and the expected text below would then name
    // the wrong number.
    if (c.type < 0 || c.type > 255) continue;  // a packet's type is one byte
    PacketBuilder p = PacketBuilder::data(static_cast<uint8_t>(c.type));
    // Sets a count without appending any items. With a count of 3 in the header, a result of 0
    // points to the type and not to an empty packet.
    p.item_number(3).seal();
    const uint32_t points = quor_lidar_get_max_points_count(&p.as<QuorDataPacket>());
    EXPECT_EQ(points != 0, c.point_type);
    EXPECT_EQ(quortest::logged(4, "invalid type " + std::to_string(c.type) + ", no points"),
              !c.point_type);
  }
  // Takes the capture out again for the tests that follow. The loop uses only EXPECT checks, so a
  // failed one does not return before this line.
  quor_lidar_log_callback(nullptr, nullptr);
}

// A null packet ends the process instead of returning an error. The threadsafe style runs each
// statement in a freshly started copy of the test program, and the pattern must match its error
// output, so the message has to name the null parameter.
TEST(PacketUtilsApi, NullPacketsAreBrokenInvariants) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  char buf[16];
  QuorStatusPacket* none = nullptr;
  EXPECT_DEATH(quor_lidar_get_max_points_count(nullptr), "pkt");
  // Source and output are both null here, and the message still has to name the source.
  EXPECT_DEATH(quor_lidar_convert_to_xyz_pointcloud(nullptr, nullptr, 0, false), "src");
  EXPECT_DEATH(quor_lidar_convert_to_xyz_pointcloud2(nullptr, nullptr, 0, false, nullptr), "src");
  EXPECT_DEATH(quor_lidar_check_data_packet(nullptr, 0), "pkt");
  EXPECT_DEATH(quor_lidar_check_status_packet(none, 0), "pkt");
  EXPECT_DEATH(quor_lidar_printf_status_packet(none, buf, sizeof buf), "pkt");
  EXPECT_DEATH(quor_lidar_check_status_packet_fault(none), "pkt");
  EXPECT_DEATH(quor_lidar_check_status_packet_fault_id(none, 1), "pkt");
  PacketBuilder status = PacketBuilder::status();
  // The source is a real packet this time, so the null output is what has to stop the call.
  EXPECT_DEATH(quor_lidar_correct_imu_status(&status.as<QuorStatusPacket>(), none, false), "out_pkt");
}

}  // namespace
