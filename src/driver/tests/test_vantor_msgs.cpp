// The package's generated messages: type names, MD5 sums and the definition text that goes
// into connection headers and recordings.
#include <gtest/gtest.h>

#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <vantor/VantorPacket.h>
#include <vantor/VantorScan.h>

namespace mt = ros::message_traits;

// ROS compares the MD5 sum when a publisher and a subscriber connect, so a change of the message's
// fields breaks exchange with nodes and recordings that use the old form. A changed comment in the
// message alters the definition text but not the sum.
TEST(VantorMsgsTest, ScanTypeSumAndDefinition) {
  EXPECT_STREQ(mt::DataType<vantor::VantorScan>::value(), "vantor/VantorScan");
  EXPECT_STREQ(mt::MD5Sum<vantor::VantorScan>::value(), "0464247e42ae04f3fd847e0b2a973ba0");
  // The definition also holds the nested VantorPacket after the separator line, so an edit of
  // either message, even of its spacing, changes the expected text and its length.
  const std::string definition = mt::Definition<vantor::VantorScan>::value();
  EXPECT_EQ(definition.size(), 444u);
  EXPECT_EQ(definition,
            "float64                 timestamp\n"
            "uint32                  size\n"
            "bool                    is_last_scan\n"
            "VantorPacket[]          packets               # packet contents\n"
            "\n"
            "================================================================================\n"
            "MSG: vantor/VantorPacket\n"
            "bool                    has_table          # table tag\n"
            "uint8[]                 data               # packet contents\n"
            "uint8[]                 table              # lidar table\n");
  EXPECT_STREQ(mt::DataType<vantor::VantorPacket>::value(), "vantor/VantorPacket");
}

// Little-endian fields in declaration order, each array after its uint32 element count.
TEST(VantorMsgsTest, ScanSerialisesInRosOrder) {
  vantor::VantorScan scan;
  scan.timestamp = 1.5;
  scan.size = 1;
  scan.is_last_scan = true;
  vantor::VantorPacket p;
  p.has_table = true;
  p.data = {1, 2, 3};
  p.table = {9};
  // push_back copies the packet, so its fields must be filled before this point.
  scan.packets.push_back(p);

  // The length depends on the array contents, so it is taken once the scan is complete. Here it is
  // 8 + 4 + 1 for the scan's own fields, 4 for the packet count, 1 for has_table, 4 + 3 for data
  // and 4 + 1 for table: 30 bytes. Writing past the buffer would make the stream throw.
  std::vector<uint8_t> buf(ros::serialization::serializationLength(scan));
  ros::serialization::OStream out(buf.data(), static_cast<uint32_t>(buf.size()));
  ros::serialization::serialize(out, scan);
  // 1.5 is 0x3FF8000000000000 as a double, so its last two bytes in little-endian order are f8 and
  // 3f. The size field and the packet count are separate values that both happen to be 1.
  const std::vector<uint8_t> want = {0,    0, 0, 0, 0, 0, 0xf8, 0x3f,  // 1.5
                                     1,    0, 0, 0,                    // size
                                     1,                                // is_last_scan
                                     1,    0, 0, 0,                    // one packet
                                     1,                                // has_table
                                     3,    0, 0, 0, 1, 2, 3,           // data
                                     1,    0, 0, 0, 9};                // table
  EXPECT_EQ(buf, want);
}
