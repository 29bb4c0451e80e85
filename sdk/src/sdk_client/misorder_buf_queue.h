// Re-ordering window of the read stage: puts point data packets back in order of frame
// index and sub-frame index (idx, sub_idx).
//
// The window holds at most `max_cached` buffers. An in-order packet is delivered at once and
// drains what follows it; a late one is freed; an early one is held, and when the window
// overflows the smallest held packet is delivered even if packets before it are missing. A
// reset (asked by the caller, or a packet more than 10 frames away from the expectation)
// frees what the window holds without delivering it and takes the expectation from the
// packet that caused it, so that packet is delivered at once.
//
// Not thread-safe: one thread feeds the window (the thread that carries point data).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "quor_lidar_packet.h"

namespace quorvane {

class MisorderBufQueue {
 public:
  // Heap order: a lies below b when a's key is greater, so the top has the smallest key.
  struct QuorDataPacketComparator {
    bool operator()(const QuorDataPacket* a, const QuorDataPacket* b) const {
      return a->idx > b->idx || (a->idx == b->idx && a->sub_idx > b->sub_idx);
    }
  };

  // Receives each packet that leaves the window, together with the context given below.
  typedef void (*PacketSink)(void* ctx, QuorDataPacket* packet);

  static constexpr uint64_t kDefaultMaxCached = 10;
  // A packet whose idx is further than this from the expected one resets the window.
  static constexpr uint64_t kMaxFrameDistance = 10;

  // `deliver` takes a packet that leaves in order (or is pushed out by an overflow);
  // `release` takes a packet that is dropped (late, or held at a reset). Both own the
  // packet from then on.
  MisorderBufQueue(PacketSink deliver, PacketSink release, void* ctx,
                   uint64_t max_cached = kDefaultMaxCached);
  ~MisorderBufQueue();
  MisorderBufQueue(const MisorderBufQueue&) = delete;
  MisorderBufQueue& operator=(const MisorderBufQueue&) = delete;

  // Feeds one packet; `reset` asks the window to start over with it.
  void add(QuorDataPacket* packet, bool reset);

  // Empties the window in key order: free_all() releases every held packet, flush_all()
  // delivers them.
  void free_all();
  void flush_all();

  size_t size() const { return heap_.size(); }
  uint64_t expected_idx() const { return expected_idx_; }
  uint64_t expected_sub_idx() const { return expected_sub_idx_; }

  // Distance of two frame indexes on the 64-bit circle (no signed overflow).
  static uint64_t frame_distance(uint64_t a, uint64_t b);
  // A negative start time becomes the low 32 bits of its integer part, read as unsigned,
  // plus its fractional part (-1.5 -> 4294967295.5); other values are returned unchanged.
  static double rewrite_negative_ts(double ts);

 private:
  void deliver_(QuorDataPacket* packet);
  void advance_(const QuorDataPacket* packet);
  void drain_();
  QuorDataPacket* pop_();

  PacketSink deliver_sink_;
  PacketSink release_sink_;
  void* ctx_;
  uint64_t max_cached_;
  uint64_t expected_sub_idx_ = UINT64_MAX;
  uint64_t expected_idx_ = UINT64_MAX;
  std::vector<QuorDataPacket*> heap_;
};

}  // namespace quorvane
