#include "consumer_producer.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "log.h"
#include "utils.h"

namespace quorvane {

namespace {

// The pipeline whose worker loop runs on this thread, if any.
thread_local const ConsumerProducer* tls_worker_of = nullptr;
// The pipeline of this thread's wake batch, and whether a wake-up is held back for it.
thread_local const ConsumerProducer* tls_batch_of = nullptr;
thread_local bool tls_wake_deferred = false;
// The enqueue time stamped by this thread's wake batch (0: none; read the clock per add).
thread_local uint64_t tls_batch_stamp_ns = 0;
// The start of the job the worker on this thread runs (0 outside a job).
thread_local uint64_t tls_job_start_ns = 0;
// The tag of the job the worker on this thread runs (0 outside a job).
thread_local uint64_t tls_job_tag = 0;

}  // namespace

// ---------------------------------------------------------------------------------------
// CpQueue

ConsumerProducer::CpQueue::CpQueue(const char* name, int queue_size, bool safe)
    : name_(name ? name : ""),
      queue_size_(queue_size > 0 ? queue_size : 0),
      jobs_(static_cast<Job*>(calloc(queue_size_ > 0 ? queue_size_ : 1, sizeof(Job)))),
      safe_(safe) {
  QUOR_CHECK(jobs_, "%s cannot alloc %d jobs", name, queue_size_);
}

ConsumerProducer::CpQueue::~CpQueue() {
  if (safe_) QUOR_CHECK(count_ == 0, "%s count = %d", name_.c_str(), count_);
  free(jobs_);
}

int ConsumerProducer::CpQueue::add(const Job& job) {
  if (full()) return -1;
  jobs_[tail_] = job;
  if (++tail_ == queue_size_) tail_ = 0;
  if (tail_ == head_) full_ = true;
  empty_ = false;
  ++count_;
  if (safe_)
    QUOR_CHECK(count_ <= queue_size_, "%s count = %d queue_size_ = %d", name_.c_str(), count_,
               queue_size_);
  return count_;
}

int ConsumerProducer::CpQueue::pop(Job* job, bool peek) {
  if (empty_) {
    if (safe_) QUOR_CHECK(count_ == 0, "%s count = %d", name_.c_str(), count_);
    return 0;
  }
  if (safe_) QUOR_CHECK(count_ > 0, "%s count = %d", name_.c_str(), count_);
  *job = jobs_[head_];
  if (peek) return count_;
  const int before = count_;
  if (++head_ == queue_size_) head_ = 0;
  --count_;
  if (head_ == tail_) {
    empty_ = true;
    if (safe_) QUOR_CHECK(count_ == 0, "%s count = %d", name_.c_str(), count_);
  }
  full_ = false;
  return before;
}

// ---------------------------------------------------------------------------------------
// WakeBatch

ConsumerProducer::WakeBatch::WakeBatch(ConsumerProducer* cp) : cp_(cp) {
  if (!cp_) return;
  tls_batch_of = cp_;
  tls_wake_deferred = false;
  tls_batch_stamp_ns = 0;
}

ConsumerProducer::WakeBatch::~WakeBatch() {
  if (!cp_) return;
  const bool deferred = tls_wake_deferred;
  tls_batch_of = nullptr;
  tls_wake_deferred = false;
  tls_batch_stamp_ns = 0;
  // Every queued job went in while a worker was running or idle: with no wake-up held
  // back, a running worker takes the jobs before it waits again.
  if (deferred) cp_->consumer_cv_.notify_all();
}

bool ConsumerProducer::WakeBatch::pending() const {
  return cp_ && tls_batch_of == cp_ && tls_wake_deferred;
}

void ConsumerProducer::WakeBatch::flush() {
  if (!pending()) return;
  tls_wake_deferred = false;
  cp_->consumer_cv_.notify_all();
}

void ConsumerProducer::WakeBatch::stamp() {
  if (cp_ && tls_batch_of == cp_) tls_batch_stamp_ns = now_ns_();
}

void ConsumerProducer::wake_deferred_locked_() {
  if (tls_batch_of != this || !tls_wake_deferred) return;
  tls_wake_deferred = false;
  consumer_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------
// ConsumerProducer

uint64_t ConsumerProducer::now_ns_() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

ConsumerProducer::ConsumerProducer(const char* name, int priority, int worker_num,
                                   Callback callback, void* ctx, int queue_size,
                                   int process_threshold, int high_queue_size, size_t cpusetsize,
                                   const cpu_set_t* cpuset, bool safe)
    : name_(name ? name : ""),
      priority_(priority),
      queue_(name, queue_size, safe),
      process_threshold_(process_threshold),
      high_queue_(name, high_queue_size, safe),
      worker_num_(worker_num > 0 ? worker_num : 0),
      callback_(callback),
      ctx_(ctx),
      cpusetsize_(cpusetsize),
      cpuset_(cpuset),
      safe_(safe),
      create_ns_(now_ns_()) {
  if (process_threshold <= 0) {
    process_threshold_ = queue_.size();
    block_when_full_ = true;
  }
}

ConsumerProducer::~ConsumerProducer() {
  if (safe_)
    QUOR_CHECK(shutdown_.load() && !paused_.load(), "%s shutdown=%d paused=%d started=%d",
               name_.c_str(), shutdown_.load() ? 1 : 0, paused_.load() ? 1 : 0, started_.load());
  if (!workers_.empty() || !shutdown_.load()) {
    // Only reached without the consistency checks: stop the workers rather than leave
    // them running on a destroyed object.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    consumer_cv_.notify_all();
    producer_cv_.notify_all();
    room_cv_[0].notify_all();
    room_cv_[1].notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }
  drain_unstarted_();
}

void ConsumerProducer::drain_unstarted_() {
  // Jobs that no worker will ever take (queued before a start that never came, or with no
  // workers at all) still go back to their owner.
  for (;;) {
    Job job;
    int qi = 1;
    std::unique_lock<std::mutex> lock(mutex_);
    if (high_queue_.pop(&job, false) == 0) {
      qi = 0;
      if (queue_.pop(&job, false) == 0) return;
    }
    lock.unlock();
    callback_(job.job, ctx_, false);
    lock.lock();
    ++dropped_[qi];
  }
}

void ConsumerProducer::start() {
  ++started_;
  int32_t want;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = false;
    want = launched_workers_ += worker_num_;
  }
  for (int i = 0; i < worker_num_; ++i) workers_.emplace_back(&ConsumerProducer::worker_loop_, this);
  // Returns once every worker of this call runs its loop (its CPU set and priority
  // applied), instead of sleeping for a fixed time.
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_workers_ < want) done_cv_.wait(lock);
}

