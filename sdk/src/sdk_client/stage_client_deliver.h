// Consumers of a started client's "deliver" and "deliver2" queues: every packet the read
// stage accepted arrives here as a pool buffer and goes to the application's callbacks.
//
// StageClientDeliver dispatches on magic and item type: status packets to the status
// callback, lidar messages to the message callback, ring-id tables to the converter and
// data packets to the data callback (as received, as one xyz packet per input packet, or as
// one xyz packet per frame). With "enable_stage_client_deliver2" the data packets handed on
// per packet go to the "deliver2" queue instead, whose StageClientDeliver2 calls the data
// callback on a thread of its own.
//
// Threads: process_job_ with process = true runs on the single "deliver" worker; a job the
// queue drops while it is being added comes with process = false on the adding thread (a
// reader), concurrently with the worker. The drop path therefore touches only the atomic
// counters, the loss summary (under stats_mutex_) and the pool. The frame buffer and frame
// state belong to the worker alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "client_services.h"
#include "config.h"
#include "quor_lidar_packet.h"
#include "quor_summary_package.h"

namespace quorvane {

class QuorLidarClient;

class StageClientDeliverConfig : public Config {
 public:
  StageClientDeliverConfig() = default;
  ~StageClientDeliverConfig() override = default;
  const char* get_type() const override { return "LidarClient_StageClientDeliver"; }

  // Produced xyz packets keep the input's checksum field instead of being sealed.
  bool skip_crc = true;
  bool enable_stage_client_deliver2 = false;

 protected:
  int set_key_value_(const std::string& key, double value) override;
  int set_key_value_(const std::string& key, std::string value) override;
  void* get_start_() override { return &skip_crc; }
  size_t get_size_() override;
};

// Count, sum, sum of squares, extremes, last value and largest step of a series of
// durations in milliseconds.
struct StageTiming {
  uint64_t count = 0;
  double sum = 0;
  double sum_sq = 0;
  double max = 0;
  double min = 0;
  double last = 0;
  double max_delta = 0;

  void add(double ms);
  double mean() const { return count ? sum / count : 0; }
  double std_dev() const;
};

class StageClientDeliver {
 public:
  static constexpr size_t kFrameBufferSize = 12000000;

  explicit StageClientDeliver(QuorLidarClient* l);
  ~StageClientDeliver();
  StageClientDeliver(const StageClientDeliver&) = delete;
  StageClientDeliver& operator=(const StageClientDeliver&) = delete;

  // Queue callback of the "deliver" queue (ctx: the stage); owns the job from then on.
  static int process(void* job, void* ctx, bool process);
  // The job a file or pcap replay queues behind the last packet of each round: it carries
  // no packet (nothing to free, not counted) and restarts the loss summary's sequence, so
  // that the next round's sequence numbers start a new baseline.
  static void* round_end_job();
  // The deliver job's tag (ConsumerProducer::job_tag) of `pkt`: 1 + the points of a point
  // data packet, 0 for anything else. The producer counts them while the packet's bytes
  // are still in its cache (it has just checked them); the stage counts a packet queued
  // without the tag itself. The same function counts in both places.
  static uint64_t points_tag(const QuorCommonHeader* pkt);

 private:
  void process_job_(QuorCommonHeader* pkt, bool process);

 public:
  void print_stats() const;

  // Counters (read by print_stats on any thread).
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  uint64_t total_dropped() const { return total_dropped_.load(std::memory_order_relaxed); }
  uint64_t data() const { return data_.load(std::memory_order_relaxed); }
  uint64_t message() const { return message_.load(std::memory_order_relaxed); }
  uint64_t status() const { return status_.load(std::memory_order_relaxed); }
  uint64_t points() const { return points_.load(std::memory_order_relaxed); }
  uint64_t points_2nd_return() const { return points_2nd_return_.load(std::memory_order_relaxed); }
  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  void process_drop_(QuorCommonHeader* pkt);
  void process_status_(QuorCommonHeader* pkt);
  void process_message_(QuorDataPacket* pkt);
  void process_data_(QuorDataPacket* pkt);
  // The xyz frame path; false when the packet is a late one of the frame before the held
  // one (the caller frees it, no statistics). Sets *second_returns for a delivered frame
  // and *t_converted to the end of the conversion.
  bool deliver_frame_(QuorDataPacket* pkt, uint64_t* second_returns, int64_t* t_converted,
                      int64_t t0);
  // Hands the held frame to the data callback when it is sound; otherwise logs and drops it.
  void deliver_held_frame_();
  // For types 13 and 16: true when an angle table is cached, after a fetch tried at most
  // once a second; a packet that cannot be converted is logged (throttled).
  bool anglehv_table_ready_(uint32_t type);
  void record_conversion_(double ms);
  void record_callback_(double ms);

  ClientServices lidar_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> total_dropped_{0};
  std::atomic<uint64_t> data_{0};
  std::atomic<uint64_t> message_{0};
  std::atomic<uint64_t> status_{0};
  std::atomic<uint64_t> points_{0};
  std::atomic<uint64_t> points_2nd_return_{0};
  std::atomic<uint64_t> frames_{0};

  // Guards the timing series and summary_.
  mutable std::mutex stats_mutex_;
  StageTiming convert_timing_;
  StageTiming callback_timing_;
  QuorSummaryPackage summary_;

  StageClientDeliverConfig config_;
  StageClientDeliverConfig config_copy_;

  int32_t last_lidar_mode_ = 0;
  bool frame_held_ = false;
  int64_t frame_idx_ = 0;
  // The held frame lost points (an append failed) and is dropped at its end.
  bool frame_bad_ = false;
  // The held frame was delivered (or dropped) at its last sub-frame packet.
  bool frame_done_ = false;
  uint64_t late_after_end_ = 0;
  int64_t last_table_try_ns_ = 0;
  bool table_tried_ = false;
  uint64_t table_skips_ = 0;

  alignas(64) char frame_buffer_[kFrameBufferSize];
};

class StageClientDeliver2 {
 public:
  explicit StageClientDeliver2(QuorLidarClient* l);
  StageClientDeliver2(const StageClientDeliver2&) = delete;
  StageClientDeliver2& operator=(const StageClientDeliver2&) = delete;

  // Queue callback of the "deliver2" queue (ctx: the stage); owns the job from then on.
  static int process(void* job, void* ctx, bool process);

 private:
  void process_job_(QuorCommonHeader* pkt, bool process);

 public:
  void print_stats() const;

 private:
  ClientServices lidar_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> total_dropped_{0};
  std::atomic<uint64_t> data_{0};
};

}  // namespace quorvane
