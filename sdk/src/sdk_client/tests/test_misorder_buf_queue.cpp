/*
 * Runs small packet sequences through a reorder queue and compares what comes out, in which order,
 * with the expected key lists. A helper owns the queue and the packets it is fed, and the queue's
 * two callbacks append each packet's key and address to the helper's delivered or released lists.
 * Tests feed packets one by one, with the reset flag on the first, then read the lists and the
 * queue's expected position. Most end by emptying the queue and matching the recorded addresses
 * against the packets made, so a lost or doubled packet shows even when the keys look right.
 */
#include "misorder_buf_queue.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "packet_builder.h"

using quorvane::MisorderBufQueue;
using quortest::PacketBuilder;

namespace {

// Frame index first, sub-frame index second, so the pair's built-in ordering is the stream order.
// The sub-frame index is widened from the packet's field to 32 bits.
typedef std::pair<uint64_t, uint32_t> Key;

// Feeds builder-made packets into a window and records, by key, what it delivers and what it
// releases. Every packet the fixture made must leave the window exactly once.
class Window {
 public:
  // The queue gets this object as its callback context, so a Window must stay at one address for
  // as long as the queue may call back.
  explicit Window(uint64_t max_cached = 10) : q_(&Window::on_deliver, &Window::on_release, this, max_cached) {}

  // Each packet gets its own heap buffer, kept until the window is destroyed. Pointers held by the
  // queue therefore stay valid while the deque grows, and no address is used twice, which the
  // accounting by address depends on.
  QuorDataPacket* make(uint64_t idx, uint16_t sub_idx, bool last = false, double ts = 1.0) {
    auto b = PacketBuilder::data(1).idx(idx).sub_idx(sub_idx).last_sub_frame(last).ts_start_us(ts).add_blocks(1).seal();
    packets_.emplace_back(new std::vector<uint8_t>(b.bytes()));
    return reinterpret_cast<QuorDataPacket*>(packets_.back()->data());
  }
  void feed(uint64_t idx, uint16_t sub_idx, bool last = false, bool reset = false) {
    q_.add(make(idx, sub_idx, last), reset);
  }

  MisorderBufQueue& q() { return q_; }
  std::vector<Key> delivered, released;

  // Every packet made so far left the window exactly once (after emptying it).
  void expect_all_accounted() {
    // Packets still held have left through neither callback. Freeing them first moves them to the
    // released list, so the two lists together can match the number made.
    q_.free_all();
    EXPECT_EQ(delivered_ptrs_.size() + released_ptrs_.size(), packets_.size());
    std::vector<const void*> all(delivered_ptrs_);
    all.insert(all.end(), released_ptrs_.begin(), released_ptrs_.end());
    // The count alone would miss one lost packet balanced by one that left twice. Sorting brings
    // equal addresses together so that adjacent_find sees the double.
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a packet left twice";
  }

 private:
  static void on_deliver(void* ctx, QuorDataPacket* p) {
    auto* w = static_cast<Window*>(ctx);
    w->delivered.push_back(Key(uint64_t(p->idx), uint32_t(p->sub_idx)));
    w->delivered_ptrs_.push_back(p);
  }
  static void on_release(void* ctx, QuorDataPacket* p) {
    auto* w = static_cast<Window*>(ctx);
    w->released.push_back(Key(uint64_t(p->idx), uint32_t(p->sub_idx)));
    w->released_ptrs_.push_back(p);
  }

