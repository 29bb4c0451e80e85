// Stopping and closing lidars from the library's own threads, through the interface: a
// stop from the data, status and message callbacks of file, pcap and live sources, then a
// stop, a restart and a close from the test's thread; the calls a callback cannot make;
// the raw-data attributes set from the code-8 callback while a stop joins the recorder;
// stop_all while callbacks call the interface; a close that meets a stop under way.
// test-labels: threaded
#include <gtest/gtest.h>
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "fake_lidar_http.h"
#include "fake_lidar_udp.h"
#include "fake_raw_sender.h"
#include "free_port.h"
#include "lidar_base.h"
#include "lidar_client.h"
#include "packet_builder.h"
#include "pcap_writer.h"
#include "quor_lidar_api.h"
#include "raw_packet_file.h"
#include "raw_recorder.h"

using namespace clienttest;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quortest::Bytes;
using quortest::FakeLidarHttp;
using quortest::FakeLidarUdp;
using quortest::FakeRawSender;
using quortest::free_udp_port;
using quortest::PacketBuilder;
using quortest::PcapWriter;
using quortest::RawPacketFile;
using quortest::ScriptedDatagram;
using quortest::TempDir;
using quortest::UdpStream;

namespace {

// Sanitizer builds run several times slower.
constexpr double kWaitSec = 30.0;

enum class Source { kFile, kPcap, kLive };
enum class Trigger { kData, kStatus, kRemoteMessage, kReplayEnd };

const char* source_name(Source s) {
  return s == Source::kFile ? "file" : s == Source::kPcap ? "pcap" : "live";
}
const char* trigger_name(Trigger t) {
  switch (t) {
    case Trigger::kData: return "data";
    case Trigger::kStatus: return "status";
    case Trigger::kRemoteMessage: return "remote message";
    default: return "replay end";
  }
}

// The i-th packet of the sources' stream: data, status and lidar messages in turn, with
// counters that move, so that the live input's sequence checks pass each of them.
ScriptedDatagram stream_packet(uint64_t i) {
  ScriptedDatagram d;
  d.stamp_time = false;
  switch (i % 3) {
    case 0:
      d.bytes = PacketBuilder::data(1).idx(i).sub_seq((uint16_t)i).last_sub_frame(true)
                    .add_blocks(2).seal().bytes();
      d.stream = UdpStream::kData;
      break;
    case 1:
      d.bytes = PacketBuilder::status().put_u64(26, i).seal().bytes();
      d.stream = UdpStream::kStatus;
      break;
    default:
      d.bytes = PacketBuilder::message(4, 11, "lidar note " + std::to_string(i)).seal().bytes();
      d.stream = UdpStream::kMessage;
      break;
  }
  return d;
}

constexpr int kStreamPackets = 300;
const uint16_t kPorts[3] = {2368, 2369, 2370};  // data, message, status of the captures

uint16_t port_of(UdpStream s) {
  return s == UdpStream::kData ? kPorts[0] : s == UdpStream::kMessage ? kPorts[1] : kPorts[2];
}

// What a callback saw; each trigger calls quor_lidar_stop on the callback's thread.
struct Probe {
  int handle = 0;
  Trigger trigger = Trigger::kData;
  // Stop calls from a callback that returned 0 (1 once a close has taken the handle).
  std::atomic<int> stops{0};
};

void stop_here(Probe* p) {
  if (quor_lidar_stop(p->handle) == 0) p->stops.fetch_add(1);
}

int32_t probe_data(int32_t, void* ctx, const QuorDataPacket*) {
  Probe* p = static_cast<Probe*>(ctx);
  if (p->trigger == Trigger::kData) stop_here(p);
  return 0;
}

int32_t probe_status(int32_t, void* ctx, const QuorStatusPacket*) {
  Probe* p = static_cast<Probe*>(ctx);
  if (p->trigger == Trigger::kStatus) stop_here(p);
  return 0;
}

void probe_message(int32_t, void* ctx, uint32_t from_remote, QuorMessageLevel,
                   QuorMessageCode code, const char*) {
  Probe* p = static_cast<Probe*>(ctx);
  if ((p->trigger == Trigger::kRemoteMessage && from_remote == 1) ||
      (p->trigger == Trigger::kReplayEnd && from_remote == 0 && code == 7)) {
    stop_here(p);
  }
}

class StopFromCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log_and_messages();
    ASSERT_TRUE(http_.ok());
    ASSERT_TRUE(udp_.ok());
    http_.set_start_attributes();
    baseline_threads_ = count_threads();
  }
  void TearDown() override {
    udp_.stop();
    quor_lidar_stop_all();
    quor_lidar_close_all();
    quor_lidar_log_callback(nullptr, nullptr);
  }

  std::string stream_file() {
    const std::string path = dir_.file("stream.quor_pc");
    RawPacketFile f(path);
    for (int i = 0; i < kStreamPackets; ++i) f.add(stream_packet(i).bytes);
    EXPECT_TRUE(f.close());
    return path;
  }
  std::string stream_capture() {
    const std::string path = dir_.file("stream.pcap");
    PcapWriter w(1);
    for (int i = 0; i < kStreamPackets; ++i) {
      const ScriptedDatagram d = stream_packet(i);
      for (const Bytes& ip : quortest::udp_ipv4(port_of(d.stream), d.bytes, (uint16_t)(i + 1)))
        w.record(quortest::ethernet(ip));
    }
    EXPECT_TRUE(w.save(path));
    return path;
  }
  // Opens the source; replays go round once for the end-of-replay trigger, else forever.
  int open(Source source, Trigger trigger, const char* name) {
    const int rewind = trigger == Trigger::kReplayEnd ? 0 : -1;
    if (source == Source::kFile) {
      return quor_lidar_open_file(name, stream_file().c_str(), false, 0, rewind, 0);
    }
    if (source == Source::kPcap) {
      QuorLidarSourceCtx ctx;
      memset(&ctx, 0, sizeof ctx);
      ctx.source_type = SOURCE_PCAP;
      snprintf(ctx.filename, sizeof ctx.filename, "%s", stream_capture().c_str());
      ctx.rewind = rewind;
      ctx.data_port = kPorts[0];
      ctx.message_port = kPorts[1];
      ctx.status_port = kPorts[2];
      return quor_lidar_open_ctx(name, &ctx);
    }
    const uint16_t data = free_udp_port(), message = free_udp_port(), status = free_udp_port();
    http_.set_attribute("udp_ports_ip", std::to_string(data) + "," + std::to_string(message) +
                                            "," + std::to_string(status) + ",127.0.0.1");
    udp_.set_ports(data, message, status);
    // The lidar streams all along; while the client is stopped its datagrams are lost.
    udp_.set_rate(3000);
    udp_.start(1000000000, [](uint64_t i, ScriptedDatagram* out) { *out = stream_packet(i); });
    return quor_lidar_open_live(name, "127.0.0.1", http_.port(), 4, 0);
  }
  bool stopped(int handle) {
    return quor_lidar_get_state(handle) == QuorLidarBase::STATE_INIT &&
           !started(handle);
  }
  static bool started(int handle) {
    QuorLidarBase* l = QuorLidarBase::find_lidar(handle);
    std::lock_guard<std::mutex> lock(l->state_mutex_);
    return l->last_stage_is_up_;
  }

  FakeLidarHttp http_;
  FakeLidarUdp udp_;
  TempDir dir_;
  int baseline_threads_ = 0;
};

