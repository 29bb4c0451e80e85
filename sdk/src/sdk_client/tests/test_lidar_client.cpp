// The lidar client through the library interface: opening, handles, start with its lidar
// queries, stop, close, buffers, the sender check, CPU sets and library messages.
// test-labels: threaded
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "consumer_producer.h"
#include "fake_lidar_http.h"
#include "lidar_client.h"
#include "loopback_server.h"
#include "quor_lidar_api.h"
#include "stage_client_read.h"
#include "temp_dir.h"

using namespace clienttest;
using quorvane::ClientServices;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quortest::FakeLidarHttp;
using quortest::HttpReply;

namespace {

// Gives each test a fake lidar answering HTTP on loopback, captured log lines and messages, and a
// temporary directory. Clients are made through the public C interface and then inspected through
// client() and client_seam(). Handles, log capture and the foreign-sender counter belong to the
// process, not to the fixture, so tests compare handles relative to one another.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // Capturing starts before any client exists, so the lines logged while opening can be checked
    // too.
    capture_log_and_messages();
    ASSERT_TRUE(fake_.ok());
    fake_.set_start_attributes();
    // Counted once the fake lidar is up, so threads it already runs belong to the baseline and
    // "baseline + 4" means the client's workers alone.
    baseline_threads_ = count_threads();
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // The order matters: closing a lidar that is still started ends the process, so all are
    // stopped first. The log callback goes last so that stop and close still log through it.
    quor_lidar_stop_all();
    quor_lidar_close_all();
    quor_lidar_log_callback(nullptr, nullptr);
    // The file must go before the directory, since rmdir() removes only an empty one.
    if (!file_.empty()) unlink(file_.c_str());
    rmdir(dir_.c_str());
  }

  int open_live(const char* name = "lidar", int protocol = 4) {
    return quor_lidar_open_live(name, "127.0.0.1", fake_.port(), protocol, 0);
  }
  // A small file to replay (its content does not matter to the client itself).
  const std::string& packet_file() {
    // Written on first use and then shared by the whole test. An empty file_ also tells TearDown()
    // that there is nothing to unlink.
    if (file_.empty()) {
      file_ = dir_ + "/packets.quor_pc";
      std::ofstream(file_) << "x";
    }
    return file_;
  }
  // An unknown or closed handle gives null, and most callers use the result unchecked, so pass
  // only handles that are open.
  static QuorLidarClient* client(int handle) {
    return static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle));
  }
  static bool started(int handle) {
    QuorLidarClient* c = client(handle);
    // Start and stop may run on other threads, so the flag is read under the client's own mutex.
    std::lock_guard<std::mutex> lock(c->state_mutex_);
    return c->last_stage_is_up_;
  }
  // The read job has begun: it reads, or it has ended already (the fake lidar names no UDP
  // port, so a live client's read ends at once with "cannot read from lidar").
  static bool read_job_began(int handle) {
    const int state = quor_lidar_get_state(handle);
    return state == QuorLidarBase::STATE_READING || state == QuorLidarBase::STATE_STOPPED;
  }
  // Returns the requests after the first `first` ones; callers take that number from
  // fake_.targets().size() beforehand. The std::min keeps the range valid when fewer requests
  // exist.
  std::vector<std::string> targets_since(size_t first) const {
    std::vector<std::string> all = fake_.targets();
    return std::vector<std::string>(all.begin() + std::min(first, all.size()), all.end());
  }
  // The same without the UDP input's own "udp_ports_ip" queries, which the read worker
  // sends once a start has returned (a start's own one follows its "debug" query).
  std::vector<std::string> start_targets_since(size_t first) const {
    std::vector<std::string> all = targets_since(first), out;
    for (size_t i = 0; i < all.size(); ++i) {
      // The neighbour is looked up in the unfiltered list. In "debug, udp_ports_ip,
      // status_interval_ms, ..., udp_ports_ip" the first port query stays and the last is dropped;
      // one at the very start has no predecessor and is dropped as well.
      if (all[i] == "/command/?get_udp_ports_ip" && (i == 0 || all[i - 1] != "/command/?get_debug"))
        continue;
      out.push_back(all[i]);
    }
    return out;
  }

  FakeLidarHttp fake_;
  int baseline_threads_ = 0;
  quortest::TempDir tmp_{"quor_client_"};
  std::string dir_;
  std::string file_;
};

