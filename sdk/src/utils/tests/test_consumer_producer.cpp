// test-labels: threaded
#include "consumer_producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "wait_util.h"

using quorvane::ConsumerProducer;
using quortest::wait_for;

namespace {

// Tests a ConsumerProducer pipeline by passing small integers as job pointers and recording what
// its callback receives. Rec notes the id, process flag and thread of each callback and can hold
// the worker inside one chosen job, so that a test can fill the queue while nothing drains it.
// Most tests arm the gate, add the gate job, wait until the worker is in it, queue more jobs, open
// the gate, shut down and then compare the record with the counters. Adder runs an add that should
// block on a thread of its own. The later parts cover wake batches, a randomised stress run with a
// counting callback, and death tests of the consistency checks.
void* J(uintptr_t id) { return reinterpret_cast<void*>(id); }

// Records every callback; one job id can be made a gate that holds the worker inside
// its callback until opened.
struct Rec {
  struct Call {
    uintptr_t id;
    bool process;
    std::thread::id thread;
    bool on_worker;
  };
  // Guards calls and the gate fields, which the worker, the adding threads and the test thread all
  // touch. cp is not covered: make() sets it before the pipeline starts.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  ConsumerProducer* cp = nullptr;
  // Job ids used with Rec start at 1. A job 0 would match this default while gate_open is false
  // and be held.
  uintptr_t gate_id = 0;
  bool gate_entered = false;
  bool gate_open = false;

  // The call is recorded before the gate is checked, so total() and count() already include a job
  // that is still held in its callback.
  static int cb(void* job, void* ctx, bool process) {
    Rec* r = static_cast<Rec*>(ctx);
    const uintptr_t id = reinterpret_cast<uintptr_t>(job);
    std::unique_lock<std::mutex> lock(r->m);
    r->calls.push_back({id, process, std::this_thread::get_id(), r->cp && r->cp->is_worker_thread()});
    if (id == r->gate_id && !r->gate_open) {
      r->gate_entered = true;
      r->cv.notify_all();
      // Waiting releases m, so callbacks on other threads can still record and the test can read
      // the record while the worker is held. After 30 seconds the job goes on even if nobody
      // opened the gate.
      r->cv.wait_for(lock, std::chrono::seconds(30), [r] { return r->gate_open; });
    }
    return 0;
  }

  // Call this before adding the gate job, and only when no callback is still waiting at an earlier
  // gate: resetting gate_open would keep that one held.
  void set_gate(uintptr_t id) {
    std::lock_guard<std::mutex> lock(m);
    gate_id = id;
    gate_entered = false;
    gate_open = false;
  }
  // Returns false if the gate job has not reached its callback within 20 seconds. On true, the
  // worker has taken the job out of the queue and runs nothing else until open_gate.
  bool wait_gate_entered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return gate_entered; });
  }
  // The gate stays open until the next set_gate, so opening it before the job arrives lets that
  // job straight through.
  void open_gate() {
    std::lock_guard<std::mutex> lock(m);
    gate_open = true;
    cv.notify_all();
  }
  int count(uintptr_t id) {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (auto& c : calls) n += c.id == id;
    return n;
  }
  size_t total() {
    std::lock_guard<std::mutex> lock(m);
    return calls.size();
  }
  // Gives the first call with this id, as a copy because calls may grow and move its elements. If
  // there is none the id is 0, which tells a missing call from one with process false.
  Call call_of(uintptr_t id) {
    std::lock_guard<std::mutex> lock(m);
    for (auto& c : calls)
      if (c.id == id) return c;
    return {0, false, {}, false};
  }
  // Ids in the order their callbacks began, including jobs handed back on an adding thread.
  std::vector<uintptr_t> order() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<uintptr_t> v;
    for (auto& c : calls) v.push_back(c.id);
    return v;
  }
};

// rec must outlive the pipeline, since even the destructor can hand jobs back through the
// callback. The tests therefore declare rec first, so that it is destroyed last.
std::unique_ptr<ConsumerProducer> make(Rec& rec, int queue_size, int threshold, int high_size = 0,
                                       bool safe = true, int workers = 1) {
  auto cp = std::make_unique<ConsumerProducer>("cp_test", 0, workers, &Rec::cb, &rec, queue_size,
                                               threshold, high_size, 0, nullptr, safe);
  // Set before start(), so callbacks on the worker can ask is_worker_thread(). It stays null only
  // until here.
  rec.cp = cp.get();
  return cp;
}

std::string stats(ConsumerProducer& cp) {
  char buf[1024];
  cp.get_stats_string(buf, sizeof buf);
  return buf;
}

// Runs add_job_do_ on a thread of its own and lets the test see when it blocks.
struct Adder {
  // Stays 0 until the thread runs, which is how wait_blocked knows that there is a thread to look
  // at.
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  // result and seq are plain fields written by the thread, so read them only after join().
  int result = -1;
  uint64_t seq = 0;
  std::thread t;
  Adder(ConsumerProducer& cp, uintptr_t id, bool high, bool no_drop) {
    // The thread is started in the body, when all fields are initialised. It keeps this, so an
    // Adder must stay in place, and it must be joined before destruction or std::thread terminates
    // the program.
    t = std::thread([this, &cp, id, high, no_drop] {
      tid = quortest::self_tid();
      result = cp.add_job_do_(J(id), high, &seq, no_drop);
      done = true;
    });
  }
  // A sleeping thread alone is no proof of a blocked add, so done must also still be false. The
  // first wait is needed because the thread id is unknown until the thread has started.
  bool wait_blocked() {
    return wait_for([this] { return tid.load() != 0; }) && quortest::wait_sleeping(tid.load()) &&
           !done.load();
  }
  void join() { t.join(); }
};

}  // namespace

// ----------------------------------------------------------------------------------------
// Add results. The worker is held inside a gate job so that the queue content is fixed.

