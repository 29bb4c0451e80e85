/*
 * Carries queued packets of a lidar client to the user's callbacks. The first stage sorts jobs by
 * magic and item type: status and messages are delivered, ring-id tables stored, and point packets
 * passed on unchanged, converted one by one, or gathered into whole frames in frame_buffer_. With
 * the second stage enabled, unchanged and singly converted packets are queued to it and it makes
 * the callback; whole frames still go out from the first stage. A buffer has one owner at a time,
 * who frees it or hands it on. Timings and the packet summary share stats_mutex_; the counters are
 * relaxed atomics.
 */
#include "stage_client_deliver.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "consumer_producer.h"
#include "lidar_client.h"
#include "log.h"
#include "quor_lidar_packet_utils.h"

namespace quorvane {

namespace {

constexpr size_t kHeaderSize = kQuorDataPacketHeaderSize;
constexpr int64_t kTableRetryNs = 1000000000;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The start of the current deliver job: the worker's own stamp of it, read on the same
// clock, or a clock read when the stage runs outside a pipeline worker.
int64_t job_start_ns() {
  const uint64_t t = ConsumerProducer::job_start_ns();
  return t ? static_cast<int64_t>(t) : now_ns();
}

double ns_to_ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

bool is_point_type(uint32_t type) { return quor_item_type_in(type, kQuorPointItemTypeMask); }
bool is_sphere_type(uint32_t type) { return quor_item_type_in(type, kQuorSphereItemTypeMask); }

// Items of `item_size` bytes that lie inside the packet's size field.
uint32_t items_inside(const QuorDataPacket& pkt, size_t item_size) {
  const uint32_t n = pkt.item_number();
  // The size test also keeps the unsigned subtraction below from wrapping for a packet no longer
  // than its header.
  if (item_size == 0 || pkt.common.size <= kHeaderSize) return 0;
  // Integer division leaves out an item cut off by the end of the packet: room for 2.5 items
  // counts as 2, even when the header announces more.
  const size_t room = (pkt.common.size - kHeaderSize) / item_size;
  return room < n ? static_cast<uint32_t>(room) : n;
}

// Channel points with a non-zero radius; the radius is `width` bits from bit `shift` of
// each little-endian point record.
template <class Block, unsigned kShift, unsigned kWidth>
uint64_t count_block_points(const QuorDataPacket& pkt) {
  typedef typename std::remove_reference<decltype(Block::points[0])>::type Point;
  constexpr size_t kPoints = sizeof(Block::points) / sizeof(Point);
  constexpr size_t kFirst = offsetof(Block, points);
  static_assert(sizeof(Point) <= 8, "point record wider than a word");
  const uint32_t n = items_inside(pkt, sizeof(Block));
  const uint8_t* block = reinterpret_cast<const uint8_t*>(pkt.payload());
#if defined(__SSE2__)
  // Four 32-bit lanes at a time: the lane of each point that holds its radius is masked
  // to the radius, the other lanes (of 8-byte records) to nothing, and the lanes found
  // zero are summed; those that can never be non-zero are taken off at the end.
  constexpr unsigned kLanesPerPoint = sizeof(Point) / 4;
  constexpr unsigned kLane = kShift / 32;
  // For a radius of 19 bits from bit 40, kLane is 1 and the mask is 0x7FFFF shifted by 8, that is
  // 0x07FFFF00 in the second lane of each 8-byte record.
  constexpr uint32_t kLaneMask =
      static_cast<uint32_t>(((static_cast<uint64_t>(1) << kWidth) - 1) << (kShift % 32));
  constexpr size_t kGroups = kPoints * sizeof(Point) / 16;
  static_assert(sizeof(Point) % 4 == 0 && kPoints * sizeof(Point) % 16 == 0,
                "point records do not fill whole 16-byte groups");
  static_assert(kShift % 32 + kWidth <= 32, "radius across two 32-bit lanes");
  const __m128i mask = _mm_setr_epi32(
      static_cast<int>(0 % kLanesPerPoint == kLane ? kLaneMask : 0),
      static_cast<int>(1 % kLanesPerPoint == kLane ? kLaneMask : 0),
      static_cast<int>(2 % kLanesPerPoint == kLane ? kLaneMask : 0),
      static_cast<int>(3 % kLanesPerPoint == kLane ? kLaneMask : 0));
  const __m128i zero = _mm_setzero_si128();
  __m128i zeros = zero;  // per lane: minus the count of lanes found zero
  for (uint32_t b = 0; b < n; ++b, block += sizeof(Block)) {
    const uint8_t* group = block + kFirst;
    for (size_t g = 0; g < kGroups; ++g, group += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
      // The compare yields all ones, which is -1, in each lane that is zero after masking, so
      // adding it counts down by one per zero lane.
      zeros = _mm_add_epi32(zeros, _mm_cmpeq_epi32(_mm_and_si128(v, mask), zero));
    }
  }
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), zeros);
  // The lanes hold negative counts modulo 2^32; negating their sum in unsigned arithmetic gives
  // back the positive number of zero lanes.
  const uint64_t zero_lanes = static_cast<uint64_t>(static_cast<uint32_t>(
      0u - (lanes[0] + lanes[1] + lanes[2] + lanes[3])));
  const uint64_t points = static_cast<uint64_t>(n) * kPoints;
  // Lanes masked to nothing are found zero in every record and must not count as empty points.
  // Four 8-byte points of which one has no radius give 4 + 1 = 5 zero lanes; 4 of them are
  // unmasked, so the result is 4 - (5 - 4) = 3.
  const uint64_t unmasked = points * (kLanesPerPoint - 1);
  return points - (zero_lanes - unmasked);
#else
  constexpr uint64_t kMask = ((static_cast<uint64_t>(1) << kWidth) - 1) << kShift;
  uint64_t count = 0;
  for (uint32_t b = 0; b < n; ++b, block += sizeof(Block)) {
    const uint8_t* point = block + kFirst;
    for (size_t j = 0; j < kPoints; ++j, point += sizeof(Point)) {
      // Starts at zero because a 4-byte record fills only the low half of the word; the high half
      // would otherwise hold stray bits.
      uint64_t word = 0;
      memcpy(&word, point, sizeof(Point));
      count += (word & kMask) != 0;
    }
  }
  return count;
#endif
}

