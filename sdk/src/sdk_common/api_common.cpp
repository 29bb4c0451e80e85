// The lidar base object, the handle registry and the library-interface functions that
// look a handle up and forward to the lidar.
#include <stdio.h>
#include <time.h>

#include <vector>

#include "lidar_base.h"
#include "log.h"
#include "quor_lidar_packet_utils.h"

// Keeps a process-wide map from integer handle to lidar object and offers a C-style interface on
// top of it. Most interface functions check their pointer arguments, look the handle up through
// find_lidar and forward to the object found. The map is guarded by one static mutex, while a
// lidar's own started flag has a separate mutex. A lidar enters through add_lidar, is started and
// stopped by handle, and has to be back in STATE_INIT before it is closed, because closing deletes
// the object.
const char* const quor_api_version_g = "3.102.10.20250219071443";
const char* const quor_api_build_tag_g = "release-client-3.102.10";

namespace {
// Holds the moment this source file was compiled, so an incremental build that skips the file
// keeps the older time.
const char kBuildTime[] = __TIME__ " " __DATE__;
}  // namespace

namespace quorvane {

std::map<int, QuorLidarBase*> QuorLidarBase::lidars_s;
std::mutex QuorLidarBase::static_mutex_s;
int32_t QuorLidarBase::open_count_s = 0;
int32_t QuorLidarBase::max_handle_s = 0;
std::condition_variable QuorLidarBase::stop_calls_cv_s;

namespace {
// The lidar whose stop waits for this thread, if any (see OwnThreadScope).
thread_local const QuorLidarBase* tls_own_lidar = nullptr;
}  // namespace

QuorLidarBase::OwnThreadScope::OwnThreadScope(const QuorLidarBase* lidar) : prev_(tls_own_lidar) {
  tls_own_lidar = lidar;
}

QuorLidarBase::OwnThreadScope::~OwnThreadScope() { tls_own_lidar = prev_; }

bool QuorLidarBase::on_own_thread_() const { return tls_own_lidar == this; }

bool QuorLidarBase::on_lidar_thread_() { return tls_own_lidar != nullptr; }

void QuorLidarBase::begin_stop_call_() {
  std::lock_guard<std::mutex> lock(static_mutex_s);
  ++stop_calls_;
}

void QuorLidarBase::end_stop_call_() {
  // The last access: once the count is down, a waiting close may delete this lidar.
  std::lock_guard<std::mutex> lock(static_mutex_s);
  --stop_calls_;
  stop_calls_cv_s.notify_all();
}

QuorLidarBase::QuorLidarBase(const char* name)
    : name_storage_(name ? name : ""),
      name_(name_storage_.c_str()),
      config_manager_("LidarClient_") {}

QuorLidarBase::~QuorLidarBase() = default;

// The pointer refers to the object's own copy and is valid only as long as the lidar exists.
const char* QuorLidarBase::get_name() const { return name_; }

// The base version ignores its argument and stores nothing.
void QuorLidarBase::set_save_raw_data_flag(std::string) {}

// Takes state_mutex_ for the read and releases it on return, so the answer can be outdated by the
// time the caller acts on it. stop_lidar_all calls this while holding static_mutex_s, so code that
// holds state_mutex_ must not call the registry functions, or the two locks would be taken in
// opposite orders.
bool QuorLidarBase::is_started_() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_stage_is_up_;
}

void QuorLidarBase::do_message_callback_fmt(QuorMessageLevel level, QuorMessageCode code,
                                            const char* format, ...) {
  va_list args;
  va_start(args, format);
  do_message_callback_v_(level, code, format, args);
  va_end(args);
}

void QuorLidarBase::do_message_callback_v_(QuorMessageLevel level, QuorMessageCode code,
                                           const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  text[sizeof text - 1] = 0;
  if (code != QUOR_MESSAGE_CODE_CALLBACK_ONLY) {
    quor_log_print(level, 3, __FILE_NAME__, __LINE__,
                   "message_callback: name=%s level=%d, code=%d, message=%s", name_,
                   static_cast<int>(level), static_cast<int>(code), text);
  }
  if (message_callback_) {
    // Raised on many threads (the read worker, reader threads, raw-data savers): a stop
    // asked for from the callback must not wait for this one.
    OwnThreadScope own(this);
    message_callback_(handle_, callback_ctx_, 0, level, code, text);
  }
}

int QuorLidarBase::add_lidar(QuorLidarBase* l) {
  QUOR_CHECK(l, "lidar cannot be NULL");
  std::lock_guard<std::mutex> lock(static_mutex_s);
  lidars_s[l->handle_] = l;
  open_count_s += 1;
  QUOR_LOG(QUOR_LOG_INFO, "add lidar %d (total=%u total_active=%u)", l->handle_,
           static_cast<unsigned>(open_count_s), static_cast<unsigned>(lidars_s.size()));
  return l->handle_;
}

