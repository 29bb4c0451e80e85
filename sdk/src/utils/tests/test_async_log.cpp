// test-labels: threaded
#include "async_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mem_pool_manager.h"
#include "temp_dir.h"
#include "wait_util.h"

using quorvane::AsyncLogManager;
using quorvane::ConsumerProducer;
using quorvane::logContextInfo;
using quorvane::QuorLog;
using quortest::self_tid;
using quortest::wait_for;

namespace {

// A record as the logger builds it on the caller's stack.
struct StackRecord {
  // The record holds bare pointers into the strings of this object, so the object has to outlive
  // the add_log_job call. A copied StackRecord would still point into the strings of its source.
  std::string time = "2026-01-01 00:00:00.000";
  std::string header;
  std::string msg;
  logContextInfo rec;
  StackRecord(int level, const std::string& m) : msg(m) {
    header = std::string(quor_log_header_g[level]) + " " + std::to_string(self_tid()) + " t.cpp:1";
    rec.level = level;
    rec.time_txt = time.c_str();
    rec.time_len = (int32_t)time.size();
    rec.header_txt = header.c_str();
    // Length of the level tag at the front of the header, such as "[ INFO]", while header_len
    // covers the tag, the thread id and the source position together.
    rec.tag_len = 7;
    rec.header_len = (int32_t)header.size();
    rec.msg_txt = msg.c_str();
    rec.msg_len = (int32_t)msg.size();
  }
};

// Job callback of a writer under test: records what it is given, can be held shut.
struct Sink {
  struct Got {
    int level;
    std::string header, msg;
    int tid;
    bool pooled;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Got> got;
  // Set by Writer once the manager exists. The callback needs it to ask the pool about a record
  // and to give the buffer back.
  AsyncLogManager* mgr = nullptr;
  bool gate_closed = false;
  bool gate_entered = false;
  int spin_us = 0;

  // Runs for written and for dropped records: process is false for a drop, which is then not
  // recorded but still has its buffer freed. The texts are copied into got because the record's
  // memory is gone after free_buffer.
  static int cb(void* job, void* ctx, bool process) {
    Sink* s = static_cast<Sink*>(ctx);
    logContextInfo* r = static_cast<logContextInfo*>(job);
    if (process) {
      // The copy is self-contained: NUL-terminated texts of the stated lengths.
      EXPECT_EQ(strlen(r->msg_txt), size_t(r->msg_len));
      EXPECT_EQ(strlen(r->header_txt), size_t(r->header_len));
      std::unique_lock<std::mutex> lock(s->m);
      s->got.push_back({r->level, r->header_txt, r->msg_txt, self_tid(), s->mgr->pool()->contains(r)});
      s->cv.notify_all();
      // The record is already in got when the gate stops the writer, so size() counts the held
      // record too. The wait gives up the mutex, which lets the test thread look at got meanwhile,
      // and ends after 60 seconds even if nobody opens the gate.
      if (s->gate_closed) {
        s->gate_entered = true;
        s->cv.wait_for(lock, std::chrono::seconds(60), [s] { return !s->gate_closed; });
      }
      const int spin = s->spin_us;
      // The busy loop runs without the mutex, so a slow writer does not also block size() and
      // copy().
      lock.unlock();
      if (spin) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(spin);
        while (std::chrono::steady_clock::now() < end) {
        }
      }
    }
    // Reached on both paths. Without it for dropped records, the checks that all 90 buffers are
    // free again would fail.
    s->mgr->free_buffer(r);
    return 0;
  }
  void close_gate() {
    std::lock_guard<std::mutex> lock(m);
    gate_closed = true;
    // Cleared together with closing, so that wait_entered() reports a record stopped by this
    // closing and not by an earlier one.
    gate_entered = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(m);
    gate_closed = false;
    cv.notify_all();
  }
  // Returns false if no record has reached the closed gate within 20 seconds.
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return gate_entered; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return got.size();
  }
  std::vector<Got> copy() {
    std::lock_guard<std::mutex> lock(m);
    return got;
  }
};

