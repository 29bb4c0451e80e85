// The deliver, second deliver and recorder stages of a started client: packets from the
// test kit's builder are put into the client's own queues (as the read stage does) and
// reach the application's callbacks as received, as xyz packets or as xyz frames.
// test-labels: threaded
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "fake_lidar_http.h"
#include "consumer_producer.h"
#include "lidar_client.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"
#include "ring_id_converter.h"
#include "stage_client_deliver.h"
#include "temp_dir.h"

using namespace clienttest;
using quorvane::ClientServices;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quorvane::RingIdConverter;
using quorvane::StageClientDeliver;
using quortest::PacketBuilder;

namespace {

// The kernel's thread id, not std::thread::id, because `thread_state` needs it to build a
// /proc/self/task path and the tests compare ids recorded on different threads.
pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

typedef std::vector<uint8_t> Bytes;

// What the callbacks saw; shared by the callbacks of one client.
struct Sink {
  // Guards the vectors and the three flags below. `data_calls` is atomic instead, so a test can
  // poll it without taking the lock.
  std::mutex mutex;
  std::vector<Bytes> data;
  std::vector<pid_t> data_tids;
  std::vector<pid_t> status_tids;
  std::vector<Bytes> status;
  // Raised at the end of `on_data`, after the packet is stored, so a test that sees n here finds
  // at least n entries in `data`. A blocked callback has stored its packet but not yet counted it.
  std::atomic<int> data_calls{0};
  // A blocked data callback waits until `release` is set.
  bool block = false;
  // The handshake for a blocked callback: the callback sets `blocked` and notifies, then the test
  // sets `release` under the mutex and notifies back. Both sides use the same condition variable.
  bool release = false;
  bool blocked = false;
  std::condition_variable cond;

  // Returns a copy made under the lock, so the caller can compare packets while callbacks go on
  // appending.
  std::vector<Bytes> data_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
  }
};

// Copies as many bytes as the packet's own size field says, so a test can compare the whole packet
// after the callback has returned. Everything up to the count happens under the sink's mutex.
int32_t on_data(int32_t, void* ctx, const QuorDataPacket* pkt) {
  Sink* s = static_cast<Sink*>(ctx);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pkt);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->data.emplace_back(p, p + pkt->common.size);
  s->data_tids.push_back(tid());
  if (s->block) {
    s->blocked = true;
    s->cond.notify_all();
    // The wait gives up the mutex, which lets the test thread lock it to set `release` or call
    // `data_copy`. The predicate covers spurious wakeups and a release that was set before the
    // wait began.
    s->cond.wait(lock, [&] { return s->release; });
    // One blocked call per test is enough: the packets that queued up behind it must pass straight
    // through.
    s->block = false;
  }
  s->data_calls.fetch_add(1);
  return 0;
}

// Copies the fixed status packet size rather than the size field. The recorded thread id later
// tells the tests which thread is the deliver thread.
int32_t on_status(int32_t, void* ctx, const QuorStatusPacket* pkt) {
  Sink* s = static_cast<Sink*>(ctx);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pkt);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->status.emplace_back(p, p + kQuorStatusPacketSize);
  s->status_tids.push_back(tid());
  return 0;
}

Bytes bytes_of(const PacketBuilder& b) { return b.bytes(); }

// The state letter of a thread of this process ('R' running, 'S' sleeping, ...), 0 when it
// cannot be read.
char thread_state(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself hold spaces or ')', so the search starts
  // from the end. In "12 (a b) S 1" the last ')' is at index 7 and the state 'S' at index 9.
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : 0;
}

// A type-1 style packet of frame `idx` with `blocks` blocks.
PacketBuilder sphere_packet(uint8_t type, uint64_t idx, uint16_t sub_idx, bool last,
                            uint32_t blocks = 6, uint32_t return_mode = 2) {
  // With the defaults, a type 1 packet holds 6 blocks of 4 channels x 2 returns: 48 points, 24 of
  // them second returns. Many expected counts below build on these numbers.
  PacketBuilder b = PacketBuilder::data(type);
  b.return_mode(return_mode).idx(idx).sub_idx(sub_idx).last_sub_frame(last).ts_start_us(1e9);
  b.add_blocks(blocks).seal();
  return b;
}

// The library's own conversion of `in` (what the stage must deliver, checksum aside).
Bytes converted(const Bytes& in) {
  // The result comes from malloc and belongs to the caller, so it is copied and released with
  // free. A failed conversion gives an empty vector, and `items_of` must not be given one, since
  // it skips 70 header bytes unchecked.
  QuorDataPacket* out = QuorDataPacketUtils::convert_to_xyz_pointcloud_malloced(
      *reinterpret_cast<const QuorDataPacket*>(in.data()), nullptr, nullptr);
  if (!out) return Bytes();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(out);
  Bytes b(p, p + out->common.size);
  free(out);
  return b;
}

// The items of an xyz packet.
Bytes items_of(const Bytes& xyz) { return Bytes(xyz.begin() + 70, xyz.end()); }

// Messages from the lidar (the replay input adds its own, from_remote 0).
std::vector<Message> remote_messages() {
  // The list is copied first and then filtered, so the order of arrival is kept and tests can
  // index the result.
  std::vector<Message> all = messages_copy(), remote;
  for (const Message& m : all)
    if (m.from_remote == 1) remote.push_back(m);
  return remote;
}

// The item count is a 24-bit little-endian number at bytes 39 to 41: bytes 8, 1, 0 give 8 + 256 =
// 264.
uint32_t item_number_of(const Bytes& b) { return b[39] | (b[40] << 8) | (b[41] << 16); }

