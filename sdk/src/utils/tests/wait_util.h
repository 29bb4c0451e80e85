// Helpers for tests that wait on other threads: polling with a deadline, and a probe of a
// thread's scheduler state so that a test can tell a thread is blocked.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quortest {

inline int self_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Polls pred until it holds or the deadline passes; returns the last result.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Scheduler state letter of one thread of this process ('R', 'S', ...), '?' if unknown.
inline char thread_state(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : '?';
}

// Number of times the thread has gone to sleep so far.
inline long voluntary_switches(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Waits until the thread sleeps (blocked on a lock, condition or I/O).
inline bool wait_sleeping(int tid) {
  return wait_for([tid] { return thread_state(tid) == 'S'; });
}

}  // namespace quortest