struct StopCase {
  Source source;
  Trigger trigger;
  bool deliver2;  // the data callback on the "deliver2" thread
};

TEST_F(StopFromCallbackTest, StopFromEachCallbackThenStopRestartAndClose) {
  const StopCase cases[] = {
      {Source::kFile, Trigger::kData, false},          {Source::kFile, Trigger::kData, true},
      {Source::kFile, Trigger::kStatus, false},        {Source::kFile, Trigger::kRemoteMessage, false},
      {Source::kFile, Trigger::kReplayEnd, false},     {Source::kPcap, Trigger::kData, false},
      {Source::kPcap, Trigger::kStatus, false},        {Source::kPcap, Trigger::kRemoteMessage, false},
      {Source::kPcap, Trigger::kReplayEnd, false},     {Source::kLive, Trigger::kData, false},
      {Source::kLive, Trigger::kStatus, false},        {Source::kLive, Trigger::kRemoteMessage, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(std::string(source_name(c.source)) + " / " + trigger_name(c.trigger) +
                 (c.deliver2 ? " / deliver2" : ""));
    clear_log();
    Probe probe;
    probe.trigger = c.trigger;
    const int h = open(c.source, c.trigger, "cb");
    ASSERT_GT(h, 0);
    probe.handle = h;
    ASSERT_EQ(quor_lidar_set_callbacks(h, probe_message, probe_data, probe_status, nullptr, &probe), 0);
    if (c.deliver2) {
      // Kept until the deliver stage registers at the start (-2).
      quor_lidar_set_config_name_value(
          h, "LidarClient_StageClientDeliver/enable_stage_client_deliver2", "1");
    }

    // The callback's stop returns; a stop of the test's thread then waits for it to end.
    ASSERT_EQ(quor_lidar_start(h), 0);
    ASSERT_TRUE(wait_until([&] { return probe.stops.load() >= 1; }, kWaitSec));
    EXPECT_EQ(quor_lidar_stop(h), 0);
    EXPECT_TRUE(stopped(h));
    EXPECT_GE(count_logged(6, "cb is not start, don't need stop"), 1);

    // Started again, stopped again from the callback, and closed while that stop may
    // still be under way: the close waits for it.
    const int before = probe.stops.load();
    ASSERT_EQ(quor_lidar_start(h), 0);
    ASSERT_TRUE(wait_until([&] { return probe.stops.load() > before; }, kWaitSec));
    EXPECT_EQ(quor_lidar_close(h), 0);  // every pool unit back, or the process ends
    EXPECT_EQ(quor_lidar_close(h), 1);
    udp_.stop();
    EXPECT_TRUE(wait_threads(baseline_threads_, kWaitSec)) << count_threads();
  }
}

// Calls a callback cannot make on its own lidar, and what they answer there.
struct Refusals {
  int handle = 0;
  std::atomic<bool> done{false};
  int close = 0, close_all = 0, start_running = 0, start_stopping = 0;
};

int32_t refusing_data(int32_t, void* ctx, const QuorDataPacket*) {
  Refusals* r = static_cast<Refusals*>(ctx);
  if (r->done.load()) return 0;
  r->close = quor_lidar_close(r->handle);
  r->close_all = quor_lidar_close_all();
  r->start_running = quor_lidar_start(r->handle);
  quor_lidar_stop(r->handle);
  r->start_stopping = quor_lidar_start(r->handle);
  r->done = true;
  return 0;
}

TEST_F(StopFromCallbackTest, CallsThatWouldWaitForTheCallbackAreRefusedThere) {
  Refusals r;
  const int h = open(Source::kFile, Trigger::kData, "own");
  ASSERT_GT(h, 0);
  r.handle = h;
  ASSERT_EQ(quor_lidar_set_callbacks(h, nullptr, refusing_data, nullptr, nullptr, &r), 0);
  ASSERT_EQ(quor_lidar_start(h), 0);
  ASSERT_TRUE(wait_until([&] { return r.done.load(); }, kWaitSec));
  EXPECT_EQ(r.close, -1);
  EXPECT_TRUE(logged(2, "own cannot be closed from its own callback: close lidar " +
                            std::to_string(h) + " from another thread"));
  EXPECT_EQ(r.close_all, -1);
  EXPECT_TRUE(logged(2, "lidars cannot be closed from a lidar's callback: close them from another thread"));
  EXPECT_EQ(r.start_running, 0);  // already started: nothing to wait for
  EXPECT_EQ(r.start_stopping, -1);
  EXPECT_TRUE(logged(2, "own cannot be started from its own callback: start it from another thread"));
  EXPECT_NE(QuorLidarBase::find_lidar(h), nullptr);  // still open
  EXPECT_EQ(quor_lidar_close(h), 0);
  EXPECT_TRUE(wait_threads(baseline_threads_, kWaitSec)) << count_threads();
}

// ---- Raw-data attributes from the code-8 callback -----------------------------------------

struct RawProbe {
  int handle = 0;
  std::string path;
  std::string save_raw_value;  // what the callback gives "save_raw_data"
  std::mutex mutex;
  std::vector<int> num, save, path_results;  // per code-8 call
  std::atomic<int> calls{0};
};

void raw_message(int32_t, void* ctx, uint32_t from_remote, QuorMessageLevel, QuorMessageCode code,
                 const char*) {
  RawProbe* p = static_cast<RawProbe*>(ctx);
  if (from_remote != 0 || code != 8) return;
  const int num = quor_lidar_set_attribute_string(p->handle, "raw_data_save_num", "6");
  const int save = quor_lidar_set_attribute_string(p->handle, "save_raw_data", p->save_raw_value.c_str());
  const int path = quor_lidar_set_attribute_string(p->handle, "raw_data_save_path", p->path.c_str());
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->num.push_back(num);
    p->save.push_back(save);
    p->path_results.push_back(path);
  }
  p->calls.fetch_add(1);
}

