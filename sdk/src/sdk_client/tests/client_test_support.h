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

#include "quor_lidar_api.h"

namespace clienttest {

struct LogLine {
  int level;
  std::string message;
};

inline std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<LogLine>& log_store() {
  static std::vector<LogLine> lines;
  return lines;
}

inline void capture_log(void*, QuorLogLevel level, const char*, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_store().push_back({static_cast<int>(level), message});
}

inline void clear_log() {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_store().clear();
}

inline std::vector<LogLine> log_lines() {
  std::lock_guard<std::mutex> lock(log_mutex());
  return log_store();
}

inline int count_logged(int level, const std::string& message) {
  int n = 0;
  for (const LogLine& l : log_lines())
    if (l.level == level && l.message == message) ++n;
  return n;
}

inline bool logged(int level, const std::string& message) { return count_logged(level, message) > 0; }

inline int count_containing(const std::string& part) {
  int n = 0;
  for (const LogLine& l : log_lines())
    if (l.message.find(part) != std::string::npos) ++n;
  return n;
}

// Threads of this process (entries of /proc/self/task).
inline int count_threads() {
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
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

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

inline std::vector<Message>& messages() {
  static std::vector<Message> list;
  return list;
}

inline void record_message(int32_t handle, void*, uint32_t from_remote, QuorMessageLevel level,
                           QuorMessageCode code, const char* text) {
  std::lock_guard<std::mutex> lock(message_mutex());
  messages().push_back({handle, from_remote, level, code, text});
}

inline std::vector<Message> messages_copy() {
  std::lock_guard<std::mutex> lock(message_mutex());
  return messages();
}

inline void clear_messages() {
  std::lock_guard<std::mutex> lock(message_mutex());
  messages().clear();
}

}  // namespace clienttest
