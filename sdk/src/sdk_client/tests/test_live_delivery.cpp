// A live lidar through the library interface only: the fake lidar's HTTP service answers
// the start queries, its UDP streamer sends datagrams from 127.0.0.1, and the application's
// callbacks receive data packets as received, as xyz packets or as xyz frames, status
// packets and the lidar's messages. Only the slow-callback test looks inside the client, for
// the deliver stage's counts.
// test-labels: threaded
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "consumer_producer.h"
#include "fake_lidar_http.h"
#include "fake_lidar_udp.h"
#include "free_port.h"
#include "lidar_base.h"
#include "lidar_client.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"
#include "stage_client_deliver.h"
#include "udp_drops.h"

using namespace clienttest;
using quortest::FakeLidarHttp;
using quortest::FakeLidarUdp;
using quortest::free_udp_port;
using quortest::kernel_drops;
using quortest::PacketBuilder;
using quortest::UdpScript;
using quortest::UdpStream;

namespace {

typedef std::vector<uint8_t> Bytes;

pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What the callbacks saw.
struct Sink {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Bytes> data, status;
  std::vector<pid_t> data_tids, status_tids;
  std::atomic<uint64_t> data_calls{0};
  std::atomic<uint64_t> status_calls{0};
  bool block = false, blocked = false, release = false;

  std::vector<Bytes> data_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
  }
};

int32_t on_data(int32_t, void* ctx, const QuorDataPacket* pkt) {
  Sink* s = static_cast<Sink*>(ctx);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pkt);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->data.emplace_back(p, p + pkt->common.size);
  s->data_tids.push_back(tid());
  if (s->block) {
    s->block = false;
    s->blocked = true;
    s->cond.notify_all();
    s->cond.wait(lock, [&] { return s->release; });
  }
  s->data_calls.fetch_add(1);
  return 0;
}

int32_t on_status(int32_t, void* ctx, const QuorStatusPacket* pkt) {
  Sink* s = static_cast<Sink*>(ctx);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pkt);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->status.emplace_back(p, p + kQuorStatusPacketSize);
  s->status_tids.push_back(tid());
  s->status_calls.fetch_add(1);
  return 0;
}

std::vector<Message> remote_messages() {
  std::vector<Message> remote;
  for (const Message& m : messages_copy())
    if (m.from_remote == 1) remote.push_back(m);
  return remote;
}

// A block packet of frame idx; not stamped by the streamer, so its bytes are known.
Bytes block_packet(uint8_t type, uint64_t idx, uint16_t sub_idx, bool last, uint16_t sub_seq,
                   uint32_t blocks = 5) {
  return PacketBuilder::data(type)
      .return_mode(2)
      .idx(idx)
      .sub_idx(sub_idx)
      .sub_seq(sub_seq)
      .last_sub_frame(last)
      .ts_start_us(5e8)
      .add_blocks(blocks)
      .seal()
      .bytes();
}

Bytes converted(const Bytes& in) {
  QuorDataPacket* out = QuorDataPacketUtils::convert_to_xyz_pointcloud_malloced(
      *reinterpret_cast<const QuorDataPacket*>(in.data()), nullptr, nullptr);
  if (!out) return Bytes();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(out);
  Bytes b(p, p + out->common.size);
  free(out);
  return b;
}

Bytes items_of(const Bytes& xyz) { return Bytes(xyz.begin() + 70, xyz.end()); }

class LiveDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log_and_messages();
    ASSERT_TRUE(http_.ok());
    ASSERT_TRUE(lidar_.ok());
    http_.set_start_attributes();
    pick_ports();
  }
  // Free ports for the lidar's three streams, given to the fake lidar and its attributes; a
  // test that opens several clients in turn picks new ones for each, so that a port found
  // free long before is not the one its next client binds.
  void pick_ports() {
    const uint16_t data = free_udp_port(), message = free_udp_port(), status = free_udp_port();
    http_.set_attribute("udp_ports_ip", std::to_string(data) + "," + std::to_string(message) +
                                            "," + std::to_string(status) + ",127.0.0.1");
    lidar_.set_ports(data, message, status);
    data_port_ = data;
    ports_[0] = data;
    ports_[1] = message;
    ports_[2] = status;
    readers_ = data == message && message == status ? 1 : (data == message || message == status || data == status) ? 2 : 3;
  }
  void TearDown() override {
    lidar_.stop();
    if (handle_ > 0) {
      quor_lidar_stop(handle_);
      quor_lidar_close(handle_);
    }
    quor_lidar_log_callback(nullptr, nullptr);
  }

  void open(int data_type, bool deliver2 = false) {
    handle_ = quor_lidar_open_live("live", "127.0.0.1", http_.port(), 4, 0);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(quor_lidar_set_callbacks(handle_, record_message, on_data, on_status, nullptr, &sink_), 0);
    ASSERT_EQ(quor_lidar_set_callbacks_data_type(handle_, data_type), 0);
    if (deliver2) {
      quor_lidar_set_config_name_value(
          handle_, "LidarClient_StageClientDeliver/enable_stage_client_deliver2", "1");
    }
  }
  void start() {
    ASSERT_EQ(quor_lidar_start(handle_), 0);
    ASSERT_TRUE(wait_until([&] { return count_containing("recvfrom UDP ") >= readers_; }));
  }
  // Sends one data packet and waits (5 s at most) until the data callback, set to block,
  // holds it.
  bool send_and_wait_blocked(const Bytes& packet) {
    UdpScript first;
    first.add(packet, UdpStream::kData, false);
    lidar_.send_all(first);
    std::unique_lock<std::mutex> lock(sink_.mutex);
    return sink_.cond.wait_for(lock, std::chrono::seconds(5), [&] { return sink_.blocked; });
  }
  // Stop within a second, close once and only once.
  void stop_and_close() {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(quor_lidar_stop(handle_), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(quor_lidar_close(handle_), 0);  // every pool unit back, or the process ends
    EXPECT_EQ(quor_lidar_close(handle_), 1);
    handle_ = 0;
  }

  FakeLidarHttp http_;
  FakeLidarUdp lidar_;
  Sink sink_;
  int handle_ = 0;
  int readers_ = 1;
  uint16_t data_port_ = 0;
  uint16_t ports_[3] = {0, 0, 0};
};

TEST_F(LiveDeliveryTest, PacketsAsReceivedWithStatusAndMessages) {
  open(0);
  start();
  UdpScript script;
  std::vector<Bytes> sent;
  for (uint16_t i = 0; i < 200; ++i) {
    sent.push_back(i % 2 ? block_packet(1, 1 + i / 10, i % 10, i % 10 == 9, i)
                         : PacketBuilder::data(4).sub_seq(i).add_items(3 + i % 40).seal().bytes());
    script.add(sent.back(), UdpStream::kData, false);
  }
  const Bytes status = PacketBuilder::status().lidar_mode(3).seal().bytes();
  script.add(status, UdpStream::kStatus, false);
  script.add(PacketBuilder::message(4, 9, "fault raw data saved").seal(), UdpStream::kMessage, false);
  script.add(PacketBuilder::message(3, 10, "ring id table changed").seal(), UdpStream::kMessage, false);
  lidar_.set_flow_control([&] { return sink_.data_calls.load() + sink_.status_calls.load(); }, 32);
  lidar_.start(script);
  ASSERT_TRUE(lidar_.wait_done(30));
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == 200 && sink_.status_calls.load() == 1 && remote_messages().size() == 2; }));
  EXPECT_EQ(sink_.data_copy(), sent);
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    EXPECT_EQ(sink_.status[0], status);
  }
  const std::vector<Message> m = remote_messages();
  EXPECT_EQ(m[0].code, 9);
  EXPECT_EQ(m[0].level, 4);
  EXPECT_EQ(m[0].text, "fault raw data saved");
  EXPECT_EQ(m[1].code, 10);
  EXPECT_EQ(m[1].level, 3);
  EXPECT_EQ(m[1].text, "ring id table changed");
  EXPECT_EQ(m[1].handle, handle_);
  stop_and_close();
}