// The lock covers only the lookup. The returned pointer is still owned by the registry and becomes
// invalid once the handle is closed, so callers should not store it.
QuorLidarBase* QuorLidarBase::find_lidar(int handle) {
  std::lock_guard<std::mutex> lock(static_mutex_s);
  auto it = lidars_s.find(handle);
  return it == lidars_s.end() ? nullptr : it->second;
}

QuorLidarBase* QuorLidarBase::find_lidar_for_stop_(int handle) {
  std::lock_guard<std::mutex> lock(static_mutex_s);
  auto it = lidars_s.find(handle);
  if (it == lidars_s.end()) return nullptr;
  ++it->second->stop_calls_;
  return it->second;
}

int QuorLidarBase::remove_lidar(int handle) {
  QuorLidarBase* l;
  {
    std::unique_lock<std::mutex> lock(static_mutex_s);
    auto it = lidars_s.find(handle);
    if (it == lidars_s.end()) {
      QUOR_LOG(QUOR_LOG_ERROR, "Cannot find lidar, invalid handle %d. Possible double-close?", handle);
      return 1;
    }
    l = it->second;
    if (l->on_own_thread_()) {
      lock.unlock();
      QUOR_LOG(QUOR_LOG_ERROR, "%s cannot be closed from its own callback: close lidar %d from another thread",
               l->get_name(), handle);
      return -1;
    }
    lidars_s.erase(it);
    // A stop begun before (on another thread, or asked for from one of the lidar's
    // callbacks and running on a thread of its own) ends first.
    stop_calls_cv_s.wait(lock, [l] { return l->stop_calls_ == 0; });
  }
  const int s = l->get_state_();
  QUOR_CHECK(s == STATE_INIT, "%s stop lidar %d bad state = %d", l->get_name(), handle, s);
  QUOR_LOG(QUOR_LOG_INFO, "remove lidar %d", handle);
  delete l;
  return 0;
}

int QuorLidarBase::stop_lidar_all() {
  // The lidars are stopped without the registry mutex: their callbacks may call the
  // interface while their workers are joined. Each is looked up again when its turn comes
  // (one closed meanwhile is passed over), and the stop call begun on it keeps a close on
  // another thread waiting until its stop has ended.
  std::vector<int> handles;
  {
    std::lock_guard<std::mutex> lock(static_mutex_s);
    for (auto& entry : lidars_s) handles.push_back(entry.first);
  }
  int count = 0;
  for (int handle : handles) {
    QuorLidarBase* l = find_lidar_for_stop_(handle);
    if (!l) continue;
    // Decided by the started flag, not by the read state: a lidar whose read job has not
    // begun yet is still stopped.
    if (l->is_started_()) {
      QUOR_LOG(QUOR_LOG_INFO, "stop lidar %d", handle);
      l->stop();
      ++count;
    } else {
      QUOR_LOG(QUOR_LOG_INFO, "lidar %d is not started", handle);
    }
    l->end_stop_call_();
  }
  QUOR_LOG(QUOR_LOG_INFO, "stop %d lidars", count);
  return count;
}

int QuorLidarBase::remove_lidar_all() {
  if (on_lidar_thread_()) {
    QUOR_LOG(QUOR_LOG_ERROR, "lidars cannot be closed from a lidar's callback: close them from another thread");
    return -1;
  }
  int count = 0;
  for (;;) {
    // Taken out under the mutex, deleted after releasing it, in handle order.
    std::map<int, QuorLidarBase*> all;
    {
      std::lock_guard<std::mutex> lock(static_mutex_s);
      all.swap(lidars_s);
    }
    if (all.empty()) break;
    for (auto& entry : all) {
      QuorLidarBase* l = entry.second;
      const int handle = entry.first;
      {
        std::unique_lock<std::mutex> lock(static_mutex_s);
        stop_calls_cv_s.wait(lock, [l] { return l->stop_calls_ == 0; });
      }
      const int s = l->get_state_();
      QUOR_CHECK(s == STATE_INIT, "%s stop lidar %d bad state = %d", l->get_name(), handle, s);
      QUOR_LOG(QUOR_LOG_INFO, "remove lidar %d", handle);
      delete l;
      ++count;
    }
  }
  QUOR_LOG(QUOR_LOG_INFO, "remove %d lidars", count);
  return count;
}

// Returns wall-clock seconds since the Unix epoch, for example 1700000000 s and 500000000 ns give
// 1700000000.5. At this size a double resolves about 0.24 microseconds, and the value can jump
// when the system clock is adjusted.
double QuorLidarBase::get_host_time_default(void*) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace quorvane