// The sink is declared before the manager because the manager is constructed with its address and
// must be destroyed first: the writer thread may still call into the sink until it is shut down.
struct Writer {
  Sink sink;
  AsyncLogManager mgr;
  // The queue holds 60 records. The buffer count has to exceed that by the worker and a reserve
  // for calling threads; 90 satisfies the manager's check and 80 does not.
  explicit Writer(size_t buf_num = 90)
      : mgr("writer_test", 0, &Sink::cb, &sink, 60, buf_num, 4096) {
    sink.mgr = &mgr;
  }
  ~Writer() { mgr.shutdown(); }
  // Returns once every record handed in has been written or dropped and its buffer freed.
  void drain() {
    // flush_and_pause() leaves the pipeline paused, so resume() must follow or later records would
    // stay in the queue.
    mgr.pipeline()->flush_and_pause();
    mgr.pipeline()->resume();
  }
  // Records queued, plus the one being written.
  size_t in_pipeline() {
    // The three counters are read one after another, so the difference is exact only while nothing
    // moves. The tests read it with the writer held, or poll until it settles.
    ConsumerProducer* cp = mgr.pipeline();
    return cp->added_job_total_() - cp->finished_job_total_() - cp->dropped_job_total_();
  }
};

}  // namespace

TEST(AsyncLogManager, RecordIsWrittenOnTheWriterThreadAndLevelOneBeforeReturn) {
  Writer w;
  EXPECT_FALSE(w.mgr.is_log_worker());
  StackRecord info(6, "from main");
  EXPECT_EQ(0, w.mgr.add_log_job(info.rec, true));
  // A level-6 record is handed over without waiting for the write, so its arrival has to be polled
  // for. Levels 0 and 1 below need no such wait.
  ASSERT_TRUE(wait_for([&] { return w.sink.size() == 1; }));
  auto got = w.sink.copy();
  EXPECT_NE(self_tid(), got[0].tid);
  EXPECT_EQ(w.mgr.pipeline()->worker_tid(), got[0].tid);
  EXPECT_EQ(info.header, got[0].header);
  EXPECT_EQ("from main", got[0].msg);
  EXPECT_TRUE(got[0].pooled);

  for (int level : {0, 1}) {
    StackRecord crit(level, "must be out first");
    EXPECT_EQ(0, w.mgr.add_log_job(crit.rec, true));
    got = w.sink.copy();  // no waiting: it is there already
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(level, got.back().level);
  }
}

TEST(AsyncLogManager, LongRecordGoesThroughTheHeap) {
  Writer w;
  // 5000 characters do not fit a pool buffer, so the copy has to come from elsewhere and still
  // arrive uncut.
  StackRecord big(6, std::string(5000, 'm'));
  w.mgr.add_log_job(big.rec, false);
  ASSERT_TRUE(wait_for([&] { return w.sink.size() == 1; }));
  auto got = w.sink.copy();
  EXPECT_EQ(std::string(5000, 'm'), got[0].msg);
  EXPECT_FALSE(got[0].pooled);
  // The callback adds to got before it frees the buffer, so seeing one record does not yet mean
  // its memory is back. Draining closes that gap before the free count is compared.
  w.drain();
  EXPECT_EQ(90u, w.mgr.pool()->manager()->free_count());
}