TEST_F(ClientTest, HandlesRunInOrderAndAreNeverReused) {
  const int a = open_live("a");
  ASSERT_GT(a, 0);
  const int b = open_live("b");
  const int c = quor_lidar_open_file("c", packet_file().c_str(), false, 0, 0, 0);
  // Handles go on counting across the tests of one process, so only the distance from the first
  // one is fixed.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  // Closed before the next open, so that d would show a reuse of its number.
  EXPECT_EQ(quor_lidar_close(b), 0);

  // Refused before construction: no handle is used up.
  QuorLidarSourceCtx udp_ctx;
  memset(&udp_ctx, 0, sizeof udp_ctx);
  udp_ctx.source_type = SOURCE_UDP;
  QuorLidarSourceCtx bad_ctx = udp_ctx;
  bad_ctx.source_type = 9;
  // Too long for the descriptor: its ip field holds 15 characters and its filename 255, so 64
  // digits and a 300-character file name cannot be stored whole.
  const std::string long_address(64, '1');
  EXPECT_EQ(quor_lidar_open_live("x", nullptr, fake_.port(), 4, 0), -1);
  EXPECT_EQ(quor_lidar_open_live("x", "", fake_.port(), 4, 0), -1);
  EXPECT_EQ(quor_lidar_open_live("x", long_address.c_str(), fake_.port(), 3, 0), -1);
  EXPECT_EQ(quor_lidar_open_file("x", (dir_ + "/missing").c_str(), false, 0, 0, 0), -1);
  EXPECT_EQ(quor_lidar_open_file("x", (dir_ + "/" + std::string(300, 'f')).c_str(), false, 0, 0, 0), -1);
  EXPECT_EQ(quor_lidar_open_ctx("x", nullptr), -1);
  EXPECT_EQ(quor_lidar_open_ctx("x", &udp_ctx), -1);
  EXPECT_EQ(quor_lidar_open_ctx("x", &bad_ctx), -1);

  const int d = open_live("d");
  // a, b and c took three numbers in a row; a + 3 proves that none of the eight refused calls took
  // one.
  EXPECT_EQ(d, a + 3);
  EXPECT_EQ(QuorLidarBase::find_lidar(b), nullptr);
  EXPECT_EQ(quor_lidar_get_state(b), -1);
  EXPECT_EQ(quor_lidar_get_state(d), QuorLidarBase::STATE_INIT);
  EXPECT_TRUE(ClientServices(client(a)).is_live_lidar());
  EXPECT_FALSE(ClientServices(client(c)).is_live_lidar());
  EXPECT_STREQ(quorvane::client_seam(client(c)).filename, packet_file().c_str());
  EXPECT_TRUE(logged(6, "a uses live lidar at 127.0.0.1 port=" + std::to_string(fake_.port()) +
                            " udp_port=0"));
}

TEST_F(ClientTest, ProtocolOneIsServedAsTcp) {
  const int h = open_live("tcp1", 1);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(logged(6, "raw_tcp not supported, force to use pcs_tcp"));
  EXPECT_EQ(quorvane::client_seam(client(h)).stage_read->source_ctx().source_type, SOURCE_TCP);
  // The last argument chooses the transport: a UDP port other than 0 makes the source UDP, while
  // open_live() passes 0 and gets TCP.
  const int u = quor_lidar_open_live("udp", "127.0.0.1", fake_.port(), 4, 2368);
  EXPECT_EQ(quorvane::client_seam(client(u)).stage_read->source_ctx().source_type, SOURCE_UDP);
  EXPECT_EQ(quorvane::client_seam(client(u)).stage_read->source_ctx().udp_port, 2368);
  EXPECT_STREQ(quorvane::client_seam(client(u)).stage_read->source_ctx().ip, "127.0.0.1");
}

// A protocol from the caller's configuration that is not served is refused: no client is
// made and no handle is used up.
TEST_F(ClientTest, UnknownProtocolsAreRefused) {
  struct Case {
    int protocol;
    const char* line;
  } cases[] = {{2, "NOT IMPLEMENTED: protocol 2, cannot open lidar"},
               {0, "invalid protocol 0"},
               {5, "invalid protocol 5"},
               {99, "invalid protocol 99"},
               {-1, "invalid protocol -1"}};
  const int before = open_live("before");
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    EXPECT_EQ(open_live("p", c.protocol), -1);
    EXPECT_TRUE(logged(2, c.line));
  }
  // The five refused opens between the two good ones must not have moved the handle counter.
  EXPECT_EQ(open_live("after"), before + 1);
}

