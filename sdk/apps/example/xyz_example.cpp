// xyz_example's own code apart from main: the command line and the callback processor,
// which turns spherical and compact-block data packets into points.
#include "xyz_example.h"

#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "quor_lidar_packet_utils.h"

// Fills a LidarOption from the command line and handles what the lidar library's callbacks
// deliver. A message can set the done and failed flags that main polls, while a status packet is
// checked, counted and now and then printed. A data packet is routed by its type to one of two
// block converters, which append to the point list they are given. Both converters go through
// start_packet first, so they share one current frame, and a frame is logged when a packet of
// another frame arrives. Compact blocks also need the lidar's angle table, which is fetched on
// demand before they are converted.
const char* const kXyzExampleDefaultLidarIp = "192.168.1.10";

namespace {

// Capacity set aside once in the constructor. Clearing the vector at a frame change keeps it, so
// frames up to this size append without reallocating.
constexpr size_t kReservedPoints = 500000;
constexpr auto kAnglehvTableRetryInterval = std::chrono::seconds(1);

// Copies the bytes because block fields can sit at odd offsets, such as 17, where a direct wider
// load would be misaligned. The value is taken in the host's byte order.
uint16_t get_u16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Signed variant for angles, which may be negative.
int16_t get_s16(const uint8_t* p) {
  int16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Bits 5 and 6 of the packet's flag byte.
int16_t packet_flags_of(const QuorDataPacket& pkt) {
  // For example, a flag byte of 0x40 gives 2 and 0x60 gives 3.
  return static_cast<int16_t>((pkt.flags >> 5) & 3);
}

}  // namespace

// ---- Command line -------------------------------------------------------------------------

void usage(const char* program) {
  quor_fprintf(2,
               "\nExamples:\n record frames from live LIDAR via UDP.\n   %s --lidar-ip %s"
               " --lidar-udp-port 8010 \n\n",
               program, kXyzExampleDefaultLidarIp);
}

// Options that are not given leave their fields in `option` as they were, so the defaults of
// LidarOption stand. A repeated option overrides the earlier one.
void parse_command(int argc, char** argv, LidarOption* option) {
  static const struct option kLongOptions[] = {
      {"lidar-ip", required_argument, nullptr, 'n'},
      {"lidar-udp-port", required_argument, nullptr, 'u'},
      {nullptr, 0, nullptr, 0},
  };
  for (;;) {
    int index = 0;
    int c = getopt_long(argc, argv, "n:u:i:h", kLongOptions, &index);
    if (c == -1) return;
    switch (c) {
      case 'n':
        option->lidar_ip = optarg;
        break;
      case 'u':
        // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x1F4A" is 8010 and "017" is 15.
        // The cast keeps the low 16 bits, so "0x11F4A" is also 8010, and text without a number,
        // such as "abc", gives 0.
        option->lidar_udp_port = static_cast<uint16_t>(strtoul(optarg, nullptr, 0));
        break;
      case 'h':
        usage(argv[0]);
        exit(0);
      case '?':
        // getopt_long has printed its own diagnostic.
        usage(argv[0]);
        exit(1);
      // Reached by -i, which the option string accepts with an argument but which has no case
      // here.
      default:
        QUOR_LOG(QUOR_LOG_ERROR, "unknown options %c\n", c);
        usage(argv[0]);
        exit(1);
    }
  }
}

// ---- Callback processor ---------------------------------------------------------------------

CallbackProcessor::CallbackProcessor() { points_.reserve(kReservedPoints); }

// The processor is the sole owner of the table buffer, as copying is deleted. Without a compact
// packet the pointer is still null, which delete[] accepts.
CallbackProcessor::~CallbackProcessor() { delete[] anglehv_table_; }

void CallbackProcessor::process_message(QuorMessageLevel level, QuorMessageCode code,
                                        const char* content) {
  QUOR_LOG(QUOR_LOG_INFO, "level = %d code = %d\n", (int)level, (int)code);
  if (level == QUOR_MESSAGE_LEVEL_CRITICAL && code == QUOR_MESSAGE_CODE_CANNOT_READ) {
    // The lidar cannot be read: the run ends as a failure.
    failed_.store(true, std::memory_order_release);
    // Stored after failed_, so a thread that sees done() through its acquire load also sees
    // failed(). In the reverse order main could leave its loop and still return 0 for an
    // unreadable lidar.
    done_.store(true, std::memory_order_release);
  } else if (level == QUOR_MESSAGE_LEVEL_INFO && code == QUOR_MESSAGE_CODE_END_OF_INPUT) {
    // failed_ stays false here, which makes main return 0.
    done_.store(true, std::memory_order_release);
  }
  // Chooses just the log severity of the text; the flags are already set. Levels without a case,
  // such as the 6 of the end-of-input message, are logged as information.
  switch ((int)level) {
    case 0:
    case 1:
      quor_log_print(0, 3, __FILE_NAME__, __LINE__, "content = %s\n", content);
      break;
    case 2:
      QUOR_LOG(QUOR_LOG_ERROR, "content = %s\n", content);
      break;
    case 4:
      QUOR_LOG(QUOR_LOG_WARN, "content = %s\n", content);
      break;
    default:
      QUOR_LOG(QUOR_LOG_INFO, "content = %s\n", content);
      break;
  }
}

// Returns 0 for a corrupted packet too, and such a packet does not advance the count.
int CallbackProcessor::process_status(const QuorStatusPacket& pkt) {
  static uint64_t cnt = 0;
  if (!quor_lidar_check_status_packet(&pkt, 0)) {
    QUOR_LOG(QUOR_LOG_ERROR, "corrupted pkt->idx = %zu", (size_t)pkt.idx);
    return 0;
  }
  const uint64_t old = cnt++;
  // `old` is the count before this packet, so packets 2, 102, 202 and so on are printed; the log
  // shows `cnt`, which is already one higher than `old`.
  if (old % 100 == 1) {
    char buf[2048] = {0};
    int ret = quor_lidar_printf_status_packet(&pkt, buf, sizeof buf);
    if (ret > 0) {
      QUOR_LOG(QUOR_LOG_INFO, "Received status packet #%lu: %s", (unsigned long)cnt, buf);
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "Received status packet #%lu: errorno: %d", (unsigned long)cnt, ret);
    }
  }
  return 0;
}