// The writer is held inside a record; a burst of droppable records never makes the
// producer wait, the queue never holds more than its size, the oldest records give way,
// and a level-2 record waits for room instead of being dropped.
TEST(AsyncLogManager, BurstWhileTheWriterIsHeld) {
  Writer w;
  w.sink.close_gate();
  StackRecord first(6, "held");
  w.mgr.add_log_job(first.rec, true);
  // The held record must have left the queue first. Otherwise it would take one of the 60 places
  // and the exact counts below would be off by one.
  ASSERT_TRUE(w.sink.wait_entered());

  std::atomic<bool> burst_done{false};
  // Indexed by the return value of add_log_job: 0 when the record found room, 3 when an older
  // record was dropped for it.
  std::vector<int> results(4, 0);
  std::thread burst([&] {
    for (int i = 1; i <= 1000; ++i) {
      StackRecord r(6, "burst " + std::to_string(i));
      const int res = w.mgr.add_log_job(r.rec, true);
      if (res >= 0 && res <= 3) results[res]++;
    }
    burst_done = true;
  });
  const bool finished = wait_for([&] { return burst_done.load(); });
  // The assertion on finished comes only after the join, because leaving the test with a joinable
  // std::thread would terminate the process.
  if (!finished) w.sink.open_gate();  // do not leave the burst hanging
  burst.join();
  ASSERT_TRUE(finished) << "a droppable record made the producer wait";
  // The first 60 records fill the queue. Each of the remaining 1000 - 60 = 940 pushes out the
  // oldest one, so drops and results of 3 must match.
  EXPECT_EQ(60, results[0]);
  EXPECT_EQ(940, results[3]);
  EXPECT_EQ(61u, w.in_pipeline());  // 60 queued and the held one
  EXPECT_EQ(940u, w.mgr.pipeline()->dropped_job_total_());

  std::atomic<int> ltid{0};
  std::atomic<int> lres{-1};
  std::thread error([&] {
    // The thread id is published before the call that is expected to block, so the main thread
    // knows whose sleep to wait for.
    ltid = self_tid();
    StackRecord r(2, "error record");
    lres = w.mgr.add_log_job(r.rec, true);
  });
  ASSERT_TRUE(wait_for([&] { return ltid.load() != 0; }));
  ASSERT_TRUE(quortest::wait_sleeping(ltid));
  // Still the initial value, so the call has not returned. The unchanged pipeline count next to it
  // shows that a waiting record is not counted as added.
  EXPECT_EQ(-1, lres.load());
  EXPECT_EQ(61u, w.in_pipeline());  // 60 queued and the held one
  w.sink.open_gate();
  error.join();
  EXPECT_EQ(ConsumerProducer::ADD_WAITED, lres.load());
  // One held record, 60 survivors of the burst and the error record make 62.
  ASSERT_TRUE(wait_for([&] { return w.sink.size() == 62; }));
  auto got = w.sink.copy();
  EXPECT_EQ("held", got[0].msg);
  // With 940 of the 1000 dropped from the old end, the survivors are burst 941 to burst 1000, in
  // the order they were added.
  for (int i = 0; i < 60; ++i) EXPECT_EQ("burst " + std::to_string(941 + i), got[1 + i].msg);
  EXPECT_EQ("error record", got[61].msg);
  w.drain();
  EXPECT_EQ(90u, w.mgr.pool()->manager()->free_count());
}

TEST(AsyncLogManager, LevelTwoAndUndroppableRecordsAreNeverLost) {
  Writer w;
  // Slows the writer so that four producers can outrun it and the queue overflows; without drops
  // the test would prove little.
  w.sink.spin_us = 20;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&w, p] {
      for (int i = 0; i < 400; ++i) {
        // True for i = 0, 40, ..., 360, which is ten records per producer. The number p * 1000 + i
        // keeps the texts distinct: producer 1 at i = 40 logs "keep 1040".
        const bool keep = i % 40 == 0;
        StackRecord r(keep && p % 2 ? 2 : 6, (keep ? "keep " : "drop ") + std::to_string(p * 1000 + i));
        // Even producers keep theirs by clearing the droppable flag, odd ones by level 2.
        w.mgr.add_log_job(r.rec, !(keep && p % 2 == 0));
      }
    });
  }
  for (auto& t : producers) t.join();
  // The producers being joined says nothing about the queue, so it has to be emptied before got is
  // copied.
  w.mgr.pipeline()->flush_and_pause();
  w.mgr.pipeline()->resume();
  std::map<std::string, int> kept;
  for (auto& g : w.sink.copy())
    if (g.msg.rfind("keep ", 0) == 0) kept[g.msg]++;
  // Four producers with ten kept records each. The map counts repeats, so a record written twice
  // fails just like a lost one.
  EXPECT_EQ(40u, kept.size());
  for (auto& k : kept) EXPECT_EQ(1, k.second) << k.first;
}