TEST_F(ClientTest, RawFormatFileIsOpenedAsPacketFile) {
  // The `true` asks for the raw format. 5, 2 and 77 all differ, so a mix-up of play rate, rewind
  // and skip on the way to the descriptor would show.
  const int h = quor_lidar_open_file("f", packet_file().c_str(), true, 5, 2, 77);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(logged(4, "quor_raw file not supported, force to use quor_pc file"));
  const QuorLidarSourceCtx& ctx = quorvane::client_seam(client(h)).stage_read->source_ctx();
  EXPECT_EQ(ctx.source_type, SOURCE_FILE);
  EXPECT_STREQ(ctx.filename, packet_file().c_str());
  EXPECT_EQ(ctx.play_rate, 5);
  EXPECT_EQ(ctx.rewind, 2);
  EXPECT_EQ(ctx.skip, 77);
}

TEST_F(ClientTest, DescriptorIsCopiedWithTerminatedTexts) {
  QuorLidarSourceCtx ctx;
  // Filling every byte with 'a' leaves no terminator in any text field. The copy must end them
  // itself, which costs the last character: 15 remain in ip and 255 in filename.
  memset(&ctx, 'a', sizeof ctx);
  ctx.source_type = SOURCE_PCAP;
  ctx.data_port = 8010;
  const int h = quor_lidar_open_ctx("pcap", &ctx);
  ASSERT_GT(h, 0);
  memset(&ctx, 0, sizeof ctx);  // the caller's record need not outlive the call
  const QuorLidarSourceCtx& copy = quorvane::client_seam(client(h)).stage_read->source_ctx();
  EXPECT_EQ(copy.source_type, SOURCE_PCAP);
  EXPECT_EQ(std::string(copy.ip), std::string(15, 'a'));
  EXPECT_EQ(std::string(copy.filename), std::string(255, 'a'));
  EXPECT_EQ(copy.data_port, 8010);
  EXPECT_FALSE(ClientServices(client(h)).is_live_lidar());
}

TEST_F(ClientTest, StartAsksTheNineQueriesAndRunsFourWorkers) {
  const int h = open_live("live");
  int calls = 0;
  ASSERT_EQ(quor_lidar_set_callbacks(h, record_message, nullptr, nullptr, nullptr, &calls), 0);
  ASSERT_EQ(quor_lidar_start(h), 0);
  // The filtered list is needed here because the read worker may already have sent its own port
  // query by the time the targets are fetched.
  EXPECT_EQ(start_targets_since(0), FakeLidarHttp::start_queries());
  EXPECT_TRUE(started(h));
  EXPECT_TRUE(logged(6, "live remote sw_version: 3.102.10-fake"));
  EXPECT_TRUE(logged(6, "live serial number: fake-sn-0001"));
  EXPECT_TRUE(logged(6, "live frame_rate: 10.000000"));
  EXPECT_TRUE(logged(6, "live started"));
  // The library version matches the header this build knows: no mismatch message.
  for (const Message& m : messages_copy()) EXPECT_NE(m.code, 1);

  // The start can return before the workers run, so thread counts and "starts" lines are waited
  // for instead of checked at once.
  EXPECT_TRUE(wait_threads(baseline_threads_ + 4)) << count_threads();
  for (const char* name : {"read", "deliver", "deliver2", "recoder"}) {
    const std::string line = std::string("thread ") + name + " starts.";
    EXPECT_TRUE(wait_until([&] { return count_containing(line) == 1; })) << name;
  }
  EXPECT_TRUE(wait_until([&] { return read_job_began(h); }));

  QuorLidarClient* c = client(h);
  // A live lidar's deliver queue drops its oldest packet when full; the read worker runs
  // with a raised priority for the superuser.
  EXPECT_NE(quorvane::client_seam(c).cp_deliver, nullptr);

  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_FALSE(started(h));
  EXPECT_EQ(quor_lidar_get_state(h), QuorLidarBase::STATE_INIT);
  // Stop takes down the queues, the deliver stage and the statistics but keeps the client itself,
  // so c stays valid until the close.
  EXPECT_EQ(quorvane::client_seam(c).cp_read, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).cp_deliver, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).cp_deliver2, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).cp_recorder, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).stage_deliver, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).client_stats, nullptr);
  EXPECT_TRUE(wait_threads(baseline_threads_)) << count_threads();
  EXPECT_TRUE(logged(6, "live stopped"));
  EXPECT_EQ(quor_lidar_close(h), 0);
}