// Points of an input data packet: the item count of xyz types, the channel points with a
// radius for spherical types.
uint64_t count_input_points(const QuorDataPacket& pkt) {
  const uint32_t type = pkt.type;
  // The return mode picks the block type and with it the stride between blocks, while shift and
  // width of the radius stay the same for both variants of a type.
  const bool two = pkt.return_mode() >= 2;
  switch (type) {
    case 1:
      return two ? count_block_points<QuorBlock2, 0, 17>(pkt)
                 : count_block_points<QuorBlock1, 0, 17>(pkt);
    case 5:
    case 7:
    case 9:
      return two ? count_block_points<QuorEnBlock2, 40, 19>(pkt)
                 : count_block_points<QuorEnBlock1, 40, 19>(pkt);
    case 13:
    case 16:
      return two ? count_block_points<QuorCompactBlock2, 12, 18>(pkt)
                 : count_block_points<QuorCompactBlock1, 12, 18>(pkt);
    default:
      return pkt.item_number();
  }
}

// Second returns among the points of an xyz packet (0 for other types).
uint64_t count_second_returns(const QuorDataPacket& pkt) {
  const uint32_t type = pkt.type;
  uint64_t count = 0;
  const uint8_t* items = reinterpret_cast<const uint8_t*>(pkt.payload());
  if (type == 4) {
    const QuorXyzPoint* points = reinterpret_cast<const QuorXyzPoint*>(items);
    const uint32_t n = items_inside(pkt, sizeof(QuorXyzPoint));
    for (uint32_t i = 0; i < n; ++i) count += points[i].is_2nd_return();
  } else if (type == 6 || type == 8 || type == 10 || type == 15) {
    const uint32_t n = items_inside(pkt, sizeof(QuorEnXyzPoint));
    for (uint32_t i = 0; i < n; ++i)
      count += items[i * sizeof(QuorEnXyzPoint) + offsetof(QuorEnXyzPoint, is_2nd_return)] != 0;
  }
  return count;
}