// 40 threads log level-2 records into a writer that is held: the pool runs dry (the copies
// then come from the heap, silently), producers wait for room, and nothing hangs once the
// writer moves again.
TEST(AsyncLogManager, FortyProducersIntoAHeldWriter) {
  Writer w;
  w.sink.close_gate();
  StackRecord first(6, "held");
  w.mgr.add_log_job(first.rec, true);
  // From here the writer sits on one record with its buffer, and the queue is empty for the 60
  // fill records. Their result of 0 shows that none of them displaced another.
  ASSERT_TRUE(w.sink.wait_entered());
  for (int i = 0; i < 60; ++i) {  // a full queue: every producer below has to wait
    StackRecord r(6, "fill");
    ASSERT_EQ(0, w.mgr.add_log_job(r.rec, true));
  }
  // Capturing starts before the producers do, so that any complaint about an exhausted pool ends
  // up in err.
  testing::internal::CaptureStderr();
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 40; ++p) {
    producers.emplace_back([&w, &done, p] {
      for (int i = 0; i < 5; ++i) {
        StackRecord r(2, "p" + std::to_string(p) + " " + std::to_string(i));
        w.mgr.add_log_job(r.rec, true);
      }
      done++;
    });
  }
  // The waiting producers' records are not counted here, so 61 means the queue is full. The heap
  // copies are then polled through return_null(), which counts the allocations the pool could not
  // serve.
  ASSERT_TRUE(wait_for([&] { return w.in_pipeline() == 61; }));
  // 61 buffers held by the writer and 40 by the waiting producers: 11 of them from the heap.
  ASSERT_TRUE(wait_for([&] { return w.mgr.pool()->manager()->return_null() == 11; }))
      << w.mgr.pool()->manager()->return_null();
  EXPECT_EQ(0u, w.mgr.pool()->manager()->free_count());
  w.sink.open_gate();
  const bool all = wait_for([&] { return done.load() == 40; }, std::chrono::milliseconds(60000));
  // Capturing ends before the watchdog message, which would otherwise be swallowed.
  const std::string err = testing::internal::GetCapturedStderr();
  if (!all) {
    fprintf(stderr, "producers hang\n");
    abort();  // watchdog: joining would hang the test run
  }
  for (auto& t : producers) t.join();
  // One held record, 60 fill records and 40 * 5 = 200 level-2 records: none may be missing,
  // although the pool ran dry.
  ASSERT_TRUE(wait_for([&] { return w.sink.size() == 261; }));
  EXPECT_EQ(std::string::npos, err.find("no free slot")) << err;
  w.drain();
  EXPECT_EQ(90u, w.mgr.pool()->manager()->free_count());
}

TEST(AsyncLogManagerDeath, TooFewBuffers) {
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork,
  // which matters in a program that has already created threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Writer w(80),
               "condition check failed: \\(\\(ssize_t\\)buf_num >= queue_size \\+ worker_num_ \\+ "
               "kMaxCurrentThreads\\).*\n.*buf_number too small");
}

// ----------------------------------------------------------------------------------------
// The process logger with its writer. Each case runs in a child process of its own: the
// writer can be switched on only once per process.

#define CHILD_CHECK(cond)                                                          \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);     \
      _exit(3);                                                                    \
    }                                                                              \
  } while (0)

namespace {

struct LogSink {
  struct Got {
    int level;
    std::string header, msg;
    int tid;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Got> got;
  bool held = false;
  bool inner_seen_in_time = false;
  bool outer_done = false;  // the callback of "outer" has set inner_seen_in_time

