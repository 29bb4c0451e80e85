// Recording stand-in for the library interface (see fake_lidar_api.h).
#include "fake_lidar_api.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace fake_api {

// The function-local static is built on first use, and that construction is thread-safe. The
// reference comes back unlocked, so callers take s.m themselves before touching the fields.
State& state() {
  static State s;
  return s;
}

// Handle numbers start again at 1, so a test can spell out its expected lines, such as "start 1".
// Clearing the hold flags here wakes nobody; release() is the call that ends a hold in progress.
void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.calls.clear();
  s.next_handle = 1;
  s.open_fails = false;
  s.start_results.clear();
  s.config_results.clear();
  s.enabled_text = "1";
  s.enabled_result = 0;
  s.reflectance_result = s.return_mode_result = s.callbacks_result = 0;
  s.hold_start = s.hold_close = s.hold_open = false;
  memset(&s.last_ctx, 0, sizeof s.last_ctx);
  s.bad_status_idx.clear();
  s.printf_result = 1;
  s.check_data_result = true;
  s.check_data_sizes.clear();
  s.log_level = -1;
  s.set_logs_count = 0;
  s.set_logs_callback = nullptr;
  // Any result but 0 means that no table bytes are copied out.
  s.anglehv_result = 1;
  s.anglehv_table.clear();
}

// The flags change under the lock so that a held call cannot test its flag and then miss the
// wake-up. The notification follows the unlock, so woken threads do not run straight into a mutex
// still held here.
void release() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.hold_start = s.hold_close = s.hold_open = false;
  }
  s.cv.notify_all();
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(state().m);
  return state().calls;
}

bool wait_calls(const std::function<bool(const std::vector<std::string>&)>& pred,
                double seconds) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.m);
  // The predicate runs with s.m held, so it must look only at the vector it is given: calling
  // calls() from it would deadlock. It is tested before the first wait, so a call already recorded
  // returns at once.
  return s.cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return pred(s.calls); });
}

// The whole line must match: "close 1" is not satisfied by "close 1 done". Lines stay until
// reset(), so an earlier identical call also counts.
bool wait_call(const std::string& line, double seconds) {
  return wait_calls(
      [&](const std::vector<std::string>& c) {
        return std::find(c.begin(), c.end(), line) != c.end();
      },
      seconds);
}

namespace {

// Records a call; the caller holds the lock.
void record(State& s, const std::string& line) {
  s.calls.push_back(line);
  s.cv.notify_all();
}

// For callers that do not hold s.m; the mutex is not recursive, so using this overload under the
// lock would deadlock.
void record(const std::string& line) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  record(s, line);
}

std::string num(long v) { return std::to_string(v); }

}  // namespace

}  // namespace fake_api

using fake_api::State;
using fake_api::num;
using fake_api::record;
using fake_api::state;

extern "C" {

int quor_lidar_open_live(const char* name, const char* lidar_ip, uint16_t port, int protocol,
                         uint16_t udp_port) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.m);
  const std::string line = std::string("open_live ") + name + " " + lidar_ip + " " + num(port) +
                           " " + num(protocol) + " " + num(udp_port);
  // Recorded before the failure check, so refused opens show up in the calls too.
  record(s, line);
  if (s.open_fails) return -1;
  const int handle = s.next_handle++;
  if (s.hold_open) {
    // The wait gives up s.m, so other calls go on being recorded and release() can get the lock.
    // The handle is already taken: if this open holds 1, another one meanwhile gets 2.
    s.cv.wait(lock, [&] { return !s.hold_open; });
    record(s, line + " done");
  }
  return handle;
}

int quor_lidar_open_ctx(const char* name, void* ctx) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // ctx must point to a complete QuorLidarSourceCtx, since its full size is copied whatever the
  // open returns.
  memcpy(&s.last_ctx, ctx, sizeof s.last_ctx);
  record(s, std::string("open_ctx ") + name);
  // A failed open uses up no handle number.
  return s.open_fails ? -1 : s.next_handle++;
}

int quor_lidar_close(int handle) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.m);
  record(s, "close " + num(handle));
  if (s.hold_close) {
    s.cv.wait(lock, [&] { return !s.hold_close; });
    // The second line appears only for a held close, which lets a test check what happened between
    // its entry and its return.
    record(s, "close " + num(handle) + " done");
  }
  return 0;
}

int quor_lidar_set_config_name_value(int handle, const char* name, const char* value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  record(s, "set_config " + num(handle) + " " + name + "=" + value);
  // The result depends on the key alone, not on the handle or value. find() leaves the map
  // unchanged for keys without a set result.
  auto it = s.config_results.find(name);
  return it == s.config_results.end() ? 0 : it->second;
}