TEST_F(ClientTest, EachFailingStartQueryLeavesNothingBehind) {
  const int h = open_live("failing");
  // Counted with the client already open, so what it holds while idle is part of the figure each
  // failed start must return to.
  const int fds = quortest::count_open_fds();
  const std::vector<std::string> queries = FakeLidarHttp::start_queries();
  // These must stand in the order of start_queries(), because the loop pairs the two lists by
  // index.
  const char* const names[] = {"sw_version", "command_line", "fw_version", "lidar_id", "debug",
                               "udp_ports_ip", "status_interval_ms", "sn", "frame_rate"};
  for (size_t i = 0; i < queries.size(); ++i) {
    // Puts back the attribute that the previous round removed, so exactly one is absent in each
    // round.
    fake_.set_start_attributes();
    fake_.remove_attribute(names[i]);
    const size_t first = fake_.targets().size();
    EXPECT_EQ(quor_lidar_start(h), -1) << names[i];
    // The start must stop at the first query without an answer. For i = 4 ("debug") the fake lidar
    // sees five requests and no sixth. The unfiltered list is used because no read worker runs
    // after a failed start to add queries of its own.
    EXPECT_EQ(targets_since(first),
              std::vector<std::string>(queries.begin(), queries.begin() + i + 1))
        << names[i];
    EXPECT_FALSE(started(h));
    EXPECT_EQ(quorvane::client_seam(client(h)).cp_read, nullptr);
    EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver, nullptr);
    EXPECT_TRUE(wait_threads(baseline_threads_)) << names[i] << " " << count_threads();
    // The fake lidar runs in this same process, so its ends of the connections count too and may
    // close a moment later.
    EXPECT_TRUE(wait_until([&] { return quortest::count_open_fds() == fds; }))
        << names[i] << " " << quortest::count_open_fds() << " vs " << fds;
  }
  EXPECT_TRUE(logged(2, "cannot get remote sw_version"));
  EXPECT_TRUE(logged(2, "cannot get sn"));
  EXPECT_TRUE(logged(2, "cannot get frame_rate"));
  EXPECT_TRUE(logged(2, "@@ failing before_read_start failed! @@"));

  // A frame rate that is not a number fails the start the same way.
  fake_.set_start_attributes();
  // Here the query is answered, so it is the conversion to a number that has to fail.
  fake_.set_attribute("frame_rate", "ten");
  EXPECT_EQ(quor_lidar_start(h), -1);

  // And once the lidar answers, the start goes through.
  fake_.set_start_attributes();
  EXPECT_EQ(quor_lidar_start(h), 0);
  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_TRUE(wait_threads(baseline_threads_));
  EXPECT_TRUE(wait_until([&] { return quortest::count_open_fds() == fds; }));
}

TEST_F(ClientTest, StartTwiceStopTwiceAndRestart) {
  const int h = open_live("again");
  QuorLidarClient* c = client(h);
  // The pool and the table belong to the client, not to a start. Their addresses are kept to show
  // below that a restart uses the same ones.
  void* const pool = quorvane::client_seam(c).packet_pool.get();
  char* const table = quorvane::client_seam(c).anglehv_table.get();

  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_TRUE(logged(6, "again is not start, don't need stop"));

  ASSERT_EQ(quor_lidar_start(h), 0);
  const size_t after_first = fake_.targets().size();
  // If the second start built new stages, this pointer would change.
  quorvane::ConsumerProducer* const first_read = quorvane::client_seam(c).cp_read.get();
  EXPECT_EQ(quor_lidar_start(h), 0);
  EXPECT_TRUE(logged(6, "again has started"));
  EXPECT_TRUE(start_targets_since(after_first).empty());  // no second round of queries
  EXPECT_EQ(quorvane::client_seam(c).cp_read.get(), first_read);
  EXPECT_TRUE(wait_threads(baseline_threads_ + 4));

  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_EQ(quor_lidar_stop(h), 0);
  // Three stops have run so far: the one before any start and the second of this pair found
  // nothing to stop, and the first of the pair did the work.
  EXPECT_EQ(count_logged(6, "again is not start, don't need stop"), 2);
  EXPECT_TRUE(wait_threads(baseline_threads_));

  ASSERT_EQ(quor_lidar_start(h), 0);
  // The start that found the lidar running sent no queries, so everything after after_first comes
  // from this restart.
  EXPECT_EQ(start_targets_since(after_first), FakeLidarHttp::start_queries());
  EXPECT_NE(quorvane::client_seam(c).cp_read, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).packet_pool.get(), pool);
  EXPECT_EQ(quorvane::client_seam(c).anglehv_table.get(), table);
  EXPECT_TRUE(wait_until([&] { return read_job_began(h); }));
  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_TRUE(wait_threads(baseline_threads_));
  EXPECT_EQ(quor_lidar_close(h), 0);
  EXPECT_TRUE(wait_threads(baseline_threads_));
}