TEST_F(LiveDeliveryTest, XyzPacketsAreTheConversionOfTheSentBlocks) {
  open(2);
  start();
  UdpScript script;
  std::vector<Bytes> sent;
  const uint8_t types[] = {1, 5, 7, 9};
  for (uint16_t i = 0; i < 40; ++i) {
    sent.push_back(block_packet(types[i % 4], 1 + i / 8, i % 8, i % 8 == 7, i, 3 + i % 20));
    script.add(sent.back(), UdpStream::kData, false);
  }
  lidar_.set_flow_control([&] { return sink_.data_calls.load(); }, 16);
  lidar_.start(script);
  ASSERT_TRUE(lidar_.wait_done(30));
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == sent.size(); }));
  const std::vector<Bytes> got = sink_.data_copy();
  for (size_t i = 0; i < sent.size(); ++i) {
    Bytes want = converted(sent[i]);
    ASSERT_FALSE(want.empty());
    memcpy(want.data() + 6, sent[i].data() + 6, 4);  // not sealed: the input's checksum
    EXPECT_EQ(got[i], want) << i;
  }
  stop_and_close();
}

TEST_F(LiveDeliveryTest, FramesOnePerFrameWithIncompleteAndLatePackets) {
  open(3);
  start();
  struct Pkt {
    uint64_t idx;
    uint16_t sub;
    bool last;
  };
  // 10 whole; 11 loses its last packet and is delivered incomplete when 12 starts; a late
  // packet of 11 while 12 is held is dropped; 13 without its end is followed by 15, so it
  // is never delivered.
  const std::vector<Pkt> packets = {{10, 0, false}, {10, 1, false}, {10, 2, true},
                                    {11, 0, false}, {11, 1, false},
                                    {12, 0, false}, {11, 2, true},  {12, 1, true},
                                    {13, 0, false}, {15, 0, true}};
  const std::vector<std::vector<size_t>> frames = {{0, 1, 2}, {3, 4}, {5, 7}, {9}};
  const std::vector<bool> complete = {true, false, true, true};
  UdpScript script;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < packets.size(); ++i) {
    sent.push_back(block_packet(1, packets[i].idx, packets[i].sub, packets[i].last, static_cast<uint16_t>(i), 4 + i));
    script.add(sent.back(), UdpStream::kData, false);
  }
  lidar_.send_all(script);
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == frames.size(); }));
  const std::vector<Bytes> got = sink_.data_copy();
  ASSERT_EQ(got.size(), frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    Bytes items;
    for (size_t i : frames[f]) {
      const Bytes one = items_of(converted(sent[i]));
      items.insert(items.end(), one.begin(), one.end());
    }
    EXPECT_EQ(items_of(got[f]), items);
    EXPECT_EQ((got[f][48] & 0x80) != 0, complete[f]);
    uint64_t idx;
    memcpy(&idx, got[f].data() + 26, 8);
    EXPECT_EQ(idx, packets[frames[f][0]].idx);
  }
  EXPECT_EQ(count_logged(4, "drop last sub frame packet"), 1);
  stop_and_close();
}

TEST_F(LiveDeliveryTest, SecondStageOwnsPerPacketCallbacksFramesStayOnTheDeliverThread) {
  for (int data_type : {0, 2, 3}) {
    SCOPED_TRACE(data_type);
    clear_log();
    {
      std::lock_guard<std::mutex> lock(sink_.mutex);
      sink_.data.clear();
      sink_.status.clear();
      sink_.data_tids.clear();
      sink_.status_tids.clear();
      sink_.data_calls = 0;
      sink_.status_calls = 0;
    }
    pick_ports();
    open(data_type, true);
    start();
    UdpScript script;
    script.add(PacketBuilder::status().seal(), UdpStream::kStatus, false);
    for (uint16_t i = 0; i < 6; ++i) script.add(block_packet(1, 4 + i / 3, i % 3, i % 3 == 2, i), UdpStream::kData, false);
    lidar_.send_all(script);
    const uint64_t want = data_type == 3 ? 2 : 6;
    ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == want && sink_.status_calls.load() == 1; }));
    {
      std::lock_guard<std::mutex> lock(sink_.mutex);
      const pid_t deliver_thread = sink_.status_tids[0];
      for (pid_t t : sink_.data_tids) {
        if (data_type == 3)
          EXPECT_EQ(t, deliver_thread);
        else
          EXPECT_NE(t, deliver_thread);
      }
    }
    stop_and_close();
  }
}

struct Recorded {
  std::atomic<int> calls{0};
  std::atomic<int32_t> type{0};
  std::atomic<int32_t> size{0};
};

