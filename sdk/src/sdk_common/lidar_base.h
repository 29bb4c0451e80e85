// The lidar object behind a handle and the process-wide handle registry.
//
// Locks: static_mutex_s guards the registry and the stop counts; it is never taken while
// another lock of a lidar is held, and it is never held while a lidar is stopped or
// deleted (stop_lidar_all copies the handles under it and looks each lidar up again for
// its stop; remove_lidar_all takes the lidars out under it and deletes them after
// releasing it), so a lidar's callbacks may call the interface meanwhile.
//
// Own threads: a thread that a lidar's stop waits for (a worker of its pipeline, or any
// thread while it runs the lidar's message callback) is marked with OwnThreadScope. Calls
// that would wait for such a thread check on_own_thread_() and do not wait there.
#pragma once

#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "config.h"
#include "quor_lidar_api.h"
#include "resource_stats.h"

extern const char* const quor_api_version_g;
extern const char* const quor_api_build_tag_g;

namespace quorvane {

class QuorLidarBase {
 public:
  enum : int32_t {
    STATE_INIT = 0,
    STATE_READING = 1,
    STATE_STOPPING = 2,
    STATE_STOPPED = 3,
  };

  // Base part of every lidar: own copy of the name, no callbacks, the default host-time
  // callback, no CPU set, not started; configuration blocks under "LidarClient_".
  explicit QuorLidarBase(const char* name);
  QuorLidarBase(const QuorLidarBase&) = delete;
  QuorLidarBase& operator=(const QuorLidarBase&) = delete;

  // Operations, in slot order.
  virtual ~QuorLidarBase();
  virtual int set_params_file(const char* lidar_model, const char* yaml_filename) = 0;
  virtual int set_config_name_value(const char* name, const char* value) = 0;
  virtual int set_reflectance_mode(QuorReflectanceMode mode) = 0;
  virtual int set_return_mode(QuorMultipleReturnMode mode) = 0;
  virtual int set_roi(double h_roi, double v_roi) = 0;
  virtual int get_roi(double* h_roi, double* v_roi) = 0;
  virtual int set_mode(QuorLidarMode mode, QuorLidarMode* mode_before_change,
                       QuorLidarStatus* status) = 0;
  virtual int get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode,
                              QuorLidarStatus* status, uint64_t* in_transition_mode_ms) = 0;
  virtual int get_anglehv_table(QuorDataPacket* anglehv_table) = 0;
  virtual int get_attribute(const char* attribute, double* value) = 0;
  virtual int get_attribute_string(const char* attribute, char* buf, size_t buf_size) = 0;
  virtual int set_attribute_string(const char* attribute, const char* buf) = 0;
  virtual int set_faults_save_raw(const std::string& faults) = 0;
  virtual int set_motion_compensation(double* param1, double* param2) = 0;
  virtual int thread_setaffinity_np(size_t cpusetsize, const cpu_set_t* cpuset, int exclude) = 0;
  virtual int get_fw_state(QuorLidarState* state, int* value) = 0;
  virtual int get_fw_version(char* buffer, int buffer_len) = 0;
  virtual int get_sn(char* buffer, int buffer_len) = 0;
  virtual int get_model(char* buffer, int buffer_len) = 0;
  virtual int start() = 0;
  virtual void stop() = 0;
  virtual void print_stats() = 0;
  virtual RingIdConverterInterface* get_ring_id_converter() = 0;
  virtual const char* get_name() const;
  virtual void stats_update_packet_bytes(ResourceStats::PacketType type, size_t packets,
                                         size_t bytes) = 0;
  virtual void set_save_raw_data_flag(std::string flag);
  virtual int get_state_() = 0;

  // Marks the calling thread, while the scope lives, as one that a stop of `lidar` waits for.
  // Scopes nest; the innermost lidar counts.
  class OwnThreadScope {
   public:
    explicit OwnThreadScope(const QuorLidarBase* lidar);
    ~OwnThreadScope();
    OwnThreadScope(const OwnThreadScope&) = delete;
    OwnThreadScope& operator=(const OwnThreadScope&) = delete;