// Returns 0 for dropped and skipped packets as well. Those return or break before start_packet
// runs, so they neither close the current frame nor open a new one.
int CallbackProcessor::process_data(int handle, const QuorDataPacket& pkt) {
  const uint32_t type = pkt.type;
  if (!quor_item_type_in(type, kQuorSphereItemTypeMask)) {
    // Not a packet of blocks (e.g. a lidar that sends Cartesian points): reported the way a
    // failed check is, then dropped.
    quor_log_print(0, 3, __FILE_NAME__, __LINE__,
                   "@@@@@@@!!!!@@@@@@@ condition check failed: (%s)",
                   "CHECK_SPHERE_POINTCLOUD_DATA(pkt.type)");
    quor_log_print(1, 3, __FILE_NAME__, __LINE__, "invalid pkt type %u", type);
    return 0;
  }
  // The mode sets how many 32-bit words each channel has in a block, and with that the block size
  // passed to the converters.
  const uint32_t return_mode = pkt.return_mode();
  int returns = 0;
  if (return_mode == 1) {
    returns = 1;
  } else if (return_mode == 2 || return_mode == 3) {
    returns = 2;
  } else {
    QUOR_CHECK(false, "invalid return mode %u", return_mode);
  }
  const bool two = returns == 2;
  switch (type) {
    case 1:
      // A block is 17 bytes of header plus 4 channels of 4 bytes per return: 17 + 16 = 33, or 17 +
      // 32 = 49 with two returns.
      block_to_xyz_point(pkt, points_, two ? 49 : 33, returns);
      break;
    case 13:
    case 16: {
      // Allocated at the first compact packet and kept for later ones, so a run with type-1
      // packets alone never holds this buffer.
      if (!anglehv_table_) anglehv_table_ = new char[kXyzExampleAnglehvTableSize]();
      if (!anglehv_table_valid_) {
        // Fetch the table at most once a second; without it compact blocks have no angles.
        const auto now = std::chrono::steady_clock::now();
        // The tried flag lets the first request through without relying on the default time point,
        // as the clock's epoch is unspecified. The steady clock keeps the interval unaffected by
        // wall-clock changes.
        if (!anglehv_table_tried_ || now - anglehv_table_last_try_ >= kAnglehvTableRetryInterval) {
          anglehv_table_tried_ = true;
          // Taken before the request, so the interval runs from the start of one attempt to the
          // start of the next.
          anglehv_table_last_try_ = now;
          int ret = quor_lidar_get_anglehv_table(
              handle, reinterpret_cast<QuorDataPacket*>(anglehv_table_));
          if (ret == 0) {
            anglehv_table_valid_ = true;
          } else {
            QUOR_LOG(QUOR_LOG_ERROR, "cannot get anglehv table, ret=%d; compact packets are skipped", ret);
          }
        }
        if (!anglehv_table_valid_) return 0;
      }
      // A compact block is 10 bytes of header plus 8 channels of 4 bytes per return: 10 + 32 = 42,
      // or 10 + 64 = 74 with two returns.
      co_block_to_xyz_point(pkt, points_, two ? 74 : 42, returns,
                            reinterpret_cast<const QuorDataPacket*>(anglehv_table_));
      break;
    }
    default:
      // Types 5, 7 and 9: their points are not converted.
      break;
  }
  return 0;
}