using quorvane::QuorLidarBase;
using quorvane::QuorLog;

extern "C" {

const char* quor_api_version() { return quor_api_version_g; }
const char* quor_api_build_tag() { return quor_api_build_tag_g; }
const char* quor_api_build_time() { return kBuildTime; }

void quor_lidar_setup_sig_handler() { QuorLog::setup_sig_handler(); }

void quor_lidar_set_logs(int out_fd, int error_fd, const char* rotate_file_base,
                         uint32_t rotate_file_number, uint64_t rotate_file_size_max,
                         QuorLogCallback log_callback, void* log_callback_ctx,
                         const char* rotate_file_base_error, uint32_t rotate_file_number_error,
                         uint64_t rotate_file_size_max_error, uint64_t flags) {
  QuorLog::get_instance().set_logs(out_fd, error_fd, rotate_file_base, rotate_file_number,
                                   rotate_file_size_max, rotate_file_base_error,
                                   rotate_file_number_error, rotate_file_size_max_error,
                                   log_callback, log_callback_ctx, (flags & 1) != 0);
  QUOR_LOG(QUOR_LOG_INFO, "LIDAR SDK version is %s", quor_api_version());
  QUOR_LOG(QUOR_LOG_INFO, "LIDAR SDK build tag is %s", quor_api_build_tag());
  QUOR_LOG(QUOR_LOG_INFO, "LIDAR SDK build time is %s", quor_api_build_time());
}

void quor_lidar_set_log_level(QuorLogLevel level) {
  // Logged before the assignment so that the message can still show the old level.
  quor_log_print(6, 3, __FILE_NAME__, __LINE__, "log level change from %d to %d",
                 static_cast<int>(quor_log_level_g), static_cast<int>(level));
  quor_log_level_g = level;
}

int quor_lidar_log_callback(QuorLogCallback callback, void* ctx) {
  return QuorLog::get_instance().set_logs_callback(callback, ctx);
}

// The lidar has to be stopped first; closing does not stop it.
int quor_lidar_close(int handle) { return QuorLidarBase::remove_lidar(handle); }

int quor_lidar_set_parameters(int handle, const char* lidar_model, const char* yaml_filename) {
  QUOR_CHECK(lidar_model, "NULL pointer");
  QUOR_CHECK(yaml_filename, "yaml_filename");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_params_file(lidar_model, yaml_filename);
}

int quor_lidar_set_config_name_value(int handle, const char* name, const char* value) {
  QUOR_CHECK(name, "NULL pointer");
  QUOR_CHECK(value, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_config_name_value(name, value);
}

int quor_lidar_set_reflectance_mode(int handle, QuorReflectanceMode mode) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_reflectance_mode(mode);
}

int quor_lidar_set_return_mode(int handle, QuorMultipleReturnMode mode) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_return_mode(mode);
}

int quor_lidar_set_roi(int handle, double h_roi, double v_roi) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_roi(h_roi, v_roi);
}

int quor_lidar_get_roi(int handle, double* h_roi, double* v_roi) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->get_roi(h_roi, v_roi);
}

