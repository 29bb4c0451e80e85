// Per-lidar driver: open, configure, start, watch, reconnect and stop one lidar.
#include "driver_lidar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "log.h"

namespace vantor {

// One hook serves the whole process. While it is empty, lidar_log_callback_s drops the library's
// records.
DriverLidar::LogHook DriverLidar::ros_log_cb_s_;
// Shared by every driver. start_lidar clears stopping_ but leaves this flag alone, so once it is
// set each later set-up gives up too.
std::atomic<bool> DriverLidar::shutdown_requested_s_{false};
// Atomic because the status callbacks of several drivers add to the same counter. The
// once-per-hundred status log therefore counts packets across lidars, not per lidar.
std::atomic<uint64_t> DriverLidar::cnt{0};

namespace {
// Data-packet header size: the item type sits at byte 38.
constexpr size_t kPacketHeaderSize = 70;
constexpr uint8_t kAngleTableTypeA = 100;
constexpr uint8_t kAngleTableTypeB = 101;
}  // namespace

// Opens no connection to the lidar: it copies the settings, prepares the transform and the angle
// table, and makes the large buffers. The sinks packet_cb_ and frame_cb_ are not set here, and the
// data path skips an empty one.
DriverLidar::DriverLidar(const LidarConfig& config) {
  lidar_name_ = config.lidar_name;
  lidar_ip_ = config.lidar_ip;
  pcap_file_ = config.pcap_file;
  hv_table_file_ = config.hv_table_file;
  packet_mode_ = config.packet_mode;
  port_ = config.port;
  reflectance_mode_ = config.reflectance_mode;
  multiple_return_ = config.multiple_return;
  replay_rosbag_ = config.replay_rosbag;
  packet_rate_ = config.packet_rate;
  file_rewind_ = config.file_rewind;
  udp_port_ = config.udp_port;
  max_range_ = config.max_range;
  min_range_ = config.min_range;
  name_value_pairs_ = config.name_value_pairs;
  continue_live_ = config.continue_live;
  coordinate_mode_ = config.coordinate_mode;
  transform_enable_ = config.transform_enable;
  x_ = config.x;
  y_ = config.y;
  z_ = config.z;
  pitch_ = config.pitch;
  yaw_ = config.yaw;
  roll_ = config.roll;
  transform_matrix_ = config.transform_matrix;
  // Reads transform_matrix_, or else x_ to roll_, and logs with lidar_name_, so it has to come
  // after the copies above.
  init_transform_matrix();

  input_parameter_check();
  // A table accepted here sets has_hv_table_, and the data callback then never asks the lidar for
  // one.
  if (!hv_table_file_.empty()) read_hv_table_file_();
  // 0xA00000 is 10485760 bytes. The conversion writes each block packet's points here and is given
  // this size as its limit.
  convert_buf_.assign(kConvertBufferSize, 0);
  cloud_.reset(new pcl::PointCloud<PointXYZIT>());
  // Sized and written once here, so that the first frame neither grows the storage nor
  // takes the page faults of its first touch on the deliver thread.
  cloud_->points.resize(kFramePointsReserved);
  // Only the size goes back to zero; the capacity gained by the resize stays.
  cloud_->points.clear();
  cloud_->width = 0;
  cloud_->height = 0;
  cloud_->is_dense = true;
}

// The library's callbacks hold this object as their context and the watchdog runs on it, so the
// thread must be joined and the handle closed before any member is destroyed.
DriverLidar::~DriverLidar() { stop_lidar(); }

// The null and length tests come first because the later ones read header fields through the
// pointer. The size field may be smaller than n but not larger: a header claiming 6000 bytes in a
// 5000-byte buffer is refused.
bool DriverLidar::is_hv_table_packet(const void* bytes, size_t n) {
  if (!bytes || n < kPacketHeaderSize || n > kMaxHvTableSize) return false;
  const auto* pkt = static_cast<const QuorDataPacket*>(bytes);
  return quor_lidar_check_data_packet(pkt, n) && pkt->common.size <= n &&
         (pkt->type == kAngleTableTypeA || pkt->type == kAngleTableTypeB);
}

// The table file is used as an angle-table packet whose size field bounds the conversion:
// at most the table cache's size is read, and it is held only when it is a whole, valid
// angle-table packet within the bytes read.
void DriverLidar::read_hv_table_file_() {
  FILE* f = fopen(hv_table_file_.c_str(), "rb");
  if (!f) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot open %s", hv_table_file_.c_str());
    return;
  }
  std::vector<char> bytes(kMaxHvTableSize);
  // At most 120000 bytes are read. A longer file is cut there, and if its size field claims more
  // than was read the check below refuses it.
  const size_t n = fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  if (n == 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "hv_table_file is empty");
    return;
  }
  bytes.resize(n);
  if (!is_hv_table_packet(bytes.data(), n)) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, hv_table_file %s is not an angle table packet (%zu bytes read)",
               lidar_name_.c_str(), hv_table_file_.c_str(), n);
    return;
  }
  // The table must be in place before the flag is stored. The release store pairs with the acquire
  // loads in the data path, so a thread that sees true also sees the bytes.
  hv_table_.swap(bytes);
  has_hv_table_.store(true, std::memory_order_release);
}