// The size field of a produced xyz packet agrees with its item count.
bool xyz_packet_consistent(const QuorDataPacket& pkt) {
  // The product is formed in 64 bits, so a large item count cannot wrap around and match the size
  // field by accident.
  return pkt.common.size ==
         kHeaderSize + static_cast<uint64_t>(pkt.item_number()) * pkt.item_size;
}

}  // namespace

// ---- Configuration block ---------------------------------------------------------------------

int StageClientDeliverConfig::set_key_value_(const std::string& key, double value) {
  // Returns 0 when the key is taken and -1 for another key. Any value but zero switches the second
  // stage on, 0.5 included.
  if (key != "enable_stage_client_deliver2") return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  enable_stage_client_deliver2 = value != 0.0;  // NaN too
  return 0;
}

int StageClientDeliverConfig::set_key_value_(const std::string&, std::string) { return -1; }

// Bytes from skip_crc to the end of the object. The result depends on declaration order: a field
// placed before skip_crc is not covered.
size_t StageClientDeliverConfig::get_size_() {
  return static_cast<size_t>(reinterpret_cast<char*>(this) + sizeof(*this) -
                             reinterpret_cast<char*>(&skip_crc));
}

// ---- Timing ---------------------------------------------------------------------------------

void StageTiming::add(double ms) {
  // The first sample has no predecessor, so it sets min and max but leaves max_delta alone.
  // Samples of 10, 14 and 11 ms then give deltas of 4 and 3.
  if (count == 0) {
    min = max = ms;
  } else {
    if (ms > max) max = ms;
    if (ms < min) min = ms;
    const double delta = fabs(ms - last);
    if (delta > max_delta) max_delta = delta;
  }
  ++count;
  sum += ms;
  sum_sq += ms * ms;
  last = ms;
}

double StageTiming::std_dev() const {
  if (count == 0) return 0;
  const double m = mean();
  // Mean of the squares minus square of the mean: samples 2 and 4 give 20 / 2 - 9 = 1. Rounding
  // can push the difference of nearly equal samples slightly below zero, which the next line turns
  // into 0 instead of a NaN.
  const double v = sum_sq / count - m * m;
  return v > 0 ? sqrt(v) : 0;
}

// ---- Deliver stage --------------------------------------------------------------------------

StageClientDeliver::StageClientDeliver(QuorLidarClient* l) : lidar_(l) {
  QUOR_CHECK(lidar_, "null lidar");
  lidar_.add_config(&config_);
  // The data path reads its settings from this copy, without taking the mutex that guards changes
  // to config_.
  config_copy_.copy_from_src(&config_);
}

StageClientDeliver::~StageClientDeliver() {
  // The client was given a pointer to config_, a member of this object, so it has to be withdrawn
  // before the members are destroyed.
  lidar_.remove_config(&config_);
  std::lock_guard<std::mutex> lock(stats_mutex_);
  summary_.print_quor_data_packet_loss_rate(0);
}

// The address of the static marker is the whole message: process_job_ compares the pointer before
// reading any field. The marker does not come from the buffer pool, so it must never reach
// free_buffer.
void* StageClientDeliver::round_end_job() {
  static QuorCommonHeader marker{};
  return &marker;
}

// Entry point for one queued job, with ctx as the stage. A false `process` means the job is to be
// discarded, which still has to go through process_job_ so that it is counted and its buffer
// freed. Null jobs are ignored.
int StageClientDeliver::process(void* job, void* ctx, bool process) {
  StageClientDeliver* stage = static_cast<StageClientDeliver*>(ctx);
  // The client's stop waits for this thread: a stop from a callback must not.
  const auto own = stage->lidar_.own_thread_scope();
  if (job) stage->process_job_(static_cast<QuorCommonHeader*>(job), process);
  return 0;
}