// Stop follows start without a pause, so it may arrive before the read worker has picked up its
// job. It must still wait for that job and leave STATE_INIT; a job that began afterwards would
// move the state again or leave a thread behind. Twenty rounds vary the timing.
TEST_F(ClientTest, StopRightAfterStartWaitsForTheReadJob) {
  const int h = quor_lidar_open_file("replay", packet_file().c_str(), false, 0, 0, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(quor_lidar_start(h), 0);
    EXPECT_EQ(quor_lidar_stop(h), 0);
    EXPECT_EQ(quor_lidar_get_state(h), QuorLidarBase::STATE_INIT);
  }
  EXPECT_TRUE(wait_threads(baseline_threads_));
}

// Two starters and one stopper work on the same handle. A start on a running lidar and a stop on
// an idle one both return 0, so each call must succeed in whatever order they fall.
TEST_F(ClientTest, ConcurrentStartAndStopMakeOneSetOfStages) {
  const int h = open_live("race");
  std::atomic<bool> go{false};
  auto worker = [&](bool starter) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 15; ++i) {
      if (starter) {
        EXPECT_EQ(quor_lidar_start(h), 0);
      } else {
        EXPECT_EQ(quor_lidar_stop(h), 0);
      }
    }
  };
  std::thread a(worker, true), b(worker, false), c(worker, true);
  // The threads spin on this flag until all three exist, so that their loops overlap.
  go = true;
  a.join();
  b.join();
  c.join();
  // Which call came last is open, so both outcomes are allowed. If the lidar is up there must be
  // exactly four workers; two sets built side by side would make eight.
  if (started(h)) {
    EXPECT_TRUE(wait_threads(baseline_threads_ + 4)) << count_threads();
  }
  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_TRUE(wait_threads(baseline_threads_)) << count_threads();
  EXPECT_EQ(quor_lidar_close(h), 0);
}

// The client is opened inside the statement, so it lives only in the death test's child process
// and the parent has nothing to clean up. Waiting for the read job makes sure the state has left
// STATE_INIT, without which the close would find nothing wrong.
TEST_F(ClientTest, ClosingAStartedLidarEndsTheProcess) {
  EXPECT_DEATH(
      {
        const int h = open_live("open");
        quor_lidar_start(h);
        wait_until([&] { return read_job_began(h); });
        quor_lidar_close(h);
      },
      "s == STATE_INIT");
}

TEST_F(ClientTest, PoolHasNineHundredBuffers) {
  const int h = open_live("pool");
  QuorLidarClient* c = client(h);
  std::vector<void*> buffers;
  for (int i = 0; i < 900; ++i) {
    // The first request asks for the largest size and the others for 100 bytes, yet each takes one
    // unit: the requested size does not change how many fit.
    void* p = ClientServices(c).alloc_buffer(i == 0 ? QuorLidarClient::kMaxPacketSize : 100);
    ASSERT_NE(p, nullptr) << i;
    // Each unit starts on a 32-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    buffers.push_back(p);
  }
  // An empty pool answers with null and does not grow, so callers have to handle that case.
  EXPECT_EQ(ClientServices(c).alloc_buffer(64), nullptr);
  // A unit spans the whole packet size.
  memset(buffers[0], 0xAB, QuorLidarClient::kMaxPacketSize);
  for (void* p : buffers) ClientServices(c).free_buffer(p);
  // Closing checks that every unit is back (the pool's destructor would abort otherwise).
  EXPECT_EQ(quor_lidar_close(h), 0);
}