// Range problems are only logged and the values stay as configured. The negated comparisons also
// report NaN, and the first one reports equal limits. The one setting changed here is
// packet_mode_, which rosbag replay forces on.
void DriverLidar::input_parameter_check() {
  const char* name = lidar_name_.c_str();
  if (!(max_range_ > min_range_))
    QUOR_LOG(QUOR_LOG_ERROR, "%s, The maximum range is less than The minimum range", name);
  if (max_range_ < 2.0) QUOR_LOG(QUOR_LOG_ERROR, "%s, The maximum range is less than the blind spot", name);
  if (!(min_range_ <= 550.0))
    QUOR_LOG(QUOR_LOG_ERROR, "%s, The minimum range is greater than the lidar effective distance", name);
  if (replay_rosbag_ && !packet_mode_) {
    QUOR_LOG(QUOR_LOG_WARN, "%s, The replay_rosbag is only valid in packets mode, turn on packets mode", name);
    packet_mode_ = true;
  }
}

void DriverLidar::start_lidar() {
  if (lidar_handle_ > 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "lidar_handle_ should <= 0");
    return;
  }
  // Replay opens no source and starts no watchdog, so lidar_handle_ stays as it is and is_running_
  // stays false.
  if (replay_rosbag_) {
    QUOR_LOG(QUOR_LOG_INFO, "waiting for rosbag to replay...");
    return;
  }
  // A watchdog that ended on its own (a failed reconnect) is gone or about to go.
  if (check_thread_.joinable() && !is_running_) check_thread_.join();
  // Must precede setup_lidar: a flag left over from an earlier stop_lidar would make stop_pending_
  // true and the set-up would give up at its first check.
  stopping_.store(false, std::memory_order_release);
  if (setup_lidar()) {
    // Set before the thread exists, because watchdog_ loops on this flag and would end at once if
    // it found it false.
    is_running_ = true;
    start_check_datacallback_thread();
  } else if (shutdown_requested_s_.load(std::memory_order_acquire)) {
    QUOR_LOG(QUOR_LOG_INFO, "%s, set-up given up: the node is shutting down", lidar_name_.c_str());
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, setup_lidar failed!", lidar_name_.c_str());
  }
}