int ConsumerProducer::add_job_do_(void* job, bool high, uint64_t* seq_out, bool no_drop,
                                  uint64_t tag) {
  return add_job_(job, high, seq_out, no_drop, nullptr, tag);
}

// The helpers of add_job_ are parts of its loop, split out for reading: always inlined, so
// that the per-job path costs no call and the call's state stays in registers.
#define QUOR_CP_INLINE inline __attribute__((always_inline))

// Shutdown and pause, checked first in every round. kDropNew after a shutdown that came
// during the call or after a start (no worker may be left to take the job: it goes back
// now); kAgain after a wait for resume; kQueue otherwise, also before the first start (the
// job is queued for the workers to come).
QUOR_CP_INLINE ConsumerProducer::AddStep ConsumerProducer::admit_locked_(
    std::unique_lock<std::mutex>& lock, AddCall& call) {
  if (shutdown_.load(std::memory_order_relaxed)) {
    if (safe_ && !call.inside)
      QUOR_CHECK(!shutdown_.load(), "%s shutdown=%d started=%d", name_.c_str(),
                 shutdown_.load() ? 1 : 0, started_.load());
    return call.inside || started_.load(std::memory_order_relaxed) > 0 ? AddStep::kDropNew
                                                                        : AddStep::kQueue;
  }
  if (!paused_.load(std::memory_order_relaxed)) return AddStep::kQueue;
  call.inside = true;
  wake_deferred_locked_();
  producer_cv_.wait(lock);
  return AddStep::kAgain;
}