// The client's raw receiver is bound to `port`.
bool receiving_on(int handle, uint16_t port) {
  QuorLidarClient* c = static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle));
  std::lock_guard<std::mutex> lock(c->state_mutex_);
  return quorvane::client_seam(c).raw_recorder && quorvane::client_seam(c).raw_recorder->bound_port() == port;
}

bool has_tmp_file(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d))
    if (strstr(e->d_name, "-tmp.quor_raw.")) found = true;
  closedir(d);
  return found;
}

TEST_F(StopFromCallbackTest, RawDataAttributesFromTheRecordingCallbackWhileRunningAndDuringStop) {
  const uint16_t first = free_udp_port(), other = free_udp_port();
  struct Case {
    const char* what;
    std::string value;       // given to "save_raw_data" by the callback
    uint16_t port_after;     // the receiver's port after the first recording (0: none)
  } cases[] = {
      {"same port", std::to_string(first), first},
      {"stop receiving", "0", 0},
      {"another port", std::to_string(other), other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    RawProbe probe;
    probe.path = dir_.file(std::string("raw_") + std::to_string(&c - cases));
    probe.save_raw_value = c.value;
    const int h = quor_lidar_open_live("raw", "127.0.0.1", http_.port(), 4, 0);
    ASSERT_GT(h, 0);
    probe.handle = h;
    ASSERT_EQ(quor_lidar_set_callbacks(h, raw_message, nullptr, nullptr, nullptr, &probe), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    ASSERT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", probe.path.c_str()), 0);
    ASSERT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", std::to_string(first).c_str()), 0);

    // A whole recording while the client runs: the callback's settings take effect.
    FakeRawSender lidar;
    ASSERT_TRUE(lidar.ok());
    lidar.set_target_port(first);
    ASSERT_TRUE(wait_until([&] { return receiving_on(h, first); }, kWaitSec));
    ASSERT_TRUE(lidar.send_recording(1, "SN1", "hot", {FakeRawSender::chunk_payload(1, 0)}));
    ASSERT_TRUE(wait_until([&] { return probe.calls.load() == 1; }, kWaitSec));
    {
      std::lock_guard<std::mutex> lock(probe.mutex);
      EXPECT_EQ(probe.num[0], 0);
      EXPECT_EQ(probe.save[0], 0);
      EXPECT_EQ(probe.path_results[0], 0);
    }

    // A recording left open, then a stop from the test's thread: the recorder's end raises
    // code 8 while the stop joins it, and the callback's settings must not hold it up.
    uint16_t port = c.port_after;
    if (port == 0) {
      port = free_udp_port();
      ASSERT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", std::to_string(port).c_str()), 0);
    }
    lidar.set_target_port(port);
    ASSERT_TRUE(wait_until([&] { return receiving_on(h, port); }, kWaitSec));
    ASSERT_TRUE(wait_until([&] {
      lidar.send_sn(2, "SN2");
      lidar.send_chunk(2, 0, false, FakeRawSender::chunk_payload(2, 0));
      return has_tmp_file(probe.path);
    }, kWaitSec));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(quor_lidar_stop(h), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    ASSERT_EQ(probe.calls.load(), 2);
    {
      std::lock_guard<std::mutex> lock(probe.mutex);
      EXPECT_EQ(probe.num[1], 0);
      EXPECT_EQ(probe.save[1], -1);  // the client is not working any more
      EXPECT_EQ(probe.path_results[1], -1);
    }
    EXPECT_EQ(quor_lidar_close(h), 0);
    EXPECT_TRUE(wait_threads(baseline_threads_, kWaitSec)) << count_threads();
  }
}

// ---- The registry while callbacks call the interface --------------------------------------

struct Asking {
  int handle = 0;
  std::atomic<uint64_t> calls{0};
};

int32_t asking_data(int32_t, void* ctx, const QuorDataPacket*) {
  Asking* a = static_cast<Asking*>(ctx);
  quor_lidar_get_state(a->handle);
  char buf[32];
  quor_lidar_get_attribute_string(a->handle, "frame_rate", buf, sizeof buf);
  a->calls.fetch_add(1);
  return 0;
}

TEST_F(StopFromCallbackTest, StopAllWhileCallbacksCallTheInterface) {
  Asking a[2];
  int h[2];
  for (int i = 0; i < 2; ++i) {
    h[i] = open(Source::kPcap, Trigger::kData, "all");
    ASSERT_GT(h[i], 0);
    a[i].handle = h[i];
    ASSERT_EQ(quor_lidar_set_callbacks(h[i], nullptr, asking_data, nullptr, nullptr, &a[i]), 0);
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    uint64_t before[2];
    for (int i = 0; i < 2; ++i) {
      before[i] = a[i].calls.load();
      ASSERT_EQ(quor_lidar_start(h[i]), 0);
    }
    ASSERT_TRUE(wait_until([&] { return a[0].calls.load() > before[0] + 100 && a[1].calls.load() > before[1] + 100; }, kWaitSec));
    EXPECT_EQ(quor_lidar_stop_all(), 2);
    EXPECT_EQ(quor_lidar_get_state(h[0]), QuorLidarBase::STATE_INIT);
    EXPECT_EQ(quor_lidar_get_state(h[1]), QuorLidarBase::STATE_INIT);
  }
  EXPECT_EQ(quor_lidar_close_all(), 2);
  EXPECT_TRUE(wait_threads(baseline_threads_, kWaitSec)) << count_threads();
}

// ---- Stop and close of one lidar on two threads ------------------------------------------

int32_t slow_data(int32_t, void*, const QuorDataPacket*) {
  // A slow application: the stop spends its time running the queued packets.
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  return 0;
}

TEST_F(StopFromCallbackTest, CloseDuringAStopOnAnotherThreadWaitsForIt) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    clear_log();
    const int h = open(Source::kFile, Trigger::kData, "pair");
    ASSERT_GT(h, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(h, nullptr, slow_data, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    ASSERT_TRUE(wait_until([&] { return quor_lidar_get_state(h) == QuorLidarBase::STATE_READING; }, kWaitSec));
    std::future<int> stop = std::async(std::launch::async, [h] { return quor_lidar_stop(h); });
    ASSERT_TRUE(wait_until([&] { return logged(6, "pair stop stage_read_"); }, kWaitSec));
    EXPECT_EQ(quor_lidar_close(h), 0);
    EXPECT_TRUE(logged(6, "pair stopped"));  // the stop ended before the lidar went
    EXPECT_EQ(stop.get(), 0);
  }
  EXPECT_TRUE(wait_threads(baseline_threads_, kWaitSec)) << count_threads();
}

}  // namespace
