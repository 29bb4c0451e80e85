// Log capture for tests: the records that reach the logger's callback, and what the logger
// writes to the terminal streams.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log.h"

namespace quortest {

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

// The logger callback that keeps every record (level and message).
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

// A record of this level with exactly this message was kept.
inline bool logged(int level, const std::string& message) {
  for (const LogLine& l : log_lines())
    if (l.level == level && l.message == message) return true;
  return false;
}

// A record of this level whose message starts with `prefix` was kept.
inline bool logged_prefix(int level, const std::string& prefix) {
  for (const LogLine& l : log_lines())
    if (l.level == level && l.message.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// The messages of the kept records that contain `part`, in order.
inline std::vector<std::string> lines_containing(const std::string& part) {
  std::vector<std::string> out;
  for (const LogLine& l : log_lines())
    if (l.message.find(part) != std::string::npos) out.push_back(l.message);
  return out;
}

// Runs fn and returns what the logger wrote to both terminal streams (levels 6 and above
// go to the output stream, the others to the error stream).
template <typename Fn>
std::string terminal_output(Fn fn) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  return out + ::testing::internal::GetCapturedStderr();
}

}  // namespace quortest