  std::deque<std::unique_ptr<std::vector<uint8_t>>> packets_;
  std::vector<const void*> delivered_ptrs_, released_ptrs_;
  // Declared last so that it is destroyed first: a queue that still holds packets releases them on
  // destruction, and the callback then writes to the vectors and reads the packets declared above.
  MisorderBufQueue q_;
};

TEST(MisorderBufQueue, FirstPacketAfterResetIsDeliveredAtOnceWhateverItsKey) {
  // The last index lies close to the 64-bit wrap and the first is zero, so a first packet judged
  // by its distance from some initial position would fail for at least one of them.
  for (uint64_t idx : {uint64_t{0}, uint64_t{12345}, UINT64_MAX - 3}) {
    Window w;
    w.feed(idx, 7, false, true);
    EXPECT_EQ(w.delivered, (std::vector<Key>{{idx, 7}}));
    EXPECT_EQ(w.q().expected_idx(), idx);
    EXPECT_EQ(w.q().expected_sub_idx(), 8u);
    // The stream goes on normally from there.
    w.feed(idx, 8);
    EXPECT_EQ(w.delivered.size(), 2u);
    w.expect_all_accounted();
  }
}

TEST(MisorderBufQueue, HeldPacketFollowsFromTheDrain) {
  Window w;
  w.feed(5, 0, false, true);
  w.feed(5, 2);
  EXPECT_EQ(w.delivered, (std::vector<Key>{{5, 0}}));
  EXPECT_EQ(w.q().size(), 1u);
  w.feed(5, 1);
  EXPECT_EQ(w.delivered, (std::vector<Key>{{5, 0}, {5, 1}, {5, 2}}));
  EXPECT_EQ(w.q().size(), 0u);
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, LastSubFrameMovesTheExpectationToTheNextFrame) {
  Window w;
  w.feed(7, 3, true, true);
  EXPECT_EQ(w.q().expected_idx(), 8u);
  EXPECT_EQ(w.q().expected_sub_idx(), 0u);
  w.feed(8, 1);  // early
  w.feed(8, 0);
  EXPECT_EQ(w.delivered, (std::vector<Key>{{7, 3}, {8, 0}, {8, 1}}));
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, EleventhEarlyPacketPushesOutTheSmallestHeld) {
  Window w;
  w.feed(5, 0, false, true);
  // Eleven early packets with holes between them: 3, 5, 7, ..., 23.
  for (uint16_t s = 3; s <= 21; s += 2) w.feed(5, s);
  EXPECT_EQ(w.q().size(), 10u);
  EXPECT_EQ(w.delivered.size(), 1u);
  // The window now holds ten packets, 3 to 21, and still expects sub-frame 1. The eleventh does
  // not fit, so 3 is delivered over the gap and the expectation becomes 4. Sub-frame 5 stays held
  // because 4 is still missing.
  w.feed(5, 23);
  EXPECT_EQ(w.delivered, (std::vector<Key>{{5, 0}, {5, 3}}));
  EXPECT_EQ(w.q().size(), 10u);
  EXPECT_EQ(w.q().expected_idx(), 5u);
  EXPECT_EQ(w.q().expected_sub_idx(), 4u);
  // The missing packet after the pushed-out one fills the hole and drains its successor.
  w.feed(5, 4);
  EXPECT_EQ(w.delivered, (std::vector<Key>{{5, 0}, {5, 3}, {5, 4}, {5, 5}}));
  EXPECT_TRUE(w.released.empty());
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, PacketMoreThanTenFramesAwayResetsWithoutDeliveringTheHeldOnes) {
  struct Case {
    uint64_t idx;
    bool resets;
  } cases[] = {{110, false}, {111, true}, {90, false}, {89, true}};
  // The limit is inclusive: from expected frame 100, frames 110 and 90 are ten away and are judged
  // as early and late, while 111 and 89 are eleven away and restart the stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idx);
    Window w;
    w.feed(100, 0, false, true);
    w.feed(100, 2);
    w.feed(100, 3);
    w.feed(c.idx, 0);
    if (c.resets) {
      EXPECT_EQ(w.delivered, (std::vector<Key>{{100, 0}, {c.idx, 0}}));
      EXPECT_EQ(w.released, (std::vector<Key>{{100, 2}, {100, 3}}));
      EXPECT_EQ(w.q().size(), 0u);
      EXPECT_EQ(w.q().expected_idx(), c.idx);
    } else if (c.idx > 100) {
      EXPECT_EQ(w.delivered, (std::vector<Key>{{100, 0}}));  // held
      EXPECT_EQ(w.q().size(), 3u);
    } else {
      EXPECT_EQ(w.released, (std::vector<Key>{{90, 0}}));  // late
      EXPECT_EQ(w.q().size(), 2u);
    }
    w.expect_all_accounted();
  }
}