  static void cb(void* ctx, QuorLogLevel level, const char*, const char* header,
                 const char* message) {
    LogSink* s = static_cast<LogSink*>(ctx);
    const std::string msg = message;
    {
      std::unique_lock<std::mutex> lock(s->m);
      s->got.push_back({(int)level, header, msg, self_tid()});
      s->cv.wait_for(lock, std::chrono::seconds(60), [s] { return !s->held; });
    }
    if (msg == "outer") {
      quor_log_print(6, 3, "cb.cpp", 1, "inner");
      std::lock_guard<std::mutex> lock(s->m);
      s->inner_seen_in_time = !s->got.empty() && s->got.back().msg == "inner";
      s->outer_done = true;
    }
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (auto& g : got) n += g.msg.rfind(prefix, 0) == 0;
    return n;
  }
  Got find(const std::string& msg) {
    std::lock_guard<std::mutex> lock(m);
    for (auto& g : got)
      if (g.msg == msg) return g;
    return {-1, "", "", 0};
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    held = false;
    cv.notify_all();
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void async_logger_end_to_end() {
  static LogSink sink;
  QuorLog& log = QuorLog::get_instance();
  log.set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, &LogSink::cb, &sink, true);

  // A record from another thread reaches the callback on the writer thread.
  int producer_tid = 0;
  std::thread t([&] {
    producer_tid = self_tid();
    quor_log_print(6, 3, "a.cpp", 7, "from a thread");
  });
  t.join();
  CHILD_CHECK(wait_for([&] { return sink.count("from a thread") == 1; }));
  LogSink::Got g = sink.find("from a thread");
  CHILD_CHECK(g.tid != producer_tid && g.tid != self_tid());
  CHILD_CHECK(g.header == " " + std::to_string(producer_tid) + " a.cpp:7");

  // Level 1 has reached the callback when the call returns.
  quor_log_print(1, 3, "a.cpp", 8, "critical now");
  CHILD_CHECK(sink.count("critical now") == 1);

  // A record logged from inside the callback is written at once.
  quor_log_print(6, 3, "a.cpp", 9, "outer");
  CHILD_CHECK(wait_for([&] { return sink.count("inner") == 1; }));
  // "inner" is in before the outer callback looks at it: wait for the look, not the record.
  CHILD_CHECK(wait_for([&] {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.outer_done;
  }));
  CHILD_CHECK(sink.inner_seen_in_time);
  CHILD_CHECK(sink.find("inner").tid == sink.find("outer").tid);

  log.asynclog_info();
  CHILD_CHECK(wait_for([&] { return sink.count("AsyncLogThread_Manager queue#0 added=") == 1; }));

  // Replacing the callback drains the queue into the old one first.
  static LogSink second;
  for (int i = 0; i < 50; ++i) quor_log_print(6, 0, "a.cpp", 10, "old %d", i);
  log.set_logs_callback(&LogSink::cb, &second);
  CHILD_CHECK(sink.count("old ") == 50);
  quor_log_print(6, 3, "a.cpp", 11, "new");
  CHILD_CHECK(wait_for([&] { return second.count("new") == 1; }));
  CHILD_CHECK(sink.count("new") == 0);
  log.set_logs_callback(nullptr, nullptr);  // `second` goes before the logger at exit
}

void forty_threads_into_a_held_sink() {
  static LogSink sink;
  QuorLog::get_instance().set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, &LogSink::cb, &sink, true);
  {
    std::lock_guard<std::mutex> lock(sink.m);
    // Set after set_logs, so the writer is stopped by the first record that the threads below log.
    sink.held = true;
  }
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&done, t] {
      for (int i = 0; i < 20; ++i) quor_log_print(2, 3, "h.cpp", 1, "err %d %d", t, i);
      done++;
    });
  }
  // Makes sure a record has reached the held callback before it is released, so the threads really
  // run against a stopped writer.
  CHILD_CHECK(wait_for([&] { return sink.count("err ") >= 1; }));
  sink.release();
  if (!wait_for([&] { return done.load() == 40; }, std::chrono::milliseconds(60000))) {
    fprintf(stderr, "logging threads hang\n");
    // _exit ends the child without joining threads that may be stuck. The separate code 4 tells a
    // hang from a failed check, which exits with 3.
    _exit(4);
  }
  for (auto& t : threads) t.join();
  // done only says that the calls have returned; the last records can still be queued. Level-2
  // records are never dropped, so all 40 * 20 = 800 must arrive.
  CHILD_CHECK(wait_for([&] { return sink.count("err ") == 800; }));
}

