// Packet-loss bookkeeping of a lidar's data stream: extends the 16-bit sub_seq of data
// packets to a 64-bit sequence and logs the loss rate at most every 30 s. A replay that
// starts its file again restarts the sequence (restart_seq): each run of sequence numbers
// is measured on its own and the line adds them up. Received packets beyond the expected
// ones (repeats) show as no loss, never as a negative one. Used by one thread at a time
// (the deliver stage, under its lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quor_lidar_packet.h"

class QuorSummaryPackage {
 public:
  // Milliseconds on the system clock; tests replace it with a clock they drive.
  typedef int64_t (*ClockMs)();
  static int64_t system_ms();
  static void set_clock(ClockMs clock);  // null restores system_ms
  static int64_t now_ms();

  QuorSummaryPackage();

  // Places seq in the second 65536-block, so that older numbers extend below it.
  void init_seq_num(uint16_t seq);
  // Counts one data packet and extends its sub_seq; logs the loss line when due.
  void quor_data_packet_receive_stats(const QuorDataPacket& pkt);
  void print_quor_data_packet_loss_rate(int interval_ms);
  // Ends the current run of sequence numbers: what it expected is kept in the totals and
  // the next packet sets a new baseline (a new round of a replay).
  void restart_seq();
  // Frame continuity: 0 when pkt continues the stream, -1 after a missed frame end or
  // missed sub-frames, -2 after skipped frames.
  int8_t summary_data_package(const QuorDataPacket& pkt);

  uint64_t max_seq() const { return max_seq_; }
  uint64_t min_seq() const { return min_seq_; }
  uint64_t received() const { return received_; }
  // Packets expected over all runs so far (0 before the first packet).
  uint64_t expected() const;

 private:
  uint64_t max_seq_ = 0;
  uint64_t min_seq_ = 0;
  uint64_t received_ = 0;
  // Expected packets of the runs ended by restart_seq.
  uint64_t expected_done_ = 0;
  uint64_t received_last_ = 0;
  uint64_t expected_last_ = 0;
  int64_t last_print_ms_;
  bool inited_ = false;

  uint64_t cur_frame_ = 0;
  uint64_t expect_frame_ = 0;
  uint32_t cur_sub_frame_ = 0;
  uint32_t expect_sub_frame_ = 0;
  bool frame_ended_ = true;
  bool frame_started_ = false;
  uint64_t missed_frames_ = 0;
  uint64_t missed_sub_frames_ = 0;
  uint64_t empty_sub_frames_ = 0;
};
