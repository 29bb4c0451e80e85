// Status packet utilities: text rendering, fault-bit tests and the IMU axis correction
// of the torvik M/M36 lidars.
//
// Every field is read from its byte offset in the 674-byte status packet (little-endian),
// so nothing here depends on the alignment of the caller's buffer.
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "log.h"
#include "quor_lidar_packet_utils.h"

namespace {

// Number of bytes that fix_imu_status copies; the highest field touched here, the 32-bit IMU
// block, ends at 532 + 24 = 556, inside that size.
constexpr size_t kStatusSize = 674;

// Byte offsets of the status fields.
constexpr size_t kLidarType = 15;
constexpr size_t kFaults0 = 70;   // uint64, ids 0-63
constexpr size_t kFaults1 = 78;   // uint32, ids 64-95
constexpr size_t kFaults2 = 82;   // uint32, ids 96-126
// From here to kSysCpu the fields follow one another without gaps, so each offset is the previous
// one plus the size of its array: seven uint64 from 86 end at 142, three uint32 from there end at
// 154. Moving one field shifts the ones behind it.
constexpr size_t kCounters64 = 86;
constexpr size_t kUptimes = 142;
constexpr size_t kBadData = 154;
constexpr size_t kDataDrop = 170;
constexpr size_t kSignals = 202;
constexpr size_t kLatAvg = 234;
constexpr size_t kLatVar = 246;
constexpr size_t kLatMax = 258;
constexpr size_t kFrames = 270;
constexpr size_t kCpuMem = 286;
constexpr size_t kMotor5 = 290;
constexpr size_t kGalvo5 = 300;
// Six uint16 with rx and tx interleaved, so the words of one direction are 4 bytes apart.
constexpr size_t kNetstat = 310;
constexpr size_t kSysCpu = 322;
// This block, kTDet and kTOther hold signed 16-bit values and are read through s16; read as u16, a
// reading of -5 would print as 65531.
constexpr size_t kTemps = 406;
constexpr size_t kTDet = 414;
constexpr size_t kTOther = 422;
constexpr size_t kHeater = 428;
constexpr size_t kRpm = 430;
constexpr size_t kTotals = 438;
constexpr size_t kMoisture = 454;
constexpr size_t kBlockage = 458;
constexpr size_t kMotor6 = 462;
constexpr size_t kGalvo6 = 474;
constexpr size_t kLaser6 = 486;
constexpr size_t kGalvoClient = 498;
constexpr size_t kImu16 = 520;  // two vectors of 3 x int16
constexpr size_t kImu32 = 532;  // two vectors of 3 x int32

// Borrows the packet without copying it, so the packet must outlive the view. The accessors do no
// range check: the offset plus the width of the value has to stay inside the packet.
class StatusView {
 public:
  explicit StatusView(const QuorStatusPacket& pkt)
      : p_(reinterpret_cast<const unsigned char*>(&pkt)) {}

  uint64_t u64(size_t off) const { return get<uint64_t>(off); }
  unsigned u32(size_t off) const { return get<uint32_t>(off); }
  uint16_t u16(size_t off) const { return get<uint16_t>(off); }
  int16_t s16(size_t off) const { return get<int16_t>(off); }

