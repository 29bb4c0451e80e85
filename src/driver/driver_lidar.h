// Runs one configured lidar through the library interface: opens its source, applies the
// connection settings and the user's configuration pairs, registers the callbacks and starts
// it from a watchdog thread, which retries a failed start and reconnects on a fatal message.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <boost/shared_ptr.hpp>
#include <pcl/point_cloud.h>

#include "point_types.h"
#include "quor_lidar_api.h"
#include "yaml_tools.h"

namespace vantor {

class DriverLidar {
 public:
  using PacketSink = std::function<void(const int8_t* packet, size_t length, double ts_start_us,
                                        bool new_frame)>;
  using FrameSink = std::function<void(pcl::PointCloud<PointXYZIT>& cloud, double ts_start_us)>;
  using LogHook = std::function<void(int level, const char* header, const char* message)>;

  // Largest angle-table packet held (the size of the library's angle-table cache).
  static constexpr size_t kMaxHvTableSize = 120000;
  static constexpr size_t kConvertBufferSize = 0xA00000;
  // Points the frame storage holds from the start: a nominal frame (120000 points, 10 frames
  // a second) with room to spare. A larger frame grows the storage once, and it keeps that
  // capacity from then on.
  static constexpr size_t kFramePointsReserved = 131072;

  explicit DriverLidar(const LidarConfig& config);
  // The stop sequence, then the members go.
  ~DriverLidar();
  DriverLidar(const DriverLidar&) = delete;
  DriverLidar& operator=(const DriverLidar&) = delete;

  // Sets the lidar up and starts its watchdog (which starts the lidar); main thread.
  void start_lidar();
  // Stops the watchdog, then stops and closes the lidar. Harmless when nothing was opened.
  void stop_lidar();
  // Opens the source, applies the configuration pairs and registers the callbacks.
  bool setup_lidar();
  // Open a live lidar / a pcap capture: 0, or -1 when the open fails or is refused.
  int lidar_live_process();
  int pcap_playback_process();
  // Applies `name_value_pairs_` (pairs name=value separated by commas) up to the first bad one.
  void set_config_name_value();
  // The configuration pairs (when any) and the callbacks: the result of the registration.
  int lidar_parameter_set();
  void input_parameter_check();
  void start_check_datacallback_thread();

  // True when the `n` bytes at `bytes` are one whole, valid angle-table packet of at most
  // kMaxHvTableSize bytes (what a table file or a received table must be to be held).
  static bool is_hv_table_packet(const void* bytes, size_t n);

  // Log bridge: the hook gets every library record once init_log_s has run.
  static void init_log_s(std::string& log_level, const LogHook& callback);
  static void lidar_log_callback_s(void* context, QuorLogLevel level, const char* time_text,
                                   const char* header, const char* message);

  // Library callbacks; the context is the driver.
  static void lidar_message_callback_s(int32_t handle, void* context, uint32_t from_remote,
                                       QuorMessageLevel level, QuorMessageCode code,
                                       const char* message);
  static int32_t lidar_status_callback_s(int32_t handle, void* context,
                                         const QuorStatusPacket* packet);
  static int32_t lidar_data_callback_s(int32_t handle, void* context,
                                       const QuorDataPacket* packet);

  void lidar_message_callback(uint32_t from_remote, QuorMessageLevel level, QuorMessageCode code,
                              const char* message);
  // 0, or -1 for a packet that fails the check.
  int32_t lidar_status_callback(const QuorStatusPacket* packet);
  // Data packets: marks the lidar alive, tracks the frame index, fetches the angle table of
  // compact-block packets and either assembles clouds (handed to frame_cb_ when the next frame
  // begins) or forwards the packets to packet_cb_ (packet mode).
  int32_t lidar_data_callback(const QuorDataPacket* packet);