// The room check and the drop rule. kQueue when the queue has room; kAgain after a wait
// (of an add that may wait, or a dropping add's wait for room before its drop) or after
// the oldest job was dropped; kDropNew when the queue can never take a job or its oldest
// job may not be dropped.
QUOR_CP_INLINE ConsumerProducer::AddStep ConsumerProducer::make_room_locked_(
    std::unique_lock<std::mutex>& lock, AddCall& call) {
  const CpQueue& q = *call.q;
  if (q.size() == 0) return AddStep::kDropNew;  // a queue that can never take a job
  if (!q.full()) return AddStep::kQueue;
  if (call.may_wait) {
    wait_for_room_locked_(lock, call);
    return AddStep::kAgain;
  }
  const uint64_t room_wait_ns = room_wait_ns_.load(std::memory_order_relaxed);
  if (room_wait_ns && !call.room_waited && !room_wait_spent_) {
    wait_before_drop_locked_(lock, call, room_wait_ns);
    return AddStep::kAgain;
  }
  return drop_oldest_locked_(lock, call) ? AddStep::kAgain : AddStep::kDropNew;
}

// A producer that may not drop (high priority, no_drop, or a normal queue that blocks when
// full) waits until a worker has taken a job; a held wake-up of its batch is given first,
// so that the wait does not wait for its own held jobs.
QUOR_CP_INLINE void ConsumerProducer::wait_for_room_locked_(std::unique_lock<std::mutex>& lock,
                                                            AddCall& call) {
  call.result = ADD_WAITED;
  call.inside = true;
  wake_deferred_locked_();
  room_cv_[call.qi].wait(lock);
}

// A short stall of the worker is absorbed: wait up to wait_ns for room before dropping. A
// wait that runs out means the worker is really behind; the adds after it drop at once
// until the queue has drained to half.
QUOR_CP_INLINE void ConsumerProducer::wait_before_drop_locked_(
    std::unique_lock<std::mutex>& lock, AddCall& call, uint64_t wait_ns) {
  const CpQueue& q = *call.q;
  call.room_waited = true;
  call.inside = true;
  wake_deferred_locked_();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait_ns);
  ++room_waiters_;
  const bool room = room_wait_cv_.wait_until(lock, deadline, [&] {
    return q.count() <= q.size() / 2 || shutdown_.load(std::memory_order_relaxed) ||
           paused_.load(std::memory_order_relaxed);
  });
  --room_waiters_;
  if (room) {
    if (!q.full()) call.result = ADD_WAITED;
  } else {
    room_wait_spent_ = true;
  }
}

// The drop rule of a full dropping queue: its oldest job goes back to its owner (the
// callback runs with the mutex released) and true is returned; false, with the queue
// untouched, when that job is a no_drop one: the new job is dropped instead.
QUOR_CP_INLINE bool ConsumerProducer::drop_oldest_locked_(std::unique_lock<std::mutex>& lock,
                                                          AddCall& call) {
  CpQueue& q = *call.q;
  Job oldest;
  const int r = q.pop(&oldest, true);
  if (r == 0) {
    if (safe_) QUOR_CHECK(r, "%s r = %d", name_.c_str(), r);
    return false;
  }
  if (oldest.no_drop) return false;
  q.pop(&oldest, false);
  lock.unlock();
  callback_(oldest.job, ctx_, false);
  lock.lock();
  ++dropped_[call.qi];
  done_seq_[call.qi] = oldest.seq;
  done_cv_.notify_all();
  call.result = ADD_DROPPED_OLDEST;
  call.inside = true;
  return true;
}

// Hands the new job back to its owner on this thread and counts it as added and dropped;
// returns ADD_DROPPED with the mutex released.
QUOR_CP_INLINE int ConsumerProducer::drop_new_locked_(std::unique_lock<std::mutex>& lock,
                                                      int qi, void* job, uint64_t* seq_out) {
  ++added_[qi];
  lock.unlock();
  callback_(job, ctx_, false);
  lock.lock();
  ++dropped_[qi];
  lock.unlock();
  done_cv_.notify_all();
  if (seq_out) *seq_out = 0;
  return ADD_DROPPED;
}

// Queues the job in a queue with room and counts it (added, and blocked when the add
// waited for room); returns its sequence number.
QUOR_CP_INLINE uint64_t ConsumerProducer::queue_locked_(const AddCall& call, void* job,
                                                        uint64_t enqueue_ns, uint64_t tag,
                                                        bool no_drop) {
  CpQueue& q = *call.q;
  // The worker has caught up when an add finds room at once in a queue at most half full.
  if (room_wait_spent_ && call.result == ADD_QUEUED && call.qi == PRIORITY_NORMAL &&
      q.count() <= q.size() / 2)
    room_wait_spent_ = false;
  const Job entry = {job, enqueue_ns, ++last_seq_[call.qi], tag, no_drop};
  q.add(entry);
  ++added_[call.qi];
  if (call.result == ADD_WAITED) ++blocked_[call.qi];
  return entry.seq;
}

