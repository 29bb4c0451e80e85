// Helpers of the lidar client tests: a log capture through the logger's callback, thread
// counting and deadline waits.
#pragma once

#include <dirent.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "quor_lidar_api.h"

namespace clienttest {

// The log capture of the test kit.
using quortest::capture_log;
using quortest::clear_log;
using quortest::log_lines;
using quortest::logged;
using quortest::LogLine;

// Level and whole text must both match; a longer line that merely contains the message doesn't
// count.
inline int count_logged(int level, const std::string& message) {
  int n = 0;
  for (const LogLine& l : log_lines())
    if (l.level == level && l.message == message) ++n;
  return n;
}

// Matches at any level; a line that holds the part twice counts once.
inline int count_containing(const std::string& part) {
  int n = 0;
  for (const LogLine& l : log_lines())
    if (l.message.find(part) != std::string::npos) ++n;
  return n;
}

// Threads of this process (entries of /proc/self/task).
inline int count_threads() {
  // The calling thread has an entry too, so a successful count is at least 1; -1 means the
  // directory couldn't be opened.
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Polls `done` until it holds or `timeout_sec` passed.
inline bool wait_until(const std::function<bool()>& done, double timeout_sec = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(timeout_sec);
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a timeout of
    // 0, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Needs the exact count, calling thread included; surplus threads keep it waiting until the
// timeout.
inline bool wait_threads(int expected, double timeout_sec = 5.0) {
  return wait_until([&] { return count_threads() == expected; }, timeout_sec);
}

struct Message {
  int32_t handle;
  uint32_t from_remote;
  int level;
  int code;
  std::string text;
};

inline std::mutex& message_mutex() {
  static std::mutex m;
  return m;
}

// Hands out the bare list without locking: hold message_mutex() for as long as the reference is
// used.
inline std::vector<Message>& messages() {
  static std::vector<Message> list;
  return list;
}

inline void record_message(int32_t handle, void*, uint32_t from_remote, QuorMessageLevel level,
                           QuorMessageCode code, const char* text) {
  std::lock_guard<std::mutex> lock(message_mutex());
  messages().push_back({handle, from_remote, level, code, text});
}

// The copy is complete before the lock is released, so a test can walk it while callbacks keep
// appending.
inline std::vector<Message> messages_copy() {
  std::lock_guard<std::mutex> lock(message_mutex());
  return messages();
}

inline void clear_messages() {
  std::lock_guard<std::mutex> lock(message_mutex());
  messages().clear();
}

// A test's start: the log and the messages of the tests before it forgotten, the library's
// log records captured from here on (the test puts the logger's callback back to none at
// its end).
inline void capture_log_and_messages() {
  clear_log();
  clear_messages();
  quor_lidar_log_callback(capture_log, nullptr);
}

}  // namespace clienttest