 private:
  // Copying bytes instead of casting the pointer matters because several offsets do not fit the
  // alignment of their type, such as the uint64 at 70.
  template <typename T>
  T get(size_t off) const {
    T v;
    memcpy(&v, p_ + off, sizeof v);  // the records are little-endian, as is the host
    return v;
  }
  const unsigned char* p_;
};

// Returns what snprintf returns: the length the full text needs, which may be size or more when
// the text was cut, or a negative value on failure. Arguments are matched to the format by
// position alone, so a field added to the text needs its argument at the same place. The in_faults
// word covers ids 0-63; the two further fault words are not printed.
int format_counters(const StatusView& s, char* buf, size_t size) {
  // The netstat words lie as rx speed, tx speed, rx drop, tx drop, rx err, tx err;
  // the text groups them by direction.
  return snprintf(
      buf, size,
      "counters: point_data_packet_sent=%zu point_sent=%zu message_packet_sent=%zu "
      "raw_data_read=%zu total_frame=%zu total_polygon_rotation=%zu total_polygon_facet=%zu "
      "power_up_time_in_second=%u process_up_time_in_second=%u lose_ptp_sync=%u "
      "bad_data[4]=%u/%u/%u/%u data_drop[8]=%u/%u/%u/%u/%u/%u/%u/%u "
      "signals[8]=%u/%u/%u/%u/%u/%u/%u/%u "
      "latency_10us_average[6]=%hu/%hu/%hu/%hu/%hu/%hu "
      "latency_10us_variation[6]=%hu/%hu/%hu/%hu/%hu/%hu "
      "latency_10us_max[6]=%hu/%hu/%hu/%hu/%hu/%hu "
      "big_latency_frame=%u bad_frame=%u big_gap_frame=%u small_gap_frame=%u "
      "cpu_percentage=%hu mem_percentage=%hu "
      "netstat_rx speed/drop/err=%hukBps/%hu/%hu netstat_tx speed/drop/err=%hukBps/%hu/%hu "
      "sys_cpu_percentage=%hu/%hu/%hu/%hu motor[5]=%hu/%hu/%hu/%hu/%hu "
      "galvo[5]=%hu/%hu/%hu/%hu/%hu in_faults=0x%zx;",
      (size_t)s.u64(kCounters64 + 0), (size_t)s.u64(kCounters64 + 8),
      (size_t)s.u64(kCounters64 + 16), (size_t)s.u64(kCounters64 + 24),
      (size_t)s.u64(kCounters64 + 32), (size_t)s.u64(kCounters64 + 40),
      (size_t)s.u64(kCounters64 + 48),
      s.u32(kUptimes + 0), s.u32(kUptimes + 4), s.u32(kUptimes + 8),
      s.u32(kBadData + 0), s.u32(kBadData + 4), s.u32(kBadData + 8), s.u32(kBadData + 12),
      s.u32(kDataDrop + 0), s.u32(kDataDrop + 4), s.u32(kDataDrop + 8), s.u32(kDataDrop + 12),
      s.u32(kDataDrop + 16), s.u32(kDataDrop + 20), s.u32(kDataDrop + 24),
      s.u32(kDataDrop + 28),
      s.u32(kSignals + 0), s.u32(kSignals + 4), s.u32(kSignals + 8), s.u32(kSignals + 12),
      s.u32(kSignals + 16), s.u32(kSignals + 20), s.u32(kSignals + 24), s.u32(kSignals + 28),
      s.u16(kLatAvg + 0), s.u16(kLatAvg + 2), s.u16(kLatAvg + 4), s.u16(kLatAvg + 6),
      s.u16(kLatAvg + 8), s.u16(kLatAvg + 10),
      s.u16(kLatVar + 0), s.u16(kLatVar + 2), s.u16(kLatVar + 4), s.u16(kLatVar + 6),
      s.u16(kLatVar + 8), s.u16(kLatVar + 10),
      s.u16(kLatMax + 0), s.u16(kLatMax + 2), s.u16(kLatMax + 4), s.u16(kLatMax + 6),
      s.u16(kLatMax + 8), s.u16(kLatMax + 10),
      s.u32(kFrames + 0), s.u32(kFrames + 4), s.u32(kFrames + 8), s.u32(kFrames + 12),
      s.u16(kCpuMem + 0), s.u16(kCpuMem + 2),
      s.u16(kNetstat + 0), s.u16(kNetstat + 4), s.u16(kNetstat + 8),
      s.u16(kNetstat + 2), s.u16(kNetstat + 6), s.u16(kNetstat + 10),
      s.u16(kSysCpu + 0), s.u16(kSysCpu + 2), s.u16(kSysCpu + 4), s.u16(kSysCpu + 6),
      s.u16(kMotor5 + 0), s.u16(kMotor5 + 2), s.u16(kMotor5 + 4), s.u16(kMotor5 + 6),
      s.u16(kMotor5 + 8),
      s.u16(kGalvo5 + 0), s.u16(kGalvo5 + 2), s.u16(kGalvo5 + 4), s.u16(kGalvo5 + 6),
      s.u16(kGalvo5 + 8),
      (size_t)s.u64(kFaults0));
}

// Writes the second half of the status text, with the same return convention as format_counters.
// Its format closes with the newline that ends the whole line.
int format_sensors(const StatusView& s, char* buf, size_t size) {
  return snprintf(
      buf, size,
      "sensor_readings: t_fpga=%hd t_laser=%hd t_adc=%hd t_board=%hd t_det=%hd/%hd/%hd/%hd "
      "t_other=%hd/%hd/%hd heater_ma=%hu m_rpm=%u g_fpm=%u m_total=%zu g_total=%zu "
      "moisture=%hu/%hu window_blockage=%hu/%hu motor=%hu/%hu/%hu/%hu/%hu/%hu "
      "galvo=%hu/%hu/%hu/%hu/%hu/%hu laser=%hu/%hu/%hu/%hu/%hu/%hu galvo_client=0x%hx/%hu \n",
      s.s16(kTemps + 0), s.s16(kTemps + 2), s.s16(kTemps + 4), s.s16(kTemps + 6),
      s.s16(kTDet + 0), s.s16(kTDet + 2), s.s16(kTDet + 4), s.s16(kTDet + 6),
      s.s16(kTOther + 0), s.s16(kTOther + 2), s.s16(kTOther + 4),
      s.u16(kHeater), s.u32(kRpm + 0), s.u32(kRpm + 4),
      (size_t)s.u64(kTotals + 0), (size_t)s.u64(kTotals + 8),
      s.u16(kMoisture + 0), s.u16(kMoisture + 2), s.u16(kBlockage + 0), s.u16(kBlockage + 2),
      s.u16(kMotor6 + 0), s.u16(kMotor6 + 2), s.u16(kMotor6 + 4), s.u16(kMotor6 + 6),
      s.u16(kMotor6 + 8), s.u16(kMotor6 + 10),
      s.u16(kGalvo6 + 0), s.u16(kGalvo6 + 2), s.u16(kGalvo6 + 4), s.u16(kGalvo6 + 6),
      s.u16(kGalvo6 + 8), s.u16(kGalvo6 + 10),
      s.u16(kLaser6 + 0), s.u16(kLaser6 + 2), s.u16(kLaser6 + 4), s.u16(kLaser6 + 6),
      s.u16(kLaser6 + 8), s.u16(kLaser6 + 10),
      s.u16(kGalvoClient + 0), s.u16(kGalvoClient + 2));
}

// Truncates toward zero; a value outside the integer type saturates to its range
// (a plain conversion of such a value is undefined).
template <typename T>
T saturate_trunc(float v) {
  // T has to be a signed integer type: the upper bound is derived by negating the minimum, which
  // is -32768 for int16_t and -2147483648 for int32_t.
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::min());  // exact: -2^k
  // The maximum of int32_t, 2147483647, has no exact float and would round up to 2147483648.
  // Comparing with >= against 2^k avoids relying on that rounding, and 32767.9 still truncates to
  // 32767 for int16_t.
  constexpr float hi = -lo;                                                // 2^k, first value too big
  // NaN compares false with both bounds and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(v)) return 0;
  if (v >= hi) return std::numeric_limits<T>::max();
  if (v <= lo) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

// Rotates one IMU vector in place by 13 degrees; all three components are read before any
// is written.
template <typename T>
void rotate_imu_vector(unsigned char* vec, bool flag) {
  // Cosine and sine of 13 degrees. Their squares add up to 1, so the rotation keeps the vector's
  // length apart from rounding and truncation.
  static constexpr float C = 0.97437006f;
  static constexpr float S = 0.22495104f;
  T a[3];
  memcpy(a, vec, sizeof a);
  // A float holds integers exactly up to 2^24, so large int32 components lose their low bits here:
  // 16777217 becomes 16777216.
  const float a0 = static_cast<float>(a[0]);
  const float a1 = static_cast<float>(a[1]);
  const float a2 = static_cast<float>(a[2]);
  // The flag chooses which horizontal input is mixed with a2; the other one goes to the second
  // output with its sign turned. With (100, 200, 1000) and flag set, w is 100 and the result is
  // (951, -200, 322); with flag clear, w is -200 and the result is (1019, -100, 30).
  const float w = flag ? a0 : -a1;
  const float n0 = a2 * C - w * S;
  const float n1 = flag ? -a1 : -a0;
  const float n2 = a2 * S + w * C;
  // Saturation is needed even for a plain sign change: an int16 component of -32768 becomes 32768
  // as a float and is stored as 32767.
  const T out[3] = {saturate_trunc<T>(n0), saturate_trunc<T>(n1), saturate_trunc<T>(n2)};
  memcpy(vec, out, sizeof out);
}

}  // namespace