// Called from start_lidar and again by the watchdog for each reconnect. A non-empty pcap_file_
// selects playback, otherwise the live lidar is opened. On a failure after the open, the handle
// stays in lidar_handle_ until stop_lidar closes it.
bool DriverLidar::setup_lidar() {
  if (!pcap_file_.empty()) {
    if (udp_port_ < 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "pcap playback mode, udp_port should be set!");
      return false;
    }
    if (pcap_playback_process() != 0) return false;
  } else if (lidar_live_process() != 0) {
    return false;
  }
  // lidar_live_process returns 0 even when a stop cut its settings short; this check turns that
  // case into a failed set-up.
  if (stop_pending_()) return false;
  return lidar_parameter_set() == 0;
}

// The user's pairs are applied before the callbacks are registered, and a bad pair does not fail
// the set-up. The driver itself is passed as the context that the static callbacks cast back.
int DriverLidar::lidar_parameter_set() {
  if (!name_value_pairs_.empty()) set_config_name_value();
  if (stop_pending_()) return -1;
  const int r = quor_lidar_set_callbacks(lidar_handle_, lidar_message_callback_s,
                                         lidar_data_callback_s, lidar_status_callback_s,
                                         nullptr, this);
  if (r != 0) QUOR_LOG(QUOR_LOG_ERROR, "%s, quor_lidar_set_callbacks failed!, ret: %d", lidar_name_.c_str(), r);
  return r;
}

int DriverLidar::lidar_live_process() {
  const char* name = lidar_name_.c_str();
  int protocol = 4;
  uint16_t udp_port = static_cast<uint16_t>(udp_port_);
  // A negative udp_port_ means none was configured: protocol 3 is then used with port 0. Any other
  // value is passed on with protocol 4.
  if (udp_port_ < 0) {
    protocol = 3;
    udp_port = 0;
  }
  const int handle = quor_lidar_open_live(name, lidar_ip_.c_str(), static_cast<uint16_t>(port_),
                                          protocol, udp_port);
  if (handle < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "FATAL: Lidar %s invalid handle", name);
    return -1;
  }
  // Stored before the settings are sent, so that stop_lidar can close the lidar even if the rest
  // is skipped.
  lidar_handle_ = handle;

  // The settings below never fail the setup; each may wait for the lidar, so a stop that
  // begins meanwhile skips the rest.
  if (stop_pending_()) return 0;
  int r = quor_lidar_set_config_name_value(handle, "LidarClient_Communication/get_conn_timeout_sec",
                                           "5.0");
  if (r != 0)
    QUOR_LOG(QUOR_LOG_ERROR, "%s, quor_lidar_set_config_name_value 'get_conn_timeout_sec 5.0' failed %d", name, r);
  r = quor_lidar_set_config_name_value(handle, "LidarClient_StageClientRead/misorder_correct_enable",
                                       "1");
  if (r != 0)
    QUOR_LOG(QUOR_LOG_WARN, "%s, quor_lidar_set_config_name_value 'misorder_correct_enable 1' failed %d", name, r);
  if (stop_pending_()) return 0;

  char enabled[20] = {0};
  if (quor_lidar_get_attribute_string(handle, "enabled", enabled, sizeof enabled) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, cannot get lidar status, please check the network connection", name);
  } else {
    enabled[sizeof enabled - 1] = 0;
    const double value = strtod(enabled, nullptr);
    // The second comparison is true only for NaN. Text without a leading number parses as 0, so it
    // is reported like a plain "0". Set-up goes on either way.
    if (value == 0 || value != value)
      QUOR_LOG(QUOR_LOG_ERROR, "%s, lidar internal server is off, please turn on the server", name);
  }
  if (stop_pending_()) return 0;

  if (quor_lidar_set_reflectance_mode(
          handle, reflectance_mode_ ? QUOR_REFLECTANCE_MODE_2 : QUOR_REFLECTANCE_MODE_1) != 0)
    QUOR_LOG(QUOR_LOG_WARN, "%s, set_reflectance failed", name);
  if (stop_pending_()) return 0;
  if (quor_lidar_set_return_mode(handle, static_cast<QuorMultipleReturnMode>(multiple_return_)) != 0)
    QUOR_LOG(QUOR_LOG_WARN, "%s, set_return_mode failed", name);
  return 0;
}