// Too large a request ends the process, unlike an empty pool, which gives null. Both statements
// run in child processes, so the unit taken in the second is never missing from the parent's pool
// and TearDown() can close the client.
TEST_F(ClientTest, BuffersAboveThePacketSizeAndUnitsStillOutAreFatal) {
  const int h = open_live("pool");
  EXPECT_DEATH(ClientServices(client(h)).alloc_buffer(QuorLidarClient::kMaxPacketSize + 1), "too big");
  EXPECT_DEATH(
      {
        ClientServices(client(h)).alloc_buffer(10);
        quor_lidar_close(h);
      },
      "still in use");
}

TEST_F(ClientTest, AngleTableCacheStartsZeroedAndUnused) {
  const int h = open_live("cache");
  QuorLidarClient* c = client(h);
  for (size_t i = 0; i < QuorLidarClient::kAnglehvTableSize; ++i)
    ASSERT_EQ(quorvane::client_seam(c).anglehv_table[i], 0) << i;
  EXPECT_EQ(ClientServices(c).anglehv_table_for_conversion(), nullptr);
  // The flag alone decides: the table still holds only zeros, yet the conversion now gets a
  // pointer, 80 bytes past the start of the buffer.
  quorvane::client_seam(c).anglehv_table_cached = true;
  EXPECT_EQ(ClientServices(c).anglehv_table_for_conversion(), quorvane::client_seam(c).anglehv_table.get() + 80);
  quorvane::client_seam(c).anglehv_table_cached = false;
}

TEST_F(ClientTest, SenderCheckFailsClosed) {
  const int plain = open_live("plain");
  const int with_port = quor_lidar_open_live("port", "127.0.0.9:8010", fake_.port(), 4, 0);
  const int bad = quor_lidar_open_live("bad", "lidar-a", fake_.port(), 4, 0);
  ASSERT_EQ(quor_lidar_set_callbacks(bad, record_message, nullptr, nullptr, nullptr, nullptr), 0);

  // inet_addr() gives network byte order, the form in which the check compares both addresses.
  const uint32_t lo = inet_addr("127.0.0.1");
  const uint32_t lo9 = inet_addr("127.0.0.9");
  EXPECT_EQ(ClientServices(client(plain)).get_specified_ip(), lo);
  // The ":8010" is cut off before the address is converted.
  EXPECT_EQ(ClientServices(client(with_port)).get_specified_ip(), lo9);
  EXPECT_TRUE(ClientServices(client(plain)).source_ip_check(lo, lo));
  EXPECT_FALSE(ClientServices(client(plain)).source_ip_check(lo, lo9));

  EXPECT_TRUE(messages_copy().empty());
  // "lidar-a" is not a dotted address, so the lookup gives 0 and raises one message of level 1 and
  // code 3. None had arrived before this call.
  const uint32_t none = ClientServices(client(bad)).get_specified_ip();
  EXPECT_EQ(none, 0u);
  std::vector<Message> m = messages_copy();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].level, 1);
  EXPECT_EQ(m[0].code, 3);
  EXPECT_EQ(m[0].from_remote, 0u);
  // A plain comparison would let sender 0 match the failed lookup's 0, so an unusable address has
  // to refuse every sender. 0xFFFFFFFF is the value inet_addr() itself returns on failure.
  for (uint32_t sender : {0u, lo, lo9, 0xFFFFFFFFu})
    EXPECT_FALSE(ClientServices(client(bad)).source_ip_check(none, sender)) << sender;
}

TEST_F(ClientTest, ForeignSendersAreCountedForAllClientsAndLoggedEvery8192) {
  const int a = open_live("a");
  const int b = open_live("b");
  const uint32_t lidar = inet_addr("127.0.0.1");
  const uint32_t other = inet_addr("127.0.0.2");
  // The counter is shared by the whole process and other tests raise it, so it is set to zero
  // first.
  quorvane::packets_from_others = 0;
  // The calls alternate, 4097 for a and 4096 for b. Only a common count reaches 8193, where the
  // second log line falls (1 + 8192); separate counts would never get there.
  for (int i = 0; i < 8193; ++i) ClientServices(client(i % 2 ? b : a)).source_ip_check(lidar, other);
  EXPECT_EQ(quorvane::packets_from_others.load(), 8193u);
  const std::string head = "receive data packets from other lidar for ";
  const std::string tail = " times, current ip: 127.0.0.2, specified ip: 127.0.0.1";
  EXPECT_TRUE(logged(4, head + "1" + tail));
  EXPECT_TRUE(logged(4, head + "8193" + tail));
  EXPECT_EQ(count_containing(head), 2);
}

