/*
 * Replays a stream of lidar packets from a file or, in the TCP subclass, from a live connection,
 * and hands the packets to the read stage. One call of read_data covers one pass: it gets a
 * descriptor, and keep_reading_ then loops over taking pool units, parsing one packet, handing it
 * on and pacing. Parsing goes by magic number, then by item type, and reports the kind of packet
 * through the one length left non-zero. A unit belongs to this code until it is delivered; units
 * still held when the loop ends go back to the pool. Sleeps and loops watch reading_, so a stop
 * ends the pass with 0.
 */
#include "stage_client_read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <math.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "lidar_client.h"
#include "lidar_client_communication.h"
#include "log.h"
#include "net_manager.h"
#include "quor_lidar_packet_utils.h"
#include "quor_lidar_packet_v1_adapt.h"
#include "utils.h"

namespace quorvane {

namespace {

constexpr size_t kDataHeaderSize = 70;
constexpr size_t kDataHeaderSizeV1 = 54;
constexpr size_t kStatusSize = 674;
constexpr size_t kStatusSizeV1 = 598;
// A protocol-1 data or message packet lies 16 bytes into its buffer, so that its header
// can grow to the current 70 bytes in place.
constexpr size_t kV1Offset = 16;

}  // namespace

// ---- FileInput ----------------------------------------------------------------------------

FileInput::FileInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx, size_t read_buffer)
    : BaseInput(lidar, ctx), filename_(ctx_.filename) {
  // With a size of 0, or when the allocation fails, rb_ stays null and read_fd_ reads straight
  // from the descriptor instead of through the buffer.
  if (read_buffer > 0) {
    rb_.reset(new (std::nothrow) char[read_buffer]);
    if (rb_) rb_size_ = read_buffer;
  }
  // A failed allocation is tolerated here: read_data_packet_ tests the pointer and answers a table
  // packet with -2.
  table_scratch_.reset(new (std::nothrow) char[QuorLidarClient::kAnglehvTableSize]);
}

FileInput::~FileInput() {
  if (fd_ >= 0) QuorUtils::close_fd(fd_);
  fd_ = -1;
}

// Serves only for differences. The raw monotonic clock does not jump when the wall clock is set,
// which would upset the pacing.
double FileInput::now_us_() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// Chooses one of two pacing modes and zeroes the other. Above 100 the rate is a speed factor in
// units of 1/10000, so 20000 plays at 2.0X and 5000 at 0.5X. From 1 to 100 it is MB/s. 0 leaves
// both modes off and the replay unpaced, and so does a negative rate, which also returns false.
bool FileInput::set_file_play_rate() {
  const int32_t rate = ctx_.play_rate;
  QUOR_LOG(QUOR_LOG_INFO, "Received play rate input parameter: %d", rate);
  if (rate > 100) {
    play_rate_mbps_ = 0;
    play_rate_factor_ = rate / 10000.0;
    QUOR_LOG(QUOR_LOG_INFO, "Setting play rate to %fX", play_rate_factor_);
  } else if (rate >= 0) {
    play_rate_mbps_ = rate;
    play_rate_factor_ = 0.0;
    QUOR_LOG(QUOR_LOG_INFO, "Setting play rate to %d MB/s", play_rate_mbps_);
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid play rate entered %d", rate);
    play_rate_mbps_ = 0;
    play_rate_factor_ = 0.0;
    return false;
  }
  return true;
}

