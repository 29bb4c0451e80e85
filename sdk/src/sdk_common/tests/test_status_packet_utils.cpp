/*
 * Checks three jobs of the status packet helpers in QuorDataPacketUtils: the text dump, the fault
 * bit lookups and the IMU rotation. Packets are assembled with PacketBuilder by writing raw fields
 * at fixed offsets, sealed after the last write, and read by the helpers through a typed view.
 * status_fixture() supplies the fully populated packet, while the fault and saturation tests start
 * from a bare one and set just the bytes they study.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

using quortest::PacketBuilder;
namespace so = quortest::status_offset;
using ::testing::HasSubstr;
using quortest::terminal_output;

namespace {

// A status packet whose printed fields all hold distinct values: 64-bit counters above
// 2^32, 32-bit ones above 2^16, 16-bit ones above 2^8, temperatures negative, and every
// byte that is not printed filled with 0xA5. One string comparison then catches a field
// read from the wrong offset, with the wrong width or signedness, or printed out of order.
PacketBuilder status_fixture() {
  PacketBuilder b = PacketBuilder::status();
  // The fill has to come first, since the puts below overwrite it field by field. Bytes below 26
  // stay as status() made them.
  for (size_t off = 26; off < 674; ++off) b.put_u8(off, 0xA5);
  b.put_u64(so::kInFaults, 0x123456789abcdef0ull);
  b.put_u32(so::kInFaults64, 0x11);
  b.put_u32(so::kInFaults96, 0x22);
  // The same number goes into both 32-bit halves: k = 0 gives 2^32 + 1 = 4294967297 and k = 6
  // gives 7 * 2^32 + 7 = 30064771079. A reader that keeps just the low half would print 1 to 7.
  for (int k = 0; k < 7; ++k) b.put_u64(so::kPointDataPacketSent + 8 * k, ((uint64_t)(k + 1) << 32) + k + 1);
  for (int k = 0; k < 3; ++k) b.put_u32(so::kPowerUpTime + 4 * k, 100001 + k);
  for (int k = 0; k < 4; ++k) b.put_u32(so::kBadData + 4 * k, 200001 + k);
  for (int k = 0; k < 8; ++k) b.put_u32(so::kDataDrop + 4 * k, 300001 + k);
  for (int k = 0; k < 8; ++k) b.put_u32(so::kSignals + 4 * k, 400001 + k);
  for (int k = 0; k < 6; ++k) {
    b.put_u16(so::kLatencyAverage + 2 * k, 1001 + k);
    b.put_u16(so::kLatencyVariation + 2 * k, 2001 + k);
    b.put_u16(so::kLatencyMax + 2 * k, 3001 + k);
  }
  for (int k = 0; k < 4; ++k) b.put_u32(so::kBigLatencyFrame + 4 * k, 500001 + k);
  b.put_u16(so::kCpuPercentage, 4001).put_u16(so::kMemPercentage, 4002);
  for (int k = 0; k < 5; ++k) {
    b.put_u16(so::kMotor + 2 * k, 5001 + k);
    b.put_u16(so::kGalvo + 2 * k, 6001 + k);
  }
  // In memory: rx speed, tx speed, rx drop, tx drop, rx err, tx err.
  for (int k = 0; k < 6; ++k) b.put_u16(so::kNetstat + 2 * k, 7001 + k);
  for (int k = 0; k < 4; ++k) b.put_u16(so::kSysCpuPercentage + 2 * k, 8001 + k);
  // Stored as two's complement, -101 becomes 65435, so an unsigned read would print that instead
  // of the expected negative number.
  for (int k = 0; k < 4; ++k) b.put_u16(so::kTFpga + 2 * k, (uint16_t)(-101 - k));
  for (int k = 0; k < 4; ++k) b.put_u16(so::kTDet + 2 * k, (uint16_t)(-201 - k));
  for (int k = 0; k < 3; ++k) b.put_u16(so::kTOther + 2 * k, (uint16_t)(-301 - k));
  b.put_u16(so::kHeaterMa, 9001).put_u32(so::kMRpm, 600001).put_u32(so::kGFpm, 600002);
  b.put_u64(so::kMTotal, (3ull << 32) + 1).put_u64(so::kGTotal, (4ull << 32) + 2);
  b.put_u16(so::kMoisture, 10001).put_u16(so::kMoisture + 2, 10002);
  b.put_u16(so::kWindowBlockage, 11001).put_u16(so::kWindowBlockage + 2, 11002);
  for (int k = 0; k < 6; ++k) {
    b.put_u16(so::kMotorReadings + 2 * k, 12001 + k);
    b.put_u16(so::kGalvoReadings + 2 * k, 13001 + k);
    b.put_u16(so::kLaserReadings + 2 * k, 14001 + k);
  }
  b.put_u16(so::kGalvoClient, 0xbeef).put_u16(so::kGalvoClient + 2, 15001);
  return b.seal();
}

// Network figures sit interleaved in the packet but are printed by direction, so the rx group
// reads 7001/7003/7005 and the tx group 7002/7004/7006. The second and third fault words do not
// appear in the text.
const std::string kCounters =
    "counters: point_data_packet_sent=4294967297 point_sent=8589934594 "
    "message_packet_sent=12884901891 raw_data_read=17179869188 total_frame=21474836485 "
    "total_polygon_rotation=25769803782 total_polygon_facet=30064771079 "
    "power_up_time_in_second=100001 process_up_time_in_second=100002 lose_ptp_sync=100003 "
    "bad_data[4]=200001/200002/200003/200004 "
    "data_drop[8]=300001/300002/300003/300004/300005/300006/300007/300008 "
    "signals[8]=400001/400002/400003/400004/400005/400006/400007/400008 "
    "latency_10us_average[6]=1001/1002/1003/1004/1005/1006 "
    "latency_10us_variation[6]=2001/2002/2003/2004/2005/2006 "
    "latency_10us_max[6]=3001/3002/3003/3004/3005/3006 big_latency_frame=500001 "
    "bad_frame=500002 big_gap_frame=500003 small_gap_frame=500004 cpu_percentage=4001 "
    "mem_percentage=4002 netstat_rx speed/drop/err=7001kBps/7003/7005 "
    "netstat_tx speed/drop/err=7002kBps/7004/7006 sys_cpu_percentage=8001/8002/8003/8004 "
    "motor[5]=5001/5002/5003/5004/5005 galvo[5]=6001/6002/6003/6004/6005 "
    "in_faults=0x123456789abcdef0;";
const std::string kSensors =
    "sensor_readings: t_fpga=-101 t_laser=-102 t_adc=-103 t_board=-104 "
    "t_det=-201/-202/-203/-204 t_other=-301/-302/-303 heater_ma=9001 m_rpm=600001 "
    "g_fpm=600002 m_total=12884901889 g_total=17179869186 moisture=10001/10002 "
    "window_blockage=11001/11002 motor=12001/12002/12003/12004/12005/12006 "
    "galvo=13001/13002/13003/13004/13005/13006 laser=14001/14002/14003/14004/14005/14006 "
    "galvo_client=0xbeef/15001 \n";

const QuorStatusPacket& as_status(const PacketBuilder& b) { return b.as<QuorStatusPacket>(); }

TEST(PrintfStatusPacket, WritesBothLinesInFieldOrder) {
  const PacketBuilder pkt = status_fixture();
  std::vector<char> buf(4096, 'x');
  const int32_t n = QuorDataPacketUtils::printf_status_packet(as_status(pkt), buf.data(), buf.size());
  const std::string expected = kCounters + kSensors;
  ASSERT_EQ(n, (int32_t)expected.size());
  EXPECT_EQ(std::string(buf.data()), expected);
}

// Cut-offs around both line ends: the result is min(text length, size - 1), the buffer
// holds that prefix and a NUL, and nothing at or past `size` is touched.
TEST(PrintfStatusPacket, CutTextEndsInsideTheBuffer) {
  const PacketBuilder pkt = status_fixture();
  const std::string full = kCounters + kSensors;
  const size_t c = kCounters.size(), t = full.size();
  // c is the length of the first part, t that of the whole text. Size c loses the ';', c + 1 holds
  // exactly the first part, and c + 2 adds the 's' of sensor_readings. Size t still drops the
  // final newline, and size 1 has room for the NUL alone, with result 0.
  for (size_t size : {(size_t)1, (size_t)2, (size_t)100, c - 1, c, c + 1, c + 2, t - 1, t, t + 1}) {
    SCOPED_TRACE(size);
    std::vector<char> buf(size + 64, 'x');
    const int32_t n = QuorDataPacketUtils::printf_status_packet(as_status(pkt), buf.data(), size);
    const size_t want = std::min(t, size - 1);
    ASSERT_EQ(n, (int32_t)want);
    EXPECT_EQ(std::string(buf.data(), want), full.substr(0, want));
    EXPECT_EQ(buf[want], '\0');
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'x') << "byte " << i;
  }
}

TEST(PrintfStatusPacket, HundredByteBufferEndsAtNinetyNine) {
  const PacketBuilder pkt = status_fixture();
  char buf[100];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(QuorDataPacketUtils::printf_status_packet(as_status(pkt), buf, sizeof buf), 99);
  EXPECT_EQ(buf[99], '\0');
  EXPECT_EQ(std::string(buf), kCounters.substr(0, 99));
}

TEST(PrintfStatusPacket, NullOrEmptyBufferWritesNothing) {
  const PacketBuilder pkt = status_fixture();
  EXPECT_EQ(QuorDataPacketUtils::printf_status_packet(as_status(pkt), nullptr, 4096), -1);
  char guard[4] = {'x', 'x', 'x', 'x'};
  // Passing guard + 1 leaves a known byte in front of the pointer too, so a NUL written at index
  // -1 for a size of 0 would be noticed.
  EXPECT_EQ(QuorDataPacketUtils::printf_status_packet(as_status(pkt), guard + 1, 0), -1);
  EXPECT_EQ(std::string(guard, 4), "xxxx");
}

// Fault ids at the edges of each fault word, with the byte and bit that carry them.
struct FaultBit {
  int id;
  size_t byte;
  int bit;
};
// Ids run upwards from byte 70, lowest bit first: byte 70 + id / 8, bit id % 8. Id 95 is therefore
// byte 81, bit 7. The words start at ids 0, 64 and 96, so the table covers both sides of each
// seam.
const FaultBit kFaultBits[] = {
    {0, 70, 0}, {1, 70, 1}, {63, 77, 7}, {64, 78, 0}, {95, 81, 7}, {96, 82, 0}, {126, 85, 6},
};

TEST(StatusFaults, EachIdReadsItsOwnBit) {
  for (const FaultBit& f : kFaultBits) {
    SCOPED_TRACE(f.id);
    PacketBuilder pkt = PacketBuilder::status();
    pkt.put_u8(f.byte, (uint8_t)(1u << f.bit)).seal();
    EXPECT_TRUE(QuorDataPacketUtils::check_status_packet_fault(as_status(pkt)));
    for (const FaultBit& other : kFaultBits)
      EXPECT_EQ(QuorDataPacketUtils::check_status_packet_fault_id(as_status(pkt), other.id),
                other.id == f.id)
          << "id " << other.id;
  }
}

TEST(StatusFaults, IdsOutsideTheTableAreFalseWithEveryBitSet) {
  PacketBuilder pkt = PacketBuilder::status();
  for (size_t off = 70; off < 86; ++off) pkt.put_u8(off, 0xFF);
  pkt.seal();
  // Id 127 would map to bit 7 of byte 85, which is set here, so the false answer has to come from
  // the range limit and not from the data. The negative ids guard against indexing in front of the
  // first word.
  for (int id : {-1, -64, INT_MIN, 127, 128, 1000, INT_MAX})
    EXPECT_FALSE(QuorDataPacketUtils::check_status_packet_fault_id(as_status(pkt), id)) << id;
  for (int id : {0, 63, 64, 95, 96, 126})
    EXPECT_TRUE(QuorDataPacketUtils::check_status_packet_fault_id(as_status(pkt), id)) << id;
}

TEST(StatusFaults, OnlyTheFaultWordsCount) {
  // Everything but the three fault words set: no fault.
  PacketBuilder clean = PacketBuilder::status();
  for (size_t off = 26; off < 674; ++off)
    if (off < 70 || off >= 86) clean.put_u8(off, 0xFF);
  clean.seal();
  EXPECT_FALSE(QuorDataPacketUtils::check_status_packet_fault(as_status(clean)));
  // The reserved top bit of the last word is still a non-zero fault word, but no id names it.
  PacketBuilder reserved = PacketBuilder::status();
  // Bit 31 of the word that begins at id 96 would be id 96 + 31 = 127, the last one the loop
  // tries.
  reserved.put_u32(so::kInFaults96, 0x80000000u).seal();
  EXPECT_TRUE(QuorDataPacketUtils::check_status_packet_fault(as_status(reserved)));
  for (int id = 0; id < 128; ++id)
    EXPECT_FALSE(QuorDataPacketUtils::check_status_packet_fault_id(as_status(reserved), id)) << id;
}

// ---- IMU correction -------------------------------------------------------------------------

struct Vec {
  int64_t a0, a1, a2;
};
bool operator==(const Vec& l, const Vec& r) { return l.a0 == r.a0 && l.a1 == r.a1 && l.a2 == r.a2; }
std::ostream& operator<<(std::ostream& os, const Vec& v) {
  return os << "(" << v.a0 << ", " << v.a1 << ", " << v.a2 << ")";
}

// Vector v (0, 1: 16-bit at 520/526; 2, 3: 32-bit at 532/544).
size_t imu_offset(int v) { return v < 2 ? so::kImu16 + 6 * v : so::kImu32 + 12 * (v - 2); }
// Casting to the signed width first and then to unsigned keeps the two's complement bits: -123 is
// stored as 0xFF85 in 16 bits. Components must fit the width of the vector, or the high bits are
// lost.
void put_vec(PacketBuilder& b, int v, const Vec& x) {
  const size_t off = imu_offset(v);
  for (int i = 0; i < 3; ++i) {
    const int64_t c = i == 0 ? x.a0 : i == 1 ? x.a1 : x.a2;
    if (v < 2) b.put_u16(off + 2 * i, (uint16_t)(int16_t)c);
    else b.put_u32(off + 4 * i, (uint32_t)(int32_t)c);
  }
}
// memcpy into a signed type of the field's width keeps the sign when the value is widened to
// int64_t, and makes no demand on the alignment of p.
Vec get_vec(const uint8_t* p, int v) {
  const size_t off = imu_offset(v);
  int64_t c[3];
  for (int i = 0; i < 3; ++i) {
    if (v < 2) {
      int16_t s;
      memcpy(&s, p + off + 2 * i, 2);
      c[i] = s;
    } else {
      int32_t s;
      memcpy(&s, p + off + 4 * i, 4);
      c[i] = s;
    }
  }
  return {c[0], c[1], c[2]};
}

struct ImuCase {
  Vec in;
  bool flag;
  Vec out;
};
// Expected values from the 13-degree rotation in float32 (C = 0.97437006, S = 0.22495104),
// truncated toward zero.
const ImuCase kSmallCases[] = {
    {{1000, 0, 0}, true, {-224, 0, 974}},
    {{1000, 0, 0}, false, {0, -1000, 0}},
    {{0, 1000, 0}, false, {224, 0, -974}},
    {{0, 0, 1000}, true, {974, 0, 224}},
    {{0, 0, 1000}, false, {974, 0, 224}},
    {{-123, 456, -789}, true, {-741, -456, -297}},
    {{-123, 456, -789}, false, {-666, 123, -621}},
};

// With flag set, the cases follow out0 = C * a2 - S * a0, out1 = -a1 and out2 = S * a2 + C * a0.
// With flag clear, -a1 takes the place of a0 and a0 that of a1. For {-123, 456, -789} and flag
// true, out0 = -768.78 + 27.67 = -741.11, cut to -741, and out2 = -177.49 - 119.85 = -297.33, cut
// to -297.
TEST(FixImuStatus, RotatesAllFourVectors) {
  for (const ImuCase& c : kSmallCases) {
    SCOPED_TRACE(::testing::Message() << c.in << " flag " << c.flag);
    PacketBuilder src = status_fixture();
    for (int v = 0; v < 4; ++v) put_vec(src, v, c.in);
    src.seal();
    PacketBuilder dst = PacketBuilder::status();
    ASSERT_TRUE(QuorDataPacketUtils::fix_imu_status(as_status(src), dst.as<QuorStatusPacket>(), c.flag));
    for (int v = 0; v < 4; ++v) EXPECT_EQ(get_vec(dst.data(), v), c.out) << "vector " << v;
    // Everything else is the plain copy, the old checksum included.
    EXPECT_EQ(0, memcmp(dst.data(), src.data(), so::kImu16));
    EXPECT_EQ(0, memcmp(dst.data() + 556, src.data() + 556, 674 - 556));
  }
}

// Near full scale the rotated components leave the integer range: they saturate.
TEST(FixImuStatus, FullScaleVectorsSaturate) {
  const int64_t M16 = 32767, m16 = -32768, M32 = INT32_MAX, m32 = INT32_MIN;
  // C + S is about 1.199, so {M16, 0, M16} gives 39298 for the last component, held at 32767,
  // while C - S, about 0.749, gives 24556 for the first. Negating -32768 also leaves the range and
  // yields 32767.
  const ImuCase k16[] = {
      {{M16, 0, M16}, true, {24556, 0, M16}},
      {{m16, m16, m16}, false, {m16, M16, 24556}},
      {{m16, m16, m16}, true, {-24556, M16, m16}},
      {{M16, M16, M16}, false, {M16, -32767, -24556}},
  };
  // float32 cannot hold 2147483647 and rounds it to 2^31. Negating M32 therefore gives exactly
  // -2^31, which is m32, where the 16-bit table expects -32767. The value 1609365120 is a multiple
  // of 128, the float32 spacing in that range.
  const ImuCase k32[] = {
      {{M32, 0, M32}, true, {1609365120, 0, M32}},
      {{m32, m32, m32}, false, {m32, M32, 1609365120}},
      {{m32, m32, m32}, true, {-1609365120, M32, m32}},
      {{M32, M32, M32}, false, {M32, m32, -1609365120}},
      {{0, m32, 0}, true, {0, M32, 0}},
  };
  for (int v = 0; v < 4; ++v) {
    const ImuCase* cases = v < 2 ? k16 : k32;
    const size_t n = v < 2 ? sizeof k16 / sizeof k16[0] : sizeof k32 / sizeof k32[0];
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(::testing::Message() << "vector " << v << " " << cases[i].in << " flag "
                                        << cases[i].flag);
      PacketBuilder src = PacketBuilder::status();
      put_vec(src, v, cases[i].in);
      src.seal();
      PacketBuilder dst = PacketBuilder::status();
      ASSERT_TRUE(QuorDataPacketUtils::fix_imu_status(as_status(src), dst.as<QuorStatusPacket>(),
                                                      cases[i].flag));
      EXPECT_EQ(get_vec(dst.data(), v), cases[i].out);
    }
  }
}

// Source and destination may be the same packet, so the components of a vector must be read before
// one is stored. With {1000, 0, 0} and flag true, storing out0 = -224 first would make out2 = C *
// -224 = -218 in place of 974.
TEST(FixImuStatus, InPlaceEqualsCopy) {
  PacketBuilder src = status_fixture();
  put_vec(src, 0, {-123, 456, -789});
  put_vec(src, 1, {32767, -32768, 1});
  put_vec(src, 2, {1000, 0, 0});
  put_vec(src, 3, {INT32_MIN, 7, INT32_MAX});
  src.seal();
  for (bool flag : {true, false}) {
    PacketBuilder copy = PacketBuilder::status();
    ASSERT_TRUE(QuorDataPacketUtils::fix_imu_status(as_status(src), copy.as<QuorStatusPacket>(), flag));
    PacketBuilder same = src;
    QuorStatusPacket& p = same.as<QuorStatusPacket>();
    ASSERT_TRUE(QuorDataPacketUtils::fix_imu_status(p, p, flag));
    EXPECT_EQ(same.bytes(), copy.bytes()) << "flag " << flag;
  }
}

// An unsupported type is reported by a false return and a log line, yet the destination is still
// filled from the source, so the vector stays {1000, 0, 0}.
TEST(FixImuStatus, OtherLidarTypesGetThePlainCopy) {
  PacketBuilder src = status_fixture();
  src.lidar_type(1);
  put_vec(src, 0, {1000, 0, 0});
  src.seal();
  PacketBuilder dst = PacketBuilder::status();
  std::string log = terminal_output([&] {
    EXPECT_FALSE(QuorDataPacketUtils::fix_imu_status(as_status(src), dst.as<QuorStatusPacket>(), true));
  });
  EXPECT_EQ(dst.bytes(), src.bytes());
  EXPECT_THAT(log, HasSubstr("only for Torvik M/M36, unsupported lidar model: 1"));
}

}  // namespace