// Chooses from the CPUs the process may use at present, since CPU 0 may lie outside that set when
// the tests run confined.
cpu_set_t first_cpu_only(int* cpu) {
  cpu_set_t current;
  CPU_ZERO(&current);
  sched_getaffinity(0, sizeof current, &current);
  *cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &current)) {
      *cpu = i;
      break;
    }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(*cpu, &one);
  return one;
}

// tid is a kernel thread id. 0 would mean the calling thread, so callers first wait until
// worker_tid() is set.
bool thread_on_only(int tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) == 1 && CPU_ISSET(cpu, &set);
}

TEST_F(ClientTest, CpuSetAppliesToTheQueuesOfLaterStarts) {
  cpu_set_t process_set;
  CPU_ZERO(&process_set);
  sched_getaffinity(0, sizeof process_set, &process_set);
  // With a single CPU every thread would be on that one only, and the check that the deliver
  // worker is excluded could not hold.
  if (CPU_COUNT(&process_set) < 2) GTEST_SKIP() << "needs two CPUs";
  int cpu = -1;
  cpu_set_t one = first_cpu_only(&cpu);

  const int h = open_live("affinity");
  QuorLidarClient* c = client(h);
  // The set is copied: the caller's may change afterwards.
  EXPECT_EQ(quor_lidar_thread_setaffinity_np(h, sizeof one, &one, 1), 0);
  cpu_set_t garbage;
  CPU_ZERO(&garbage);
  // Empties the caller's set before the start. Had the client kept the pointer, the read worker
  // would not end up on the chosen CPU.
  memcpy(&one, &garbage, sizeof one);

  ASSERT_EQ(quor_lidar_start(h), 0);
  ASSERT_TRUE(wait_until([&] { return quorvane::client_seam(c).cp_read->worker_tid() && quorvane::client_seam(c).cp_deliver->worker_tid(); }));
  EXPECT_TRUE(thread_on_only(quorvane::client_seam(c).cp_read->worker_tid(), cpu));
  EXPECT_FALSE(thread_on_only(quorvane::client_seam(c).cp_deliver->worker_tid(), cpu));  // excluded
  EXPECT_EQ(quor_lidar_stop(h), 0);

  cpu_set_t again = first_cpu_only(&cpu);
  // The earlier call passed 1 as its last argument and left the deliver worker out; with 0 all
  // four workers are bound. The new set counts from the next start on.
  EXPECT_EQ(quor_lidar_thread_setaffinity_np(h, sizeof again, &again, 0), 0);
  ASSERT_EQ(quor_lidar_start(h), 0);
  ASSERT_TRUE(wait_until([&] {
    return quorvane::client_seam(c).cp_read->worker_tid() && quorvane::client_seam(c).cp_deliver->worker_tid() &&
           quorvane::client_seam(c).cp_deliver2->worker_tid() && quorvane::client_seam(c).cp_recorder->worker_tid();
  }));
  for (quorvane::ConsumerProducer* q : {quorvane::client_seam(c).cp_read.get(), quorvane::client_seam(c).cp_deliver.get(), quorvane::client_seam(c).cp_deliver2.get(), quorvane::client_seam(c).cp_recorder.get()})
    EXPECT_TRUE(thread_on_only(q->worker_tid(), cpu)) << q->name();
  EXPECT_EQ(quor_lidar_stop(h), 0);
}

TEST_F(ClientTest, AffinityArgumentsMustBeUsable) {
  const int h = open_live("affinity");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  EXPECT_EQ(quor_lidar_thread_setaffinity_np(h, 0, &set, 0), -1);
  EXPECT_TRUE(logged(2, "invalid calling parameter: cpusetsize 0"));
  EXPECT_EQ(client(h)->cpusetsize_, 0u);  // nothing stored
  EXPECT_EQ(client(h)->cpuset_, nullptr);
}

// A name has the form "block/key". An unknown key in a known block is accepted, while a negative
// time-out or a name without a block is refused.
TEST_F(ClientTest, ConfigurationPairsReachTheCommandChannelBlock) {
  const int h = open_live("config");
  EXPECT_EQ(quor_lidar_set_config_name_value(h, "LidarClient_Communication/foo", "1"), 0);
  EXPECT_EQ(quor_lidar_set_config_name_value(h, "LidarClient_Communication/get_conn_timeout_sec", "-1"), -1);
  EXPECT_EQ(quor_lidar_set_config_name_value(h, "nomodule", "1"), -1);
  // The read stage registers its block when the client is made.
  EXPECT_EQ(quor_lidar_set_config_name_value(h, "LidarClient_StageClientRead/misorder_correct_enable", "1"), 0);
  // Each client has its own manager.
  const int other = open_live("other");
  EXPECT_EQ(quor_lidar_set_config_name_value(other, "LidarClient_Communication/get_conn_timeout_sec", "5.0"), 0);
}