int32_t refuse_recording(int32_t, void* ctx, int32_t type, const void*, int32_t size) {
  Recorded* r = static_cast<Recorded*>(ctx);
  r->type = type;
  r->size = size;
  r->calls.fetch_add(1);
  return 1;
}

TEST_F(LiveDeliveryTest, RecorderCallbackThatRefusesIsCalledOnce) {
  open(0);
  Recorded recorded;
  ASSERT_EQ(quor_lidar_set_recorder_callback(handle_, 8, refuse_recording, &recorded), 0);
  start();
  UdpScript script;
  const Bytes first = block_packet(1, 1, 0, false, 0);
  script.add(first, UdpStream::kData, false);
  for (uint16_t i = 1; i < 20; ++i) script.add(block_packet(1, 1, i, false, i), UdpStream::kData, false);
  lidar_.send_all(script);
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() == 20; }));
  EXPECT_TRUE(wait_until([&] { return logged(6, "recorder_callback[8] return 1, cancel callback"); }));
  EXPECT_EQ(recorded.calls.load(), 1);
  EXPECT_EQ(recorded.type.load(), 8);
  EXPECT_EQ(recorded.size.load(), static_cast<int32_t>(first.size()));
  // The slot is free again.
  Recorded second;
  EXPECT_EQ(quor_lidar_set_recorder_callback(handle_, 8, refuse_recording, &second), 0);
  stop_and_close();
}

TEST_F(LiveDeliveryTest, SlowCallbackDropsTheOldestPackets) {
  open(0);
  sink_.block = true;
  start();
  const uint64_t kernel_before = kernel_drops(data_port_);
  auto packet = [](uint16_t seq) { return PacketBuilder::data(4).sub_seq(seq).add_items(2).seal().bytes(); };
  ASSERT_TRUE(send_and_wait_blocked(packet(0)));
  // 400 fill the "deliver" queue while the callback sleeps; the next 25 push out the
  // oldest ones. A modest rate keeps the kernel's receive buffer from overflowing when the
  // reader thread is slow (sanitizer builds, a loaded machine).
  const uint16_t kRest = 425;
  UdpScript rest;
  for (uint16_t i = 1; i <= kRest; ++i) rest.add(packet(i), UdpStream::kData, false);
  lidar_.set_rate(2000);
  lidar_.send_all(rest);
  // The callback is released only once the reader has handed every datagram that reached
  // its socket to the deliver stage: released earlier, the worker would make room for the
  // last ones and fewer would be dropped. A datagram the kernel dropped (its receive
  // buffer full) never comes; the library's own drops happen inside the add, before the
  // job is counted as added.
  quorvane::QuorLidarClient* c =
      static_cast<quorvane::QuorLidarClient*>(quorvane::QuorLidarBase::find_lidar(handle_));
  ASSERT_NE(c, nullptr);
  uint64_t kernel = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        kernel = kernel_drops(data_port_) - kernel_before;
        return quorvane::client_seam(c).cp_deliver->added_job_total_() + kernel == 1u + kRest;
      },
      30))
      << "added " << quorvane::client_seam(c).cp_deliver->added_job_total_() << " kernel drops " << kernel;
  const uint64_t received = kRest - kernel;  // after packet 0
  const uint64_t dropped = quorvane::client_seam(c).stage_deliver->total_dropped();
  // The queue keeps the newest 400; every one older was dropped, one by one.
  EXPECT_EQ(dropped, received > 400 ? received - 400 : 0);
  // The 1st, 11th, 21st, ... drop is logged.
  const int logs = dropped == 0 ? 0 : static_cast<int>((dropped - 1) / 10 + 1);
  EXPECT_EQ(count_logged(4, "drop data in deliver stage."), logs);
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    sink_.release = true;
    sink_.cond.notify_all();
  }
  const uint64_t delivered = 1 + received - dropped;
  ASSERT_TRUE(wait_until([&] { return sink_.data_calls.load() >= delivered; }, 30));
  const std::vector<Bytes> got = sink_.data_copy();
  ASSERT_EQ(got.size(), delivered);
  EXPECT_EQ(got[0], packet(0));
  if (kernel == 0) {
    // Packet 0, then 26 to 425: exactly the ones not pushed out, in order.
    ASSERT_EQ(dropped, 25u);
    for (uint16_t i = 26; i <= kRest; ++i) EXPECT_EQ(got[i - 25], packet(i)) << i;
  } else {
    // Which datagrams the kernel lost is not known: those delivered stay in sending order.
    std::cout << "[          ] " << kernel << " datagrams dropped by the kernel\n";
    uint16_t last = 0;
    for (size_t k = 1; k < got.size(); ++k) {
      const uint16_t seq = reinterpret_cast<const QuorDataPacket*>(got[k].data())->sub_seq;
      EXPECT_GT(seq, last) << k;
      last = seq;
    }
  }
  EXPECT_EQ(count_logged(4, "drop data in deliver stage."), logs);
  stop_and_close();
}