   private:
    const QuorLidarBase* prev_;
  };
  // True on a thread marked for this lidar / for any lidar.
  bool on_own_thread_() const;
  static bool on_lidar_thread_();

  // Stop calls not finished yet: the interface's stops and a stop asked for from one of the
  // lidar's own threads count, and closing waits until none is left.
  void begin_stop_call_();
  void end_stop_call_();

  // Library messages: formatted into 1024 bytes, logged at their own level (whatever the
  // threshold; not for code 10002) and passed to the message callback with from_remote 0.
  void do_message_callback_fmt(QuorMessageLevel level, QuorMessageCode code, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));
  void do_message_callback_v_(QuorMessageLevel level, QuorMessageCode code, const char* format,
                              va_list args);

  // Registry. The registry owns a lidar from add_lidar to remove_lidar/remove_lidar_all.
  static int add_lidar(QuorLidarBase* l);
  // The object is used after the registry mutex is released.
  static QuorLidarBase* find_lidar(int handle);
  // The lidar of `handle` with a stop call begun on it (end_stop_call_ ends it), or null.
  static QuorLidarBase* find_lidar_for_stop_(int handle);
  // 1 (and an error line) for a handle that is not open; -1 (and an error line) on one of
  // the lidar's own threads, which the lidar could not be deleted under. Waits for the
  // stop calls begun before; the lidar must then be in STATE_INIT.
  static int remove_lidar(int handle);
  // Stops every started lidar, in handle order; returns how many were stopped.
  static int stop_lidar_all();
  // Deletes every lidar (each must be in STATE_INIT, after the stop calls begun on it);
  // returns how many, or -1 (and an error line) on a thread of any lidar.
  static int remove_lidar_all();
  // Wall-clock time in seconds; ctx is ignored.
  static double get_host_time_default(void* ctx);

  int32_t handle_ = 0;

 private:
  const std::string name_storage_;  // owns the text name_ points to

 public:
  const char* const name_;    // name_storage_'s text, for the log lines
  int32_t play_rate_ = 0;     // MB/s
  double play_rate_x_ = 0.0;  // multiple of real time
  QuorMessageCallback message_callback_ = nullptr;
  QuorDataPacketCallback data_packet_callback_ = nullptr;
  QuorStatusPacketCallback status_packet_callback_ = nullptr;
  QuorHostTimeCallback get_host_time_ = get_host_time_default;
  int32_t callback_data_type_ = 0;
  // Indexed by recorder callback type 1 to 8; guarded by the mutex of the same index.
  QuorRecorderCallback recorder_callbacks_[QUOR_RECORDER_CALLBACK_TYPE_MAX] = {};
  void* recorder_callback_ctxs_[QUOR_RECORDER_CALLBACK_TYPE_MAX] = {};
  std::mutex recorder_callback_mutexes_[QUOR_RECORDER_CALLBACK_TYPE_MAX];
  // Whether recorder_callbacks_[type] is set, written with it under its mutex: the read
  // stage's per-packet check needs no lock.
  std::atomic<bool> recorder_set_[QUOR_RECORDER_CALLBACK_TYPE_MAX] = {};
  void* callback_ctx_ = nullptr;
  size_t cpusetsize_ = 0;
  cpu_set_t* cpuset_ = nullptr;
  bool cpuset_exclude_ = false;
  ConfigManager config_manager_;
  std::mutex state_mutex_;
  bool last_stage_is_up_ = false;  // started flag, guarded by state_mutex_
  int32_t stop_calls_ = 0;         // guarded by static_mutex_s

  static std::map<int, QuorLidarBase*> lidars_s;
  static std::mutex static_mutex_s;  // guards lidars_s, open_count_s, max_handle_s
  static int32_t open_count_s;       // lidars ever added
  static int32_t max_handle_s;       // last handle given out
  // Signalled (under static_mutex_s) when a stop call ends.
  static std::condition_variable stop_calls_cv_s;

 private:
  bool is_started_();
};

}  // namespace quorvane