class DeliverTest : public ::testing::Test {
 protected:
  // Log capture starts before a client is opened, so nothing logged while opening is missed. One
  // byte is enough for the file, because the test packets reach the client through `feed` and not
  // through it.
  void SetUp() override {
    capture_log_and_messages();
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    file_ = dir_ + "/packets.quor_pc";
    std::ofstream(file_) << "x";
  }
  // A failed ASSERT can leave a client open, so clients are stopped and closed here while `sink_`
  // still exists. The file has to go before its directory, as rmdir removes only an empty one.
  void TearDown() override {
    quor_lidar_stop_all();
    quor_lidar_close_all();
    quor_lidar_log_callback(nullptr, nullptr);
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }

  // A replay client: its placeholder-free queues run, the file itself is never read here.
  int open_replay(const char* name = "replay") {
    // The first 0 is the play rate, which makes this an unpaced replay: when the deliver queue is
    // full, `feed` waits for room and no packet is dropped. Tests on this client can therefore
    // expect all they feed to be taken.
    const int h = quor_lidar_open_file(name, file_.c_str(), false, 0, 0, 0);
    EXPECT_GT(h, 0);
    return h;
  }
  // Connects to the fake HTTP server on the loopback address, which must have its start attributes
  // before the client asks for them. Unlike `open_replay`, a client opened here drops the oldest
  // packet when its deliver queue is full.
  int open_live_client(const char* name = "live") {
    http_.set_start_attributes();
    const int h = quor_lidar_open_live(name, "127.0.0.1", http_.port(), 4, 0);
    EXPECT_GT(h, 0);
    return h;
  }
  // Data type 0 delivers packets as received, 2 converts packet by packet to xyz, and 3 delivers
  // whole xyz frames. An ASSERT that fails here leaves this helper but not the test that called
  // it.
  void set_callbacks(int h, int data_type) {
    ASSERT_EQ(quor_lidar_set_callbacks(h, record_message, on_data, on_status, nullptr, &sink_), 0);
    ASSERT_EQ(quor_lidar_set_callbacks_data_type(h, data_type), 0);
  }
  // The downcast is unchecked, so the handle must belong to an open client.
  static QuorLidarClient* client(int h) {
    return static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(h));
  }
  // Puts a pool copy of the packet on the "deliver" queue, as the read stage does.
  static void feed(int h, const Bytes& packet) {
    QuorLidarClient* c = client(h);
    void* b = ClientServices(c).alloc_buffer(packet.size());
    ASSERT_NE(b, nullptr);
    memcpy(b, packet.data(), packet.size());
    ClientServices(c).add_deliver_job(b);
  }
  // The counterpart of `feed` for the recorder queue, which reaches the recorder callback and
  // bypasses the data and status callbacks.
  static void feed_recorder(int h, const Bytes& packet) {
    QuorLidarClient* c = client(h);
    void* b = ClientServices(c).alloc_buffer(packet.size());
    ASSERT_NE(b, nullptr);
    memcpy(b, packet.data(), packet.size());
    ClientServices(c).add_recorder_job(b);
  }
  // The deliver stage has taken `n` jobs (processed or dropped) and finished them: the
  // stage counts a job when it takes it, so drain the queue before looking at the results.
  static bool wait_deliver_total(int h, uint64_t n) {
    // The total includes dropped jobs, so the caller passes the number of packets fed, not the
    // number it expects to be delivered. Without the resume the queue would stay paused and later
    // packets would not be processed. A timeout returns false.
    if (!wait_until([&] { return quorvane::client_seam(client(h)).stage_deliver->total() >= n; })) return false;
    quorvane::client_seam(client(h)).cp_deliver->flush_and_pause();
    quorvane::client_seam(client(h)).cp_deliver->resume();
    return true;
  }
  // Every unit of the client's packet pool is free.
  static bool pool_all_back(int h) {
    // Takes units until the pool is empty or all are held, then returns them. If the stage still
    // holds one buffer, the count ends one short and the answer is false. The whole pool is
    // briefly in use, so nothing else should be allocating from it at that moment.
    QuorLidarClient* c = client(h);
    std::vector<void*> units;
    for (unsigned i = 0; i < QuorLidarClient::kPacketPoolUnits; ++i) {
      void* p = ClientServices(c).alloc_buffer(64);
      if (!p) break;
      units.push_back(p);
    }
    const bool all = units.size() == QuorLidarClient::kPacketPoolUnits;
    for (void* p : units) ClientServices(c).free_buffer(p);
    return all;
  }
  // Stops and closes, then checks that the handle is gone.
  static void stop_and_close(int h) {
    // The pool can be checked only between these two calls: after the stop no stage should still
    // hold a buffer, and after the close the client is gone. The second close returns 1 because
    // the handle is no longer known.
    EXPECT_EQ(quor_lidar_stop(h), 0);
    EXPECT_TRUE(pool_all_back(h));
    EXPECT_EQ(quor_lidar_close(h), 0);
    EXPECT_EQ(quor_lidar_close(h), 1);
  }

  quortest::FakeLidarHttp http_;
  Sink sink_;
  quortest::TempDir tmp_{"quor_deliver_"};
  std::string dir_, file_;
};

