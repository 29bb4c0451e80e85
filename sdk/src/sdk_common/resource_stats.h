// Running packet and byte counters of a started lidar: a one-line summary with rates
// every 50 s (the first after 2.5 s), the lidar's full statistics print every 120 s (the
// first after 10 s), and a warning when a streaming lidar's read bandwidth is too low.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

namespace quorvane {

class QuorLidarBase;

class ResourceStats {
 public:
  enum PacketType : uint32_t {
    READ = 0,     // packets as read from the input
    DATA = 1,     // data packets at the deliver stage
    POINT = 2,    // "packets" counts packets that end a frame, "bytes" counts points
    MESSAGE = 3,
    STATUS = 4,
    PACKET_TYPE_MAX = 5,
  };
  static const char* const packet_type_names[PACKET_TYPE_MAX];

  // Milliseconds on CLOCK_MONOTONIC_RAW; tests replace it with a clock they drive.
  typedef uint64_t (*ClockMs)();
  static uint64_t monotonic_raw_ms();
  static void set_clock(ClockMs clock);  // null restores monotonic_raw_ms
  static uint64_t now_ms();

  explicit ResourceStats(QuorLidarBase* l);
  ResourceStats(const ResourceStats&) = delete;
  ResourceStats& operator=(const ResourceStats&) = delete;
  virtual ~ResourceStats();

  // Called by the stages for every packet: adds to the totals of type (lock-free); every
  // kDueCheckEvery-th call of a type checks whether a summary or a full print is due and
  // runs it.
  void update_packet_bytes(PacketType type, size_t packets, size_t bytes, size_t ref_count,
                           size_t ref_intensity);
  void periodically_show();
  // Logs the summary line and starts a new summary interval.
  void show();
  // Copies the last summary line (cut to buf_size - 1 characters).
  void get_last_output_info_buffer(char* buf, size_t buf_size);

  static constexpr size_t kTextSize = 512;
  static constexpr uint32_t kDueCheckEvery = 4;

 protected:
  // Text appended to the summary line; seconds is the length of the summary interval.
  virtual void get_extra_info_(char* buf, size_t buf_size, double seconds) = 0;

  QuorLidarBase* lidar_;
  // Guarded by mutex_.
  uint64_t show_count_ = 0;
  uint64_t print_count_ = 0;
  uint64_t start_time_ms_;
  uint64_t last_show_ms_;
  uint64_t last_periodic_show_ms_;
  uint64_t last_print_ms_;
  // Written by the stage threads without a lock.
  std::atomic<uint64_t> ref_count_sum_{0};
  std::atomic<uint64_t> ref_intensity_sum_{0};
  // Per packet type; the values at the last summary are guarded by mutex_. The running
  // totals of each type have a cache line of their own, as the read and the deliver
  // threads report different types.
  uint64_t bytes_last_[PACKET_TYPE_MAX] = {};
  uint64_t packets_last_[PACKET_TYPE_MAX] = {};
  struct alignas(64) Totals {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> packets{0};
    std::atomic<uint32_t> calls{0};
  };
  Totals totals_[PACKET_TYPE_MAX];
  char last_text_[kTextSize] = {};
  std::mutex mutex_;
  // Earliest time at which a summary or a full print becomes due; lets the per-packet
  // path skip the mutex.
  std::atomic<uint64_t> next_due_ms_{0};

 private:
  void update_next_due_locked_();
};

}  // namespace quorvane