void StageClientDeliver::print_stats() const {
  if (quor_log_level_g < 6) return;
  StageTiming convert, callback;
  {
    // Both timings are copied under the lock and formatted after it is released, so logging does
    // not hold up the recording of samples. The mutex is not recursive: callers must not hold
    // stats_mutex_.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    convert = convert_timing_;
    callback = callback_timing_;
  }
  QUOR_LOG(QUOR_LOG_INFO,
           "StageClientDeliever: convert_xyz mean/std/max/total=%.2fms/%.2f/%.2f/%zu "
           "callback mean/std/max/total=%.2fms/%.2f/%.2f/%zu total=%zu total_dropped=%zu "
           "data=%zu message=%zu status=%zu points=%zu frames=%zu points_2nd_return=%zu",
           convert.mean(), convert.std_dev(), convert.max, static_cast<size_t>(convert.count),
           callback.mean(), callback.std_dev(), callback.max,
           static_cast<size_t>(callback.count), static_cast<size_t>(total()),
           static_cast<size_t>(total_dropped()), static_cast<size_t>(data()),
           static_cast<size_t>(message()), static_cast<size_t>(status()),
           static_cast<size_t>(points()), static_cast<size_t>(frames()),
           static_cast<size_t>(points_2nd_return()));
}

void StageClientDeliver::record_conversion_(double ms) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  convert_timing_.add(ms);
}

void StageClientDeliver::record_callback_(double ms) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  callback_timing_.add(ms);
}

// Point count plus one, so that 0 can mean "no count available". A point packet without any valid
// point gives 1, which process_data_ turns back into 0 points without counting again.
uint64_t StageClientDeliver::points_tag(const QuorCommonHeader* pkt) {
  if (pkt->magic != kQuorDataPacketMagic || pkt->size < kHeaderSize) return 0;
  const QuorDataPacket* data = reinterpret_cast<const QuorDataPacket*>(pkt);
  if (!is_point_type(data->type)) return 0;
  return count_input_points(*data) + 1;
}

// Owns pkt from here on. Except for the round-end marker, each path must end in exactly one
// free_buffer or in handing the packet to the second stage.
void StageClientDeliver::process_job_(QuorCommonHeader* pkt, bool process) {
  if (pkt == round_end_job()) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    summary_.restart_seq();
    return;
  }
  total_.fetch_add(1, std::memory_order_relaxed);
  // Recorded ahead of the drop branch, so a packet this stage discards still counts as received in
  // summary_. The size test comes first because the item type lies beyond the common header.
  if (pkt->magic == kQuorDataPacketMagic && pkt->size >= kHeaderSize) {
    const QuorDataPacket* data = reinterpret_cast<const QuorDataPacket*>(pkt);
    const uint32_t type = data->type;
    if (type != 2 && type != 3 && type != 102) {
      std::lock_guard<std::mutex> lock(stats_mutex_);
      summary_.quor_data_packet_receive_stats(*data);
    }
  }
  if (!process) {
    process_drop_(pkt);
    return;
  }
  const size_t n = pkt->size;
  QUOR_CHECK(n >= sizeof(QuorCommonHeader), "%lu vs %lu", static_cast<unsigned long>(n),
             static_cast<unsigned long>(sizeof(QuorCommonHeader)));
  if (pkt->magic == kQuorStatusPacketMagic) {
    process_status_(pkt);
    return;
  }
  if (pkt->magic != kQuorDataPacketMagic) {
    QUOR_LOG(QUOR_LOG_WARN, "bad message, size=%lu", static_cast<unsigned long>(n));
    lidar_.free_buffer(pkt);
    return;
  }
  if (n < kHeaderSize) {
    QUOR_LOG(QUOR_LOG_WARN, "message size mismatch %lu %lu", static_cast<unsigned long>(n),
             static_cast<unsigned long>(kHeaderSize));
    lidar_.free_buffer(pkt);
    return;
  }
  QuorDataPacket* data = reinterpret_cast<QuorDataPacket*>(pkt);
  const uint32_t type = data->type;
  if (type == 102) {
    lidar_.update_ring_id_table(data);
    lidar_.free_buffer(pkt);
  } else if (quor_item_type_in(type, kQuorMessageItemTypeMask)) {
    process_message_(data);
  } else if (is_point_type(type)) {
    process_data_(data);
  } else {
    QUOR_LOG(QUOR_LOG_WARN, "unknow data_packet type %u", type);
    lidar_.free_buffer(pkt);
  }
}

void StageClientDeliver::process_drop_(QuorCommonHeader* pkt) {
  const uint64_t old = total_dropped_.fetch_add(1, std::memory_order_relaxed);
  // Log lines appear for drops 1, 11, 21 and so on, queue statistics for drops 1, 101, 201, which
  // keeps an overloaded stage from spending its time on logging.
  if (old % 10 == 0) {
    QUOR_LOG(QUOR_LOG_WARN, "drop data in deliver stage.");
    print_stats();
  }
  if ((old + 1) % 100 == 1 && lidar_.deliver_queue()) lidar_.deliver_queue()->print_stats();
  lidar_.free_buffer(pkt);
}