// Data type 0 must not alter any packet layout, so the sent and received lists are compared byte
// for byte and in order. The counters must still be right although nothing is converted.
TEST_F(DeliverTest, DataPacketsAsReceivedAreTheBytesQueued) {
  const int h = open_replay();
  set_callbacks(h, 0);
  ASSERT_EQ(quor_lidar_start(h), 0);
  std::vector<Bytes> sent;
  // Spherical, xyz and compact packets alike go out unchanged.
  sent.push_back(bytes_of(sphere_packet(1, 3, 0, false)));
  sent.push_back(bytes_of(PacketBuilder::data(4).add_items(5).seal()));
  sent.push_back(bytes_of(PacketBuilder::data(15).add_items(3).seal()));
  sent.push_back(bytes_of(sphere_packet(7, 3, 1, false, 4)));
  sent.push_back(bytes_of(sphere_packet(13, 3, 2, true, 2, 1)));
  for (const Bytes& p : sent) feed(h, p);
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == 5; }));
  EXPECT_EQ(sink_.data_copy(), sent);
  StageClientDeliver* stage = quorvane::client_seam(client(h)).stage_deliver.get();
  EXPECT_EQ(stage->data(), 5u);
  // One frame is counted because only the fifth packet is built with the last-sub-frame flag set.
  EXPECT_EQ(stage->frames(), 1u);
  // Points with a radius: 6 blocks x 8, 5, 3, 4 blocks x 8, 2 blocks x 8.
  EXPECT_EQ(stage->points(), 6u * 8 + 5 + 3 + 4 * 8 + 2 * 8);
  stop_and_close(h);
}

// Counting must not depend on a registered callback. The packets hold 20 x 48 = 960 points. Their
// second returns are not counted here, whereas the per-packet conversion test expects 24 for such
// a packet.
TEST_F(DeliverTest, DataPacketsWithoutACallbackAreCountedAndFreed) {
  const int h = open_replay();
  ASSERT_EQ(quor_lidar_start(h), 0);
  for (int i = 0; i < 20; ++i) feed(h, bytes_of(sphere_packet(1, 1, i, i == 19)));
  ASSERT_TRUE(wait_deliver_total(h, 20));
  EXPECT_TRUE(wait_until([&] { return quorvane::client_seam(client(h)).stage_deliver->data() == 20; }));
  EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->points(), 20u * 6 * 8);
  EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->points_2nd_return(), 0u);
  stop_and_close(h);
}

// A packet whose points have no radius in a pattern, every other field of those points set
// (so that only the radius decides), and the number of points with a radius.
struct PatternPacket {
  Bytes bytes;
  uint64_t points;
};
// Example: type 1, return mode 2, 3 blocks. Each block has 8 points, and those where (k + j) is a
// multiple of 3 get no radius. The blocks then keep 5, 6 and 5 points, so 16 of the 24 count.
PatternPacket pattern_packet(uint8_t type, uint32_t return_mode, uint32_t blocks,
                             uint32_t claimed_items) {
  PacketBuilder b = PacketBuilder::data(type);
  b.return_mode(return_mode).idx(1).ts_start_us(1e9);
  // Compact types 13 and 16 have 8 channels per block, the others used here 4, and a return mode
  // of 2 or more doubles that. Type 16 in mode 2 has 16 points per block, type 1 in mode 1 has 4.
  const uint32_t per_block = (type == 13 || type == 16 ? 8u : 4u) * (return_mode >= 2 ? 2u : 1u);
  uint64_t points = 0;
  for (uint32_t k = 0; k < blocks; ++k) {
    // The same pattern is filled into all three layouts, and the one that fits the packet type is
    // added below. This keeps `points` valid for every type.
    quortest::Block blk;
    quortest::EnBlock en;
    quortest::CompactBlock compact;
    for (uint32_t j = 0; j < per_block; ++j) {
      // No radius for every third point; the widest and the smallest radius otherwise.
      const bool none = (k + j) % 3 == 0;
      const uint32_t r = none ? 0 : (j % 2 ? 1u : 0xFFFFFFFFu);
      points += none ? 0 : 1;
      quortest::ChannelPoint c;
      c.radius = r;
      c.refl = 0xFF;
      c.is_2nd_return = 1;
      c.point_type = 3;
      c.elongation = 15;
      blk.points.push_back(c);
      quortest::EnChannelPoint e;
      e.reflectance = 0xFFFF;
      e.intensity = 0xFFFF;
      e.is_2nd_return = 1;
      e.radius = r;
      e.flag = 1;
      en.points.push_back(e);
      quortest::CompactChannelPoint p;
      p.reflectance = 0xFFF;
      p.radius = r;
      p.is_2nd_return = 1;
      p.flag = 1;
      compact.points.push_back(p);
    }
    if (type == 1) b.add_block(blk);
    else if (type == 13 || type == 16) b.add_compact_block(compact);
    else b.add_en_block(en);
  }
  b.seal();
  // An item count beyond the size field: only the items inside it hold points.
  if (claimed_items != blocks) b.item_number(claimed_items).seal_crc();
  return {b.bytes(), points};
}

// The same bytes go in twice by different routes, so the two counts must agree and add up to twice
// the expected number. In the case {1, 2, 3, 5} the header claims 5 blocks but 3 are present, and
// 16 points must still be counted.
TEST_F(DeliverTest, PointsCountOnlyPointsWithARadiusOnEitherQueuePath) {
  struct Case {
    uint8_t type;
    uint32_t return_mode;
    uint32_t blocks;
    uint32_t claimed_items;
  };
  const Case cases[] = {{1, 1, 3, 3},  {1, 2, 3, 3},  {5, 1, 3, 3},  {7, 2, 3, 3},
                        {9, 2, 2, 2},  {13, 1, 3, 3}, {16, 2, 3, 3}, {1, 2, 3, 5},
                        {5, 2, 2, 9},  {13, 2, 1, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(k.type) << " return mode " << k.return_mode
                                    << " items " << k.blocks << "/" << k.claimed_items);
    const PatternPacket in = pattern_packet(k.type, k.return_mode, k.blocks, k.claimed_items);
    // With no points at all, the comparisons below could pass even if nothing were counted.
    ASSERT_GT(in.points, 0u);
    const int h = open_replay();
    ASSERT_EQ(quor_lidar_start(h), 0);
    QuorLidarClient* c = client(h);
    // As the read stage queues it (counted by the producer), and queued without that count
    // (counted by the stage).
    feed(h, in.bytes);
    void* b = ClientServices(c).alloc_buffer(in.bytes.size());
    ASSERT_NE(b, nullptr);
    memcpy(b, in.bytes.data(), in.bytes.size());
    // Adds the job to the queue directly instead of through `add_deliver_job`, which is what
    // leaves the packet uncounted by the producer.
    quorvane::client_seam(c).cp_deliver->add_job_do_(b);
    ASSERT_TRUE(wait_deliver_total(h, 2));
    EXPECT_EQ(quorvane::client_seam(c).stage_deliver->data(), 2u);
    EXPECT_EQ(quorvane::client_seam(c).stage_deliver->points(), 2 * in.points);
    // The tag is the number of points plus one, so 16 points give 17.
    EXPECT_EQ(StageClientDeliver::points_tag(reinterpret_cast<const QuorCommonHeader*>(in.bytes.data())),
              in.points + 1);
    stop_and_close(h);
  }
}