// 8 threads x 5000 records into a rotating main log file: every line is whole and every
// record is there once.
void eight_threads_into_files(bool async) {
  const quortest::TempDir tmp_dir("asynclog");
  const std::string dir = tmp_dir.path();
  CHILD_CHECK(!dir.empty());
  const std::string path = dir + "/main.log";
  QuorLog::get_instance().set_logs(-1, -1, path.c_str(), 10, 1 << 20, nullptr, 0, 0, nullptr,
                                   nullptr, async);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5000; ++i) quor_log_print(6, 0, "stress.cpp", 42, "t=%d i=%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  QuorLog::get_instance().set_logs_callback(nullptr, nullptr);  // drains the writer
  const std::regex line_re(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[ INFO\\] [0-9]+ "
      "stress\\.cpp:42 t=([0-7]) i=([0-9]+)");
  std::vector<int> seen(8 * 5000, 0);
  size_t lines = 0;
  int files = 0;
  for (int k = 0; k < 10; ++k) {
    const std::string p = k == 0 ? path : path + "." + std::to_string(k);
    if (access(p.c_str(), F_OK) != 0) continue;
    ++files;
    std::istringstream in(read_file(p));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (line.find("stress.cpp") == std::string::npos) continue;  // the writer's own lines
      if (!std::regex_match(line, m, line_re)) {
        fprintf(stderr, "broken line: %s\n", line.c_str());
        _exit(5);
      }
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      CHILD_CHECK(i < 5000);
      seen[t * 5000 + i]++;
      ++lines;
    }
  }
  CHILD_CHECK(files >= 2);  // the files rotated on the way
  CHILD_CHECK(lines == seen.size());
  for (int v : seen) CHILD_CHECK(v == 1);
}

// set_logs again while another thread writes through the current file.
void set_logs_while_writing() {
  const quortest::TempDir tmp_dir("asynclog");
  const std::string dir = tmp_dir.path();
  CHILD_CHECK(!dir.empty());
  QuorLog& log = QuorLog::get_instance();
  log.set_logs(-1, -1, (dir + "/a.log").c_str(), 2, 4096, (dir + "/e.log").c_str(), 2, 4096,
               nullptr, nullptr, false);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) quor_log_print(4, 3, "w.cpp", 1, "writing through the file");
  });
  for (int i = 0; i < 200; ++i) {
    const std::string p = dir + (i % 2 ? "/a.log" : "/b.log");
    log.set_logs(-1, -1, p.c_str(), 2, 4096, p.c_str(), 2, 4096, nullptr, nullptr, false);
  }
  stop = true;
  writer.join();
}

// A callback that replaces the callback from inside itself (on a library thread, or on the
// writer's thread): the replacement is refused with -1 and one line on the error stream
// instead of waiting forever for the lock the callback holds or for the job it is.
struct Replacer {
  std::mutex m;
  std::vector<std::string> got;
  std::atomic<int> result{1};
  static void cb(void* ctx, QuorLogLevel, const char*, const char*, const char* message) {
    Replacer* r = static_cast<Replacer*>(ctx);
    {
      std::lock_guard<std::mutex> lock(r->m);
      r->got.push_back(message);
    }
    static Replacer other;
    if (strcmp(message, "replace") == 0)
      r->result = QuorLog::get_instance().set_logs_callback(&Replacer::cb, &other);
  }
  bool seen(const std::string& msg) {
    std::lock_guard<std::mutex> lock(m);
    for (const std::string& g : got)
      if (g == msg) return true;
    return false;
  }
  bool seen_part(const std::string& part) {
    std::lock_guard<std::mutex> lock(m);
    for (const std::string& g : got)
      if (g.find(part) != std::string::npos) return true;
    return false;
  }
};