int quor_lidar_set_mode(int handle, QuorLidarMode mode, QuorLidarMode* mode_before_change,
                        QuorLidarStatus* status) {
  QUOR_CHECK(mode_before_change, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_mode(mode, mode_before_change, status);
}

int quor_lidar_get_mode_status(int handle, QuorLidarMode* mode, QuorLidarMode* pre_mode,
                               QuorLidarStatus* status, uint64_t* in_transition_mode_ms) {
  QUOR_CHECK(mode, "NULL pointer");
  QUOR_CHECK(pre_mode, "NULL pointer");
  QUOR_CHECK(status, "NULL pointer");
  QUOR_CHECK(in_transition_mode_ms, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->get_mode_status(mode, pre_mode, status, in_transition_mode_ms);
}

int quor_lidar_get_anglehv_table(int handle, QuorDataPacket* anglehv_table) {
  QUOR_CHECK(anglehv_table, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->get_anglehv_table(anglehv_table);
}

int quor_lidar_get_attribute_string(int handle, const char* attribute, char* buf,
                                    size_t buf_size) {
  QUOR_CHECK(attribute, "NULL pointer");
  QUOR_CHECK(buf, "NULL pointer");
  if (buf_size == 0) {
    // Not even the terminating NUL fits.
    QUOR_LOG(QUOR_LOG_ERROR, "buf_size too small %lu", static_cast<unsigned long>(buf_size));
    return -1;
  }
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  double value = 0;
  if (l->get_attribute(attribute, &value) == 0) {
    const int n = snprintf(buf, buf_size, "%lf", value);
    if (n < 0 || static_cast<size_t>(n) >= buf_size) {
      QUOR_LOG(QUOR_LOG_ERROR, "buffer overflow");
      buf[0] = 0;
      return -1;
    }
    return 0;
  }
  return l->get_attribute_string(attribute, buf, buf_size);
}

int quor_lidar_set_attribute_string(int handle, const char* attribute, const char* buf) {
  QUOR_CHECK(attribute, "NULL pointer");
  QUOR_CHECK(buf, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->set_attribute_string(attribute, buf);
}

int quor_lidar_set_motion_compensation(int handle, double* param1, double* param2) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  // An unknown handle gives -1 here, as in the firmware version, serial number, model and state
  // getters, while most other calls return 1.
  if (!l) return -1;
  return l->set_motion_compensation(param1, param2);
}

int quor_lidar_get_fw_state(int handle, QuorLidarState* state, int* value) {
  QUOR_CHECK(state, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->get_fw_state(state, value);
}

int quor_lidar_get_fw_version(int handle, char* buffer, int buffer_len) {
  QUOR_CHECK(buffer, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return -1;
  return l->get_fw_version(buffer, buffer_len);
}

int quor_lidar_get_sn(int handle, char* buffer, int buffer_len) {
  QUOR_CHECK(buffer, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return -1;
  return l->get_sn(buffer, buffer_len);
}

int quor_lidar_get_model(int handle, char* buffer, int buffer_len) {
  QUOR_CHECK(buffer, "NULL pointer");
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return -1;
  return l->get_model(buffer, buffer_len);
}

int quor_lidar_start(int handle) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->start();
}

int quor_lidar_stop(int handle) {
  QuorLidarBase* l = QuorLidarBase::find_lidar_for_stop_(handle);
  if (!l) return 1;
  l->stop();
  l->end_stop_call_();
  return 0;
}

int quor_lidar_get_state(int handle) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return -1;
  return l->get_state_();
}

// Returns 0 both for an unknown handle and for a lidar without a converter, so 0 alone does not
// tell what happened.
uint16_t quor_lidar_get_ring_id(int handle, QuorLidarMode mode, uint32_t half, uint32_t scan_id,
                                uint32_t channel) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 0;
  RingIdConverterInterface* converter = l->get_ring_id_converter();
  if (!converter) return 0;
  return converter->get_ring_id(mode, half, scan_id, channel);
}

RingIdConverterInterface* quor_lidar_get_ring_id_converter(int handle) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return nullptr;
  return l->get_ring_id_converter();
}

// Replaces the message, data and status callbacks together, and one ctx serves them all. Passing
// null for message_cb turns message delivery off, though messages are still logged.
int quor_lidar_set_callbacks(int handle, QuorMessageCallback message_cb,
                             QuorDataPacketCallback data_cb, QuorStatusPacketCallback status_cb,
                             QuorHostTimeCallback get_host_time_cb, void* ctx) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  l->message_callback_ = message_cb;
  l->data_packet_callback_ = data_cb;
  l->status_packet_callback_ = status_cb;
  // A null time callback keeps the current time source instead of clearing it.
  if (get_host_time_cb) l->get_host_time_ = get_host_time_cb;
  l->callback_ctx_ = ctx;
  return 0;
}

int quor_lidar_set_callbacks_data_type(int handle, int data_type) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  l->callback_data_type_ = data_type;
  return 0;
}

int quor_lidar_set_recorder_callback(int handle, int type, QuorRecorderCallback callback,
                                     void* ctx) {
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  if (type >= QUOR_RECORDER_CALLBACK_TYPE_MAX || type <= QUOR_RECORDER_CALLBACK_TYPE_NONE) {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid data callback type %d", type);
    return -1;
  }
  std::lock_guard<std::mutex> lock(l->recorder_callback_mutexes_[type]);
  if (l->recorder_callbacks_[type]) return -1;
  l->recorder_callbacks_[type] = callback;
  l->recorder_callback_ctxs_[type] = ctx;
  l->recorder_set_[type].store(callback != nullptr, std::memory_order_relaxed);
  return 0;
}

}  // extern "C"

int quor_lidar_stop_all() { return QuorLidarBase::stop_lidar_all(); }

int quor_lidar_close_all() { return QuorLidarBase::remove_lidar_all(); }

int quor_lidar_thread_setaffinity_np(int handle, size_t cpusetsize, const cpu_set_t* cpuset,
                                     int exclude) {
  QUOR_CHECK(cpuset, "NULL pointer");
  if (cpusetsize == 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid calling parameter: cpusetsize %lu",
             static_cast<unsigned long>(cpusetsize));
    return -1;
  }
  QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
  if (!l) return 1;
  return l->thread_setaffinity_np(cpusetsize, cpuset, exclude);
}