int quor_lidar_get_attribute_string(int handle, const char* attribute, char* buf,
                                    size_t buf_size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  record(s, "get_attribute " + num(handle) + " " + attribute + " " + num(buf_size));
  // Text longer than the buffer is cut and still terminated. It is written even when
  // enabled_result reports a failure.
  snprintf(buf, buf_size, "%s", s.enabled_text.c_str());
  return s.enabled_result;
}

int quor_lidar_set_reflectance_mode(int handle, QuorReflectanceMode mode) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  record(s, "reflectance " + num(handle) + " " + num(mode));
  return s.reflectance_result;
}

int quor_lidar_set_return_mode(int handle, QuorMultipleReturnMode mode) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  record(s, "return_mode " + num(handle) + " " + num(mode));
  return s.return_mode_result;
}

int quor_lidar_set_callbacks(int handle, QuorMessageCallback message_cb,
                             QuorDataPacketCallback data_cb, QuorStatusPacketCallback status_cb,
                             QuorHostTimeCallback get_host_time_cb, void* ctx) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // The host time callback has to be null, the other three callbacks and the context non-null.
  // Otherwise the suffix keeps the line from matching a plain "set_callbacks 1".
  const bool all = message_cb && data_cb && status_cb && !get_host_time_cb && ctx;
  record(s, "set_callbacks " + num(handle) + (all ? "" : " incomplete"));
  return s.callbacks_result;
}

int quor_lidar_start(int handle) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.m);
  record(s, "start " + num(handle));
  if (s.hold_start) {
    s.cv.wait(lock, [&] { return !s.hold_start; });
    record(s, "start " + num(handle) + " done");
  }
  // The result is taken after the hold ends, not on entry. With results {-1, 0} the first start
  // returns -1, the second 0, and later ones 0 because the queue is empty.
  if (s.start_results.empty()) return 0;
  const int r = s.start_results.front();
  s.start_results.pop_front();
  return r;
}

int quor_lidar_stop(int handle) {
  record("stop " + num(handle));
  return 0;
}

// Only the size is kept, apart from the recorded calls; the packet itself is not read.
bool quor_lidar_check_data_packet(const QuorDataPacket*, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.check_data_sizes.push_back(size);
  return s.check_data_result;
}

bool quor_lidar_check_status_packet(const QuorStatusPacket* pkt, size_t) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  const uint64_t idx = pkt->idx;  // packed field: copied before it is bound to a reference
  return s.bad_status_idx.count(idx) == 0;
}

int quor_lidar_printf_status_packet(const QuorStatusPacket* pkt, char* buffer,
                                    size_t buffer_size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  // A result of 0 or less is returned with the buffer untouched.
  if (s.printf_result <= 0) return s.printf_result;
  // On success the return value is the text length, not printf_result: idx 7 gives "status 7" and
  // 8.
  return snprintf(buffer, buffer_size, "status %llu", static_cast<unsigned long long>(pkt->idx));
}

void quor_lidar_set_log_level(QuorLogLevel level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.log_level = level;
}

// Keeps the arguments of the latest call and counts the calls; the callback is stored here, not
// invoked.
void quor_lidar_set_logs(int out_fd, int error_fd, const char*, uint32_t, uint64_t,
                         QuorLogCallback log_callback, void*, const char*, uint32_t, uint64_t,
                         uint64_t flags) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  ++s.set_logs_count;
  s.set_logs_out_fd = out_fd;
  s.set_logs_err_fd = error_fd;
  s.set_logs_callback = log_callback;
  s.set_logs_flags = flags;
}

int quor_lidar_get_anglehv_table(int handle, QuorDataPacket* anglehv_table) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  record(s, "get_anglehv_table " + num(handle));
  // The length comes from the test's table, so the caller's buffer must have room for all of it.
  if (s.anglehv_result == 0)
    memcpy(anglehv_table, s.anglehv_table.data(), s.anglehv_table.size());
  return s.anglehv_result;
}

bool quor_lidar_convert_to_xyz_pointcloud(const QuorDataPacket* src, QuorDataPacket*, size_t,
                                          bool crc_disable) {
  record("convert type " + num(src->type) + (crc_disable ? " crc off" : ""));
  return false;
}

bool quor_lidar_convert_to_xyz_pointcloud2(const QuorDataPacket* src, QuorDataPacket*, size_t,
                                           bool crc_disable, const QuorDataPacket* table) {
  // Both suffixes can appear, in this order: "convert2 type 4 crc off no table". The destination
  // is left unwritten, in line with the false result.
  record("convert2 type " + num(src->type) + (crc_disable ? " crc off" : "") +
         (table ? "" : " no table"));
  return false;
}

}  // extern "C"