struct AddCase {
  const char* name;
  int threshold;
  std::vector<bool> queued_no_drop;  // jobs 1.. queued behind the gate
  bool new_no_drop;                  // the added job 10
  // The result code as a number. In the table 0 goes with plain queueing, 1 with a wait, 2 with
  // the new job dropped and 3 with the oldest one dropped.
  int expect;
  uintptr_t dropped_on_adder;  // job handed back on the adding thread (0: none)
};

class AddResult : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddResult, ResultSequenceCountersAndEveryJobOnce) {
  const AddCase& c = GetParam();
  Rec rec;
  // Two slots: two entries in queued_no_drop fill the queue, one entry leaves room for job 10.
  auto cp = make(rec, 2, c.threshold);
  cp->start();
  rec.set_gate(100);
  ASSERT_EQ(0, cp->add_job_do_(J(100), false, nullptr, true));
  // Job 100 must have left the queue before the others go in. While it still sat there it would
  // use one of the two slots and the case would start from a different fill level.
  ASSERT_TRUE(rec.wait_gate_entered());
  for (size_t i = 0; i < c.queued_no_drop.size(); ++i)
    ASSERT_EQ(0, cp->add_job_do_(J(i + 1), false, nullptr, c.queued_no_drop[i]));

  int result;
  // A value no add here would give, so the 0 expected for a dropped job must have been written by
  // the call.
  uint64_t seq = 12345;
  // A waiting add would block this thread with the gate shut, and nobody could open it. It
  // therefore runs in an Adder, and the gate opens only after the add is seen to block.
  if (c.expect == ConsumerProducer::ADD_WAITED) {
    Adder adder(*cp, 10, false, c.new_no_drop);
    ASSERT_TRUE(adder.wait_blocked());
    rec.open_gate();
    adder.join();
    result = adder.result;
    seq = adder.seq;
  } else {
    result = cp->add_job_do_(J(10), false, &seq, c.new_no_drop);
    if (c.dropped_on_adder) {
      // Handed back at once, on this thread, with process false.
      auto call = rec.call_of(c.dropped_on_adder);
      EXPECT_EQ(call.id, c.dropped_on_adder);
      EXPECT_FALSE(call.process);
      EXPECT_EQ(call.thread, std::this_thread::get_id());
      EXPECT_FALSE(call.on_worker);
    }
    rec.open_gate();
  }
  EXPECT_EQ(c.expect, result);
  // Sequence numbers start at 1 with the gate job. With two jobs queued these get 2 and 3, so job
  // 10 gets 4, which is 2 + 2. A dropped new job gets 0.
  EXPECT_EQ(result == ConsumerProducer::ADD_DROPPED ? 0u : c.queued_no_drop.size() + 2, seq);
  cp->shutdown();

  // The gate job, the queued ones and job 10.
  const size_t jobs = c.queued_no_drop.size() + 2;
  EXPECT_EQ(jobs, rec.total());
  EXPECT_EQ(1, rec.count(100));
  EXPECT_EQ(1, rec.count(10));
  for (size_t i = 0; i < c.queued_no_drop.size(); ++i) EXPECT_EQ(1, rec.count(i + 1));
  const bool dropped = result == ConsumerProducer::ADD_DROPPED || result == ConsumerProducer::ADD_DROPPED_OLDEST;
  // A dropped job still counts as added. In full_drops_oldest 4 jobs are added, 1 is dropped and 3
  // are finished.
  EXPECT_EQ(jobs, cp->added_job_total_());
  // The only drop is the one made by the add. Two queued jobs do not exceed threshold 2, and with
  // threshold 0 the worker does not drop.
  EXPECT_EQ(dropped ? 1u : 0u, cp->dropped_job_total_());
  EXPECT_EQ(jobs - (dropped ? 1 : 0), cp->finished_job_total_());
  const std::string s = stats(*cp);
  EXPECT_NE(std::string::npos,
            s.find("blocked=" + std::to_string(result == ConsumerProducer::ADD_WAITED ? 1 : 0)))
      << s;
}

// Only the oldest job is considered for dropping: in full_oldest_no_drop_drops_new job 1 is
// protected, and job 10 goes although job 2 could be dropped. With threshold 0 a full queue makes
// the add wait even for droppable jobs.
INSTANTIATE_TEST_SUITE_P(
    Table, AddResult,
    ::testing::Values(AddCase{"room", 2, {false}, false, 0, 0},
                      AddCase{"full_drops_oldest", 2, {false, false}, false, 3, 1},
                      AddCase{"full_oldest_no_drop_drops_new", 2, {true, false}, false, 2, 10},
                      AddCase{"full_no_drop_waits", 2, {false, false}, true, 1, 0},
                      AddCase{"threshold0_waits", 0, {false, false}, false, 1, 0},
                      AddCase{"threshold0_never_drops_no_drop", 0, {true, true}, false, 1, 0}),
    [](const ::testing::TestParamInfo<AddCase>& i) { return std::string(i.param.name); });

// ----------------------------------------------------------------------------------------