int DriverLidar::pcap_playback_process() {
  const char* name = lidar_name_.c_str();
  QuorLidarSourceCtx ctx;
  memset(&ctx, 0, sizeof ctx);
  // Names that do not fit the descriptor's fields, their NUL included, are refused rather
  // than cut.
  if (pcap_file_.size() >= sizeof ctx.filename) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, pcap_file is too long: %zu bytes, at most %zu", name, pcap_file_.size(),
               sizeof ctx.filename - 1);
    return -1;
  }
  if (lidar_ip_.size() >= sizeof ctx.ip) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, lidar_ip is too long: %zu bytes, at most %zu", name, lidar_ip_.size(),
               sizeof ctx.ip - 1);
    return -1;
  }
  ctx.source_type = SOURCE_PCAP;
  memcpy(ctx.filename, pcap_file_.c_str(), pcap_file_.size() + 1);
  memcpy(ctx.ip, lidar_ip_.c_str(), lidar_ip_.size() + 1);
  ctx.play_rate = packet_rate_;
  ctx.rewind = file_rewind_;
  // setup_lidar has already refused a negative udp_port_, so -1 does not reach this cast and turn
  // into 65535. Data, message and status packets all use this one port.
  const uint16_t port = static_cast<uint16_t>(udp_port_);
  ctx.data_port = port;
  ctx.message_port = port;
  ctx.status_port = port;
  QUOR_LOG(QUOR_LOG_INFO, "## pcap_file is %s, device_ip_ is %s, play_rate is %d, rewind id %d, %d/%d/%d ##",
            ctx.filename, ctx.ip, ctx.play_rate, ctx.rewind, port, port, port);
  const int handle = quor_lidar_open_ctx(name, &ctx);
  if (handle < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "FATAL: Lidar %s invalid handle", name);
    return -1;
  }
  lidar_handle_ = handle;
  return 0;
}

void DriverLidar::set_config_name_value() {
  QUOR_LOG(QUOR_LOG_INFO, "Use name_value_pairs %s", name_value_pairs_.c_str());
  const std::string& all = name_value_pairs_;
  size_t begin = 0;
  // With "a=1,,b=2" (8 characters) begin goes 0, 4, 5, 9 and the pieces are "a=1", an empty one
  // and "b=2". A trailing comma leaves begin equal to the size, which gives one more empty piece.
  while (begin <= all.size()) {
    size_t end = all.find(',', begin);
    if (end == std::string::npos) end = all.size();
    const std::string piece = all.substr(begin, end - begin);
    // Advanced before the empty-piece test, since the continue would otherwise repeat the same
    // piece forever.
    begin = end + 1;
    if (piece.empty()) continue;
    // Splits at the first '=', so a value may contain more of them: "k=a=b" sets k to "a=b".
    // Blanks are not trimmed.
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      QUOR_LOG(QUOR_LOG_WARN, "bad name_value pairs %s", all.c_str());
      return;
    }
    const std::string key = piece.substr(0, eq);
    const std::string value = piece.substr(eq + 1);
    if (quor_lidar_set_config_name_value(lidar_handle_, key.c_str(), value.c_str()) != 0) {
      QUOR_LOG(QUOR_LOG_WARN, "bad name_value pairs %s", all.c_str());
      // Pairs before the bad one stay applied, and those after it are not tried.
      return;
    }
  }
}

void DriverLidar::start_check_datacallback_thread() {
  // Keeps to one watchdog per driver; assigning to a std::thread that is still joinable would
  // terminate the process.
  if (check_thread_.joinable()) return;
  check_thread_ = std::thread(&DriverLidar::watchdog_, this);
}

bool DriverLidar::wait_running_(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a stop that came earlier
  // returns at once and a spurious wake-up does not shorten the wait.
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !is_running_; });
  return is_running_;
}

