/*
 * Checks a data stream for gaps in two ways that share no state. quor_data_packet_receive_stats
 * follows the lowest and highest extended sequence number, takes the distance between them as the
 * packets expected, and logs the loss from what changed since the last printed line.
 * summary_data_package instead predicts the next frame and sub-frame from the previous packet and
 * reports where the new one departs from it. Both resume from the packet just seen.
 */
#include "quor_summary_package.h"

#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "log.h"

namespace {
// Atomic, so the clock can be swapped while another thread reads it; relaxed order is enough
// because no other data is handed over with the pointer.
std::atomic<QuorSummaryPackage::ClockMs> summary_clock_g{nullptr};
}  // namespace

int64_t QuorSummaryPackage::system_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void QuorSummaryPackage::set_clock(ClockMs clock) {
  summary_clock_g.store(clock, std::memory_order_relaxed);
}

int64_t QuorSummaryPackage::now_ms() {
  ClockMs clock = summary_clock_g.load(std::memory_order_relaxed);
  return clock ? clock() : system_ms();
}

QuorSummaryPackage::QuorSummaryPackage() : last_print_ms_(now_ms()) {}

void QuorSummaryPackage::init_seq_num(uint16_t seq) {
  max_seq_ = min_seq_ = static_cast<uint64_t>(seq) | 0x10000u;
}

void QuorSummaryPackage::quor_data_packet_receive_stats(const QuorDataPacket& pkt) {
  const uint16_t s = pkt.sub_seq;
  if (!inited_) {
    init_seq_num(s);
    inited_ = true;
  }
  received_ += 1;
  const uint64_t m = max_seq_;
  const int d = static_cast<int>(s) - static_cast<int>(m & 0xFFFFu);
  const uint64_t block = m & ~static_cast<uint64_t>(0xFFFFu);
  // d is the distance from the low 16 bits of the highest number. A small step forward or a large
  // step back means newer: after 0x1FFFE, sub_seq 2 gives d = -65532 and extends to 0x20002, four
  // ahead.
  if ((d > 0 && d <= 0x7FFF) || d < -0x8000) {
    const uint64_t value = (block + (d < 0 ? 0x10000u : 0u)) | s;
    if (value > max_seq_) max_seq_ = value;
  } else {
    // Repeats and late packets land here. With a highest number of 0x10002, sub_seq 0xFFFE gives d
    // = 65532 and belongs to the block before, so it becomes 0xFFFE and can lower the minimum.
    // Starting in the second block keeps this subtraction from going below zero.
    const uint64_t value = (block - (d > 0x7FFF ? 0x10000u : 0u)) | s;
    if (value < min_seq_) min_seq_ = value;
  }
  print_quor_data_packet_loss_rate(30000);
}

uint64_t QuorSummaryPackage::expected() const {
  // Both ends count: numbers 10 to 12 are 3 packets.
  return expected_done_ + (inited_ ? max_seq_ - min_seq_ + 1 : 0);
}

void QuorSummaryPackage::restart_seq() {
  if (!inited_) return;
  expected_done_ += max_seq_ - min_seq_ + 1;
  inited_ = false;
}

namespace {
// Share of `expected` packets that did not arrive; 0 when as many or more arrived.
double loss_fraction(uint64_t received, uint64_t expected) {
  // Also covers expected == 0, so the division below has a nonzero divisor.
  if (received >= expected) return 0.0;
  return 1.0 - static_cast<double>(received) / static_cast<double>(expected);
}
}  // namespace

void QuorSummaryPackage::print_quor_data_packet_loss_rate(int interval_ms) {
  const int64_t now = now_ms();
  // The unsigned comparison makes a clock that was set back look like a very long interval, so
  // printing goes on instead of pausing until the old time is reached.
  if (static_cast<uint64_t>(now - last_print_ms_) <= static_cast<uint64_t>(interval_ms)) return;
  const uint64_t expected = this->expected();
  const uint64_t delta_expected = expected - expected_last_;
  // Leaves last_print_ms_ alone, so the test is repeated on the next packet rather than after
  // another full interval.
  if (delta_expected <= 1) return;
  const uint64_t delta_received = received_ - received_last_;
  QUOR_LOG(QUOR_LOG_INFO,
           "delta_received_now: %zu delta_expected_now: %zu cur_loss_fraction:%f "
           "avage_loss_fraction:%f ",
           static_cast<size_t>(delta_received), static_cast<size_t>(delta_expected),
           loss_fraction(delta_received, delta_expected), loss_fraction(received_, expected));
  last_print_ms_ = now;
  received_last_ = received_;
  expected_last_ = expected;
}

// The first packet is accepted at any sub-frame, as the stream may be joined in the middle.
// Skipped frames (-2) take precedence over the two -1 cases.
int8_t QuorSummaryPackage::summary_data_package(const QuorDataPacket& pkt) {
  const uint64_t idx = pkt.idx;
  const uint32_t sub_idx = pkt.sub_idx;
  int8_t result = 0;
  if (!frame_started_) {
    frame_started_ = true;
    cur_frame_ = idx;
    expect_frame_ = idx + 1;
    expect_sub_frame_ = sub_idx;
  } else if (idx != cur_frame_) {
    if (!frame_ended_) {
      QUOR_LOG(QUOR_LOG_WARN, "Miss frame %zd 's last one packet.", static_cast<ssize_t>(cur_frame_));
      result = -1;
    }
    if (idx != expect_frame_) {
      QUOR_LOG(QUOR_LOG_WARN, "The expected frame is %zd, but the current frame is %zu",
               static_cast<ssize_t>(expect_frame_), static_cast<size_t>(idx));
      // A frame index that went back is not counted, since the unsigned difference would wrap to a
      // huge number.
      if (idx > expect_frame_) missed_frames_ += idx - expect_frame_;
      result = -2;
    }
    cur_frame_ = idx;
    expect_frame_ = idx + 1;
    expect_sub_frame_ = 0;
  }
  if (sub_idx != expect_sub_frame_) {
    QUOR_LOG(QUOR_LOG_WARN,
             "UDP sub frame miss. The current frame is %zu, expect_sub_frame = %d, but "
             "current_sub_frame = %u",
             static_cast<size_t>(idx), static_cast<int>(expect_sub_frame_), sub_idx);
    QUOR_LOG(QUOR_LOG_WARN, "Miss sub frame id from %d to %u", static_cast<int>(expect_sub_frame_),
             sub_idx);
    if (sub_idx > expect_sub_frame_) missed_sub_frames_ += sub_idx - expect_sub_frame_;
    if (result == 0) result = -1;
  }
  cur_sub_frame_ = sub_idx;
  // Continues from the received packet, so one gap is reported once and not again for each packet
  // after it.
  expect_sub_frame_ = sub_idx + 1;
  if (pkt.item_number() == 0) {
    ++empty_sub_frames_;
    QUOR_LOG(QUOR_LOG_INFO, "Empty sub frame. Current_frame_ is %zu, current_sub_frame = %u",
             static_cast<size_t>(idx), sub_idx);
  }
  frame_ended_ = pkt.is_last_sub_frame() != 0;
  return result;
}