// A dropping queue with a wait for room: a stall of the worker shorter than the wait drops
// nothing; once a wait has run out, the adds drop the oldest at once, until the queue has
// drained to half and a full queue is waited for again.
TEST(ConsumerProducer, RoomWaitAbsorbsAStallAndDropsOnceItRunsOut) {
  Rec rec;
  auto cp = make(rec, 2, 2);
  cp->start();
  auto hold_worker_and_fill = [&](uintptr_t gate, uintptr_t a, uintptr_t b) {
    rec.set_gate(gate);
    ASSERT_EQ(0, cp->add_job_do_(J(gate)));
    ASSERT_TRUE(rec.wait_gate_entered());
    ASSERT_EQ(0, cp->add_job_do_(J(a)));
    ASSERT_EQ(0, cp->add_job_do_(J(b)));
  };

  // An add into the full queue blocks; the worker then frees room and the add queues.
  auto add_while_room_comes = [&](uintptr_t id) {
    Adder adder(*cp, id, false, false);
    ASSERT_TRUE(adder.wait_blocked());
    rec.open_gate();
    adder.join();
    EXPECT_EQ(ConsumerProducer::ADD_WAITED, adder.result);
  };
  // Room comes while the producer waits: it queues, nothing is dropped.
  cp->set_room_wait_ns(60ull * 1000000000ull);
  hold_worker_and_fill(100, 1, 2);
  ASSERT_NO_FATAL_FAILURE(add_while_room_comes(10));
  ASSERT_TRUE(wait_for([&] { return rec.total() == 4; }));
  EXPECT_EQ(0u, cp->dropped_job_total_());

  // The wait runs out: the oldest is dropped on the producer's thread.
  cp->set_room_wait_ns(20ull * 1000000);
  hold_worker_and_fill(200, 21, 22);
  EXPECT_EQ(ConsumerProducer::ADD_DROPPED_OLDEST, cp->add_job_do_(J(23)));
  EXPECT_FALSE(rec.call_of(21).process);
  EXPECT_FALSE(rec.call_of(21).on_worker);
  // The next add drops at once, however long the wait is now.
  cp->set_room_wait_ns(60ull * 1000000000ull);
  {
    Adder adder(*cp, 24, false, false);
    EXPECT_TRUE(wait_for([&] { return adder.done.load(); }));
    rec.open_gate();
    adder.join();
    EXPECT_EQ(ConsumerProducer::ADD_DROPPED_OLDEST, adder.result);
  }
  EXPECT_FALSE(rec.call_of(22).process);
  ASSERT_TRUE(wait_for([&] { return rec.total() == 9; }));
  EXPECT_EQ(2u, cp->dropped_job_total_());

  // Drained: a full queue is waited for again.
  hold_worker_and_fill(300, 31, 32);
  ASSERT_NO_FATAL_FAILURE(add_while_room_comes(33));
  cp->shutdown();
  EXPECT_EQ(13u, rec.total());
  EXPECT_EQ(2u, cp->dropped_job_total_());
  EXPECT_EQ(11u, cp->finished_job_total_());
}

TEST(ConsumerProducer, JobsAboveThresholdArePassedWithProcessFalse) {
  Rec rec;
  // Four slots hold the three jobs, so no add drops anything. The drop is decided when the worker
  // takes a job and sees how many are queued: 3 for job 1, then 2 and 1.
  auto cp = make(rec, 4, 2);
  cp->start();
  rec.set_gate(100);
  cp->add_job_do_(J(100));
  ASSERT_TRUE(rec.wait_gate_entered());
  for (uintptr_t id = 1; id <= 3; ++id) ASSERT_EQ(0, cp->add_job_do_(J(id)));
  rec.open_gate();
  cp->shutdown();
  ASSERT_EQ((std::vector<uintptr_t>{100, 1, 2, 3}), rec.order());
  EXPECT_FALSE(rec.call_of(1).process);  // three queued > threshold 2
  EXPECT_TRUE(rec.call_of(2).process);
  EXPECT_TRUE(rec.call_of(3).process);
  // Unlike a drop from a full queue, this one is handed back on the worker thread.
  EXPECT_TRUE(rec.call_of(1).on_worker);
  EXPECT_EQ(1u, cp->dropped_job_total_());
  EXPECT_EQ(3u, cp->finished_job_total_());
}

TEST(ConsumerProducer, HighPriorityQueueIsServedFirstAndAlwaysProcessed) {
  Rec rec;
  auto cp = make(rec, 4, 1, 2);
  cp->start();
  rec.set_gate(100);
  cp->add_job_do_(J(100));
  ASSERT_TRUE(rec.wait_gate_entered());
  // The normal jobs go in first, so the order checked below can only come from priority, not from
  // arrival.
  cp->add_job_do_(J(1));
  cp->add_job_do_(J(2));
  cp->add_job_do_(J(11), true);
  cp->add_job_do_(J(12), true);
  rec.open_gate();
  // All five callbacks must have begun before the gate is set again for job 200.
  ASSERT_TRUE(wait_for([&] { return rec.total() == 5; }));
  EXPECT_EQ((std::vector<uintptr_t>{100, 11, 12, 1, 2}), rec.order());
  EXPECT_TRUE(rec.call_of(11).process);
  EXPECT_TRUE(rec.call_of(12).process);  // two high jobs queued, threshold 1: still processed
  // Two normal jobs are queued when job 1 is taken, above the threshold of 1. One is left for job
  // 2, so that one is processed.
  EXPECT_FALSE(rec.call_of(1).process);
  EXPECT_TRUE(rec.call_of(2).process);

  // A full high-priority queue makes the producer wait, it never drops.
  rec.set_gate(200);
  cp->add_job_do_(J(200), true);
  ASSERT_TRUE(rec.wait_gate_entered());
  uint64_t seq = 0;
  // Jobs 21 and 22 fill the high-priority queue of two, as job 200 is already inside its callback.
  EXPECT_EQ(0, cp->add_job_do_(J(21), true, &seq));
  EXPECT_EQ(0, cp->add_job_do_(J(22), true));
  {
    Adder adder(*cp, 23, true, false);
    ASSERT_TRUE(adder.wait_blocked());
    rec.open_gate();
    adder.join();
    EXPECT_EQ(ConsumerProducer::ADD_WAITED, adder.result);
    // The high-priority queue has numbered 11, 12, 200 and 21 as 1 to 4, so seq is 4, job 22 gets
    // 5 and job 23 gets 6.
    EXPECT_EQ(seq + 2, adder.seq);  // each queue counts on its own
  }
  cp->shutdown();
  for (uintptr_t id : {21, 22, 23}) EXPECT_EQ(1, rec.count(id));
  // The six are 11, 12, 200, 21, 22 and 23, and the one blocked add is job 23.
  EXPECT_NE(std::string::npos, stats(*cp).find("cp_test queue#1 added=6 finished=6 dropped=0 blocked=1"));
}

