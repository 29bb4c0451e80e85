// Bounded job pipeline: producers hand in opaque job pointers, kept in a normal and a
// high-priority ring; worker threads pass each job to one callback with a flag that says
// whether to do the work or only release the job. Every job handed in comes back to the
// callback exactly once.
#pragma once

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {

class ConsumerProducer {
 public:
  // Owns the job once called: process true does the work, false only releases the job.
  typedef int (*Callback)(void* job, void* ctx, bool process);

  struct Job {
    void* job;
    uint64_t enqueue_ns;
    uint64_t seq;
    uint64_t tag;
    bool no_drop;
  };

  enum Priority : int32_t { PRIORITY_NORMAL = 0, PRIORITY_HIGH = 1 };

  // Add results.
  enum : int { ADD_QUEUED = 0, ADD_WAITED = 1, ADD_DROPPED = 2, ADD_DROPPED_OLDEST = 3 };

  class CpQueue {
   public:
    CpQueue(const char* name, int queue_size, bool safe);
    ~CpQueue();
    CpQueue(const CpQueue&) = delete;
    CpQueue& operator=(const CpQueue&) = delete;

    // Writes the job at the tail; -1 (ring untouched) when there is no room.
    int add(const Job& job);
    // 0 when empty; otherwise copies the oldest job and returns the count before the pop
    // (peek leaves the job in place).
    int pop(Job* job, bool peek);
    // A queue of size 0 can never take a job: it is always full.
    bool full() const { return full_ || queue_size_ == 0; }
    bool empty() const { return empty_; }
    int count() const { return count_; }
    int size() const { return queue_size_; }

   private:
    std::string name_;
    int32_t head_ = 0;
    int32_t tail_ = 0;
    bool full_ = false;
    bool empty_ = true;
    int32_t queue_size_;
    int32_t count_ = 0;
    Job* jobs_;
    bool safe_;
  };

  // While one lives on a producer thread, the jobs that thread queues on `cp` do not wake an
  // idle worker one by one: a worker is woken when the queue reaches kWakeBatch jobs (or
  // its size), before the producer waits inside an add, and when the scope ends. A producer
  // that takes its input in batches keeps one around each batch, so that a worker runs a
  // batch for one wake-up. The thread must not wait for the pipeline's workers (or for
  // anything they must do first) while the scope lives. One scope per thread at a time;
  // a null pipeline makes a scope that does nothing. A scope may also span several input
  // batches when the producer bounds how long a held wake-up waits: pending() tells that one
  // is held, flush() gives it now (and before the thread waits for the workers).
  // stamp() reads the pipeline's clock once: the jobs this thread queues on `cp` after it
  // carry that time as their enqueue time (for the wait statistics) instead of a clock read
  // each, until the next stamp() or the end of the scope. A producer stamps once per input
  // batch, and again after anything that may have taken long (a sleep, a blocking read).
  class WakeBatch {
   public:
    explicit WakeBatch(ConsumerProducer* cp);
    ~WakeBatch();
    bool pending() const;
    void flush();
    void stamp();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

   private:
    ConsumerProducer* cp_;
  };
  static constexpr int kWakeBatch = 16;

  // process_threshold <= 0: producers of a full normal queue wait (threshold = queue size).
  // The CPU set is kept as a pointer: the creator keeps it alive while the pipeline runs.
  ConsumerProducer(const char* name, int priority, int worker_num, Callback callback, void* ctx,
                   int queue_size, int process_threshold, int high_queue_size,
                   size_t cpusetsize, const cpu_set_t* cpuset, bool safe);
  ~ConsumerProducer();
  ConsumerProducer(const ConsumerProducer&) = delete;
  ConsumerProducer& operator=(const ConsumerProducer&) = delete;

  void start();
  // 0 queued at once, 1 queued after waiting for room, 2 dropped (handed to the callback
  // with process false on this thread; seq_out 0), 3 queued after the oldest job was dropped.
  // `tag` is the producer's word about the job, told to the callback of a worker that runs
  // it (job_tag()); 0 says nothing.
  int add_job_do_(void* job, bool high = false, uint64_t* seq_out = nullptr, bool no_drop = false,
                  uint64_t tag = 0);
  // Adds the job as no_drop and returns once a worker has finished or dropped it.
  int add_job_wait_done(void* job, bool high = false);
  void flush_and_pause();
  void resume();
  void shutdown();

  void print_stats();
  void get_stats_string(char* buf, size_t buf_len);

  size_t added_job_total_();
  size_t finished_job_total_();
  size_t dropped_job_total_();

  // True on one of this pipeline's worker threads.
  bool is_worker_thread() const;
  // On a worker thread inside the callback: the pipeline's clock (CLOCK_MONOTONIC_RAW, ns)
  // when the worker began the current job, so that a callback timing its own work needs no
  // clock read of its own to start. 0 elsewhere.
  static uint64_t job_start_ns();
  // On a worker thread inside the callback: the tag the current job was queued with; 0
  // elsewhere.
  // Both belong to the thread, not to a pipeline: a job dropped by an add runs its callback
  // on the producer's thread, which sees 0, or the values of the job it runs when it is a
  // worker of another pipeline. Only a callback run with process true may rely on them.
  static uint64_t job_tag();

  // For a normal queue that drops when full: an add that finds it full first waits up to
  // `ns` for the worker to drain it to half (result 1 when it did), and drops the oldest
  // job only when the wait runs out. After a wait that ran out, adds drop at once until one finds the queue
  // drained to half. 0 (the default) drops at once.
  void set_room_wait_ns(uint64_t ns);

  const char* name() const { return name_.c_str(); }
  int worker_tid() const { return worker_tid_.load(); }

 private:
  // A caller of add_job_wait_done waiting for its job; linked while the job is queued or
  // being run, and marked done by the worker that finishes it.
  struct Waiter {
    int queue;
    uint64_t seq;
    bool done;
    Waiter* next;
  };

  int add_job_(void* job, bool high, uint64_t* seq_out, bool no_drop, Waiter* waiter,
               uint64_t tag = 0);

  // The steps of add_job_, each entered with the mutex held by `lock`; they run once per job
  // on the producer's thread and are inlined into it. AddCall is one add's state over the
  // rounds of its loop, AddStep what a step leaves the loop to do next.
  struct AddCall {
    CpQueue* q;  // the queue of the job's priority
    int qi;
    bool may_wait;     // a full queue makes the add wait for room instead of dropping
    int result;        // ADD_QUEUED, ADD_WAITED or ADD_DROPPED_OLDEST so far
    bool room_waited;  // the add has had its wait for room before a drop
    // Set once the add has waited or dropped a job: the pipeline was running when the call
    // came in, so a shutdown seen later is not a caller's fault.
    bool inside;
  };
  enum class AddStep { kAgain, kDropNew, kQueue };
  inline AddStep admit_locked_(std::unique_lock<std::mutex>& lock, AddCall& call);
  inline AddStep make_room_locked_(std::unique_lock<std::mutex>& lock, AddCall& call);
  inline void wait_for_room_locked_(std::unique_lock<std::mutex>& lock, AddCall& call);
  inline void wait_before_drop_locked_(std::unique_lock<std::mutex>& lock, AddCall& call,
                                       uint64_t wait_ns);
  inline bool drop_oldest_locked_(std::unique_lock<std::mutex>& lock, AddCall& call);
  inline int drop_new_locked_(std::unique_lock<std::mutex>& lock, int qi, void* job,
                              uint64_t* seq_out);
  inline uint64_t queue_locked_(const AddCall& call, void* job, uint64_t enqueue_ns,
                                uint64_t tag, bool no_drop);
  inline void link_waiter_locked_(Waiter* waiter, int qi, uint64_t seq);
  inline bool wake_worker_locked_(const CpQueue& q);
  void worker_loop_();
  void account_(int queue, const Job& job, bool process, uint64_t t0, uint64_t t1);
  void drain_unstarted_();
  // Wakes the idle workers when this thread holds back a wake-up (mutex held).
  void wake_deferred_locked_();
  static uint64_t now_ns_();

  std::string name_;
  int32_t priority_;
  CpQueue queue_;
  std::atomic<bool> block_when_full_{false};
  std::atomic<bool> paused_{false};
  int32_t process_threshold_;
  CpQueue high_queue_;
  int32_t worker_num_;
  std::vector<std::thread> workers_;
  Callback callback_;
  void* ctx_;
  std::mutex mutex_;
  std::condition_variable producer_cv_;  // paused producers
  std::condition_variable room_cv_[2];   // producers waiting for room, per queue
  std::condition_variable consumer_cv_;
  std::condition_variable done_cv_;
  int32_t idle_workers_ = 0;  // workers waiting for a job (under the mutex)
  std::atomic<uint64_t> room_wait_ns_{0};
  bool room_wait_spent_ = false;  // a wait for room ran out (under the mutex)
  int32_t room_waiters_ = 0;      // producers in that wait (under the mutex)
  std::condition_variable room_wait_cv_;
  int32_t launched_workers_ = 0;  // workers started by start() (under the mutex)
  int32_t running_workers_ = 0;   // of them, those that have entered their loop
  std::atomic<int32_t> started_{0};
  std::atomic<bool> shutdown_{true};
  size_t cpusetsize_;
  const cpu_set_t* cpuset_;
  bool safe_;
  uint64_t create_ns_;
  uint64_t wait_ns_[2] = {0, 0};
  uint64_t process_ns_[2] = {0, 0};
  uint64_t drop_ns_[2] = {0, 0};
  uint64_t added_[2] = {0, 0};
  uint64_t finished_[2] = {0, 0};
  uint64_t blocked_[2] = {0, 0};
  uint64_t dropped_[2] = {0, 0};
  uint64_t last_seq_[2] = {0, 0};
  uint64_t done_seq_[2] = {0, 0};
  uint64_t report_active_ns_ = 0;
  uint64_t report_elapsed_ns_ = 0;
  std::atomic<int32_t> worker_tid_{0};
  Waiter* waiters_ = nullptr;
};

}  // namespace quorvane