void StageClientDeliver::process_status_(QuorCommonHeader* pkt) {
  const size_t n = pkt->size;
  if (n != kQuorStatusPacketSize) {
    QUOR_LOG(QUOR_LOG_WARN, "size mismatch %lu %lu", static_cast<unsigned long>(n),
             static_cast<unsigned long>(kQuorStatusPacketSize));
    lidar_.free_buffer(pkt);
    return;
  }
  status_.fetch_add(1, std::memory_order_relaxed);
  lidar_.deliver_status_packet(reinterpret_cast<const QuorStatusPacket*>(pkt));
  lidar_.stats_update_packet_bytes(ResourceStats::STATUS, 1, kQuorStatusPacketSize);
  // Only packets with this status take part in the mode comparison; others leave last_lidar_mode_
  // untouched. On a change the ring-id table is cleared, so entries of the earlier mode are not
  // applied to new points.
  if (pkt->lidar_status == QUOR_LIDAR_STATUS_0) {
    const int32_t mode = pkt->lidar_mode;
    if (mode != last_lidar_mode_) lidar_.update_ring_id_table(nullptr);
    last_lidar_mode_ = mode;
  }
  lidar_.free_buffer(pkt);
}

void StageClientDeliver::process_message_(QuorDataPacket* pkt) {
  message_.fetch_add(1, std::memory_order_relaxed);
  const size_t n = pkt->common.size;
  const uint32_t item_size = pkt->item_size;
  const uint32_t item_number = pkt->item_number();
  QuorMessageItem* item = reinterpret_cast<QuorMessageItem*>(pkt->payload());
  const uint32_t m_size = item->size;
  // The size check against the buffer keeps the terminating NUL inside the pool unit.
  if (n != item_size + kHeaderSize || item_size <= kQuorMessageTextOffset ||
      item_number != 1 || m_size != item_size || n > QuorLidarClient::kMaxPacketSize) {
    QUOR_LOG(QUOR_LOG_WARN, "invalid message n=%lu item_size=%u item_num=%u m_size=%u, %lu %lu",
             static_cast<unsigned long>(n), item_size, item_number, m_size,
             static_cast<unsigned long>(kHeaderSize),
             static_cast<unsigned long>(kQuorMessageTextOffset));
    lidar_.free_buffer(pkt);
    return;
  }
  // Overwrites the last byte of the item, so the text handed to the callback ends inside the
  // packet even if it came without a terminator. The check that item_size exceeds
  // kQuorMessageTextOffset ensures this byte belongs to the text and not to a field before it.
  reinterpret_cast<char*>(pkt)[n - 1] = 0;
  const uint32_t code = item->code;
  const uint32_t level = item->level;
  // A non-empty fault setting is applied again after each saved recording, followed by the raw
  // data port; an empty one leaves the lidar's settings alone.
  if (code == QUOR_MESSAGE_CODE_RAW_DATA_SAVED) {
    const std::string faults = lidar_.faults_save_raw_copy();
    if (!faults.empty()) {
      lidar_.set_faults_save_raw(faults);
      lidar_.set_attribute_string("udp_raw_port",
                                  std::to_string(lidar_.raw_data_port_value()).c_str());
    }
  } else if (code == QUOR_MESSAGE_CODE_RING_ID_TABLE_RESET) {
    lidar_.update_ring_id_table(nullptr);
  }
  // The content pointer leads into pkt, so the buffer may be freed only after this call has
  // returned.
  lidar_.deliver_lidar_message(static_cast<QuorMessageLevel>(level),
                               static_cast<QuorMessageCode>(code), item->content());
  lidar_.stats_update_packet_bytes(ResourceStats::MESSAGE, 1, n);
  lidar_.free_buffer(pkt);
}