TEST(ConsumerProducer, FlushAndPauseWaitsForQueuedJobsAndHoldsProducers) {
  Rec rec;
  auto cp = make(rec, 8, 8);
  cp->start();
  cp->flush_and_pause();  // idle: returns at once
  cp->resume();

  rec.set_gate(100);
  cp->add_job_do_(J(100));
  ASSERT_TRUE(rec.wait_gate_entered());
  for (uintptr_t id = 1; id <= 3; ++id) cp->add_job_do_(J(id));
  std::atomic<int> ftid{0};
  std::atomic<bool> flushed{false};
  size_t seen_at_flush = 0;
  std::thread flusher([&] {
    ftid = quortest::self_tid();
    cp->flush_and_pause();
    // Taken as soon as the flush returns: 4 means that job 100 and the three behind it had all
    // been called by then. The plain variable is read only after the join.
    seen_at_flush = rec.total();
    flushed = true;
  });
  ASSERT_TRUE(wait_for([&] { return ftid.load() != 0; }));
  ASSERT_TRUE(quortest::wait_sleeping(ftid));
  EXPECT_FALSE(flushed.load());
  rec.open_gate();
  flusher.join();
  EXPECT_EQ(4u, seen_at_flush);

  // Paused: a producer waits and adds nothing until resume.
  Adder adder(*cp, 50, false, false);
  ASSERT_TRUE(adder.wait_blocked());
  // Still jobs 100, 1, 2 and 3: a producer held by a pause is not counted until its job goes in.
  EXPECT_EQ(4u, cp->added_job_total_());
  cp->resume();
  adder.join();
  // A wait for resume is not reported as ADD_WAITED, which stands for waiting on a full queue.
  EXPECT_EQ(ConsumerProducer::ADD_QUEUED, adder.result);
  cp->shutdown();
  EXPECT_EQ(1, rec.count(50));
  EXPECT_TRUE(rec.call_of(50).process);
}

TEST(ConsumerProducer, ShutdownRunsEveryQueuedJob) {
  Rec rec;
  // Threshold 0 turns dropping off, so all eight jobs of a full queue must arrive with process
  // true.
  auto cp = make(rec, 8, 0);
  cp->start();
  rec.set_gate(100);
  cp->add_job_do_(J(100));
  ASSERT_TRUE(rec.wait_gate_entered());
  for (uintptr_t id = 1; id <= 8; ++id) ASSERT_EQ(0, cp->add_job_do_(J(id)));
  // Shutdown waits for the worker, which is held at the gate, so it needs its own thread while
  // this one opens the gate. Whichever comes first, the queued jobs must still run.
  std::thread stopper([&] { cp->shutdown(); });
  rec.open_gate();
  stopper.join();
  ASSERT_EQ(9u, rec.total());
  for (uintptr_t id = 1; id <= 8; ++id) {
    EXPECT_EQ(1, rec.count(id));
    EXPECT_TRUE(rec.call_of(id).process);
  }
}

// Producers waiting for room: one is woken for every job a worker takes, so that droppable
// producers keeping the queue full cannot hold a no-drop producer back until the queue drains.

// Worker callback that waits for a token before each job (none: the worker stays inside).
struct Tokens {
  std::mutex m;
  std::condition_variable cv;
  int tokens = 0;
  int entered = 0;
  static int cb(void*, void* ctx, bool) {
    Tokens* t = static_cast<Tokens*>(ctx);
    std::unique_lock<std::mutex> lock(t->m);
    ++t->entered;
    t->cv.notify_all();
    t->cv.wait_for(lock, std::chrono::seconds(30), [t] { return t->tokens > 0; });
    if (t->tokens > 0) --t->tokens;
    return 0;
  }
  void give(int n) {
    std::lock_guard<std::mutex> lock(m);
    tokens += n;
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
  }
};

TEST(ConsumerProducer, WaitingProducerIsWokenByTheFirstTakenJob) {
  Tokens tokens;
  ConsumerProducer cp("cp_test", 0, 1, &Tokens::cb, &tokens, 4, 4, 0, 0, nullptr, true);
  cp.start();
  ASSERT_EQ(ConsumerProducer::ADD_QUEUED, cp.add_job_do_(J(100)));
  ASSERT_TRUE(tokens.wait_entered(1));
  for (uintptr_t id = 1; id <= 4; ++id) ASSERT_EQ(ConsumerProducer::ADD_QUEUED, cp.add_job_do_(J(id)));
  {
    Adder adder(cp, 50, false, true);
    ASSERT_TRUE(adder.wait_blocked());
    // The worker finishes job 100 and takes job 1, and stays there: one slot is free.
    tokens.give(1);
    ASSERT_TRUE(tokens.wait_entered(2));
    EXPECT_TRUE(wait_for([&] { return adder.done.load(); }));
    tokens.give(100);
    adder.join();
    EXPECT_EQ(ConsumerProducer::ADD_WAITED, adder.result);
  }
  cp.shutdown();
  EXPECT_EQ(6u, cp.finished_job_total_());
}

// Two droppable producers keep a 60-job queue full in front of a worker at 200 us a job
// while one producer adds 20 jobs that may not be dropped: those go in during the burst.
TEST(ConsumerProducer, NoDropProducerProgressesUnderSustainedDrops) {
  struct Slow {
    static int cb(void*, void*, bool process) {
      if (process) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return 0;
    }
  };
  ConsumerProducer cp("cp_test", 0, 1, &Slow::cb, nullptr, 60, 60, 0, 0, nullptr, true);
  cp.start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> droppers;
  for (int p = 0; p < 2; ++p) {
    droppers.emplace_back([&] {
      while (!stop.load()) cp.add_job_do_(J(1));
    });
  }
  ASSERT_TRUE(wait_for([&] { return cp.dropped_job_total_() > 1000; }));
  std::atomic<int> added{0};
  std::thread no_drop([&] {
    for (int i = 0; i < 20; ++i) {
      cp.add_job_do_(J(2), false, nullptr, true);
      ++added;
    }
  });
  wait_for([&] { return added.load() == 20; });
  const int added_during_burst = added.load();
  const size_t dropped_before_stop = cp.dropped_job_total_();
  stop = true;
  for (auto& t : droppers) t.join();
  no_drop.join();
  EXPECT_EQ(20, added_during_burst);
  EXPECT_GT(dropped_before_stop, 1000u);
  cp.shutdown();
}