// In return mode 2, half of a packet's 48 points are second returns: 6 blocks x 4 channels = 24.
// In mode 1 there are none.
TEST_F(DeliverTest, PerPacketConversionDeliversTheConvertedPoints) {
  struct Case {
    uint8_t type;
    uint32_t return_mode;
    uint64_t second_returns;  // per packet of 6 blocks
  };
  const Case cases[] = {{1, 1, 0}, {1, 2, 24}, {5, 2, 24}, {7, 1, 0}, {9, 2, 24}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(k.type) << " mode " << k.return_mode);
    Sink sink;
    const int h = open_replay();
    ASSERT_EQ(quor_lidar_set_callbacks(h, nullptr, on_data, nullptr, nullptr, &sink), 0);
    ASSERT_EQ(quor_lidar_set_callbacks_data_type(h, 2), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    const Bytes in = bytes_of(sphere_packet(k.type, 5, 0, false, 6, k.return_mode));
    feed(h, in);
    ASSERT_TRUE(wait_until([&] { return sink.data_calls.load() == 1; }));
    const Bytes got = sink.data_copy()[0];
    // The expected packet comes from the library's own conversion. Bytes 6 to 9 are the checksum
    // field, overwritten below with the input's value so that one comparison can cover all the
    // other bytes.
    Bytes want = converted(in);
    ASSERT_FALSE(want.empty());
    // The stage does not seal its xyz packets: the checksum field is the input's.
    EXPECT_EQ(memcmp(got.data() + 6, in.data() + 6, 4), 0);
    memcpy(want.data() + 6, in.data() + 6, 4);
    EXPECT_EQ(got, want);
    EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->points_2nd_return(), k.second_returns);
    stop_and_close(h);
  }
}

// Each case feeds a sequence of packets and lists which of them make up each delivered frame. A
// frame that lost its last packet is delivered incomplete when the next index follows, but
// discarded when an index is skipped. Late packets of an older frame and repeats of a finished one
// stay out of every frame.
TEST_F(DeliverTest, FramesFollowTheirLastSubFramePacket) {
  // Frame/sub-index/last per packet; the frames delivered, as the packets they hold.
  struct Pkt {
    uint64_t idx;
    uint16_t sub;
    bool last;
  };
  struct Case {
    const char* name;
    std::vector<Pkt> packets;
    std::vector<std::vector<size_t>> frames;  // indexes into packets
    // Whether the frame carries the last-sub-frame flag. It is false for a frame delivered without
    // its last packet.
    std::vector<bool> complete;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"two whole frames", {{7, 0, false}, {7, 1, true}, {8, 0, false}, {8, 1, true}},
       {{0, 1}, {2, 3}}, {true, true}, false},
      {"last packet lost, next frame follows",
       {{7, 0, false}, {8, 0, false}, {8, 1, true}}, {{0}, {1, 2}}, {false, true}, true},
      {"last packet lost, a frame skipped", {{7, 0, false}, {9, 0, false}, {9, 1, true}},
       {{1, 2}}, {true}, false},
      {"late packet of the previous frame", {{7, 0, false}, {6, 5, false}, {7, 1, true}},
       {{0, 2}}, {true}, false},
      {"repeated last packet", {{7, 0, false}, {7, 1, true}, {7, 1, true}, {8, 0, true}},
       {{0, 1}, {3}}, {true, true}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear_log();
    Sink sink;
    const int h = open_replay();
    ASSERT_EQ(quor_lidar_set_callbacks(h, nullptr, on_data, nullptr, nullptr, &sink), 0);
    ASSERT_EQ(quor_lidar_set_callbacks_data_type(h, 3), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    std::vector<Bytes> in;
    // The block count depends on the sub-index, so the packets differ in size: sub-index 0 has 3
    // blocks (24 points), 1 has 4 blocks (32 points). A packet missing from a frame or added to
    // the wrong one changes the frame's length.
    for (const Pkt& p : k.packets) in.push_back(bytes_of(sphere_packet(1, p.idx, p.sub, p.last, 3 + p.sub)));
    for (const Bytes& p : in) feed(h, p);
    // Waiting for a number of callbacks would not reveal a surplus frame, so the queue is drained
    // before the frames are counted.
    ASSERT_TRUE(wait_deliver_total(h, in.size()));
    const std::vector<Bytes> got = sink.data_copy();
    // Must be an ASSERT, because the loop below uses `f` to index the expected frames.
    ASSERT_EQ(got.size(), k.frames.size());
    for (size_t f = 0; f < got.size(); ++f) {
      Bytes items;
      for (size_t i : k.frames[f]) {
        const Bytes one = items_of(converted(in[i]));
        items.insert(items.end(), one.begin(), one.end());
      }
      EXPECT_EQ(items_of(got[f]), items) << "frame " << f;
      // A frame is one 70-byte header followed by the items of its packets at 26 bytes each.
      // Sub-packets of 24 and 32 points give 56 items, 1456 bytes of items and a packet of 1526
      // bytes.
      EXPECT_EQ(got[f].size(), 70 + items.size());
      EXPECT_EQ(item_number_of(got[f]) * 26u, items.size());
      EXPECT_EQ((got[f][48] & 0x80) != 0, k.complete[f]) << "frame " << f;
      EXPECT_EQ(got[f][26], in[k.frames[f][0]][26]) << "frame index";
    }
    EXPECT_EQ(count_logged(4, "drop last sub frame packet"), k.warning ? 1 : 0);
    // The late packet of frame 6 adds no points, though `data()` still counts it. In that case 24
    // + 32 = 56 points are expected, without the 64 of the late one. Repeated packets and those of
    // a discarded frame do add their points.
    uint64_t points = 0;
    for (size_t i = 0; i < k.packets.size(); ++i)
      if (k.packets[i].idx != 6) points += (3 + k.packets[i].sub) * 8u;
    EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->points(), points);
    EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->data(), k.packets.size());
    stop_and_close(h);
  }
}