void replace_callback_from_inside(bool async) {
  const quortest::TempDir tmp_dir("asynclog");
  const std::string dir = tmp_dir.path();
  CHILD_CHECK(!dir.empty());
  const std::string err_path = dir + "/err";
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CHILD_CHECK(err_fd >= 0);
  static Replacer rep;
  QuorLog& log = QuorLog::get_instance();
  log.set_logs(-1, err_fd, nullptr, 0, 0, nullptr, 0, 0, &Replacer::cb, &rep, async);
  // Logged on a thread of its own, so that a hang shows as a missing result.
  std::thread t([] { quor_log_print(6, 3, "r.cpp", 1, "replace"); });
  if (!wait_for([] { return rep.result.load() != 1; })) {
    fprintf(stderr, "replacing the callback from inside it hangs\n");
    _exit(4);
  }
  t.join();
  CHILD_CHECK(rep.result.load() == -1);
  // The callback in place stays, and the refusal did not reach it.
  quor_log_print(6, 3, "r.cpp", 2, "after");
  CHILD_CHECK(wait_for([] { return rep.seen("after"); }));
  CHILD_CHECK(!rep.seen_part("cannot be replaced"));
  const std::string err = read_file(err_path);
  const std::regex line_re(
      "[0-9-]+ [0-9:.]+ \\[ERROR\\] [0-9]+ log\\.cpp:[0-9]+ log callback cannot be replaced "
      "from inside a log callback\n");
  if (!std::regex_match(err, line_re)) {
    fprintf(stderr, "error stream: '%s'\n", err.c_str());
    _exit(5);
  }
  // From outside a callback the replacement is made.
  CHILD_CHECK(log.set_logs_callback(nullptr, nullptr) == 0);
  close(err_fd);
}

struct LateLogger {
  ~LateLogger() { quor_log_print(4, 3, "late.cpp", 1, "late record after the logger"); }
};

}  // namespace

TEST(AsyncLogger, EndToEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child that must end with exit(0). A failed CHILD_CHECK leaves with code 3
  // and so fails the test in the parent, where the child's stderr is shown.
  EXPECT_EXIT((async_logger_end_to_end(), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(AsyncLogger, FortyThreadsIntoAHeldSinkDoNotHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((forty_threads_into_a_held_sink(), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(AsyncLogger, EightThreadsLinesParseWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((eight_threads_into_files(true), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(SyncLogger, EightThreadsLinesParseWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((eight_threads_into_files(false), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(SyncLogger, SetLogsAgainWhileAnotherThreadWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((set_logs_while_writing(), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(SyncLogger, ReplacingTheCallbackFromInsideItIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((replace_callback_from_inside(false), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(AsyncLogger, ReplacingTheCallbackFromInsideItIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((replace_callback_from_inside(true), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(AsyncLogger, SecondSetLogsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second call asks for the synchronous mode and still aborts: what counts is that the writer
  // was switched on by the first.
  EXPECT_DEATH(
      {
        QuorLog::get_instance().set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, true);
        QuorLog::get_instance().set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
      },
      "condition check failed: \\(asynclog_exist_ == false && asynclog_manager_p_ == NULL\\)"
      ".*\n.*cannot do set_logs\\(\\) more than once for async logger");
}

TEST(AsyncLogger, RecordsAfterTheLoggerIsGoneAreWrittenDirectly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // exit(0) destroys static objects in reverse order of construction, so the destructor of late
  // logs when the logger is already gone. The pattern needs both texts on stderr in this order,
  // with (.|\n)* bridging the lines between them.
  EXPECT_EXIT(
      {
        static LateLogger late;  // built before the logger, so destroyed after it
        QuorLog::get_instance().set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, true);
        quor_log_print(4, 3, "late.cpp", 2, "while running");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "while running(.|\n)*late record after the logger");
}