// A producer waiting for room when the pipeline shuts down gets its job handed back
// instead of hanging, with or without the consistency checks.
class ShutdownWithWaitingProducer : public ::testing::TestWithParam<bool> {};

TEST_P(ShutdownWithWaitingProducer, JobComesBackDropped) {
  Rec rec;
  auto cp = make(rec, 2, 0, 0, GetParam());
  cp->start();
  rec.set_gate(100);
  cp->add_job_do_(J(100));
  ASSERT_TRUE(rec.wait_gate_entered());
  cp->add_job_do_(J(1));
  cp->add_job_do_(J(2));
  Adder adder(*cp, 99, false, true);
  // The add must already be waiting when shutdown begins. With the checks on, an add that starts
  // after shutdown aborts the process.
  ASSERT_TRUE(adder.wait_blocked());
  std::thread stopper([&] { cp->shutdown(); });
  // Joining before open_gate shows that the producer is released by the shutdown itself, as no
  // slot can come free while the worker is held.
  adder.join();  // returns while the worker is still held
  EXPECT_EQ(ConsumerProducer::ADD_DROPPED, adder.result);
  EXPECT_EQ(0u, adder.seq);
  EXPECT_EQ(1, rec.count(99));
  EXPECT_FALSE(rec.call_of(99).process);
  rec.open_gate();
  stopper.join();
  // Jobs 100, 1 and 2 from the worker and job 99 handed back.
  EXPECT_EQ(4u, rec.total());
  EXPECT_EQ(1, rec.count(1));
  EXPECT_EQ(1, rec.count(2));
  EXPECT_EQ(cp->added_job_total_(), cp->finished_job_total_() + cp->dropped_job_total_());
}

INSTANTIATE_TEST_SUITE_P(SafeAndUnsafe, ShutdownWithWaitingProducer, ::testing::Bool());

TEST(ConsumerProducer, PausedProducerIsReleasedByShutdown) {
  Rec rec;
  auto cp = make(rec, 4, 4);
  cp->start();
  cp->flush_and_pause();
  Adder adder(*cp, 7, false, false);
  ASSERT_TRUE(adder.wait_blocked());
  cp->resume();  // the safe destructor wants an unpaused pipeline
  adder.join();
  cp->flush_and_pause();
  Adder adder2(*cp, 8, false, false);
  ASSERT_TRUE(adder2.wait_blocked());
  std::thread stopper([&] { cp->shutdown(); });
  // The pipeline is still paused here, so only the shutdown can have let this producer go.
  adder2.join();
  stopper.join();
  EXPECT_EQ(ConsumerProducer::ADD_DROPPED, adder2.result);
  EXPECT_EQ(1, rec.count(7));
  EXPECT_EQ(1, rec.count(8));
  // The pause outlives the shutdown, and the destructor of a checked pipeline aborts if paused is
  // still set.
  cp->resume();
}

TEST(ConsumerProducer, UnsafeAddAfterShutdownHandsTheJobBack) {
  Rec rec;
  // Built without the checks: with them the first add below would abort instead of returning
  // ADD_DROPPED.
  auto cp = make(rec, 4, 4, 1, false);
  cp->start();
  cp->shutdown();
  uint64_t seq = 9;
  EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_do_(J(1), false, &seq));
  EXPECT_EQ(0u, seq);
  // There is no worker left to finish the job, so this call must return rather than wait for it.
  EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_wait_done(J(2)));
  EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_do_(J(3), true));
  EXPECT_EQ(3u, rec.total());
  for (uintptr_t id = 1; id <= 3; ++id) EXPECT_FALSE(rec.call_of(id).process);
}

TEST(ConsumerProducer, UnsafeJobsQueuedBeforeStartRunAtStartOrComeBackAtDestruction) {
  Rec rec;
  {
    auto cp = make(rec, 4, 4, 0, false);
    // Possible only without the checks, which abort on an add before start.
    EXPECT_EQ(0, cp->add_job_do_(J(1)));
    cp->start();
    ASSERT_TRUE(wait_for([&] { return rec.total() == 1; }));
    EXPECT_TRUE(rec.call_of(1).process);
    cp->shutdown();
  }
  {
    auto cp = make(rec, 4, 4, 0, false);
    // This pipeline is never started. Its destructor at the end of the block must hand both jobs
    // back with process false.
    cp->add_job_do_(J(2));
    cp->add_job_do_(J(3));
  }
  EXPECT_EQ(3u, rec.total());
  EXPECT_FALSE(rec.call_of(2).process);
  EXPECT_FALSE(rec.call_of(3).process);
}

TEST(ConsumerProducer, ZeroSizedQueueNeverTakesAJob) {
  Rec rec;
  // Both thresholds matter: 0 normally makes a full queue wait, but with no slots that wait could
  // never end, so the job must be dropped there too.
  for (int threshold : {0, 4}) {
    auto cp = make(rec, 0, threshold, 0);
    cp->start();
    uint64_t seq = 5;
    EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_do_(J(1), false, &seq));
    EXPECT_EQ(0u, seq);
    EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_do_(J(2), false, nullptr, true));
    EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_do_(J(3), true));
    EXPECT_EQ(ConsumerProducer::ADD_DROPPED, cp->add_job_wait_done(J(4)));
    // Nothing ran on a worker, so the text has no elapsed time.
    const std::string s = stats(*cp);
    // Jobs 1, 2 and 4 went to the normal queue and job 3 to the high-priority one.
    EXPECT_NE(std::string::npos, s.find("queue#0 added=3 finished=0 dropped=3")) << s;
    EXPECT_NE(std::string::npos, s.find("queue#1 added=1 finished=0 dropped=1")) << s;
    EXPECT_EQ(std::string::npos, s.find("elapsed_time")) << s;
    cp->shutdown();
  }
  // Four jobs for each of the two thresholds, each handed back once.
  EXPECT_EQ(8u, rec.total());
}