// Only types 13 and 16 depend on the table; other types are ready at once. A false result makes
// process_data_ skip the conversion, not the counting.
bool StageClientDeliver::anglehv_table_ready_(uint32_t type) {
  if (type != 13 && type != 16) return true;
  if (lidar_.anglehv_table_published()) return true;
  // Each try is a blocking request to the lidar on this thread: at most one a second.
  const int64_t now = now_ns();
  // table_tried_ lets the first try through whatever the clock reads. The interval runs from the
  // start of one try to the start of the next, since `now` is taken before the request blocks.
  if (!table_tried_ || now - last_table_try_ns_ >= kTableRetryNs) {
    table_tried_ = true;
    last_table_try_ns_ = now;
    char* buffer = static_cast<char*>(malloc(QuorLidarClient::kAnglehvTableSize));
    if (buffer) {
      memset(buffer, 0, QuorLidarClient::kAnglehvTableSize);
      lidar_.fetch_anglehv_table(reinterpret_cast<QuorDataPacket*>(buffer));
      free(buffer);
    }
  }
  // Asked again because the fetch above may have published the table; the current packet can then
  // be converted already.
  return lidar_.anglehv_table_published();
}

void StageClientDeliver::process_data_(QuorDataPacket* pkt) {
  const int64_t t0 = job_start_ns();
  data_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t type = pkt->type;
  const bool table_ready = anglehv_table_ready_(type);
  // Read before the packet may be handed to the second stage, which owns it at once.
  const size_t size = pkt->common.size;
  const bool last_sub_frame = pkt->is_last_sub_frame() != 0;
  const uint64_t tag = ConsumerProducer::job_tag();
  // A tag carries the count plus one: tag 301 means 300 points, tag 0 means the packet has to be
  // counted here.
  const uint64_t input_points = tag ? tag - 1 : count_input_points(*pkt);
  uint64_t second_returns = 0;
  bool handed_on = false;

  const ClientServices::DataPacketCallback callback = lidar_.data_packet_callback();
  if (callback) {
    const bool deliver2 = config_copy_.enable_stage_client_deliver2;
    const bool force_xyz = lidar_.force_xyz_pointcloud_on();
    const int32_t data_type = lidar_.callback_data_type();
    const bool sphere = is_sphere_type(type);
    // Forced xyz output wins over the callback data type: a spherical packet with data type 3 is
    // then converted singly and not gathered into a frame. Packets that are neither per_packet nor
    // per_frame, xyz types among them, reach the callback unchanged.
    const bool per_packet = sphere && (force_xyz || data_type == 2);
    const bool per_frame = sphere && !force_xyz && data_type == 3;
    int64_t t_converted = t0;
    if ((per_packet || per_frame) && !table_ready) {
      ++table_skips_;
      // Logs skip 1, 101, 201 and so on. The skipped packet is still counted and freed at the end
      // of the method.
      if (table_skips_ % 100 == 1) {
        QUOR_LOG(QUOR_LOG_WARN, "no anglehv table, skip data_packet type %u (%lu skipped)", type,
                 static_cast<unsigned long>(table_skips_));
      }
    } else if (per_packet) {
      QuorDataPacket* out;
      size_t out_size;
      if (deliver2) {
        // The second stage uses its packet after this method has returned, so each conversion
        // needs a pool buffer of its own. The shared frame buffer would be overwritten by the next
        // packet.
        out = static_cast<QuorDataPacket*>(lidar_.alloc_buffer(QuorLidarClient::kMaxPacketSize));
        out_size = QuorLidarClient::kMaxPacketSize;
      } else {
        out = reinterpret_cast<QuorDataPacket*>(frame_buffer_);
        out_size = kFrameBufferSize;
        // If the flag stayed set, a later switch to whole frames could append points to contents
        // that are no longer that frame.
        frame_held_ = false;  // the frame buffer is reused
      }
      if (!out) {
        static std::atomic<uint32_t> no_buffer{0};
        if (no_buffer.fetch_add(1, std::memory_order_relaxed) % 100 == 0)
          QUOR_LOG(QUOR_LOG_WARN, "no buffer to convert data_packet, packet not delivered");
      } else if (QuorDataPacketUtils::convert_to_xyz_pointcloud(
                     *pkt, out, out_size, config_copy_.skip_crc, lidar_.ring_id_converter(),
                     lidar_.anglehv_table_for_conversion(), false)) {
        t_converted = now_ns();
        record_conversion_(ns_to_ms(t_converted - t0));
        // Has to come before the hand-over below: once queued, `out` belongs to the second stage
        // and may already be freed.
        second_returns = count_second_returns(*out);
        if (deliver2) {
          lidar_.add_deliver2_job(out);
        } else {
          callback(out);
        }
      } else {
        QUOR_LOG(QUOR_LOG_ERROR, "cannot convert data_packet");
        // Only the pool buffer is given back; without the second stage `out` is the stage's own
        // frame buffer.
        if (deliver2) lidar_.free_buffer(out);
      }
    } else if (per_frame) {
      // False means a packet of the frame just before the held one. It is freed here and left out
      // of the byte, frame and point counts below.
      if (!deliver_frame_(pkt, &second_returns, &t_converted, t0)) {
        lidar_.free_buffer(pkt);
        return;
      }
    } else if (deliver2) {
      lidar_.add_deliver2_job(pkt);
      handed_on = true;
    } else {
      callback(pkt);
    }
    // Without a conversion t_converted is still t0, so the time then runs from the start of the
    // job. With the second stage it covers the queueing, not the user's callback.
    record_callback_(ns_to_ms(now_ns() - t_converted));
  }

  lidar_.stats_update_packet_bytes(ResourceStats::DATA, 1, size);
  if (last_sub_frame) {
    const uint64_t old = frames_.fetch_add(1, std::memory_order_relaxed);
    // Prints at frame 10 and then every 450 frames: 460, 910 and so on.
    if (old % 450 == 9) {
      print_stats();
      if (lidar_.deliver_queue()) lidar_.deliver_queue()->print_stats();
    }
  }
  lidar_.stats_update_packet_bytes(ResourceStats::POINT, last_sub_frame ? 1 : 0,
                                   input_points);
  points_.fetch_add(input_points, std::memory_order_relaxed);
  points_2nd_return_.fetch_add(second_returns, std::memory_order_relaxed);
  if (!handed_on) lidar_.free_buffer(pkt);
}