// An oversized frame must cost only itself. Its remaining packets, including the last one, must
// not produce a partial frame, and the small frame 4 that follows must hold exactly its own two
// packets.
TEST_F(DeliverTest, FrameThatOutgrowsTheBufferIsDroppedAndTheNextOneIsWhole) {
  const int h = open_replay();
  set_callbacks(h, 3);
  ASSERT_EQ(quor_lidar_start(h), 0);
  // 1300 two-return blocks make 10400 points (270 KB) per packet: 50 packets pass 12 MB.
  for (int i = 0; i < 50; ++i) feed(h, bytes_of(sphere_packet(1, 3, i, i == 49, 1300)));
  const Bytes small_a = bytes_of(sphere_packet(1, 4, 0, false));
  const Bytes small_b = bytes_of(sphere_packet(1, 4, 1, true));
  feed(h, small_a);
  feed(h, small_b);
  ASSERT_TRUE(wait_deliver_total(h, 52));
  const std::vector<Bytes> got = sink_.data_copy();
  ASSERT_EQ(got.size(), 1u);
  Bytes items = items_of(converted(small_a));
  const Bytes b = items_of(converted(small_b));
  items.insert(items.end(), b.begin(), b.end());
  EXPECT_EQ(items_of(got[0]), items);
  // Several packets arrive after the buffer is full, yet the failure is logged once for the frame.
  EXPECT_EQ(count_containing("cannot convert data_packet into frame 3"), 1);
  stop_and_close(h);
}

TEST_F(DeliverTest, CompactPacketsWithoutAnAngleTableAreNotConverted) {
  for (int data_type : {2, 3}) {
    SCOPED_TRACE(data_type);
    // Starts the log count afresh for each data type, since each run must log the missing table
    // once for its three packets.
    clear_log();
    Sink sink;
    const int h = open_replay();
    ASSERT_EQ(quor_lidar_set_callbacks(h, nullptr, on_data, nullptr, nullptr, &sink), 0);
    ASSERT_EQ(quor_lidar_set_callbacks_data_type(h, data_type), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    for (int i = 0; i < 3; ++i) feed(h, bytes_of(sphere_packet(16, 2, i, i == 2, 2)));
    ASSERT_TRUE(wait_deliver_total(h, 3));
    EXPECT_TRUE(wait_until([&] { return quorvane::client_seam(client(h)).stage_deliver->data() == 3; }));
    EXPECT_EQ(sink.data_calls.load(), 0);
    EXPECT_EQ(count_containing("no anglehv table, skip data_packet type 16"), 1);
    // Still counted: 2 blocks of 16 points each.
    EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->points(), 3u * 2 * 16);
    stop_and_close(h);
  }
}

