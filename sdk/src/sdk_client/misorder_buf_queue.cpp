/*
 * Compares each arriving packet with one expected key (expected_idx_, expected_sub_idx_) and keeps
 * early ones as pointers in a heap with the smallest key on top. add() delivers, holds or releases
 * the packet; a delivery from add() moves the expectation through advance_, and drain_ then
 * follows it through the heap. Packets leave through one of the two sinks, which must stay usable
 * until the destructor has run, since it releases what is still held.
 */
#include "misorder_buf_queue.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "log.h"

namespace quorvane {

MisorderBufQueue::MisorderBufQueue(PacketSink deliver, PacketSink release, void* ctx,
                                   uint64_t max_cached)
    : deliver_sink_(deliver), release_sink_(release), ctx_(ctx), max_cached_(max_cached) {
  // One slot beyond the limit, because add() pushes a packet before it checks for overflow.
  heap_.reserve(max_cached_ + 1);
}

MisorderBufQueue::~MisorderBufQueue() { free_all(); }

uint64_t MisorderBufQueue::frame_distance(uint64_t a, uint64_t b) {
  const uint64_t d = a - b;
  const uint64_t e = b - a;
  // The subtractions wrap, so the smaller one is the short way round: for a = 2 and b =
  // UINT64_MAX, d is 3.
  return d < e ? d : e;
}

double MisorderBufQueue::rewrite_negative_ts(double ts) {
  if (!(ts < 0.0) || !isfinite(ts)) return ts;
  // The low 32 bits of the integer part, computed exactly (fmod is exact) and without the
  // undefined conversion of a value outside the int64 range.
  double low = fmod(trunc(ts), 4294967296.0);
  // Example: -4294967298.25 leaves -2 after fmod, becomes 4294967294 here and returns
  // 4294967294.25.
  if (low < 0.0) low += 4294967296.0;
  return low + fmod(fabs(ts), 1.0);
}

QuorDataPacket* MisorderBufQueue::pop_() {
  // Moves the smallest key to the back of the vector; the heap must not be empty.
  std::pop_heap(heap_.begin(), heap_.end(), QuorDataPacketComparator());
  QuorDataPacket* top = heap_.back();
  heap_.pop_back();
  return top;
}

void MisorderBufQueue::advance_(const QuorDataPacket* packet) {
  if (packet->is_last_sub_frame()) {
    expected_idx_ = packet->idx + 1;
    expected_sub_idx_ = 0;
  } else {
    expected_idx_ = packet->idx;
    expected_sub_idx_ = (uint64_t)packet->sub_idx + 1;
  }
}

void MisorderBufQueue::deliver_(QuorDataPacket* packet) {
  // The expectation is taken first, because the sink owns the packet afterwards and may free it.
  advance_(packet);
  deliver_sink_(ctx_, packet);
}

void MisorderBufQueue::drain_() {
  while (!heap_.empty() && heap_.front()->idx == expected_idx_ &&
         heap_.front()->sub_idx == expected_sub_idx_) {
    deliver_(pop_());
  }
}

void MisorderBufQueue::add(QuorDataPacket* packet, bool reset) {
  double ts;
  memcpy(&ts, &packet->common.ts_start_us, sizeof(ts));
  if (ts < 0.0) {
    ts = rewrite_negative_ts(ts);
    memcpy(&packet->common.ts_start_us, &ts, sizeof(ts));
  }
  const uint64_t idx = packet->idx;
  const uint64_t sub_idx = packet->sub_idx;

  if (reset || frame_distance(idx, expected_idx_) > kMaxFrameDistance) {
    QUOR_LOG(QUOR_LOG_INFO, "reset misorder queue, idx: %zu | sub-idx: %u", (size_t)idx, (unsigned)sub_idx);
    free_all();
    expected_idx_ = idx;
    expected_sub_idx_ = sub_idx;
  }

  if (idx == expected_idx_ && sub_idx == expected_sub_idx_) {
    deliver_(packet);
    drain_();
    return;
  }
  if (idx < expected_idx_ || (idx == expected_idx_ && sub_idx < expected_sub_idx_)) {
    QUOR_LOG(QUOR_LOG_WARN, "unexpected QuorDataPacket idx: %zu | sub-idx: %u ", (size_t)idx,
             (unsigned)sub_idx);
    release_sink_(ctx_, packet);
    return;
  }
  heap_.push_back(packet);
  std::push_heap(heap_.begin(), heap_.end(), QuorDataPacketComparator());
  // With a limit of 10, the eleventh held packet forces the smallest out; the expectation jumps
  // past the gap, and missing packets that arrive later count as late.
  if (heap_.size() > max_cached_) {
    deliver_(pop_());
    drain_();
  }
}

void MisorderBufQueue::free_all() {
  while (!heap_.empty()) release_sink_(ctx_, pop_());
}

void MisorderBufQueue::flush_all() {
  while (!heap_.empty()) deliver_sink_(ctx_, pop_());
}

}  // namespace quorvane