// The worker is inside job S sent with add_job_wait_done; the queue fills and one more
// droppable job displaces the oldest queued one. The waiter must go on waiting until S
// itself is done.
TEST(ConsumerProducer, WaitDoneDoesNotReturnBeforeItsJobIsDone) {
  Rec rec;
  auto cp = make(rec, 2, 2);
  cp->start();
  rec.set_gate(1);
  std::atomic<int> wtid{0};
  std::atomic<bool> returned{false};
  int wresult = -1;
  std::thread waiter([&] {
    wtid = quortest::self_tid();
    wresult = cp->add_job_wait_done(J(1));
    returned = true;
  });
  ASSERT_TRUE(rec.wait_gate_entered());
  // Jobs 2 and 3 take both slots while job 1 is in its callback, so job 4 has to push out job 2.
  ASSERT_EQ(0, cp->add_job_do_(J(2)));
  ASSERT_EQ(0, cp->add_job_do_(J(3)));
  ASSERT_TRUE(quortest::wait_sleeping(wtid));
  // Read while the waiter sleeps and before the drop. A higher count later shows that it has woken
  // and given up the processor again.
  const long before = quortest::voluntary_switches(wtid);
  ASSERT_EQ(ConsumerProducer::ADD_DROPPED_OLDEST, cp->add_job_do_(J(4)));
  EXPECT_FALSE(rec.call_of(2).process);
  // The drop wakes the waiter; wait until it has looked and gone back to sleep.
  ASSERT_TRUE(wait_for([&] {
    // An early return also ends this wait, since the thread is then gone and would not be seen
    // sleeping. The check after it tells the two outcomes apart.
    return returned.load() || (quortest::voluntary_switches(wtid) > before &&
                               quortest::thread_state(wtid) == 'S');
  }));
  EXPECT_FALSE(returned.load()) << "add_job_wait_done returned while its job was still running";
  rec.open_gate();
  waiter.join();
  EXPECT_EQ(0, wresult);
  cp->shutdown();
  EXPECT_EQ(4u, rec.total());
}

TEST(ConsumerProducer, WaitDoneReturnsAfterTheJobRan) {
  Rec rec;
  auto cp = make(rec, 4, 4, 2);
  cp->start();
  for (uintptr_t id = 1; id <= 20; ++id) {
    // Even ids go through the high-priority queue and odd ones through the normal queue, so
    // waiting is tested on both.
    EXPECT_EQ(0, cp->add_job_wait_done(J(id), id % 2 == 0));
    // Checked with no further waiting: the callback must have recorded the job before
    // add_job_wait_done returned.
    EXPECT_EQ(1, rec.count(id));
  }
  cp->shutdown();
}

TEST(ConsumerProducer, StatisticsText) {
  Rec rec;
  auto cp = make(rec, 8, 8, 2);
  EXPECT_EQ("", stats(*cp));
  cp->start();
  for (uintptr_t id = 1; id <= 3; ++id) cp->add_job_wait_done(J(id));
  const std::string s = stats(*cp);
  EXPECT_TRUE(std::regex_match(
      s, std::regex("cp_test queue#0 added=3 finished=3 dropped=0 blocked=0 "
                                 "wait=[0-9]+us process=[0-9]+us drop=0us pid=[1-9][0-9]* "
                                 "(elapsed_time=[0-9]+/[0-9]+ms active_time=[0-9]+/[0-9]+ms "
                                 "ratio=[0-9]+\\.[0-9][0-9]%/[0-9]+\\.[0-9][0-9]%)?")))
      << s;
  EXPECT_EQ(std::string::npos, s.find("queue#1"));
  EXPECT_EQ(cp->worker_tid(), std::stoi(s.substr(s.find("pid=") + 4)));

  // Lengths inside the text's fixed start: its timing figures at the end may be shorter
  // on the next call, so a length taken from this call's text could hold the whole text.
  for (size_t len : {size_t(1), size_t(10), size_t(40), size_t(60)}) {
    std::vector<char> buf(len + 4, 'x');
    cp->get_stats_string(buf.data(), len);
    EXPECT_EQ('\0', buf[len - 1]);
    EXPECT_LT(strlen(buf.data()), len);
    EXPECT_EQ('x', buf[len]);
  }
  cp->shutdown();
}

TEST(ConsumerProducer, WorkerThreadIsRecognised) {
  Rec rec;
  auto cp = make(rec, 4, 4);
  EXPECT_FALSE(cp->is_worker_thread());
  cp->start();
  cp->add_job_wait_done(J(1));
  EXPECT_TRUE(rec.call_of(1).on_worker);
  EXPECT_NE(rec.call_of(1).thread, std::this_thread::get_id());
  EXPECT_FALSE(cp->is_worker_thread());
  EXPECT_NE(0, cp->worker_tid());
  cp->shutdown();
}

// ----------------------------------------------------------------------------------------
// Wake batches: the jobs a producer queues inside one run when the batch is full or ends.

namespace {
// A started pipeline whose worker has run a first job and sleeps, waiting for the next.
std::unique_ptr<ConsumerProducer> make_idle(Rec& rec, int queue_size, int threshold) {
  auto cp = make(rec, queue_size, threshold);
  cp->start();
  cp->add_job_do_(J(1000));
  // The record is made before the callback returns, so this alone does not mean the worker is
  // idle; the sleep check after it does. A worker still awake could take a new job without a
  // wake-up and spoil the batch tests. These are EXPECT checks because a fatal assertion cannot be
  // used in a function that returns a value.
  EXPECT_TRUE(wait_for([&] { return rec.total() == 1; }));
  EXPECT_TRUE(quortest::wait_sleeping(cp->worker_tid()));
  return cp;
}
}  // namespace