// Follows the ring id table through events that must keep it and events that must clear it. A
// status message clears it when it reports a new mode in status 0, and a message with code 10
// clears it too. Code 9 leaves it alone.
TEST_F(DeliverTest, StatusMessagesAndRingIdTables) {
  const int h = open_replay();
  QuorLidarClient* c = client(h);
  {
    // The converter is put in place before the start and under the mutex that belongs to it.
    std::lock_guard<std::mutex> lock(quorvane::client_seam(c).ring_id_mutex);
    quorvane::client_seam(c).ring_id_converter.reset(new RingIdConverter());
  }
  set_callbacks(h, 0);
  ASSERT_EQ(quor_lidar_start(h), 0);
  std::vector<uint8_t> ids(256);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint8_t>(i + 1);
  const Bytes table = bytes_of(PacketBuilder::ring_id_table(ids).seal());
  uint64_t fed = 0;
  // Feeds one packet and waits until it is finished and its buffer is back, so that the next check
  // sees the effect of exactly that packet.
  auto step = [&](const Bytes& p) {
    feed(h, p);
    ++fed;
    ASSERT_TRUE(wait_deliver_total(h, fed));
    ASSERT_TRUE(wait_until([&] { return pool_all_back(h); }));
  };
  auto table_loaded = [&] { return quorvane::client_seam(c).ring_id_converter->get_ring_id(QuorLidarMode(3), 0, 1, 2) == 7; };
  auto status = [](uint8_t mode, uint8_t st) {
    return bytes_of(PacketBuilder::status().lidar_mode(mode).lidar_status(st).seal());
  };

  // Stores mode 3 before the table arrives. Otherwise the first status after the table could
  // itself count as a mode change and clear it.
  step(status(3, 0));
  step(table);
  ASSERT_TRUE(table_loaded());
  step(status(5, 2));  // not in status 0: mode not taken
  EXPECT_TRUE(table_loaded());
  step(status(3, 0));  // same mode as stored
  EXPECT_TRUE(table_loaded());
  step(status(5, 0));  // mode change in status 0
  EXPECT_FALSE(table_loaded());
  {
    // The status callback appends to this list on another thread, so it is read under the lock.
    // Byte 24 of a status packet is the lidar mode.
    std::lock_guard<std::mutex> lock(sink_.mutex);
    ASSERT_EQ(sink_.status.size(), 4u);
    EXPECT_EQ(sink_.status[3][24], 5);
  }

  // The mode change above cleared the table, so it has to be loaded again before the message codes
  // can be tested.
  step(table);
  ASSERT_TRUE(table_loaded());
  step(bytes_of(PacketBuilder::message(4, 9, "fault 9 saved").seal()));
  EXPECT_TRUE(table_loaded());
  step(bytes_of(PacketBuilder::message(3, 10, "ring ids changed").seal()));
  EXPECT_FALSE(table_loaded());
  const std::vector<Message> m = remote_messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].from_remote, 1u);
  EXPECT_EQ(m[0].level, 4);
  EXPECT_EQ(m[0].code, 9);
  EXPECT_EQ(m[0].text, "fault 9 saved");
  EXPECT_EQ(m[1].handle, h);
  EXPECT_EQ(m[1].from_remote, 1u);
  EXPECT_EQ(m[1].code, 10);
  EXPECT_EQ(m[1].text, "ring ids changed");
  EXPECT_EQ(quorvane::client_seam(c).stage_deliver->message(), 2u);
  EXPECT_EQ(quorvane::client_seam(c).stage_deliver->status(), 4u);
  stop_and_close(h);
}

// All the bad packets go to one running client, so each also shows that the stage survived the one
// before. Neither the data nor the status callback may see any of them.
TEST_F(DeliverTest, BadPacketsAreLoggedAndFreed) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string log;
  };
  // The text is sealed first, then its last byte is overwritten and the checksum renewed, so the
  // missing NUL is the packet's one defect. The text delivered must be "no end", without the 'x'.
  PacketBuilder unterminated = PacketBuilder::message(4, 1, "no end");
  unterminated.seal();
  // The NUL goes; the stage ends the text at the last byte itself.
  unterminated.bytes().back() = 'x';
  unterminated.seal_crc();
  // A message packet is a 70-byte header, 40 fixed bytes and the text with its NUL. "two" gives an
  // item of 40 + 4 = 44 and a packet of 114, "word" gives 45 and 115.
  const std::vector<Case> cases = {
      {"short status", bytes_of(PacketBuilder::status().size_field(600).seal()), "size mismatch 600 674"},
      {"foreign magic", bytes_of(PacketBuilder::data(1).magic(0x1234).seal()), "bad message, size=70"},
      {"short data", bytes_of(PacketBuilder::data(1).size_field(60).seal()), "message size mismatch 60 70"},
      {"unknown type", bytes_of(PacketBuilder::data(11).add_items(1).seal()), "unknow data_packet type 11"},
      {"type 0", bytes_of(PacketBuilder::data(0).seal()), "unknow data_packet type 0"},
      {"type 17", bytes_of(PacketBuilder::data(17).seal()), "unknow data_packet type 17"},
      {"two message items", bytes_of(PacketBuilder::message(4, 1, "two").item_number(2).seal()),
       "invalid message n=114 item_size=44 item_num=2 m_size=44, 70 40"},
      {"message size word", bytes_of(PacketBuilder::message(4, 1, "word").put_u32(70, 3).seal()),
       "invalid message n=115 item_size=45 item_num=1 m_size=3, 70 40"},
  };
  const int h = open_replay();
  set_callbacks(h, 0);
  ASSERT_EQ(quor_lidar_start(h), 0);
  uint64_t fed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    feed(h, k.packet);
    ASSERT_TRUE(wait_deliver_total(h, ++fed));
    // The log is not cleared between cases, so each expected text must match one case alone. A
    // shorter text such as "type 1" would match both type 11 and type 17.
    EXPECT_TRUE(wait_until([&] { return count_containing(k.log) == 1; })) << k.log;
  }
  feed(h, unterminated.bytes());
  ASSERT_TRUE(wait_until([&] { return remote_messages().size() == 1; }));
  EXPECT_EQ(remote_messages()[0].text, "no end");
  EXPECT_EQ(sink_.data_calls.load(), 0);
  EXPECT_TRUE(sink_.status.empty());
  stop_and_close(h);
}

