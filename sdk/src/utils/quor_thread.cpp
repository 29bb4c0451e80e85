#include "quor_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "log.h"
#include "utils.h"

namespace quorvane {

QuorThread::QuorThread(const char* name, int priority, int thread_num, ThreadFunc func, void* ctx,
                       size_t cpusetsize, const cpu_set_t* cpuset)
    : name_(name ? name : ""),
      priority_(priority),
      thread_num_(thread_num > 0 ? thread_num : 0),
      func_(func),
      ctx_(ctx),
      cpusetsize_(cpusetsize),
      cpuset_(cpuset) {}

QuorThread::~QuorThread() {
  QUOR_CHECK(shutdown_.load(), "%s shutdown = %d", name_.c_str(), shutdown_.load() ? 1 : 0);
}

void QuorThread::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = false;
  }
  for (int i = 0; i < thread_num_; ++i) threads_.emplace_back(&QuorThread::thread_entry_, this);
}

void QuorThread::shutdown() {
  QUOR_CHECK(!shutdown_.load(), "%s shutdown = %d", name_.c_str(), shutdown_.load() ? 1 : 0);
  request_shutdown();
  join();
}

void QuorThread::request_shutdown() {
  {
    // Set under the mutex so that a thread about to sleep in timed_wait sees it.
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

void QuorThread::join() {
  const std::thread::id self = std::this_thread::get_id();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != self) t.join();
  for (auto& t : threads_)
    if (t.joinable()) t.detach();  // only a body that shut its own group down
  threads_.clear();
}

void QuorThread::timed_wait(unsigned int us) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ends the wait at once if shutdown came first, and ignores spurious wakeups.
  cv_.wait_for(lock, std::chrono::microseconds(us), [this] { return shutdown_.load(); });
}

void QuorThread::thread_entry_() {
  if (cpuset_ && cpusetsize_) pthread_setaffinity_np(pthread_self(), cpusetsize_, cpuset_);
  const int tid = static_cast<int>(syscall(SYS_gettid));
  QUOR_LOG(QUOR_LOG_INFO, "thread %s starts. pid=%d target_priority=%d", name_.c_str(), tid, priority_);
  QuorUtils::set_self_thread_priority(priority_);
  func_(ctx_);
}

}  // namespace quorvane