  // Frame assembly (frame_assembly.cpp). A block packet is converted into convert_buf_
  // first; an xyz packet is parsed as it is. Either way its points are appended to cloud_.
  // A compact-block packet (types 13, 16) while no angle table is held is skipped and
  // counted in hv_table_skips_.
  void convert_and_parse(const QuorDataPacket* packet);
  // The same for the raw bytes of a packet from outside: the `length` bytes are checked as a
  // data packet first, and a packet that fails the check adds nothing.
  void convert_and_parse(const int8_t* packet, size_t length);
  // Parses a packet whose items are xyz points (QuorXyzPoint or QuorEnXyzPoint).
  void data_packet_parse(const QuorDataPacket* packet);
  // Appends the `count` records that pass the range filter, with the axis mapping applied.
  // Defined for QuorXyzPoint and QuorEnXyzPoint.
  template <typename Record>
  void point_xyz_data_parse(bool use_reflectance, uint32_t count, const Record* items);
  // Builds transform_ from transform_matrix_, or else from x_ ... roll_.
  void init_transform_matrix();
  // Applies transform_ to cloud_ in place when transform_enable_ is set.
  void transform_pointcloud();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // Written once (file, fetch or replayed message) after hv_table_ is filled; a reader that
  // sees it set sees the whole table.
  std::atomic<bool> has_hv_table_{false};
  std::vector<char> hv_table_;
  // Each angle-table fetch is a blocking request to the lidar on the library's deliver
  // thread: at most one a second (the data handler's time of the last try).
  static constexpr std::chrono::seconds kHvTableRetryInterval{1};
  bool hv_table_tried_ = false;
  std::chrono::steady_clock::time_point hv_table_last_try_;
  // Compact-block packets skipped for want of a table, and when that was last logged (the
  // converting thread).
  std::atomic<uint64_t> hv_table_skips_{0};
  std::chrono::steady_clock::time_point hv_table_skip_logged_;
  boost::shared_ptr<pcl::PointCloud<PointXYZIT>> cloud_;
  PacketSink packet_cb_;
  FrameSink frame_cb_;
  std::string lidar_name_;
  std::string lidar_ip_;
  std::string pcap_file_;
  std::string hv_table_file_;
  bool packet_mode_ = false;
  int32_t port_ = 0;
  bool reflectance_mode_ = false;
  int32_t multiple_return_ = 0;
  bool replay_rosbag_ = false;
  int32_t packet_rate_ = 0;
  int32_t file_rewind_ = 0;
  int32_t udp_port_ = 0;
  double max_range_ = 0.0;
  double min_range_ = 0.0;
  std::string name_value_pairs_;
  std::atomic<bool> is_running_{false};
  std::thread check_thread_;
  std::condition_variable cv_;
  std::mutex mutex_;
  std::atomic<bool> data_received_{false};
  // Read by the callbacks' handle check on library threads, written by the main thread
  // (setup) and the watchdog (reconnect).
  std::atomic<int32_t> lidar_handle_{-1};
  bool continue_live_ = false;
  std::atomic<bool> need_reconnect_{false};
  int64_t current_frame_id_ = -1;
  std::vector<uint8_t> convert_buf_;
  int32_t coordinate_mode_ = 0;
  double current_ts_s_ = 0.0;
  bool transform_enable_ = false;
  double x_ = 0.0, y_ = 0.0, z_ = 0.0, pitch_ = 0.0, yaw_ = 0.0, roll_ = 0.0;
  std::string transform_matrix_;
  Eigen::Matrix4f transform_;
  // Set first by the stop: a watchdog that is setting the lidar up again gives up.
  std::atomic<bool> stopping_{false};
  // The watchdog's waits (after a failed start, the alive look, between looks): waits up to
  // `seconds` or until the stop and returns whether the driver still runs. Empty:
  // wait_running_. Set before start_lidar; tests use it to reach the watchdog's decisions
  // without its 10 s waits.
  std::function<bool(double seconds)> watchdog_wait_;

  // Asks every driver of the process to give up a set-up in progress at its next step (the
  // node is shutting down; a lidar that does not answer would hold each query for seconds).
  // Only stores an atomic flag: safe in a signal handler.
  static void request_shutdown_s() { shutdown_requested_s_.store(true, std::memory_order_release); }
  static std::atomic<bool> shutdown_requested_s_;

  static LogHook ros_log_cb_s_;
  // Valid status packets of all drivers of the process.
  static std::atomic<uint64_t> cnt;

 private:
  void watchdog_();
  // Waits on cv_ for up to `seconds` or until the stop; false once the stop has begun.
  bool wait_running_(double seconds);
  void read_hv_table_file_();
  bool stop_pending_() const {
    return stopping_.load(std::memory_order_acquire) ||
           shutdown_requested_s_.load(std::memory_order_acquire);
  }
};

}  // namespace vantor
