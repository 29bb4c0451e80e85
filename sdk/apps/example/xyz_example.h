// xyz_example: a small command-line client of the lidar library. It opens one live lidar
// over UDP, turns its spherical (type 1) and compact-block (types 13, 16) data packets into
// points and logs, at every frame change, the finished frame's index and point count.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "quor_lidar_api.h"

// The lidar's factory default address.
extern const char* const kXyzExampleDefaultLidarIp;

// Size of the buffer that holds the lidar's angle h/v table packet.
constexpr size_t kXyzExampleAnglehvTableSize = 120000;

struct LidarOption {
  std::string lidar_ip = kXyzExampleDefaultLidarIp;
  uint16_t lidar_port = 8010;      // the lidar's HTTP command port (fixed)
  uint16_t lidar_udp_port = 8010;  // UDP port of the lidar's data streams
};

// One point of the current frame.
struct PcdPoint {
  float x;  // metres
  float y;
  float z;
  int16_t reflectance;    // 8 bits (type 1) or 12 bits (compact)
  int16_t facet;          // facet field of the block header
  int16_t is_2nd_return;  // second-return bit of the point
  int16_t return_index;   // return slot of the point within its channel (0 or 1)
  int16_t packet_flags;   // bits 5-6 of the packet's flag byte
  double timestamp;       // seconds
  int16_t scan_id;        // type 1: block scan id; compact: laser line
  int16_t scan_idx;       // block header word at offset 6
};
static_assert(sizeof(PcdPoint) == 40, "PcdPoint size");

class CallbackProcessor {
 public:
  CallbackProcessor();
  ~CallbackProcessor();
  CallbackProcessor(const CallbackProcessor&) = delete;
  CallbackProcessor& operator=(const CallbackProcessor&) = delete;

  void process_message(QuorMessageLevel level, QuorMessageCode code, const char* content);
  int process_status(const QuorStatusPacket& pkt);
  int process_data(int handle, const QuorDataPacket& pkt);

  // Type-1 blocks of `pkt` to points appended to `points`.
  void block_to_xyz_point(const QuorDataPacket& pkt, std::vector<PcdPoint>& points,
                          int block_size, int returns);
  // Compact blocks (types 13, 16) of `pkt` to points, with the angles interpolated from the
  // angle-table packet `anglehv_table`. At most kXyzExampleAnglehvTableSize bytes of the
  // table are read, and no more than its own size field gives; a block whose table records
  // or laser-line map entries would lie outside is skipped.
  void co_block_to_xyz_point(const QuorDataPacket& pkt, std::vector<PcdPoint>& points,
                             int block_size, int returns, const QuorDataPacket* anglehv_table);

  // The run has ended (end of input, or the lidar cannot be read).
  bool done() const { return done_.load(std::memory_order_acquire); }
  // The run ended because the lidar cannot be read.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  int64_t current_frame_id_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::vector<PcdPoint> points_;
  // The angle-table packet; null until the first compact-block packet.
  char* anglehv_table_ = nullptr;
  bool anglehv_table_valid_ = false;
  bool anglehv_table_tried_ = false;
  std::chrono::steady_clock::time_point anglehv_table_last_try_;
};

// Reads the command line into `option`; ends the process for -h (status 0) and for an
// unknown option or a missing argument (status 1).
void parse_command(int argc, char** argv, LidarOption* option);
// The usage text, on standard error.
void usage(const char* program);