// Returns false when a stop has been seen. A held wake-up is flushed first, or packets already
// queued would wait out the sleep; the enqueue stamp is then stale and is marked for renewal.
// Outside keep_reading_ wake_ is null and this only sleeps.
bool FileInput::sleep_us_(int64_t us) {
  if (wake_) {
    wake_->flush();
    restamp_ = true;
  }
  // Slices of at most 100 ms: a stop never waits for the whole sleep.
  while (us > 0 && reading_.load()) {
    // With 100 ms slices, a sleep of 250000 us runs as 100, 100 and 50 ms with reading_ tested
    // before each. A signal does not shorten a slice, because nanosleep is resumed with the
    // remaining time.
    const int64_t slice = std::min(us, kSleepSliceUs);
    timespec req{(time_t)(slice / 1000000), (long)(slice % 1000000) * 1000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    us -= slice;
  }
  return reading_.load();
}

// Plays one round. A negative rewind never runs out; otherwise -3 comes back once round_ exceeds
// it, so with rewind 2 a round still runs while round_ is 2. A failed open leaves round_ alone, so
// an outage uses up no rounds.
int FileInput::read_data() {
  if (ctx_.rewind >= 0 && round_ > ctx_.rewind) return -3;
  begin_round_();
  fd_ = QuorUtils::open_file(filename_, O_RDONLY, 0);
  if (fd_ < 0) {
    fd_ = -1;
    end_outage_of_empty_rounds_();
    // The read stage calls again at once: pause, and raise the message once per outage.
    if (!open_failure_reported_) {
      open_failure_reported_ = true;
      QUOR_LOG(QUOR_LOG_ERROR, "%s cannot open file %s", lidar_.name(), filename_);
      send_fatal_();
    }
    // A stop during the pause is an orderly end (0), not another open failure.
    return sleep_us_((int64_t)kOpenRetryPauseMs * 1000) ? -1 : 0;
  }
  open_failure_reported_ = false;
  reset_read_buffer_();
  int ret = keep_reading_();
  QuorUtils::close_fd(fd_);
  fd_ = -1;
  // The -2 of end_of_stream_ means the end of the file was reached. The -2 that read_packet_ gives
  // for a bad packet cannot arrive here, since end_of_stream_ turns negative results into -1.
  if (ret == -2) ret = 0;
  // The next round starts the recording over, so its sequence numbers do not follow on from the
  // last ones in the re-ordering window.
  need_reset_ = true;
  ++round_;
  QUOR_LOG(QUOR_LOG_INFO, "%s rewind file %s %d/%d", lidar_.name(), filename_, round_, ctx_.rewind);
  return end_round_(ret);
}

// Quiet mode starts only after a round that delivered nothing, so the first such round still logs
// in full and only its repeats are muted.
void FileInput::begin_round_() {
  round_delivered_ = false;
  if (empty_rounds_reported_) QuorLog::set_thread_quiet(true);
}

// Called before the open failure is logged, so that the message is not muted by quiet mode left
// from empty rounds.
void FileInput::end_outage_of_empty_rounds_() {
  QuorLog::set_thread_quiet(false);
  empty_rounds_reported_ = false;
}

// Called just before a packet is delivered; only the first call in a round does anything. An angle
// table is not delivered and so does not count: a file holding nothing else still makes an empty
// round.
void FileInput::note_delivery_() {
  if (round_delivered_) return;
  round_delivered_ = true;
  QuorLog::set_thread_quiet(false);  // the outage is over
}

// Expects round_ to be already incremented. After an empty round it pauses only if another round
// will follow; without the pause an empty file would be reopened in a tight loop.
int FileInput::end_round_(int ret) {
  QuorLog::set_thread_quiet(false);
  if (round_delivered_) {
    empty_rounds_reported_ = false;
    return ret;
  }
  empty_rounds_reported_ = true;
  if (ctx_.rewind < 0 || round_ <= ctx_.rewind) sleep_us_((int64_t)kEmptyRoundPauseMs * 1000);
  return ret;
}

// Overwrites the buffer from its start, so it may be called only when all buffered bytes are
// consumed. End of file and a read error both give -1.
int FileInput::fill_read_buffer_() {
  ssize_t n;
  do {
    n = read(fd_, rb_.get(), rb_size_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  restamp_ = true;  // the read may have taken a while
  rb_pos_ = 0;
  rb_end_ = (size_t)n;
  return (int)n;
}

// All or nothing: returns len, or -1 if the input ends first, in which case the bytes already
// copied are consumed. For example, with 30 bytes buffered and 100 wanted, it copies 30, refills,
// then copies 70.
int FileInput::read_fd_(char* buf, size_t len) {
  if (!rb_) return (int)NetManager::recv_full_buffer(fd_, buf, len, -1);
  size_t got = 0;
  while (got < len) {
    if (rb_pos_ == rb_end_ && fill_read_buffer_() < 0) return -1;
    const size_t n = std::min(len - got, rb_end_ - rb_pos_);
    memcpy(buf + got, rb_.get() + rb_pos_, n);
    rb_pos_ += n;
    got += n;
  }
  return (int)len;
}

void FileInput::publish_anglehv_table_(const char* table, size_t size) {
  // Under the client's cache lock; a table once cached is kept (conversions read it
  // without a lock).
  if (!lidar_.store_anglehv_table(table, size)) QUOR_LOG(QUOR_LOG_WARN, "anglehv table of the stream is not cached");
}

// The caller has checked that header_size <= size <= kAnglehvTableSize and that the scratch buffer
// exists; a smaller size would make the unsigned rest wrap. The whole packet is consumed even when
// the table is rejected, so the stream stands at the next packet either way.
int FileInput::read_anglehv_table_(const char* header, size_t header_size, uint32_t size) {
  const size_t rest = size - header_size;
  char* scratch = table_scratch_.get();
  memcpy(scratch, header, header_size);
  const int r = rest ? read_fd_(scratch + header_size, rest) : 0;
  if (r != (int)rest) {
    QUOR_LOG(QUOR_LOG_WARN, "can not read data, read return %d %d", r, (int)rest);
    return -1;
  }
  // Checked as the live fetch checks it; only a sound table reaches the cache.
  if (QuorDataPacketUtils::check_data_packet(*reinterpret_cast<QuorDataPacket*>(scratch), size)) {
    publish_anglehv_table_(scratch, size);
  } else {
    QUOR_LOG(QUOR_LOG_WARN, "anglehv table of the stream is not cached");
  }
  // At least kQuorCommonHeaderSize, because size is not below header_size. It has to be positive:
  // keep_reading_ takes 0 for the end of the stream.
  return (int)(size - (header_size - kQuorCommonHeaderSize));
}

// Expects the common header in head and reads the remainder. The result is 674 for both layouts,
// since a protocol-1 packet is converted in place. A short read gives -1, a wrong size or a failed
// conversion -2.
__attribute__((always_inline)) inline int FileInput::read_status_packet_(
    const QuorDataPacket& head, int version, QuorStatusPacket* status, size_t* status_len,
    size_t* data_len, size_t* message_len) {
  const uint32_t size = head.common.size;
  char* out = reinterpret_cast<char*>(status);
  memcpy(out, &head, kQuorCommonHeaderSize);
  // The amount to read follows from the version, not from the packet's own size field, so a
  // corrupt size cannot run past the buffer. The size is compared afterwards.
  const size_t more = (version == 1 ? kStatusSizeV1 : kStatusSize) - kQuorCommonHeaderSize;
  const int r = read_fd_(out + kQuorCommonHeaderSize, more);
  if (r != (int)more) {
    QUOR_LOG(QUOR_LOG_WARN, "can not read version header, read return %d", r);
    return -1;
  }
  // Protocol 1 is 598 bytes: only the current layout may say 674.
  if (version == 1 && size == kStatusSizeV1) {
    *data_len = *message_len = 0;
    if (!QuorPacketV1Adapt::check_status_packet_v1_and_convert_in_stream(out, *status_len))
      return -2;
    *status_len = kStatusSize;
    return (int)kStatusSize;
  }
  if (version != 1 && size == kStatusSize) {
    *data_len = *message_len = 0;
    *status_len = kStatusSize;
    return (int)kStatusSize;
  }
  QUOR_LOG(QUOR_LOG_WARN, "bad data header size, read return %d vs %u", r, size);
  return -2;
}

// Completes the header in head first, because the item type in it decides which buffer the payload
// goes to. Returns the packet's size, -1 for a short read, -2 for a packet that makes no sense and
// -3 when the buffer is too small. The length of the kind not read is set to 0, which is how
// hand_on_ tells them apart.
__attribute__((always_inline)) inline int FileInput::read_data_packet_(
    QuorDataPacket& head, int version, QuorDataPacket* data, size_t* data_len,
    QuorDataPacket* message, size_t* message_len, size_t* status_len, bool& table) {
  char* header = reinterpret_cast<char*>(&head);
  const uint32_t size = head.common.size;
  const size_t header_size = version == 1 ? kDataHeaderSizeV1 : kDataHeaderSize;
  const size_t more = header_size - kQuorCommonHeaderSize;
  int r = read_fd_(header + kQuorCommonHeaderSize, more);
  if (r != (int)more) {
    QUOR_LOG(QUOR_LOG_WARN, "can not read data header, read return %d %d", r, (int)more);
    return -1;
  }
  // The rest to read is size - header: a smaller size cannot be a packet.
  if (size < header_size) {
    QUOR_LOG(QUOR_LOG_WARN, "bad data header size %u vs %lu", size, (unsigned long)header_size);
    return -2;
  }
  *status_len = 0;
  const uint8_t type = head.type;
  const size_t offset = version == 1 ? kV1Offset : 0;
  const size_t rest = size - header_size;
  QuorDataPacket* dst = nullptr;
  size_t* dst_len = nullptr;
  if (quor_item_type_in(type, kQuorPointItemTypeMask)) {
    *message_len = 0;
    dst = data;
    dst_len = data_len;
  } else if (quor_item_type_in(type, kQuorMessageItemTypeMask)) {
    *data_len = 0;
    dst = message;
    dst_len = message_len;
  } else if (quor_item_type_is_anglehv_table(type)) {
    if (size > QuorLidarClient::kAnglehvTableSize || !table_scratch_) {
      QUOR_LOG(QUOR_LOG_WARN, "bad data header size %u vs %lu", size,
               (unsigned long)QuorLidarClient::kAnglehvTableSize);
      return -2;
    }
    *data_len = *message_len = 0;
    r = read_anglehv_table_(header, header_size, size);
    if (r < 0) return r;
    table = true;
    return r;
  } else {
    QUOR_LOG(QUOR_LOG_WARN, "invalid data type %d", type);
    return -2;
  }
  // On entry the length is the buffer's capacity, from here on the packet's size. A protocol-1
  // packet of 1000 bytes needs 1016, both for its shifted position and for its size after the
  // header has grown.
  if (*dst_len < (size_t)size + offset) {
    QUOR_LOG(QUOR_LOG_WARN, "not enough buffer message: %lu %u", (unsigned long)*dst_len, size);
    return -3;
  }
  *dst_len = size;
  char* out = reinterpret_cast<char*>(dst);
  memcpy(out + offset, header, header_size);
  if (rest) {
    // The payload starts at byte 70 in both layouts: 0 + 70 for the current one, 16 + 54 for
    // protocol 1. Changing the offset or a header size alone would leave a gap or an overlap.
    r = read_fd_(out + kDataHeaderSize, rest);
    if (r != (int)rest) {
      QUOR_LOG(QUOR_LOG_WARN, "cannot read data, read return %d/%d/%u", r, (int)rest, size);
      return -1;
    }
  }
  return (int)size;
}

// The three lengths carry capacities in and the result out: on success either exactly one is
// non-zero, or all are 0 and table is true. Returns a positive byte count, 0 at the end of the
// stream, or a negative value for an error. After an error the lengths mean nothing.
int FileInput::read_packet_(QuorDataPacket* data, size_t* data_len, QuorDataPacket* message,
                            size_t* message_len, QuorStatusPacket* status, size_t* status_len,
                            int& version, bool& table) {
  QUOR_CHECK(data && data_len && message && message_len && status && status_len, "NULL pointer");
  QUOR_CHECK(*data_len >= kDataHeaderSize, "%lu too small", (unsigned long)*data_len);
  QUOR_CHECK(*message_len >= kDataHeaderSize, "%lu too small", (unsigned long)*message_len);
  QUOR_CHECK(*status_len >= kStatusSize, "%lu too small", (unsigned long)*status_len);
  table = false;

  // Filled byte by byte and read through the record's fields; a protocol-1 data header
  // fills only its first kDataHeaderSizeV1 bytes and has its type at the same byte.
  QuorDataPacket head;
  char* header = reinterpret_cast<char*>(&head);
  const int r = read_fd_(header, kQuorCommonHeaderSize);
  if (r != (int)kQuorCommonHeaderSize) {
    QUOR_LOG(QUOR_LOG_INFO, "can not read version header, read return %d", r);
    // A few stray bytes too short for a common header also count as the end of the stream, not as
    // corruption.
    return 0;
  }
  version = head.common.major_version;
  const uint16_t magic = head.common.magic;
  if (magic == kQuorStatusPacketMagic)
    return read_status_packet_(head, version, status, status_len, data_len, message_len);
  if (magic == kQuorDataPacketMagic)
    return read_data_packet_(head, version, data, data_len, message, message_len, status_len, table);
  QUOR_LOG(QUOR_LOG_WARN, "invalid magic number 0x%hx %u", magic, (uint32_t)head.common.size);
  return -2;
}

// Sleeps until the replay is no longer ahead of its target. The target is measured from the start
// of the run, not from the previous packet, so a delay is caught up by later packets and rounding
// does not add up.
void FileInput::read_file_rate_control_(double ts_us, int bytes) {
  int64_t target;
  if (play_rate_mbps_ >= 1) {
    if (bytes > 0) bytes_read_ += (uint64_t)bytes;
    // One MB/s is one byte per microsecond, so the quotient is already in microseconds: 50000000
    // bytes at 100 MB/s are due after 500000 us.
    target = (int64_t)(bytes_read_ / (uint64_t)play_rate_mbps_);
  } else {
    if (!(play_rate_factor_ > 0) || !std::isfinite(ts_us)) return;
    // Zero means that no base time is set yet. Messages and status packets ahead of the first data
    // packet arrive here with 0 and leave it unset, so they are not paced.
    if (first_ts_us_ == 0) {
      first_ts_us_ = ts_us;
      return;
    }
    // Without a new base, a timestamp leaping ahead by more than a year would turn into a sleep of
    // that length. Resetting both base and start time makes this packet due at once and paces
    // later ones from here.
    if (ts_us - first_ts_us_ > kOneYearUs) {
      QUOR_LOG(QUOR_LOG_INFO, "rate control reset");
      first_ts_us_ = ts_us;
      start_time_us_ = now_us_();
    }
    if (ts_us <= first_ts_us_) return;
    // Recorded time is scaled by the factor: a packet 3 s after the first one is due after 1.5 s
    // at 2.0X. Timestamps at or before the base never wait.
    target = (int64_t)((ts_us - first_ts_us_) / play_rate_factor_);
  }
  const int64_t elapsed = (int64_t)(now_us_() - start_time_us_);
  if (elapsed >= target || elapsed < 0) return;
  sleep_us_(target - elapsed);
}

// A failing fstat counts as not regular, which selects the cautious mode of one wake-up per
// packet.
bool FileInput::reads_regular_file_() const {
  struct stat st;
  const int fd = input_fd_();
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Fills only the empty slots, so units left unused by the previous packet serve again. False means
// a stop; units taken so far stay in bufs for the caller to release.
__attribute__((always_inline)) inline bool FileInput::take_buffers_(char* bufs[3], uint64_t& waits,
                                                                   const char* name) {
  for (int i = 0; i < 3; ++i) {
    char*& b = bufs[i];
    while (!b) {
      b = static_cast<char*>(lidar_.alloc_buffer(kBufferSize));
      if (b) break;
      // Every unit is out (the pool logs it): wait for the stages to return some.
      if (waits++ % 1000 == 0) QUOR_LOG(QUOR_LOG_WARN, "%s waits for a packet buffer", name);
      // With 1 ms per wait and waits kept across calls, the warning appears about once per second
      // of waiting. The sleep also flushes the held wake-up, which lets the deliver stage work off
      // the queue and free units.
      if (!sleep_us_(1000)) return false;
    }
  }
  return true;
}

// Turns the last read result into the result of the run: 0 for a stopped connection, -1 for a lost
// connection or corrupt file, -2 for the regular end of a file.
int FileInput::end_of_stream_(int r, bool tcp, const char* name, ReadCounts counts) {
  if (tcp) {
    // A stop shows as a read that timed out: it is an orderly end.
    QUOR_LOG(QUOR_LOG_WARN, "%s cannot read from connection, ret=%d read_so_far=%ludata_cnt=%lu message_cnt=%lu status_cnt=%lu",
             name, r, (unsigned long)counts.so_far, (unsigned long)counts.data,
             (unsigned long)counts.message, (unsigned long)counts.status);
    return reading_.load() ? -1 : 0;
  }
  if (r < 0) {
    QUOR_LOG(QUOR_LOG_FATAL, "%s %s data is corrupted, ret=%d read_so_far=%ludata_cnt=%lu message_cnt=%lu status_cnt=%lu",
             name, filename_, r, (unsigned long)counts.so_far, (unsigned long)counts.data,
             (unsigned long)counts.message, (unsigned long)counts.status);
    return -1;
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s reach end of %s, ret=%d read_so_far=%ludata_cnt=%lu message_cnt=%lu status_cnt=%lu",
           name, filename_, r, (unsigned long)counts.so_far, (unsigned long)counts.data,
           (unsigned long)counts.message, (unsigned long)counts.status);
  return -2;
}

// Hands over the slot whose length is non-zero. The slot is cleared before delivery because the
// unit then belongs to the stage; a pointer left behind would be reused for the next packet or
// freed a second time. A packet that fails its check keeps its slot, and the next read overwrites
// it.
__attribute__((always_inline)) inline void FileInput::hand_on_(char* bufs[3], int r, int version,
                                                              size_t data_len, size_t message_len,
                                                              size_t status_len, bool table,
                                                              ReadCounts& counts) {
  if (data_len) {
    ++counts.data;
    if (QuorDataPacket* p = checked_(bufs[0], r, version)) {
      // Copied out before delivery, after which the packet may no longer be touched. Only data
      // packets set the time used for pacing.
      last_ts_us_ = p->common.ts_start_us;
      bufs[0] = nullptr;
      note_delivery_();
      if (misorder_correct_enable_ && source_ == SOURCE_PCAP) {
        deliver_after_correct_(p);
      } else {
        deliver_(&p->common);
      }
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "receive corruped data_packet");
    }
  } else if (message_len) {
    ++counts.message;
    if (QuorDataPacket* p = checked_(bufs[1], r, version)) {
      bufs[1] = nullptr;
      note_delivery_();
      deliver_(&p->common);
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "receive corruped message_packet");
    }
  } else if (status_len) {
    ++counts.status;
    QuorCommonHeader* p = reinterpret_cast<QuorCommonHeader*>(bufs[2]);
    bufs[2] = nullptr;
    note_delivery_();
    deliver_(p);
  } else if (table) {
    QUOR_LOG(QUOR_LOG_INFO, "anglehv_table");
  }
}

// Runs until a stop (0) or the end of the input (see end_of_stream_). A unit of each kind is held
// in advance because the kind is known only once the header has been read.
int FileInput::keep_reading_() {
  // Replay of a regular file, whose reads never wait for a peer, wakes an idle deliver
  // stage once per batch of packets (ConsumerProducer::WakeBatch) rather than per packet.
  // The held wake-up goes out when the queue holds a batch, before every sleep (pacing, a
  // wait for a buffer) and when this loop ends, also on a stop: no packet waits for more
  // than the next few reads from the page cache. The enqueue stamp is read once per batch.
  // A stream from a socket, a pipe or a device wakes the stage per packet.
  ConsumerProducer::WakeBatch wake(reads_regular_file_() ? lidar_.deliver_queue() : nullptr);
  // Declared after wake and therefore destroyed before it, so wake_ never points at a dead
  // WakeBatch, whichever return is taken.
  struct WakeScope {
    FileInput* in;
    ~WakeScope() { in->wake_ = nullptr; }
  } wake_scope{this};
  wake_ = &wake;
  restamp_ = true;
  int since_stamp = 0;
  start_time_us_ = now_us_();
  first_ts_us_ = last_ts_us_ = 0;
  bytes_read_ = 0;
  ReadCounts counts;
  if (!reading_.load()) return 0;
  const bool tcp = source_ == SOURCE_TCP;
  const char* name = lidar_.name();
  char* bufs[3] = {nullptr, nullptr, nullptr};  // data, message, status
  // Returns the units not handed on. Exits from the loop below must use break to reach it; the
  // return above comes before any unit is taken.
  auto release = [&] {
    for (char*& b : bufs) {
      if (b) lidar_.free_buffer(b);
      b = nullptr;
    }
  };
  int ret = 0;
  uint64_t waits = 0;
  while (true) {
    if (!take_buffers_(bufs, waits, name)) {
      ret = 0;
      break;
    }
    QuorDataPacket* data = reinterpret_cast<QuorDataPacket*>(bufs[0]);
    QuorDataPacket* message = reinterpret_cast<QuorDataPacket*>(bufs[1]);
    QuorStatusPacket* status = reinterpret_cast<QuorStatusPacket*>(bufs[2]);
    // Set anew for each packet, because read_packet_ replaces the capacities with packet lengths.
    size_t data_len = kBufferSize, message_len = kBufferSize, status_len = kBufferSize;
    int version = 0;
    bool table = false;
    const int r = read_packet_(data, &data_len, message, &message_len, status, &status_len,
                               version, table);
    // Only negative results of non-TCP inputs try to find the next packet; on success the loop
    // goes on with the same units. An error on a TCP connection, like a 0 from any input, ends the
    // run.
    if (r < 0 && !tcp && resync_after_error_(r)) {
      if (!reading_.load()) {
        ret = 0;
        break;
      }
      continue;
    }
    if (r <= 0) {
      ret = end_of_stream_(r, tcp, name, counts);
      break;
    }
    counts.so_far += (uint64_t)r;
    // One stamp serves up to kWakeBatch packets, but a sleep or a buffer refill in between asks
    // for a fresh one, so queued packets do not carry a time from before the delay.
    if (restamp_ || ++since_stamp >= ConsumerProducer::kWakeBatch) {
      wake.stamp();
      restamp_ = false;
      since_stamp = 0;
    }
    hand_on_(bufs, r, version, data_len, message_len, status_len, table, counts);
    // Follows the hand-over, so a packet goes out before the wait its timestamp causes. Messages
    // and status packets pass the time of the last data packet.
    read_file_rate_control_(last_ts_us_, r);
    if (!reading_.load()) {
      ret = 0;
      break;
    }
  }
  release();
  return ret;
}

// Returns the packet at the start of its unit, or null if it is invalid; the unit stays the
// caller's in that case. For protocol 1, size is the length before the upgrade.
QuorDataPacket* FileInput::checked_(char* buffer, int size, int version) {
  if (version == 1) {
    // The header lies 16 bytes in; the upgrade grows it back to the start of the buffer.
    char* packet = buffer + kV1Offset;
    int offset = (int)kV1Offset;
    if (!QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&packet, (size_t)size, offset))
      return nullptr;
    if (packet != buffer) {
      // Not moved to the start of the unit: the pool takes a unit back by its start.
      const size_t shift = (size_t)(packet - buffer);
      const uint32_t n = reinterpret_cast<const QuorCommonHeader*>(packet)->size;
      // Admits only a shift of 1 to 16 bytes and a packet that ends inside the unit, so the move
      // below stays within bounds. Source and destination overlap, hence memmove.
      if (packet < buffer || shift > kV1Offset || n > kBufferSize - shift) return nullptr;
      memmove(buffer, packet, n);
    }
    return reinterpret_cast<QuorDataPacket*>(buffer);
  }
  QuorDataPacket* p = reinterpret_cast<QuorDataPacket*>(buffer);
  return QuorDataPacketUtils::check_data_packet(*p, (size_t)size) ? p : nullptr;
}

// ---- TcpInput -----------------------------------------------------------------------------

TcpInput::TcpInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx,
                   LidarClientCommunication* comm)
    : FileInput(lidar, ctx, 0), lidar_comm_(comm) {}