TEST(MisorderBufQueue, ResetFlagFreesHeldPacketsAndDeliversTheNewOne) {
  Window w;
  w.feed(3, 0, false, true);
  w.feed(3, 5);
  w.feed(3, 6);
  w.feed(3, 9, false, true);
  EXPECT_EQ(w.delivered, (std::vector<Key>{{3, 0}, {3, 9}}));
  EXPECT_EQ(w.released, (std::vector<Key>{{3, 5}, {3, 6}}));
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, LatePacketsAreReleased) {
  Window w;
  w.feed(20, 4, false, true);
  w.feed(20, 3);  // same frame, smaller sub-frame
  w.feed(19, 9);  // earlier frame
  // After (20, 4) the queue expects (20, 5), so a repeat of the delivered key is smaller than
  // expected and takes the same path as any late packet.
  w.feed(20, 4);  // the key just delivered
  EXPECT_EQ(w.delivered, (std::vector<Key>{{20, 4}}));
  EXPECT_EQ(w.released, (std::vector<Key>{{20, 3}, {19, 9}, {20, 4}}));
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, FrameDistanceHasNoSignedOverflow) {
  // The distance is the shorter way round the 64-bit index circle. From 0 to 2^63 both ways are
  // equal, and from 0 to UINT64_MAX it is one step backwards.
  EXPECT_EQ(MisorderBufQueue::frame_distance(0, uint64_t{1} << 63), uint64_t{1} << 63);
  EXPECT_EQ(MisorderBufQueue::frame_distance(uint64_t{1} << 63, 0), uint64_t{1} << 63);
  EXPECT_EQ(MisorderBufQueue::frame_distance(0, UINT64_MAX), 1u);
  EXPECT_EQ(MisorderBufQueue::frame_distance(5, 16), 11u);
  // Through the window: a packet exactly half the index circle away resets it (under UBSan
  // a signed difference and llabs would be reported here).
  Window w;
  w.feed(0, 0, false, true);
  w.feed(0, 2);
  w.feed(uint64_t{1} << 63, 0);
  EXPECT_EQ(w.released, (std::vector<Key>{{0, 2}}));
  EXPECT_EQ(w.delivered.back(), (Key{uint64_t{1} << 63, 0}));
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, NegativeStartTimeIsRewrittenBeforeAnyDecision) {
  // The integer part is reduced to its low 32 bits and the size of the fraction is added. For
  // -1.5, -1 becomes 4294967295 and 0.5 is added. For -4294967297.75, the integer part also wraps
  // to 4294967295, and 0.75 is added.
  struct Case {
    double in, out;
  } cases[] = {
      {-1.5, 4294967295.5},
      {-0.25, 0.25},
      {-4294967296.0, 0.0},
      {-4294967297.75, 4294967295.75},
      // Beyond the int64 range: still the low 32 bits of the integer part.
      {-1e19, 4294967296.0 - (double)(10000000000000000000ull % 4294967296ull)},
      {-1e300, 0.0},  // a multiple of 2^32
      {0.0, 0.0},
      {123.5, 123.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MisorderBufQueue::rewrite_negative_ts(c.in), c.out);
  }
  // Infinity and NaN have no integer part to wrap, so they must come back as they are. NaN
  // compares unequal to itself, so it cannot go in the table above.
  EXPECT_TRUE(isinf(MisorderBufQueue::rewrite_negative_ts(-INFINITY)));
  EXPECT_TRUE(isnan(MisorderBufQueue::rewrite_negative_ts(NAN)));

  // The packet itself carries the new value, also when it is dropped as late.
  Window w;
  QuorDataPacket* first = w.make(4, 0, false, -1.5);
  w.q().add(first, true);
  QuorDataPacket* late = w.make(3, 0, false, -2.0);
  w.q().add(late, false);
  // Copying the bytes out reads the double whatever the alignment of the field inside the packet.
  double ts;
  memcpy(&ts, &first->common.ts_start_us, sizeof(ts));
  EXPECT_EQ(ts, 4294967295.5);
  memcpy(&ts, &late->common.ts_start_us, sizeof(ts));
  EXPECT_EQ(ts, 4294967294.0);
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, EmptyingReleasesOrDeliversInKeyOrder) {
  for (bool flush : {false, true}) {
    Window w;
    w.feed(1, 0, false, true);
    w.feed(1, 9);
    w.feed(2, 0);
    // Sent after (2, 0) and (1, 9) although its key is the smallest held, so output in arrival
    // order would fail the comparison.
    w.feed(1, 4);
    if (flush) {
      w.q().flush_all();
      EXPECT_EQ(w.delivered, (std::vector<Key>{{1, 0}, {1, 4}, {1, 9}, {2, 0}}));
    } else {
      w.q().free_all();
      EXPECT_EQ(w.released, (std::vector<Key>{{1, 4}, {1, 9}, {2, 0}}));
    }
    EXPECT_EQ(w.q().size(), 0u);
    w.expect_all_accounted();
  }
}

