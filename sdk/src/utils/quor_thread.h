// A named group of plain threads running one function, with a target scheduling priority,
// an optional CPU set, a shutdown flag the function polls and an interruptible sleep.
#pragma once

#include <sched.h>
#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {

class QuorThread {
 public:
  typedef void* (*ThreadFunc)(void* ctx);

  // The CPU set is kept as a pointer: the creator keeps it alive while the threads run.
  QuorThread(const char* name, int priority, int thread_num, ThreadFunc func, void* ctx,
             size_t cpusetsize, const cpu_set_t* cpuset);
  ~QuorThread();
  QuorThread(const QuorThread&) = delete;
  QuorThread& operator=(const QuorThread&) = delete;

  void start();
  // Tells the threads to end and joins them (a thread of the group itself is detached).
  void shutdown();
  // Tells the threads to end without waiting for them; join() waits later. For a caller
  // that may be one the threads wait for.
  void request_shutdown();
  // Joins the threads after request_shutdown() (a thread of the group itself is detached).
  void join();
  // Sleeps at most us microseconds; returns early once shutdown() has been called.
  void timed_wait(unsigned int us);

  bool is_shutdown() const { return shutdown_.load(); }
  const char* name() const { return name_.c_str(); }

 private:
  void thread_entry_();

  std::string name_;
  int priority_;
  int thread_num_;
  std::vector<std::thread> threads_;
  ThreadFunc func_;
  void* ctx_;
  size_t cpusetsize_;
  const cpu_set_t* cpuset_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> shutdown_{true};
};

}  // namespace quorvane