// Links the waiter of add_job_wait_done (if any) to the job just queued.
QUOR_CP_INLINE void ConsumerProducer::link_waiter_locked_(Waiter* waiter, int qi,
                                                          uint64_t seq) {
  if (!waiter) return;
  waiter->queue = qi;
  waiter->seq = seq;
  waiter->done = false;
  waiter->next = waiters_;
  waiters_ = waiter;
}

// After a job was queued: true when an idle worker is to be woken (after the unlock). A job
// of a wake batch wakes an idle worker only once the queue holds a batch; until then this
// thread holds the wake-up back.
QUOR_CP_INLINE bool ConsumerProducer::wake_worker_locked_(const CpQueue& q) {
  bool wake = idle_workers_ > 0;
  if (wake && tls_batch_of == this &&
      q.count() < (q.size() < kWakeBatch ? q.size() : kWakeBatch)) {
    tls_wake_deferred = true;
    wake = false;
  }
  if (wake && tls_batch_of == this) tls_wake_deferred = false;
  return wake;
}

int ConsumerProducer::add_job_(void* job, bool high, uint64_t* seq_out, bool no_drop,
                               Waiter* waiter, uint64_t tag) {
  const uint64_t enqueue_ns =
      tls_batch_of == this && tls_batch_stamp_ns ? tls_batch_stamp_ns : now_ns_();
  AddCall call = {high ? &high_queue_ : &queue_, high ? PRIORITY_HIGH : PRIORITY_NORMAL,
                  high || no_drop || block_when_full_.load(std::memory_order_relaxed),
                  ADD_QUEUED, false, false};

  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    AddStep step = admit_locked_(lock, call);
    if (step == AddStep::kQueue) step = make_room_locked_(lock, call);
    if (step == AddStep::kAgain) continue;
    if (step == AddStep::kDropNew) return drop_new_locked_(lock, call.qi, job, seq_out);

    const uint64_t seq = queue_locked_(call, job, enqueue_ns, tag, no_drop);
    link_waiter_locked_(waiter, call.qi, seq);
    const bool wake = wake_worker_locked_(*call.q);
    lock.unlock();
    if (wake) consumer_cv_.notify_one();
    if (seq_out) *seq_out = seq;
    return call.result;
  }
}

int ConsumerProducer::add_job_wait_done(void* job, bool high) {
  if (safe_) QUOR_CHECK(worker_num_ == 1, "add_job_until_done only support 1 worker");
  // Completion is judged by this very job being finished or dropped by a worker, not by
  // the queue's done_seq_, which an add-time drop of a later job can move past a job that
  // is still running.
  Waiter waiter = {0, 0, false, nullptr};
  const int result = add_job_(job, high, nullptr, true, &waiter);
  if (result == ADD_DROPPED) return result;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!waiter.done) done_cv_.wait(lock);
  return result;
}

void ConsumerProducer::account_(int qi, const Job& job, bool process, uint64_t t0, uint64_t t1) {
  wait_ns_[qi] += t0 > job.enqueue_ns ? t0 - job.enqueue_ns : 0;
  if (process) {
    ++finished_[qi];
    process_ns_[qi] += t1 - t0;
  } else {
    ++dropped_[qi];
    drop_ns_[qi] += t1 - t0;
  }
  done_seq_[qi] = job.seq;
  for (Waiter** w = &waiters_; *w; w = &(*w)->next) {
    Waiter* hit = *w;
    if (hit->queue == qi && hit->seq == job.seq) {
      *w = hit->next;
      hit->done = true;
      break;
    }
  }
}