// ---- Block conversion -----------------------------------------------------------------------

namespace {

// Frame grouping shared by both conversions: a packet of another frame logs the finished
// frame and starts a new one.
void start_packet(const QuorDataPacket& pkt, int64_t* current_frame_id,
                  std::vector<PcdPoint>& points) {
  const int64_t idx = static_cast<int64_t>(pkt.idx);
  // Any different index counts as a change, including a lower one. The initial -1 makes a first
  // packet of frame 0 log "frame idx: -1, total point: 0".
  if (idx != *current_frame_id) {
    QUOR_LOG(QUOR_LOG_INFO, "frame idx: %ld, total point: %zu", (long)*current_frame_id, points.size());
    // Must follow the log line, which reads the finished frame's point count.
    points.clear();
    *current_frame_id = idx;
  }
}

}  // namespace

// Each block holds one absolute angle pair for channel 0 and differences for channels 1 to 3.
// `block_size` and `returns` must match each other, since one steps between blocks and the other
// decides how many words are read from each.
void CallbackProcessor::block_to_xyz_point(const QuorDataPacket& pkt,
                                           std::vector<PcdPoint>& points, int block_size,
                                           int returns) {
  const double ts_start = pkt.common.ts_start_us / 1000000.0;
  start_packet(pkt, &current_frame_id_, points);

  const uint32_t type = pkt.type;
  const QuorItemType item_type = static_cast<QuorItemType>(type);
  const bool long_distance = pkt.long_distance_mode() != 0;
  const int16_t packet_flags = packet_flags_of(pkt);
  const uint32_t blocks = pkt.item_number();
  const uint8_t* first = reinterpret_cast<const uint8_t*>(&pkt) + kQuorDataPacketHeaderSize;

  for (uint32_t i = 0; i < blocks; ++i) {
    const uint8_t* block = first + static_cast<size_t>(i) * block_size;
    const QuorBlockHeader& header = *reinterpret_cast<const QuorBlockHeader*>(block);
    const int16_t h0 = get_s16(block + 0);
    const int16_t v0 = get_s16(block + 2);
    const int32_t h_diff[4] = {0, header.h_angle_diff_1(), header.h_angle_diff_2(),
                               header.h_angle_diff_3()};
    const int32_t v_diff[4] = {0, header.v_angle_diff_1(), header.v_angle_diff_2(),
                               header.v_angle_diff_3()};
    // The block's time offset counts in steps of 10 microseconds: 250 adds 0.0025 s to the
    // packet's start time.
    const double timestamp = ts_start + get_u16(block + 4) / 100000.0;
    const int16_t facet = static_cast<int16_t>(header.facet());
    const int16_t scan_id = static_cast<int16_t>(header.scan_id());
    const int16_t scan_idx = static_cast<int16_t>(get_u16(block + 6));

    for (int k = 0; k < 4; ++k) {
      QuorBlockAngles angles;
      if (k == 0) {
        angles.h_angle = h0;
        angles.v_angle = v0;
      } else {
        // The bound keeps the table's type index below 10. The low 16 bits of the offset are then
        // read as signed, so 65436 acts as -100.
        const int32_t offset = type < 10 ? QuorDataPacketUtils::v_angle_offset_[type][k] : 0;
        angles.h_angle = static_cast<int16_t>(h0 + h_diff[k]);
        angles.v_angle = static_cast<int16_t>(v0 + v_diff[k] + static_cast<int16_t>(offset & 0xFFFF));
      }
      for (int j = 0; j < returns; ++j) {
        // The first-return words of the four channels come before the second-return words. Channel
        // 2 of the second return is at 17 + 4 * (2 + 4) = 41.
        const uint32_t word = get_u32(block + 17 + 4 * (k + 4 * j));
        // Bits 0-16 are the radius, 17-24 the reflectance and 25 the second-return flag.
        // 0x00C803E8 gives radius 1000, reflectance 100 and flag 0.
        const uint32_t radius = word & 0x1FFFF;
        // A zero radius yields no point, so a channel may contribute a point with return_index 1
        // and none with 0.
        if (radius == 0) continue;
        QuorXyzrD xyzr;
        QuorDataPacketUtils::get_xyzr_meter(angles, radius, k, &xyzr, item_type, 1,
                                            long_distance);
        PcdPoint p;
        p.x = static_cast<float>(xyzr.x);
        p.y = static_cast<float>(xyzr.y);
        p.z = static_cast<float>(xyzr.z);
        p.reflectance = static_cast<int16_t>((word >> 17) & 0xFF);
        p.facet = facet;
        p.is_2nd_return = static_cast<int16_t>((word >> 25) & 1);
        p.return_index = static_cast<int16_t>(j);
        p.packet_flags = packet_flags;
        p.timestamp = timestamp;
        p.scan_id = scan_id;
        p.scan_idx = scan_idx;
        points.push_back(p);
      }
    }
  }
}