// Renders the packet as the counters text followed by the sensors text. Returns the number of
// characters in buf without the terminator, -1 for a null or empty buffer, or the negative result
// of a failed snprintf. A text that does not fit is cut, and the return value is then size - 1, so
// a caller can't tell it from one that fits exactly.
int32_t QuorDataPacketUtils::printf_status_packet(const QuorStatusPacket& pkt, char* buf,
                                                  size_t size) {
  if (buf == nullptr || size == 0) return -1;
  const StatusView s(pkt);
  const int n1 = format_counters(s, buf, size);
  if (n1 < 0) return n1;
  // When n1 equals size, one character was already lost to the terminator, so the sensors text is
  // added only for a strictly smaller n1.
  if ((size_t)n1 < size) {
    // Starts on the terminator of the first part and overwrites it, which joins the two texts.
    const int n2 = format_sensors(s, buf + n1, size - (size_t)n1);
    if (n2 < 0) return n2;
    if ((size_t)n1 + (size_t)n2 < size) return n1 + n2;
  }
  buf[size - 1] = '\0';
  return (int32_t)(size - 1);
}

// Compares whole words, so the top bit of the third word counts as well, although
// check_status_packet_fault_id has no id for it.
bool QuorDataPacketUtils::check_status_packet_fault(const QuorStatusPacket& pkt) {
  const StatusView s(pkt);
  return s.u64(kFaults0) != 0 || s.u32(kFaults1) != 0 || s.u32(kFaults2) != 0;
}

