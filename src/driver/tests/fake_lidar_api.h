// Recording stand-in for the library interface functions that the driver calls, linked into
// the driver's test program in place of the library's own. Every call is recorded as one
// line of text; results are set per test; open, start and close can be held inside the call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quor_lidar_api.h"

namespace fake_api {

struct State {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;

  int next_handle = 1;        // handles given out in order, never reused
  bool open_fails = false;    // opens return -1
  std::deque<int> start_results;  // consumed front first; 0 once empty
  std::map<std::string, int> config_results;  // by key; 0 for others
  std::string enabled_text = "1";
  int enabled_result = 0;
  int reflectance_result = 0;
  int return_mode_result = 0;
  int callbacks_result = 0;
  bool hold_start = false;  // start waits inside the call until released
  bool hold_close = false;  // the same for close
  bool hold_open = false;   // the same for open_live, after the handle is taken
  QuorLidarSourceCtx last_ctx{};

  std::set<uint64_t> bad_status_idx;  // status packets that fail the check
  int printf_result = 1;              // > 0: the text "status <idx>" is written
  bool check_data_result = true;
  std::vector<size_t> check_data_sizes;

  // The angle table: result, and the bytes copied out on result 0. Conversions are only
  // recorded and fail.
  int anglehv_result = 1;
  std::vector<uint8_t> anglehv_table;

  int log_level = -1;
  int set_logs_count = 0;
  int set_logs_out_fd = 0, set_logs_err_fd = 0;
  QuorLogCallback set_logs_callback = nullptr;
  uint64_t set_logs_flags = 0;
};

State& state();
void reset();
// Ends the holds and wakes the held calls.
void release();
// The recorded calls so far.
std::vector<std::string> calls();
// Waits until `pred` holds over the recorded calls or `seconds` pass; its last value.
bool wait_calls(const std::function<bool(const std::vector<std::string>&)>& pred,
                double seconds);
// Waits until a call equal to `line` has been recorded.
bool wait_call(const std::string& line, double seconds);

}  // namespace fake_api