TEST_F(DeliverTest, SecondStageRunsPerPacketCallbacksAndFramesStayOnTheDeliverThread) {
  for (int data_type : {0, 2, 3}) {
    SCOPED_TRACE(data_type);
    Sink sink;
    const int h = open_replay();
    // Saved before the block exists; each start's deliver stage picks it up.
    EXPECT_EQ(quor_lidar_set_config_name_value(
                  h, "LidarClient_StageClientDeliver/enable_stage_client_deliver2", "1"),
              -2);
    ASSERT_EQ(quor_lidar_set_callbacks(h, nullptr, on_data, on_status, nullptr, &sink), 0);
    ASSERT_EQ(quor_lidar_set_callbacks_data_type(h, data_type), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    // The status callback runs on the deliver thread even with the second stage on, so its thread
    // id serves as the reference for the data callbacks.
    feed(h, bytes_of(PacketBuilder::status().seal()));
    const Bytes a = bytes_of(sphere_packet(1, 2, 0, false));
    const Bytes b = bytes_of(sphere_packet(1, 2, 1, true));
    feed(h, a);
    feed(h, b);
    // The two packets form one complete frame, so frame delivery makes one call where the other
    // data types make two.
    const int want = data_type == 3 ? 1 : 2;
    ASSERT_TRUE(wait_until([&] { return sink.data_calls.load() == want; }));
    std::vector<pid_t> status_tids, data_tids;
    std::vector<Bytes> data;
    {
      std::lock_guard<std::mutex> lock(sink.mutex);
      status_tids = sink.status_tids;
      data_tids = sink.data_tids;
      data = sink.data;
    }
    ASSERT_EQ(status_tids.size(), 1u);
    const pid_t deliver_thread = status_tids[0];
    for (pid_t t : data_tids) {
      EXPECT_NE(t, tid());
      if (data_type == 3)
        EXPECT_EQ(t, deliver_thread);
      else
        EXPECT_NE(t, deliver_thread);
    }
    if (data_type == 0) {
      EXPECT_EQ(data[0], a);
      EXPECT_EQ(data[1], b);
    } else if (data_type == 2) {
      // Compares the items only, since the header's checksum field differs from that of the
      // library's conversion.
      EXPECT_EQ(items_of(data[1]), items_of(converted(b)));
      EXPECT_EQ(quorvane::client_seam(client(h)).stage_deliver->points_2nd_return(), 2u * 24);
    }
    stop_and_close(h);
  }
}

struct RecorderSink {
  std::atomic<int> calls{0};
  int result = 0;
  std::mutex mutex;
  std::vector<std::pair<int32_t, Bytes>> seen;
};

// The packet is stored before the call is counted, so a test that has seen the count can read the
// entry. The return value is taken from the sink: non-zero cancels the callback.
int32_t on_record(int32_t, void* ctx, int32_t type, const void* packet, int32_t size) {
  RecorderSink* s = static_cast<RecorderSink*>(ctx);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    const uint8_t* p = static_cast<const uint8_t*>(packet);
    s->seen.emplace_back(type, Bytes(p, p + size));
  }
  s->calls.fetch_add(1);
  return s->result;
}

// A refusing callback is called once and then not again, while the queued packets are still freed.
// A callback registered afterwards under the same number works as usual and receives data and
// status packets alike.
TEST_F(DeliverTest, RecorderCallbackIsCancelledByANonZeroResult) {
  const int h = open_replay();
  ASSERT_EQ(quor_lidar_start(h), 0);
  RecorderSink refusing;
  // Set before the callback is registered, because from then on another thread may read it.
  refusing.result = 1;
  ASSERT_EQ(quor_lidar_set_recorder_callback(h, 8, on_record, &refusing), 0);
  const Bytes p = bytes_of(sphere_packet(1, 1, 0, false));
  for (int i = 0; i < 3; ++i) feed_recorder(h, p);
  // Two of the three packets make no call, so there is no call count to wait for. The returned
  // buffers show that all three are done.
  ASSERT_TRUE(wait_until([&] { return pool_all_back(h); }));
  EXPECT_EQ(refusing.calls.load(), 1);
  EXPECT_TRUE(logged(6, "recorder_callback[8] return 1, cancel callback"));

  RecorderSink keeping;
  ASSERT_EQ(quor_lidar_set_recorder_callback(h, 8, on_record, &keeping), 0);
  const Bytes s = bytes_of(PacketBuilder::status().seal());
  feed_recorder(h, p);
  feed_recorder(h, s);
  ASSERT_TRUE(wait_until([&] { return keeping.calls.load() == 2; }));
  {
    std::lock_guard<std::mutex> lock(keeping.mutex);
    EXPECT_EQ(keeping.seen[0], std::make_pair(int32_t(8), p));
    EXPECT_EQ(keeping.seen[1], std::make_pair(int32_t(8), s));
  }
  EXPECT_EQ(refusing.calls.load(), 1);
  stop_and_close(h);
}

TEST_F(DeliverTest, SlowCallbackOnALiveLidarDropsTheOldestPackets) {
  const int h = open_live_client();
  set_callbacks(h, 0);
  // Set before the start, while no callback can be running, so no lock is needed.
  sink_.block = true;
  ASSERT_EQ(quor_lidar_start(h), 0);
  auto packet = [](uint16_t seq) {
    return bytes_of(PacketBuilder::data(4).sub_seq(seq).add_items(2).seal());
  };
  // Packet 0 leaves the queue and is held in the callback. Waiting for `blocked` below ensures
  // that the full 400 places are free when the flood starts.
  feed(h, packet(0));
  {
    std::unique_lock<std::mutex> lock(sink_.mutex);
    ASSERT_TRUE(sink_.cond.wait_for(lock, std::chrono::seconds(5), [&] { return sink_.blocked; }));
  }
  // 400 fill the queue; each of the next 25 pushes the oldest out on this thread.
  for (uint16_t i = 1; i <= 425; ++i) feed(h, packet(i));
  StageClientDeliver* stage = quorvane::client_seam(client(h)).stage_deliver.get();
  // Needs no wait, because the drops happen on this thread inside `feed`.
  EXPECT_EQ(stage->total_dropped(), 25u);
  EXPECT_EQ(count_logged(4, "drop data in deliver stage."), 3);  // 1st, 11th, 21st
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    sink_.release = true;
    sink_.cond.notify_all();
  }
  // Delivered are packet 0 and the 400 left in the queue. Packets 1 to 25 were pushed out by 401
  // to 425, so packet 26 comes second. The stage's total is 401 delivered + 25 dropped = 426.
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == 401; }));
  const std::vector<Bytes> got = sink_.data_copy();
  EXPECT_EQ(got[0], packet(0));
  EXPECT_EQ(got[1], packet(26));
  EXPECT_EQ(got.back(), packet(425));
  EXPECT_EQ(stage->total(), 426u);
  stop_and_close(h);
}