bool QuorDataPacketUtils::check_status_packet_fault_id(const QuorStatusPacket& pkt, int id) {
  const StatusView s(pkt);
  // Negative ids are turned away before the shifts, since shifting by a negative count is
  // undefined.
  if (id < 0) return false;
  if (id < 64) return (s.u64(kFaults0) >> id) & 1u;
  // The ids run on across the three words, so the first id of the word is subtracted: id 70 is bit
  // 6 here, and id 100 is bit 4 of the third word.
  if (id < 96) return (s.u32(kFaults1) >> (id - 64)) & 1u;
  if (id < 127) return (s.u32(kFaults2) >> (id - 96)) & 1u;
  return false;
}

// Copies src to dst, then turns the four IMU vectors of dst in place. The copy comes before the
// model test, so on a false return dst still holds a full, unrotated copy of src. Nothing marks a
// packet as corrected: passing the result in again rotates it a second time.
bool QuorDataPacketUtils::fix_imu_status(const QuorStatusPacket& src, QuorStatusPacket& dst,
                                         bool flag) {
  // src and dst may be the same packet.
  memmove(&dst, &src, kStatusSize);
  unsigned char* d = reinterpret_cast<unsigned char*>(&dst);
  const unsigned lidar_type = d[kLidarType];
  if (lidar_type != 0) {
    QUOR_LOG(QUOR_LOG_WARN, "only for Torvik M/M36, unsupported lidar model: %u", lidar_type);
    return false;
  }
  // Each int16 vector takes 6 bytes and each int32 vector 12, hence the steps to the second vector
  // of each pair. The template type must match the block, as it sets both the bytes read and the
  // saturation range.
  rotate_imu_vector<int16_t>(d + kImu16, flag);
  rotate_imu_vector<int16_t>(d + kImu16 + 6, flag);
  rotate_imu_vector<int32_t>(d + kImu32, flag);
  rotate_imu_vector<int32_t>(d + kImu32 + 12, flag);
  return true;
}