// Works in three steps per block: find the two table records around the block's horizontal angle,
// interpolate angles for the 8 channels, then convert each nonzero return word. A null table gives
// zero records, so every block is skipped.
void CallbackProcessor::co_block_to_xyz_point(const QuorDataPacket& pkt,
                                              std::vector<PcdPoint>& points, int block_size,
                                              int returns,
                                              const QuorDataPacket* anglehv_table) {
  const double ts_start = pkt.common.ts_start_us / 1000000.0;
  start_packet(pkt, &current_frame_id_, points);

  const uint32_t type = pkt.type;
  const QuorItemType item_type = static_cast<QuorItemType>(type);
  // Number of table records per horizontal step, one for each scan id; it must agree with the
  // layout of the fetched table.
  const uint32_t stride = type == 16 ? 12 : 6;

  // Laser-line map and lines per facet.
  const uint8_t* map;
  uint32_t map_size;
  uint32_t lines_per_facet;
  if (type == 5) {
    map = QuorDataPacketUtils::pellane_channel_mapping;
    map_size = sizeof QuorDataPacketUtils::pellane_channel_mapping;
    lines_per_facet = 32;
  } else if (type == 7 || type == 13) {
    map = QuorDataPacketUtils::pellanw_channel_mapping;
    map_size = sizeof QuorDataPacketUtils::pellanw_channel_mapping;
    lines_per_facet = 48;
  } else {
    map = QuorDataPacketUtils::pellancrest_channel_mapping;
    map_size = sizeof QuorDataPacketUtils::pellancrest_channel_mapping;
    lines_per_facet = 0;
  }

  // Records the table holds: as many as its own size field gives, within the buffer.
  const uint8_t* table = reinterpret_cast<const uint8_t*>(anglehv_table);
  size_t table_size = anglehv_table ? anglehv_table->common.size : 0;
  if (table_size > kXyzExampleAnglehvTableSize) table_size = kXyzExampleAnglehvTableSize;
  // The comparison keeps the unsigned subtraction from wrapping when the size is below the offset.
  // The division drops an incomplete last record.
  const size_t records = table_size > kQuorAnglehvTableOffset
                             ? (table_size - kQuorAnglehvTableOffset) / sizeof(QuorAnglehvRecord)
                             : 0;

  const int16_t packet_flags = packet_flags_of(pkt);
  const uint32_t blocks = pkt.item_number();
  const uint8_t* first = reinterpret_cast<const uint8_t*>(&pkt) + kQuorDataPacketHeaderSize;

  for (uint32_t i = 0; i < blocks; ++i) {
    const uint8_t* block = first + static_cast<size_t>(i) * block_size;
    const QuorCompactBlockHeader& header = *reinterpret_cast<const QuorCompactBlockHeader*>(block);
    const int32_t h = get_s16(block + 0);
    const uint32_t scan_id = header.scan_id();
    const uint32_t facet = header.facet();

    // Shifts -8192..8191 to 0..16383, which is 64 bins of 256 units. With h = 1000, u is 9192, so
    // bin is 35 and frac is 232.
    int32_t u = h + 8192;
    if (u < 0) u = 0;
    const int32_t bin = u > 16383 ? 63 : u >> 8;
    const int32_t frac = u & 255;

    // A scan id or facet outside the table or the line map: the block has no angles.
    const size_t r0 = scan_id + stride * bin + 65 * stride * facet;
    // The same scan id one horizontal step later. A facet has 65 steps for its 64 bins, so bin 63
    // also has an upper neighbour. For type 13, scan id 2, bin 35 and facet 1, r0 is 2 + 210 + 390
    // = 602 and r1 is 608.
    const size_t r1 = r0 + stride;
    // r1 is the larger index, so testing it covers r0 too; scan_id * 8 + 7 is the last map entry
    // the channel loop can read.
    if (r1 >= records || scan_id * 8 + 7 >= map_size) continue;

    const uint8_t* rec0 = table + kQuorAnglehvTableOffset + r0 * sizeof(QuorAnglehvRecord);
    const uint8_t* rec1 = table + kQuorAnglehvTableOffset + r1 * sizeof(QuorAnglehvRecord);
    QuorBlockAngles angles[8];
    for (int k = 0; k < 8; ++k) {
      // Each pair is v then h.
      const int32_t v_a = get_s16(rec0 + 4 * k), h_a = get_s16(rec0 + 4 * k + 2);
      const int32_t v_b = get_s16(rec1 + 4 * k), h_b = get_s16(rec1 + 4 * k + 2);
      // Linear interpolation with weights that add up to 256, hence the shift by 8. Angles 100 and
      // 200 with frac 64 give (19200 + 12800) >> 8 = 125.
      angles[k].h_angle = static_cast<int16_t>((h_a * (256 - frac) + h_b * frac) >> 8);
      angles[k].v_angle = static_cast<int16_t>((v_a * (256 - frac) + v_b * frac) >> 8);
    }

    const double timestamp = ts_start + get_u16(block + 4) / 100000.0;
    const int16_t scan_idx = static_cast<int16_t>(get_u16(block + 6));

    for (int k = 0; k < 8; ++k) {
      // Tested on the interpolated angles before any return is read, so a rejected channel loses
      // both of its returns.
      if (!QuorDataPacketUtils::is_pellanw_inside_fov_point(angles[k].h_angle, angles[k].v_angle))
        continue;
      const uint32_t line = map[scan_id * 8 + k] + facet * lines_per_facet;
      for (int j = 0; j < returns; ++j) {
        const uint32_t word = get_u32(block + 10 + 4 * (k + 8 * j));
        // Bits 0-11 are the reflectance, 12-29 the radius and 30 the second-return flag; bit 31 is
        // handed to get_xyzr_meter. 0x003E8064 gives radius 1000 and reflectance 100.
        const uint32_t radius = (word >> 12) & 0x3FFFF;
        if (radius == 0) continue;
        QuorXyzrD xyzr;
        QuorDataPacketUtils::get_xyzr_meter(angles[k], radius, line, &xyzr, item_type,
                                            word >> 31, false);
        PcdPoint p;
        p.x = static_cast<float>(xyzr.x);
        p.y = static_cast<float>(xyzr.y);
        p.z = static_cast<float>(xyzr.z);
        p.reflectance = static_cast<int16_t>(word & 0xFFF);
        p.facet = static_cast<int16_t>(facet);
        p.is_2nd_return = static_cast<int16_t>((word >> 30) & 1);
        p.return_index = static_cast<int16_t>(j);
        p.packet_flags = packet_flags;
        p.timestamp = timestamp;
        // Holds the laser line, unlike type-1 points, which carry the block's scan id in this
        // field.
        p.scan_id = static_cast<int16_t>(line);
        p.scan_idx = scan_idx;
        points.push_back(p);
      }
    }
  }
}
