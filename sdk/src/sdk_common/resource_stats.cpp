/*
 * Counts packets and bytes per packet type and turns them into periodic log lines. Reporting
 * threads add to relaxed atomic totals in update_packet_bytes; on some of those calls the thread
 * also checks the schedule and, if a line is due, writes it itself. show gets its rates by
 * subtracting the snapshot kept from its previous run, then stores a new one. mutex_ guards the
 * schedule, the snapshot and the last text but not the totals, so the packets and bytes in a line
 * may stem from slightly different moments.
 */
#include "resource_stats.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lidar_base.h"
#include "log.h"

namespace quorvane {

namespace {

// The first line of each kind comes early, after 2.5 s and 10 s, and later ones follow at the long
// intervals.
constexpr uint64_t kFirstShowMs = 2500;
constexpr uint64_t kShowIntervalMs = 50000;
constexpr uint64_t kFirstPrintMs = 10000;
constexpr uint64_t kPrintIntervalMs = 120000;
constexpr double kReadBandwidthLowMBps = 3.0;

std::atomic<ResourceStats::ClockMs> stats_clock_g{nullptr};

// One count of low-bandwidth warnings for all lidars of the process.
std::atomic<uint32_t> bandwidth_low_counter{0};

}  // namespace

// show indexes this table by packet type, so the order must follow the PacketType values.
const char* const ResourceStats::packet_type_names[PACKET_TYPE_MAX] = {"READ", "DATA", "POINT",
                                                                      "MESSAGE", "STATUS"};

// The raw monotonic clock is not moved by setting the system time or by NTP adjustment, so
// intervals stay true. Its values are not dates.
uint64_t ResourceStats::monotonic_raw_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void ResourceStats::set_clock(ClockMs clock) { stats_clock_g.store(clock, std::memory_order_relaxed); }

uint64_t ResourceStats::now_ms() {
  ClockMs clock = stats_clock_g.load(std::memory_order_relaxed);
  return clock ? clock() : monotonic_raw_ms();
}

ResourceStats::ResourceStats(QuorLidarBase* l) : lidar_(l) {
  QUOR_CHECK(l, "invalid lidar");
  const uint64_t now = now_ms();
  start_time_ms_ = now;
  last_show_ms_ = now;
  // Kept apart from last_show_ms_: this one drives the schedule and is set in periodically_show,
  // while the other marks the start of the rate window and is set in show.
  last_periodic_show_ms_ = now;
  last_print_ms_ = now;
  std::lock_guard<std::mutex> lock(mutex_);
  update_next_due_locked_();
}

ResourceStats::~ResourceStats() = default;

// The caller holds mutex_. Publishes the earlier of the two due times, so that periodically_show
// can dismiss most early checks without the lock. With both stamps at 0 and nothing shown yet,
// that is 2500; after a show at 2501 the first print at 10000 is next.
void ResourceStats::update_next_due_locked_() {
  const uint64_t show_due = last_periodic_show_ms_ + (show_count_ ? kShowIntervalMs : kFirstShowMs);
  const uint64_t print_due = last_print_ms_ + (print_count_ ? kPrintIntervalMs : kFirstPrintMs);
  next_due_ms_.store(show_due < print_due ? show_due : print_due, std::memory_order_relaxed);
}

// The totals are raised before the schedule is checked, so a line written by this call already
// includes its packets. The two ref sums are shared by all types.
void ResourceStats::update_packet_bytes(PacketType type, size_t packets, size_t bytes,
                                        size_t ref_count, size_t ref_intensity) {
  QUOR_CHECK(type < PACKET_TYPE_MAX, "type = %d", static_cast<int>(type));
  Totals& totals = totals_[type];
  totals.bytes.fetch_add(bytes, std::memory_order_relaxed);
  totals.packets.fetch_add(packets, std::memory_order_relaxed);
  if (ref_count) ref_count_sum_.fetch_add(ref_count, std::memory_order_relaxed);
  if (ref_intensity) ref_intensity_sum_.fetch_add(ref_intensity, std::memory_order_relaxed);
  // The clock is read on every few calls only. The call count need not be exact: a count
  // lost to a concurrent reporter only shifts the next check by one call.
  const uint32_t calls = totals.calls.load(std::memory_order_relaxed);
  totals.calls.store(calls + 1, std::memory_order_relaxed);
  if (calls % kDueCheckEvery != 0) return;
  periodically_show();
}

// Decides under the lock and writes after releasing it. The stamps move inside the lock, so a
// second thread that got past the early test at the same time finds the line already taken.
void ResourceStats::periodically_show() {
  const uint64_t now = now_ms();
  // Common path: nothing is due yet.
  if (now <= next_due_ms_.load(std::memory_order_relaxed)) return;

  bool do_show = false;
  bool do_print = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // now was read before the lock was taken, so another thread may have stored a later stamp
    // meanwhile; without this test the unsigned difference would wrap and the line would seem long
    // overdue.
    const uint64_t since_show = now > last_periodic_show_ms_ ? now - last_periodic_show_ms_ : 0;
    const uint64_t since_print = now > last_print_ms_ ? now - last_print_ms_ : 0;
    if (since_show > kShowIntervalMs || (show_count_ == 0 && since_show > kFirstShowMs)) {
      do_show = true;
      last_periodic_show_ms_ = now;
      ++show_count_;
    }
    if (since_print > kPrintIntervalMs || (print_count_ == 0 && since_print > kFirstPrintMs)) {
      do_print = true;
      last_print_ms_ = now;
      ++print_count_;
    }
    update_next_due_locked_();
  }
  // Must stay outside the block above: show locks mutex_ itself, and a std::mutex can't be locked
  // twice by the same thread.
  if (do_show) show();
  if (do_print) {
    lidar_->print_stats();
    QuorLog::get_instance().asynclog_info();
  }
}