TEST(ConsumerProducer, WakeBatchJobsRunWhenTheBatchEnds) {
  Rec rec;
  auto cp = make_idle(rec, 64, 64);
  {
    ConsumerProducer::WakeBatch batch(cp.get());
    // Stops one job short of a full batch, so that only the end of the scope can wake the worker.
    for (uintptr_t id = 1; id < ConsumerProducer::kWakeBatch; ++id) {
      EXPECT_EQ(ConsumerProducer::ADD_QUEUED, cp->add_job_do_(J(id)));
    }
    EXPECT_EQ(1u, rec.total());  // the worker was not woken for them
  }
  // kWakeBatch - 1 jobs from the batch plus job 1000 from make_idle.
  ASSERT_TRUE(wait_for([&] { return rec.total() == size_t(ConsumerProducer::kWakeBatch); }));
  for (uintptr_t id = 1; id < ConsumerProducer::kWakeBatch; ++id) {
    EXPECT_EQ(1, rec.count(id));
    EXPECT_TRUE(rec.call_of(id).process);
  }
  const std::vector<uintptr_t> order = rec.order();
  // Comparing the first four entries needs kWakeBatch to be at least 4.
  EXPECT_EQ(std::vector<uintptr_t>({1000, 1, 2, 3}), std::vector<uintptr_t>(order.begin(), order.begin() + 4));
  cp->shutdown();
}

TEST(ConsumerProducer, WakeBatchWakesTheWorkerOnceTheQueueHoldsABatch) {
  for (int queue_size : {64, 5}) {  // a queue smaller than a batch wakes when full
    SCOPED_TRACE(queue_size);
    Rec rec;
    auto cp = make_idle(rec, queue_size, queue_size);
    // The number of jobs that should trigger the wake-up: a full batch, or the whole queue if that
    // is smaller.
    const int batch = std::min(queue_size, int(ConsumerProducer::kWakeBatch));
    ConsumerProducer::WakeBatch scope(cp.get());
    for (int i = 1; i <= batch; ++i) cp->add_job_do_(J(uintptr_t(i)));
    // Still inside the batch: the worker runs what was queued.
    EXPECT_TRUE(wait_for([&] { return rec.total() == size_t(batch + 1); })) << rec.total();
    cp->add_job_do_(J(500));
    cp->flush_and_pause();  // with a job held back: its wake-up is not needed to return
    // No wait is needed, because the flush returns only after the queued jobs have run.
    EXPECT_EQ(1, rec.count(500));
    cp->resume();
    cp->shutdown();
  }
}

TEST(ConsumerProducer, WakeBatchFlushGivesTheHeldWakeUpAndTheScopeGoesOn) {
  Rec rec;
  auto cp = make_idle(rec, 64, 64);
  ConsumerProducer::WakeBatch scope(cp.get());
  EXPECT_FALSE(scope.pending());
  cp->add_job_do_(J(1));
  EXPECT_TRUE(scope.pending());
  EXPECT_EQ(1u, rec.total());  // held back
  scope.flush();
  EXPECT_FALSE(scope.pending());
  EXPECT_TRUE(wait_for([&] { return rec.count(1) == 1; }));
  // The scope still holds the wake-ups of later jobs.
  EXPECT_TRUE(quortest::wait_sleeping(cp->worker_tid()));
  // The worker was seen asleep again just before. If it were still awake it could pick up job 2 by
  // itself, and the count of 0 below would prove nothing.
  cp->add_job_do_(J(2));
  EXPECT_TRUE(scope.pending());
  EXPECT_EQ(0, rec.count(2));
  scope.flush();
  scope.flush();  // nothing held: no effect
  EXPECT_TRUE(wait_for([&] { return rec.count(2) == 1; }));
  // A scope of no pipeline holds nothing.
  ConsumerProducer::WakeBatch none(nullptr);
  EXPECT_FALSE(none.pending());
  none.flush();
  cp->shutdown();
}

TEST(ConsumerProducer, WakeBatchOfAnotherPipelineOrNoneChangesNothing) {
  Rec rec, other_rec;
  auto cp = make_idle(rec, 8, 8);
  // Never started, so it needs no shutdown: the shutdown flag is set until start(), and the
  // destructor check accepts that.
  auto other = make(other_rec, 8, 8);
  ConsumerProducer::WakeBatch none(nullptr);
  ConsumerProducer::WakeBatch batch(other.get());
  // Both scopes are open on this thread, yet neither belongs to cp, so the wake-up must not be
  // held.
  cp->add_job_do_(J(1));  // woken at once
  EXPECT_TRUE(wait_for([&] { return rec.count(1) == 1; }));
  cp->shutdown();
}

// ----------------------------------------------------------------------------------------
// Many producers, random no_drop flags, small queue: every job comes back exactly once.

struct StressCase {
  int workers;
  // With 0 the producers send no high-priority jobs.
  int high_size;
  int threshold;
  int queue_size = 16;
  bool batched = false;  // producers queue runs of jobs inside wake batches
};

class Stress : public ::testing::TestWithParam<StressCase> {};

namespace {
struct Counts {
  // One counter per job, indexed by the id carried in the job pointer. Id 0 is an ordinary job
  // here.
  std::unique_ptr<std::atomic<int>[]> seen;
  std::atomic<int> processed{0};
  static int cb(void* job, void* ctx, bool process) {
    Counts* c = static_cast<Counts*>(ctx);
    // Atomic, because callbacks run on the workers and on producers whose add drops a job, at the
    // same time.
    c->seen[reinterpret_cast<uintptr_t>(job)].fetch_add(1);
    if (process) c->processed.fetch_add(1);
    return 0;
  }
};
}  // namespace