// Reads directly from the connection. The constructor passes 0 as the read buffer size, so no
// bytes are held back in rb_.
int TcpInput::read_fd_(char* buf, size_t len) {
  return (int)NetManager::recv_full_buffer(fd_, buf, len, 0);
}

// One connection per call, without rounds or rewind. Returns -1 without a connection and -2 if the
// start request fails, both after raising the fatal message; otherwise the result of
// keep_reading_, which is 0 after a stop.
int TcpInput::read_data() {
  const int fd = lidar_comm_ ? lidar_comm_->get_connection(kConnectTimeoutSec, kRecvBufferSize) : -1;
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get tcp connection to server");
    send_fatal_();
    return -1;
  }
  const int r = NetManager::send_command_with_fd(fd, nullptr, nullptr, "%s", "GET /start/ HTTP/1.0\r\n\r\n");
  // Success is the same descriptor coming back. On failure fd_ has not been set yet, so the local
  // descriptor is closed here.
  if (r != fd) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot send start %d", r);
    close(fd);
    send_fatal_();
    return -2;
  }
  fd_ = fd;
  const int ret = keep_reading_();
  // fd_ is set to -1 right after the close so that the destructor does not close the same number
  // again, which might by then belong to another open file.
  close(fd_);
  fd_ = -1;
  return ret;
}

}  // namespace quorvane