void ConsumerProducer::worker_loop_() {
  tls_worker_of = this;
  if (cpuset_ && cpusetsize_) pthread_setaffinity_np(pthread_self(), cpusetsize_, cpuset_);
  const int tid = static_cast<int>(syscall(SYS_gettid));
  QUOR_LOG(QUOR_LOG_INFO, "thread %s starts. pid=%d target_priority=%d", name_.c_str(), tid, priority_);
  worker_tid_ = tid;
  QuorUtils::set_self_thread_priority(priority_);

  std::unique_lock<std::mutex> lock(mutex_);
  ++running_workers_;
  done_cv_.notify_all();
  // The end of the previous job while the worker has run jobs back to back: it is the start
  // of the next one as well (the take between them is part of that job's time), one clock
  // read per job. 0 after a wait or a yield, which are no job's time.
  uint64_t last_end_ns = 0;
  for (;;) {
    Job job;
    int qi;
    int count;
    for (;;) {
      if ((count = high_queue_.pop(&job, false)) > 0) {
        qi = PRIORITY_HIGH;
        break;
      }
      if ((count = queue_.pop(&job, false)) > 0) {
        qi = PRIORITY_NORMAL;
        break;
      }
      if (shutdown_.load(std::memory_order_relaxed)) {
        lock.unlock();
        consumer_cv_.notify_all();
        tls_worker_of = nullptr;
        return;
      }
      ++idle_workers_;
      consumer_cv_.wait(lock);
      --idle_workers_;
      last_end_ns = 0;
    }
    // A dropping producer that waits for room (set_room_wait_ns) is woken once the queue
    // has drained to half: woken for every job, it would refill one slot at a time and cost
    // the worker a wake-up per job while it catches up.
    const bool wake_room_waiter =
        qi == PRIORITY_NORMAL && room_waiters_ > 0 && count - 1 <= queue_.size() / 2;
    // A producer waiting for room is woken for every taken job: droppable producers may
    // keep the queue full, so a wake-up held back until it drains could wait for the whole
    // burst. A normal queue that blocks when full has no droppable producers: there the
    // waiting producer is woken once a batch of slots is free (then for every job taken
    // below that mark), so that it queues a batch per wake-up instead of one job per
    // futex wake of this worker. A woken producer that finds the pipeline paused waits for
    // resume, which wakes them all.
    const int free_mark = queue_.size() < 2 * kWakeBatch ? queue_.size() / 2 : kWakeBatch;
    const bool wake_room =
        qi == PRIORITY_HIGH || !block_when_full_.load(std::memory_order_relaxed) ||
        queue_.size() - (count - 1) >= free_mark;
    lock.unlock();
    if (wake_room_waiter) room_wait_cv_.notify_all();
    if (wake_room) room_cv_[qi].notify_one();

    const uint64_t t0 = last_end_ns ? last_end_ns : now_ns_();
    const bool process = qi == PRIORITY_HIGH || process_threshold_ >= count;
    tls_job_start_ns = t0;
    tls_job_tag = job.tag;
    callback_(job.job, ctx_, process);
    tls_job_start_ns = 0;
    tls_job_tag = 0;
    const uint64_t t1 = now_ns_();
    last_end_ns = t1;

    lock.lock();
    account_(qi, job, process, t0, t1);
    done_cv_.notify_all();
    if (priority_ > 0) {
      lock.unlock();
      sched_yield();
      lock.lock();
      last_end_ns = 0;
    }
  }
}

void ConsumerProducer::set_room_wait_ns(uint64_t ns) {
  room_wait_ns_.store(ns, std::memory_order_relaxed);
}

bool ConsumerProducer::is_worker_thread() const { return tls_worker_of == this; }

uint64_t ConsumerProducer::job_start_ns() { return tls_job_start_ns; }

uint64_t ConsumerProducer::job_tag() { return tls_job_tag; }

void ConsumerProducer::flush_and_pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Unlocked sums under the names the checks print (the public totals take the mutex).
  auto added_job_total_ = [this] { return static_cast<size_t>(added_[0] + added_[1]); };
  auto finished_job_total_ = [this] { return static_cast<size_t>(finished_[0] + finished_[1]); };
  auto dropped_job_total_ = [this] { return static_cast<size_t>(dropped_[0] + dropped_[1]); };
  if (safe_) QUOR_CHECK(!paused_, "paused_");
  paused_ = true;
  // Jobs queued by a wake batch may wait for their wake-up: the workers take them now.
  consumer_cv_.notify_all();
  while (added_job_total_() != finished_job_total_() + dropped_job_total_()) {
    if (safe_)
      QUOR_CHECK(added_job_total_() > finished_job_total_() + dropped_job_total_(),
                 "%zu should be bigger %zu + %zu", added_job_total_(), finished_job_total_(),
                 dropped_job_total_());
    done_cv_.wait(lock);
  }
}