TEST_P(Stress, EightProducersEveryJobOnce) {
  const StressCase& sc = GetParam();
  constexpr int kProducers = 8, kPerProducer = 3000;
  Counts counts;
  // The empty parentheses set every counter to zero.
  counts.seen.reset(new std::atomic<int>[kProducers * kPerProducer]());
  ConsumerProducer cp("stress", 0, sc.workers, &Counts::cb, &counts, sc.queue_size, sc.threshold,
                      sc.high_size, 0, nullptr, true);
  cp.start();
  std::vector<std::thread> producers;
  std::atomic<int> results[4] = {};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // A fixed seed per producer repeats its random choices from run to run; only the timing
      // between threads varies.
      std::mt19937 rng(p + 1);
      std::unique_ptr<ConsumerProducer::WakeBatch> batch;
      int left_in_batch = 0;
      for (int i = 0; i < kPerProducer; ++i) {
        // The counter starts at 0, so the first job opens a batch. A drawn value of 2 covers this
        // job and two more before the test is true again, so a batch holds 1 to 40 jobs.
        if (sc.batched && left_in_batch-- == 0) {
          // Ends the old scope before the new one is built. With the next line alone, the new
          // scope would be constructed while the old one was still open.
          batch.reset();
          batch.reset(new ConsumerProducer::WakeBatch(&cp));
          left_in_batch = static_cast<int>(rng() % 40);
        }
        // Gives each producer its own range: producer 2 with i = 5 sends id 6005, and the ids run
        // from 0 to 23999.
        const uintptr_t id = static_cast<uintptr_t>(p * kPerProducer + i);
        const bool high = sc.high_size > 0 && rng() % 8 == 0;
        const int r = cp.add_job_do_(J(id), high, nullptr, rng() % 3 == 0);
        // The bounds must hold before r is used as an index. A failure returns from the lambda and
        // so ends only this producer.
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 3);
        results[r].fetch_add(1);
      }
    });
  }
  // All adds must be over before shutdown, since this pipeline aborts on a later one. Each
  // producer's last batch also ends with its thread.
  for (auto& t : producers) t.join();
  cp.shutdown();
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(1, counts.seen[i].load()) << i;
  EXPECT_EQ(size_t(kProducers * kPerProducer), cp.added_job_total_());
  EXPECT_EQ(cp.added_job_total_(), cp.finished_job_total_() + cp.dropped_job_total_());
  // A job counts as finished only if its callback got process true; the others count as dropped.
  EXPECT_EQ(size_t(counts.processed.load()), cp.finished_job_total_());
}

INSTANTIATE_TEST_SUITE_P(Configs, Stress,
                         ::testing::Values(StressCase{1, 0, 8}, StressCase{1, 4, 0},
                                           StressCase{3, 4, 4}, StressCase{1, 0, 30, 40, true},
                                           StressCase{1, 4, 0, 40, true},
                                           StressCase{3, 4, 0, 8, true}),
                         [](const ::testing::TestParamInfo<StressCase>& i) {
                           // Test names must be unique. Two configurations share
                           // workers1_high4_threshold0, and the suffix for batched runs keeps them
                           // apart.
                           return "workers" + std::to_string(i.param.workers) + "_high" +
                                  std::to_string(i.param.high_size) + "_threshold" +
                                  std::to_string(i.param.threshold) +
                                  (i.param.batched ? "_queue" + std::to_string(i.param.queue_size) +
                                                         "_batched"
                                                   : std::string());
                         });

// ----------------------------------------------------------------------------------------
// Consistency checks of a pipeline built with them on.

struct DeathCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*run)();
  const char* pattern;
};

namespace {
int nop_cb(void*, void*, bool) { return 0; }
// Returned as a raw pointer so that the destructor, which has a check of its own, runs only in the
// cases that delete it. Otherwise its abort could stand in for the one under test.
ConsumerProducer* make_safe(int workers = 1) {
  return new ConsumerProducer("dead", 0, workers, &nop_cb, nullptr, 4, 4, 0, 0, nullptr, true);
}
}  // namespace

class SafeChecks : public ::testing::TestWithParam<DeathCase> {};

TEST_P(SafeChecks, AbortWithTheCheck) {
  // This style runs the test program again for the child process instead of going on from a plain
  // fork, which suits cases that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // run() executes only in the child. The pattern is matched against what the child writes to
  // stderr, so the case fails if the process lives on or dies with another message.
  EXPECT_DEATH(GetParam().run(), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SafeChecks,
    ::testing::Values(
        DeathCase{"add_before_start", [] { make_safe()->add_job_do_(J(1)); },
                  "condition check failed: \\(!shutdown_\\.load\\(\\)\\).*\n.*dead shutdown=1 started=0"},
        DeathCase{"add_after_shutdown",
                  [] {
                    auto* cp = make_safe();
                    cp->start();
                    cp->shutdown();
                    cp->add_job_do_(J(1));
                  },
                  "\\(!shutdown_\\.load\\(\\)\\).*\n.*dead shutdown=1 started=1"},
        DeathCase{"second_shutdown",
                  [] {
                    auto* cp = make_safe();
                    cp->start();
                    cp->shutdown();
                    cp->shutdown();
                  },
                  "\\(!shutdown_\\.load\\(\\)\\)"},
        DeathCase{"destroyed_running",
                  [] {
                    auto* cp = make_safe();
                    cp->start();
                    // Deleted while running: the destructor wants shutdown to be set and paused to
                    // be clear, and here the first fails.
                    delete cp;
                  },
                  "\\(shutdown_\\.load\\(\\) && !paused_\\.load\\(\\)\\).*\n.*dead shutdown=0 "
                  "paused=0 started=1"},
        DeathCase{"destroyed_paused",
                  [] {
                    auto* cp = make_safe();
                    cp->start();
                    cp->flush_and_pause();
                    cp->shutdown();
                    // Shutdown is accepted while paused, so the abort comes from the destructor,
                    // which still finds paused set.
                    delete cp;
                  },
                  "dead shutdown=1 paused=1 started=1"},
        DeathCase{"flush_while_paused",
                  [] {
                    auto* cp = make_safe();
                    cp->start();
                    cp->flush_and_pause();
                    cp->flush_and_pause();
                  },
                  "\\(!paused_\\).*\n.*paused_"},
        DeathCase{"resume_not_paused",
                  [] {
                    auto* cp = make_safe();
                    cp->start();
                    cp->resume();
                  },
                  "\\(paused_\\)"},
        DeathCase{"wait_done_two_workers",
                  [] {
                    // Two workers, because add_job_wait_done accepts only a pipeline with one.
                    auto* cp = make_safe(2);
                    cp->start();
                    cp->add_job_wait_done(J(1));
                  },
                  "\\(worker_num_ == 1\\).*\n.*add_job_until_done only support 1 worker"}),
    [](const ::testing::TestParamInfo<DeathCase>& i) { return std::string(i.param.name); });