// The full "deliver" queue makes room by dropping its oldest data packet, never a status
// packet or a message queued before it, and the end-of-input message sent behind the flood
// arrives too.
TEST_F(LiveDeliveryTest, SlowCallbackNeverDropsMessagesOrStatusForData) {
  open(0);
  sink_.block = true;
  start();
  auto all_kernel_drops = [&] {
    uint64_t n = 0;
    for (uint16_t p : ports_) n += kernel_drops(p);
    return n;
  };
  const uint64_t kernel_before = all_kernel_drops();
  auto packet = [](uint16_t seq) { return PacketBuilder::data(4).sub_seq(seq).add_items(2).seal().bytes(); };
  ASSERT_TRUE(send_and_wait_blocked(packet(0)));
  // The status packet and the first message are the oldest entries when the data fills
  // the queue; the last message comes after the last data packet.
  const uint16_t kData = 425;
  const Bytes status = PacketBuilder::status().lidar_mode(3).seal().bytes();
  UdpScript rest;
  rest.add(status, UdpStream::kStatus, false);
  rest.add(PacketBuilder::message(6, 1, "first").seal(), UdpStream::kMessage, false);
  for (uint16_t i = 1; i <= kData; ++i) {
    rest.add(packet(i), UdpStream::kData, false);
    if (i == 200) rest.add(PacketBuilder::message(4, 5, "middle").seal(), UdpStream::kMessage, false);
  }
  rest.add(PacketBuilder::message(6, 7, "end of input").seal(), UdpStream::kMessage, false);
  const uint64_t kOthers = 4;
  lidar_.set_rate(2000);
  lidar_.send_all(rest);
  quorvane::QuorLidarClient* c =
      static_cast<quorvane::QuorLidarClient*>(quorvane::QuorLidarBase::find_lidar(handle_));
  ASSERT_NE(c, nullptr);
  uint64_t kernel = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        kernel = all_kernel_drops() - kernel_before;
        return quorvane::client_seam(c).cp_deliver->added_job_total_() + kernel == 1u + kData + kOthers;
      },
      30))
      << "added " << quorvane::client_seam(c).cp_deliver->added_job_total_() << " kernel drops " << kernel;
  if (kernel != 0) {
    // Which datagrams the kernel lost is not known: nothing left to check.
    std::cout << "[          ] " << kernel << " datagrams dropped by the kernel\n";
    return;
  }
  // Only data packets made room: the queue still holds the newest 400 of them.
  EXPECT_EQ(quorvane::client_seam(c).stage_deliver->total_dropped(), kData - 400u);
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    sink_.release = true;
    sink_.cond.notify_all();
  }
  ASSERT_TRUE(wait_until([&] {
    return sink_.data_calls.load() == 401u && sink_.status_calls.load() == 1 &&
           remote_messages().size() == 3;
  }, 30));
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    EXPECT_EQ(sink_.status[0], status);
  }
  const std::vector<Message> m = remote_messages();
  const struct {
    int level, code;
    const char* text;
  } want[] = {{6, 1, "first"}, {4, 5, "middle"}, {6, 7, "end of input"}};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(m[k].level, want[k].level) << k;
    EXPECT_EQ(m[k].code, want[k].code) << k;
    EXPECT_EQ(m[k].text, want[k].text) << k;
  }
  const std::vector<Bytes> got = sink_.data_copy();
  ASSERT_EQ(got.size(), 401u);
  EXPECT_EQ(got[0], packet(0));
  for (uint16_t i = 26; i <= kData; ++i) EXPECT_EQ(got[i - 25], packet(i)) << i;
  stop_and_close();
}

}  // namespace