// A message of code 9 (the lidar has kept raw data of a fault) makes the client ask the lidar
// for those faults and to send them to the raw receiver's port, when faults were set.
TEST_F(DeliverTest, FaultMessageAsksTheLidarForTheRawDataOfTheSetFaults) {
  struct Case {
    const char* faults;  // "" : never set
    int32_t raw_port;
    std::vector<std::string> sent;
  } cases[] = {
      {"", 40001, {}},
      {"7", 40001, {"faults_save_raw=7", "udp_raw_port=40001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    // Recorded messages outlive the client of one case, and the check below expects exactly one.
    clear_messages();
    const int h = open_live_client();
    set_callbacks(h, 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    if (c.faults[0]) {
      ASSERT_EQ(quor_lidar_set_attribute_string(h, "faults_save_raw", c.faults), 0);
    }
    // Sets the port directly, so the expected command carries a known number.
    quorvane::client_seam(client(h)).raw_data_port = c.raw_port;
    // Starting the client and setting the attribute may send commands of their own, and the server
    // is shared by the cases. Only commands after this point are compared.
    const size_t before = http_.set_commands().size();
    feed(h, bytes_of(PacketBuilder::message(4, 9, "fault 9 saved").seal()));
    ASSERT_TRUE(wait_deliver_total(h, 1));
    const std::vector<std::string> all = http_.set_commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + (long)before, all.end()), c.sent);
    // The message reaches the application in every case.
    const std::vector<Message> m = remote_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].code, 9);
    EXPECT_EQ(m[0].text, "fault 9 saved");
    stop_and_close(h);
  }
}

// A replay that is not paced makes its producer wait for room in a full "deliver" queue and
// loses nothing; a paced replay drops the oldest packet, as a live lidar does (threshold 400,
// see SlowCallbackOnALiveLidarDropsTheOldestPackets).
TEST_F(DeliverTest, FullQueueMakesAnUnpacedReplayWaitAndAPacedOneDrop) {
  struct Case {
    const char* name;
    int play_rate;
    bool waits;
  } cases[] = {
      {"unpaced", 0, true},
      {"paced_5_MBps", 5, false},
      {"paced_2x", 20000, false},
  };
  auto packet = [](uint16_t seq) {
    return bytes_of(PacketBuilder::data(4).sub_seq(seq).add_items(2).seal());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    sink.block = true;
    const int h = quor_lidar_open_file(c.name, file_.c_str(), false, c.play_rate, 0, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(h, record_message, on_data, on_status, nullptr, &sink), 0);
    ASSERT_EQ(quor_lidar_start(h), 0);
    // The placeholder file is played at once; its round end goes through the queue first.
    ASSERT_TRUE(wait_until([&] { return quor_lidar_get_state(h) == QuorLidarBase::STATE_STOPPED; }));
    // Empties the queue of what the replay itself put there, so that the 400 places counted below
    // are filled by fed packets alone.
    quorvane::client_seam(client(h)).cp_deliver->flush_and_pause();
    quorvane::client_seam(client(h)).cp_deliver->resume();

    feed(h, packet(0));
    {
      std::unique_lock<std::mutex> lock(sink.mutex);
      ASSERT_TRUE(sink.cond.wait_for(lock, std::chrono::seconds(5), [&] { return sink.blocked; }));
    }
    // 400 fill the queue while the callback holds the first; a producer that may not drop
    // then sleeps in its 401st add, one that drops gets all 425 in.
    std::atomic<int> fed{0};
    // Published by the feeder itself before its first packet, so it is valid by the time `fed`
    // reaches 400.
    std::atomic<pid_t> feeder_tid{0};
    // The feeding needs its own thread: in the unpaced case `feed` blocks until the callback is
    // released, and that release comes from this thread.
    std::thread feeder([&] {
      feeder_tid = tid();
      for (uint16_t i = 1; i <= 425; ++i) {
        feed(h, packet(i));
        ++fed;
      }
    });
    // `fed` is raised after `feed` returns, so 400 together with a sleeping feeder means it is
    // waiting inside the 401st add. In the dropping cases the count runs on to 425.
    EXPECT_TRUE(wait_until([&] {
      return fed.load() == 425 || (fed.load() == 400 && thread_state(feeder_tid.load()) == 'S');
    }));
    {
      std::lock_guard<std::mutex> lock(sink.mutex);
      sink.release = true;
      sink.cond.notify_all();
    }
    // Joining before the release would hang in the unpaced case, because room appears in the queue
    // only once the callback goes on.
    feeder.join();
    ASSERT_TRUE(wait_deliver_total(h, 426));
    StageClientDeliver* stage = quorvane::client_seam(client(h)).stage_deliver.get();
    const std::vector<Bytes> got = sink.data_copy();
    // A waiting producer must lose nothing and keep the order, so all 426 packets are compared one
    // by one. A dropping one loses packets 1 to 25, which leaves 401.
    if (c.waits) {
      EXPECT_EQ(stage->total_dropped(), 0u);
      ASSERT_EQ(got.size(), 426u);
      for (uint16_t i = 0; i < 426; ++i) EXPECT_EQ(got[i], packet(i)) << i;
    } else {
      EXPECT_EQ(stage->total_dropped(), 25u);
      ASSERT_EQ(got.size(), 401u);
      EXPECT_EQ(got[1], packet(26));
      EXPECT_EQ(got.back(), packet(425));
    }
    stop_and_close(h);
  }
}

}  // namespace