// Copies the old snapshot under the lock, formats without it so that reporters checking the
// schedule don't wait for the text, and takes the lock again to store the results.
void ResourceStats::show() {
  const uint64_t now = now_ms();
  uint64_t last_show;
  uint64_t bytes_last[PACKET_TYPE_MAX];
  uint64_t packets_last[PACKET_TYPE_MAX];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_show = last_show_ms_;
    memcpy(bytes_last, bytes_last_, sizeof bytes_last);
    memcpy(packets_last, packets_last_, sizeof packets_last);
  }
  uint64_t bytes_total[PACKET_TYPE_MAX];
  uint64_t packets_total[PACKET_TYPE_MAX];
  for (size_t i = 0; i < PACKET_TYPE_MAX; ++i) {
    bytes_total[i] = totals_[i].bytes.load(std::memory_order_relaxed);
    packets_total[i] = totals_[i].packets.load(std::memory_order_relaxed);
  }

  // The signed cast turns a now before last_show into a small negative number instead of a huge
  // one, and the test below then catches it together with zero, which would be a division by zero.
  double dt = static_cast<double>(static_cast<int64_t>(now - last_show)) / 1000.0;
  if (dt <= 0) {
    QUOR_LOG(QUOR_LOG_WARN, "%s strange time diff %f, set to 1.0", lidar_->get_name(), dt);
    dt = 1.0;
  }

  char text[kTextSize];
  size_t len = 0;
  text[0] = 0;
  for (size_t i = 0; i < PACKET_TYPE_MAX; ++i) {
    const uint64_t packets = packets_total[i] - packets_last[i];
    const uint64_t bytes = bytes_total[i] - bytes_last[i];
    // Millions per second, while the K figures in the text are units of 1024: 150,000,000 bytes in
    // 50 s give 3.00.
    const double rate = static_cast<double>(bytes) / 1e6 / dt;
    int n;
    // For this type the packets total is printed as frames and the bytes total as points. The two
    // ref sums are running totals, not values of the interval.
    if (i == POINT) {
      char intensity_sum[32];
      char count_sum[32];
      snprintf(intensity_sum, sizeof intensity_sum, "%" PRIu64,
               ref_intensity_sum_.load(std::memory_order_relaxed));
      snprintf(count_sum, sizeof count_sum, "%" PRIu64, ref_count_sum_.load(std::memory_order_relaxed));
      n = snprintf(text + len, sizeof text - len,
                   " <%s> %s=%zu/%zu, %s=%zuK/%zuK, %s=%.2fM/s%s%s%s%s;", packet_type_names[i],
                   "frames", static_cast<size_t>(packets), static_cast<size_t>(packets_total[i]),
                   "points", static_cast<size_t>(bytes >> 10),
                   static_cast<size_t>(bytes_total[i] >> 10), "point-rate", rate,
                   ", ref_intensity_sum = ", intensity_sum, ", ref_count_total = ", count_sum);
    } else {
      n = snprintf(text + len, sizeof text - len,
                   " <%s> %s=%zu/%zu, %s=%zuK/%zuK, %s=%.2fM/s%s%s%s%s;", packet_type_names[i],
                   "packets", static_cast<size_t>(packets), static_cast<size_t>(packets_total[i]),
                   "bytes", static_cast<size_t>(bytes >> 10),
                   static_cast<size_t>(bytes_total[i] >> 10), "bandwidth", rate, "", "", "", "");
    }
    if (n < 0) n = 0;
    len += static_cast<size_t>(n);
    // snprintf returns the length it needed, so reaching kTextSize means the text was cut.
    // Returning here leaves the snapshot as it was, and the next show covers the longer span.
    if (len >= kTextSize) {
      QUOR_LOG(QUOR_LOG_ERROR, "stats buffer to small %d", static_cast<int>(len));
      return;
    }
  }

  // A streaming lidar (and a replay, which reports mode 3 and status 2) with a low read
  // rate is warned about, throttled across all lidars.
  QuorLidarMode mode = QUOR_LIDAR_MODE_3;
  QuorLidarMode pre_mode = QUOR_LIDAR_MODE_3;
  QuorLidarStatus status = QUOR_LIDAR_STATUS_2;
  uint64_t in_transition_mode_ms = 0;
  // The mode and status are tested only after a return of 0; on another result the low-rate check
  // is skipped.
  if (lidar_->get_mode_status(&mode, &pre_mode, &status, &in_transition_mode_ms) == 0 &&
      status == QUOR_LIDAR_STATUS_2 &&
      (mode == QUOR_LIDAR_MODE_3 || mode == QUOR_LIDAR_MODE_5 || mode == QUOR_LIDAR_MODE_10)) {
    const double rate =
        static_cast<double>(bytes_total[READ] - bytes_last[READ]) / 1e6 / dt;
    if (rate < kReadBandwidthLowMBps) {
      const uint32_t old_counter = bandwidth_low_counter.fetch_add(1, std::memory_order_relaxed);
      const uint32_t counter = old_counter + 1;
      if (old_counter < 30 || counter % 16 != 0) {
        QUOR_LOG(QUOR_LOG_WARN, "<READ> bandwidth too low: %0.5f, counter: %u", rate, counter);
      }
    }
  }

  char extra[kTextSize];
  extra[0] = 0;
  get_extra_info_(extra, sizeof extra, dt);
  // Ends the text whatever get_extra_info_ wrote into the buffer.
  extra[sizeof extra - 1] = 0;

  QUOR_LOG(QUOR_LOG_INFO, "%s pid=%d uptime=%.2fs, #RESOURCE_STATS#%s %s", lidar_->get_name(),
           static_cast<int>(getpid()),
           static_cast<double>(static_cast<int64_t>(now - start_time_ms_)) / 1000.0, text, extra);

  std::lock_guard<std::mutex> lock(mutex_);
  // len + 1 takes the terminator along; the check in the loop has kept len below kTextSize.
  memcpy(last_text_, text, len + 1);
  last_show_ms_ = now;
  // Stores the totals read at the start, not the current ones, so packets counted during
  // formatting fall into the next interval.
  memcpy(bytes_last_, bytes_total, sizeof bytes_last_);
  memcpy(packets_last_, packets_total, sizeof packets_last_);
}

// Hands out the totals text of the last completed show, without the lidar name, uptime and extra
// information of the log line. A short buffer gets a cut text.
void ResourceStats::get_last_output_info_buffer(char* buf, size_t buf_size) {
  QUOR_CHECK(buf && buf_size > 0, "buf_size=%lu", static_cast<unsigned long>(buf_size));
  std::lock_guard<std::mutex> lock(mutex_);
  strncpy(buf, last_text_, buf_size);
  // strncpy adds no terminator when the text fills the buffer.
  buf[buf_size - 1] = 0;
}

}  // namespace quorvane