void DriverLidar::watchdog_() {
  const char* name = lidar_name_.c_str();
  auto wait = [this](double seconds) {
    return watchdog_wait_ ? watchdog_wait_(seconds) : wait_running_(seconds);
  };
  // True when the next pass has to call quor_lidar_start: on the first pass, after a failed start
  // with continue_live_, and after a reconnect.
  bool start = true;
  while (is_running_) {
    if (start) {
      // Start, retried every 10 s with continue_live.
      start = false;
      if (quor_lidar_start(lidar_handle_) != 0) {
        QUOR_LOG(QUOR_LOG_ERROR, "%s, quor_lidar_start failed!", name);
        if (!wait(10.0)) break;
        // Without continue_live_ a failed start is not repeated, and the loop goes on to
        // monitoring.
        if (continue_live_) {
          start = true;
          continue;
        }
      }
    }
    // Monitor: packets that keep arriving half a second apart mean the lidar is alive.
    if (data_received_.exchange(false)) {
      if (!wait(0.5)) break;
      // The first exchange cleared the flag, so it is set here only if another packet came during
      // the half second.
      if (data_received_.exchange(false)) QUOR_LOG(QUOR_LOG_INFO, "%s is alive", name);
    }
    if (!(need_reconnect_ && continue_live_)) {
      // Only a stop ends this wait early. A reconnect request raised meanwhile is seen after it,
      // up to about ten seconds later. The result can be ignored because the loop condition tests
      // is_running_.
      wait(10.0);
      continue;
    }
    // Reconnect: stop and close, then set up and start again, unless the stop begins.
    need_reconnect_ = false;
    const int handle = lidar_handle_;
    if (handle > 0) {
      quor_lidar_stop(handle);
      quor_lidar_close(handle);
    }
    // Makes the next data packet take the first-frame path, which drops points left from the old
    // connection when clouds are assembled here.
    current_frame_id_ = -1;
    lidar_handle_ = -1;
    // Requests raised by the old handle (its own stop included) are void now.
    need_reconnect_ = false;
    if (!is_running_ || stop_pending_()) break;
    if (!setup_lidar()) {
      if (stop_pending_()) break;
      QUOR_LOG(QUOR_LOG_ERROR, "%s, setup_lidar failed!", name);
      // Ends the watchdog for good. The thread stays joinable until start_lidar or stop_lidar
      // joins it.
      is_running_ = false;
      break;
    }
    start = true;
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s is stopped", name);
}

void DriverLidar::stop_lidar() {
  // Comes before the join, because a watchdog in the middle of a reconnect leaves its set-up only
  // when stop_pending_ turns true.
  stopping_.store(true, std::memory_order_release);
  {
    // Without the lock the change could fall between the watchdog's predicate test and its sleep;
    // the notification would be lost and the join could wait ten seconds.
    std::lock_guard<std::mutex> lock(mutex_);
    is_running_ = false;
  }
  cv_.notify_all();
  if (check_thread_.joinable()) check_thread_.join();
  // Read only after the join, since a reconnecting watchdog may replace the handle until then.
  const int handle = lidar_handle_;
  if (handle > 0) {
    quor_lidar_stop(handle);
    quor_lidar_close(handle);
  }
  lidar_handle_ = -1;
  current_frame_id_ = -1;
}

// The hook is stored before the library is given the callback that uses it. Text other than "warn"
// or "error", such as "debug", selects the info level.
void DriverLidar::init_log_s(std::string& log_level, const LogHook& callback) {
  ros_log_cb_s_ = callback;
  QuorLogLevel level = QUOR_LOG_INFO;
  if (log_level == "warn") {
    level = QUOR_LOG_WARN;
  } else if (log_level == "error") {
    level = QUOR_LOG_ERROR;
  }
  quor_lidar_set_log_level(level);
  quor_lidar_set_logs(-1, -1, nullptr, 0, 0, lidar_log_callback_s, nullptr, nullptr, 0, 0, 1);
}

void DriverLidar::lidar_log_callback_s(void*, QuorLogLevel level, const char*, const char* header,
                                       const char* message) {
  if (ros_log_cb_s_) ros_log_cb_s_(level, header, message);
}

// Each callback belongs to the handle its driver holds; anything else is a broken invariant.
void DriverLidar::lidar_message_callback_s(int32_t handle, void* ctx, uint32_t from_remote,
                                           QuorMessageLevel level, QuorMessageCode code,
                                           const char* message) {
  auto* context = static_cast<DriverLidar*>(ctx);
  QUOR_CHECK(handle == context->lidar_handle_, "handle %d", handle);
  context->lidar_message_callback(from_remote, level, code, message);
}

int32_t DriverLidar::lidar_status_callback_s(int32_t handle, void* ctx,
                                             const QuorStatusPacket* packet) {
  auto* context = static_cast<DriverLidar*>(ctx);
  QUOR_CHECK(handle == context->lidar_handle_, "handle %d", handle);
  return context->lidar_status_callback(packet);
}

int32_t DriverLidar::lidar_data_callback_s(int32_t handle, void* ctx,
                                           const QuorDataPacket* packet) {
  auto* context = static_cast<DriverLidar*>(ctx);
  QUOR_CHECK(handle == context->lidar_handle_, "handle %d", handle);
  return context->lidar_data_callback(packet);
}

void DriverLidar::lidar_message_callback(uint32_t from_remote, QuorMessageLevel level,
                                         QuorMessageCode code, const char* message) {
  // The level comes raw from the lidar's packet: as unsigned, a huge or negative value is
  // simply above every level that is logged or acted on.
  const uint32_t lvl = static_cast<uint32_t>(level);
  const int32_t c = static_cast<int32_t>(code);
  const char* prefix = from_remote != 0 ? "REMOTE-" : "";
  const char* text = message ? message : "";
  // The header table is indexed only inside these two branches, where lvl is at most 4. A raw
  // level of -1 becomes 4294967295 and is not logged.
  if (lvl == 4) {
    QUOR_LOG(QUOR_LOG_WARN, "%s%s level=%d, code=%d, message=%s", prefix, quor_log_header_g[lvl],
              static_cast<int>(lvl), c, text);
  } else if (lvl <= 3) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s%s level=%d, code=%d, message=%s", prefix, quor_log_header_g[lvl],
               static_cast<int>(lvl), c, text);
  }
  // Levels 0 and 1 ask for a reconnect unless the code is 1; code 3 asks for one at any level,
  // even one that is not logged. Only the flag is set here: the watchdog does the stop and close
  // on its own thread.
  if ((lvl <= 1 && c != 1) || c == 3) need_reconnect_ = true;
}

int32_t DriverLidar::lidar_status_callback(const QuorStatusPacket* packet) {
  const char* name = lidar_name_.c_str();
  if (!quor_lidar_check_status_packet(packet, 0)) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s, corrupted pkt->idx = %zu", name, static_cast<size_t>(packet->idx));
    return -1;
  }
  const uint64_t before = cnt.fetch_add(1);
  // The value before the increment is tested, so the 2nd, 102nd, 202nd and so on are printed:
  // before = 101 gives #102. Packets that fail the check are not counted.
  if (before % 100 == 1) {
    const unsigned long number = static_cast<unsigned long>(before + 1);
    char buffer[2048] = {0};
    const int n = quor_lidar_printf_status_packet(packet, buffer, sizeof buffer);
    if (n > 0) {
      buffer[sizeof buffer - 1] = 0;
      QUOR_LOG(QUOR_LOG_INFO, "%s, Received status packet #%lu: %s", name, number, buffer);
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "%s, Received status packet #%lu: errorno: %d", name, number, n);
    }
  }
  return 0;
}

}  // namespace vantor