void StageClientDeliver::deliver_held_frame_() {
  QuorDataPacket* frame = reinterpret_cast<QuorDataPacket*>(frame_buffer_);
  if (frame_bad_) return;  // logged when its conversion failed
  if (!xyz_packet_consistent(*frame)) {
    QUOR_LOG(QUOR_LOG_ERROR, "drop frame %ld: size %u does not match %u items", static_cast<long>(frame_idx_),
             frame->common.size, frame->item_number());
    return;
  }
  lidar_.data_packet_callback()(frame);
}

// Adds one packet to the frame in frame_buffer_ and delivers the frame with its last sub frame
// packet. True means the packet was dealt with, even if it came late or failed to convert. The
// caller keeps ownership of pkt in both cases.
bool StageClientDeliver::deliver_frame_(QuorDataPacket* pkt, uint64_t* second_returns,
                                        int64_t* t_converted, int64_t t0) {
  QuorDataPacket* frame = reinterpret_cast<QuorDataPacket*>(frame_buffer_);
  const int64_t i = static_cast<int64_t>(pkt->idx);
  bool append = false;
  // While an unfinished frame 7 is held, a packet of frame 7 is appended, one of frame 8 first
  // delivers frame 7 as it stands, and one of frame 6 is refused. Any other index, such as 12,
  // starts a new frame and abandons frame 7.
  if (frame_held_ && i == frame_idx_) {
    if (frame_done_) {
      // The frame went out already: its points cannot be added any more, and delivering it
      // again would repeat them.
      ++late_after_end_;
      if (late_after_end_ % 100 == 1) {
        QUOR_LOG(QUOR_LOG_WARN, "packet of frame %ld after its last sub frame packet dropped (%lu)",
                 static_cast<long>(i), static_cast<unsigned long>(late_after_end_));
      }
      return true;
    }
    append = true;
  } else {
    if (frame_held_ && !frame_done_ && i == frame_idx_ + 1) {
      QUOR_LOG(QUOR_LOG_WARN, "drop last sub frame packet");
      // Must run before frame_idx_ and the flags are reset and before the next conversion
      // overwrites the buffer.
      deliver_held_frame_();
    }
    // A straggler of the preceding frame must not replace the newer frame being held.
    if (frame_held_ && frame_idx_ == i + 1) return false;
    frame_held_ = true;
    frame_idx_ = i;
    frame_bad_ = false;
    frame_done_ = false;
  }
  // After one failure the rest of the frame is not converted, since a frame with a gap would pass
  // for a complete one. A new frame clears frame_bad_ and starts with append false.
  if (!frame_bad_ &&
      !QuorDataPacketUtils::convert_to_xyz_pointcloud(
          *pkt, frame, kFrameBufferSize, config_copy_.skip_crc, lidar_.ring_id_converter(),
          lidar_.anglehv_table_for_conversion(), append)) {
    // Logged once per frame; the frame is dropped at its end.
    frame_bad_ = true;
    QUOR_LOG(QUOR_LOG_ERROR, "cannot convert data_packet into frame %ld, the frame is dropped",
             static_cast<long>(i));
  }
  *t_converted = now_ns();
  record_conversion_(ns_to_ms(*t_converted - t0));
  if (pkt->is_last_sub_frame()) {
    // Keeps the frame marked as held but finished, so further packets with its index are
    // recognised as late and dropped.
    frame_done_ = true;
    if (!frame_bad_) frame->set_is_last_sub_frame(1);
    deliver_held_frame_();
    // Counted once over the assembled frame, which holds the points of all its packets; counting
    // per packet would add the earlier ones again.
    if (!frame_bad_) *second_returns = count_second_returns(*frame);
  }
  return true;
}