void ConsumerProducer::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (safe_) QUOR_CHECK(paused_, "paused_");
    paused_ = false;
  }
  producer_cv_.notify_all();
  room_cv_[0].notify_all();
  room_cv_[1].notify_all();
}

void ConsumerProducer::shutdown() {
  print_stats();
  if (safe_)
    QUOR_CHECK(!shutdown_.load(), "%s shutdown=%d started=%d", name_.c_str(),
               shutdown_.load() ? 1 : 0, started_.load());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  consumer_cv_.notify_all();
  producer_cv_.notify_all();
  room_cv_[0].notify_all();
  room_cv_[1].notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self)
      t.detach();  // shut down from its own callback: this thread ends after the job
    else
      t.join();
  }
  workers_.clear();
}

size_t ConsumerProducer::added_job_total_() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(added_[0] + added_[1]);
}

size_t ConsumerProducer::finished_job_total_() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(finished_[0] + finished_[1]);
}

size_t ConsumerProducer::dropped_job_total_() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(dropped_[0] + dropped_[1]);
}

void ConsumerProducer::print_stats() {
  char buf[1024];
  get_stats_string(buf, sizeof buf);
  QUOR_LOG(QUOR_LOG_INFO, "%s", buf);
}

void ConsumerProducer::get_stats_string(char* buf, size_t buf_len) {
  if (!buf || buf_len == 0) return;
  buf[0] = '\0';
  size_t used = 0;
  // False (and the text cut at the last byte) when a chunk did not fit.
  auto fits = [&](int n) {
    if (n < 0 || static_cast<size_t>(n) >= buf_len - used) {
      buf[buf_len - 1] = '\0';
      return false;
    }
    used += static_cast<size_t>(n);
    return true;
  };

  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t active = 0;
  for (int qi = 0; qi < 2; ++qi) {
    if (added_[qi] == 0) continue;
    const uint64_t taken = finished_[qi] + dropped_[qi];
    const uint64_t wait_us = taken ? wait_ns_[qi] / taken / 1000 : 0;
    const uint64_t process_us = finished_[qi] ? process_ns_[qi] / finished_[qi] / 1000 : 0;
    const uint64_t drop_us = drop_ns_[qi] ? drop_ns_[qi] / dropped_[qi] / 1000 : 0;
    const int n =
        snprintf(buf + used, buf_len - used,
                 "%s queue#%d added=%zu finished=%zu dropped=%zu blocked=%zu "
                 "wait=%zuus process=%zuus drop=%zuus pid=%d ",
                 name_.c_str(), qi, static_cast<size_t>(added_[qi]),
                 static_cast<size_t>(finished_[qi]), static_cast<size_t>(dropped_[qi]),
                 static_cast<size_t>(blocked_[qi]), static_cast<size_t>(wait_us),
                 static_cast<size_t>(process_us), static_cast<size_t>(drop_us), worker_tid_.load());
    if (!fits(n)) return;
    active += process_ns_[qi] + drop_ns_[qi];
  }

  const uint64_t elapsed = now_ns_() - create_ns_;
  if (elapsed == 0 || active == 0) return;
  const uint64_t recent_elapsed = elapsed - report_elapsed_ns_;
  const uint64_t recent_active = active > report_active_ns_ ? active - report_active_ns_ : 0;
  const bool recent = recent_elapsed != 0 && recent_active != 0;
  const double recent_ratio = recent ? 100.0 * recent_active / recent_elapsed : 0.0;
  const double total_ratio = 100.0 * active / elapsed;
  const int n = snprintf(buf + used, buf_len - used,
                         "elapsed_time=%zu/%zums active_time=%zu/%zums ratio=%.2f%%/%.2f%%",
                         static_cast<size_t>(recent_elapsed / 1000000),
                         static_cast<size_t>(elapsed / 1000000),
                         static_cast<size_t>(recent_active / 1000000),
                         static_cast<size_t>(active / 1000000), recent_ratio, total_ratio);
  if (!fits(n)) return;
  if (recent) {
    report_active_ns_ = active;
    report_elapsed_ns_ = elapsed;
  }
}

}  // namespace quorvane