TEST(MisorderBufQueue, LocallyPermutedStreamComesOutSortedAndComplete) {
  // Frames of 12 sub-frames, shuffled in runs of 8 (less than the window): the output is
  // the sorted stream, nothing is released.
  std::vector<Key> keys;
  for (uint64_t f = 40; f < 70; ++f)
    for (uint32_t s = 0; s < 12; ++s) keys.emplace_back(f, s);
  std::vector<Key> sent = keys;
  std::mt19937 rng(7);
  // Shuffling starts at index 1 because the first packet fixes the expected position; were a later
  // one first, the packets before it would be late and released. Within a run of 8 at most 7
  // packets can wait, so the limit of 10 is not reached.
  for (size_t i = 1; i < sent.size(); i += 8)
    std::shuffle(sent.begin() + (long)i, sent.begin() + (long)std::min(i + 8, sent.size()), rng);
  Window w;
  bool first = true;
  for (const Key& k : sent) {
    w.q().add(w.make(k.first, (uint16_t)k.second, k.second == 11), first);
    first = false;
  }
  EXPECT_EQ(w.delivered, keys);
  EXPECT_TRUE(w.released.empty());
  w.expect_all_accounted();
}

TEST(MisorderBufQueue, DestructionReleasesWhatIsHeld) {
  std::vector<Key> released;
  struct Sink {
    static void deliver(void*, QuorDataPacket*) {}
    static void release(void* ctx, QuorDataPacket* p) {
      static_cast<std::vector<Key>*>(ctx)->push_back(Key(uint64_t(p->idx), uint32_t(p->sub_idx)));
    }
  };
  auto a = PacketBuilder::data(1).idx(9).sub_idx(0).seal();
  auto b = PacketBuilder::data(1).idx(9).sub_idx(3).seal();
  {
    // The inner scope ends the queue while both builders and the result vector still exist, since
    // the release callback reads the held packet and writes to the vector. Sub-frame 0 is
    // delivered, and 3 waits for 1 until destruction.
    MisorderBufQueue q(&Sink::deliver, &Sink::release, &released);
    q.add(&a.as<QuorDataPacket>(), true);
    q.add(&b.as<QuorDataPacket>(), false);
  }
  EXPECT_EQ(released, (std::vector<Key>{{9, 3}}));
}

}  // namespace