// ---- Second deliver stage -------------------------------------------------------------------

StageClientDeliver2::StageClientDeliver2(QuorLidarClient* l) : lidar_(l) {}

int StageClientDeliver2::process(void* job, void* ctx, bool process) {
  StageClientDeliver2* stage = static_cast<StageClientDeliver2*>(ctx);
  const auto own = stage->lidar_.own_thread_scope();
  if (job) stage->process_job_(static_cast<QuorCommonHeader*>(job), process);
  return 0;
}

void StageClientDeliver2::print_stats() const {
  QUOR_LOG(QUOR_LOG_INFO, "StageClientDeliever2: total=%zu total_dropped=%zudata=%zu",
           static_cast<size_t>(total_.load(std::memory_order_relaxed)),
           static_cast<size_t>(total_dropped_.load(std::memory_order_relaxed)),
           static_cast<size_t>(data_.load(std::memory_order_relaxed)));
}

// Owns pkt, which is either a pool buffer with converted points or the received packet itself;
// both the drop path and the normal path free it.
void StageClientDeliver2::process_job_(QuorCommonHeader* pkt, bool process) {
  total_.fetch_add(1, std::memory_order_relaxed);
  if (!process) {
    const uint64_t old = total_dropped_.fetch_add(1, std::memory_order_relaxed);
    if (old % 10 == 0) {
      QUOR_LOG(QUOR_LOG_WARN, "drop data in deliver2 stage.");
      print_stats();
    }
    if ((old + 1) % 100 == 1 && lidar_.deliver2_queue()) lidar_.deliver2_queue()->print_stats();
    lidar_.free_buffer(pkt);
    return;
  }
  const size_t n = pkt->size;
  QUOR_CHECK(n >= sizeof(QuorCommonHeader), "%lu vs %lu", static_cast<unsigned long>(n),
             static_cast<unsigned long>(sizeof(QuorCommonHeader)));
  // Jobs are queued by process_data_, which process_job_ calls only after testing header size and
  // point type, and only while a callback is set. A failing check here points to a broken caller,
  // not to bad network input.
  QUOR_CHECK(n >= kHeaderSize, "invalid data_packet size %lu", static_cast<unsigned long>(n));
  QuorDataPacket* data = reinterpret_cast<QuorDataPacket*>(pkt);
  QUOR_CHECK(is_point_type(data->type), "invalid data_packet type %d",
             static_cast<int>(data->type));
  const ClientServices::DataPacketCallback callback = lidar_.data_packet_callback();
  QUOR_CHECK(callback, "invalid! lidar_->data_packet_callback_ is NULL");
  // The packet is lent to the callback for the length of the call. It is freed right after, so a
  // callback that needs the points later has to copy them.
  callback(data);
  lidar_.free_buffer(pkt);
}

}  // namespace quorvane