TEST_F(ClientTest, TimeoutPairTakesEffectAtTheNextRequest) {
  const int h = open_live("timeout");
  char sn[64];
  HttpReply slow;
  slow.body = "slow-sn";
  // 1.2 s lies between the default limit of 0.5 s and the 5 s set later, so the same reply fails
  // first and succeeds afterwards.
  slow.delay_ms = 1200;

  fake_.push_reply(slow);
  EXPECT_NE(quor_lidar_get_sn(h, sn, sizeof sn), 0);  // 0.5 s by default

  EXPECT_EQ(quor_lidar_set_config_name_value(h, "LidarClient_Communication/foo", "9"), 0);
  fake_.push_reply(slow);
  EXPECT_NE(quor_lidar_get_sn(h, sn, sizeof sn), 0);  // unchanged

  // No reopening is needed: the next request on the same handle already uses the new limit.
  EXPECT_EQ(quor_lidar_set_config_name_value(h, "LidarClient_Communication/get_conn_timeout_sec", "5.0"), 0);
  fake_.push_reply(slow);
  EXPECT_EQ(quor_lidar_get_sn(h, sn, sizeof sn), 0);
  EXPECT_STREQ(sn, "slow-sn");
}

TEST_F(ClientTest, TextAttributeAnswersWhenTheReplyIsNotANumber) {
  const int h = open_live("attr");
  char buf[64];
  // "3.102.10" cannot be read as a number and comes back as it is, whereas frame_rate below is
  // returned with six decimals.
  EXPECT_EQ(quor_lidar_get_attribute_string(h, "fw_version", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3.102.10");
  EXPECT_EQ(quor_lidar_get_attribute_string(h, "frame_rate", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10.000000");
}

TEST_F(ClientTest, LibraryMessagesThroughAClient) {
  const int h = quor_lidar_open_file("msg", packet_file().c_str(), false, 0, 0, 0);
  ASSERT_EQ(quor_lidar_set_callbacks(h, record_message, nullptr, nullptr, nullptr, nullptr), 0);
  QuorLidarClient* c = client(h);
  // Opening the file has logged already, so only the growth from here on is compared.
  const size_t before = log_lines().size();
  const std::string long_text(1100, 'm');
  c->do_message_callback_fmt(QuorMessageLevel(6), QuorMessageCode(10002), "%s", "quiet");
  // The 1100 characters are cut to 1023 for the callback and the log line alike. Code 10002 above
  // reaches the callback only, without a log line.
  c->do_message_callback_fmt(QuorMessageLevel(6), QuorMessageCode(7), "%s", long_text.c_str());
  std::vector<Message> m = messages_copy();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].code, 10002);
  EXPECT_EQ(m[0].text, "quiet");
  EXPECT_EQ(m[0].handle, h);
  EXPECT_EQ(m[1].text, long_text.substr(0, 1023));
  std::vector<LogLine> lines = log_lines();
  ASSERT_EQ(lines.size(), before + 1);  // only the code-7 message
  EXPECT_EQ(lines.back().message,
            "message_callback: name=msg level=6, code=7, message=" + long_text.substr(0, 1023));
}

// Covers the calls the client answers itself without being started. The statistics and the last
// stage exist only between start and stop, so using them on a client that was merely opened ends
// the process.
TEST_F(ClientTest, SlotsOfTheClientItself) {
  const int h = open_live("slots");
  double p1 = 0, p2 = 0;
  EXPECT_EQ(quor_lidar_set_parameters(h, "model", "file.yaml"), 0);
  EXPECT_EQ(quor_lidar_set_motion_compensation(h, &p1, &p2), 1);
  EXPECT_EQ(quor_lidar_get_ring_id_converter(h), nullptr);
  EXPECT_DEATH(client(h)->print_stats(), "last_stage is not up");
  EXPECT_DEATH(client(h)->stats_update_packet_bytes(quorvane::ResourceStats::READ, 1, 1),
               "client_stats");
}

}  // namespace
