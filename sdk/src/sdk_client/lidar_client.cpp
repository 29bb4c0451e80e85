#include "lidar_client.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "client_stats.h"
#include "consumer_producer.h"
#include "lidar_client_communication.h"
#include "log.h"
#include "mem_pool_manager.h"
#include "net_manager.h"
#include "quor_lidar_packet_utils.h"
#include "quor_thread.h"
#include "raw_recorder.h"
#include "ring_id_converter.h"
#include "stage_client_deliver.h"
#include "stage_client_read.h"
#include "stage_client_recorder.h"

// Version of the interface header this client was built against; start compares it with
// the first nine characters of the library version. A build may set it to something else
// (the tests do, to see the mismatch message).
#ifndef QUOR_CLIENT_HEADER_VERSION
#define QUOR_CLIENT_HEADER_VERSION QUOR_API_HEADER_VERSION
#endif

namespace quorvane {

// One counter for the whole process: refusals by different clients add up here, so the number
// logged by source_ip_check_ may exceed what one client has seen.
std::atomic<uint32_t> packets_from_others{0};

namespace {

constexpr double kDefaultCommandTimeoutSec = 0.5;

// Copies at most size - 1 characters and always ends with a NUL.
void copy_text(char* dst, size_t size, const char* src) {
  // A zero size leaves no room even for the NUL, so nothing is written. Otherwise a null source
  // gives an empty string, and a 64-byte field takes at most 63 characters.
  if (size == 0) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

// ---- Construction and destruction ------------------------------------------------------------

void QuorLidarClient::init_() {
  QUOR_CHECK(handle_ == 0, "%s cannot init twice handle_=%d", name_, handle_);
  {
    std::lock_guard<std::mutex> lock(static_mutex_s);
    handle_ = ++max_handle_s;
  }
  lidar_port_ = 0;
  play_rate_ = 0;
  play_rate_x_ = 0.0;
  packet_pool_ =
      std::make_unique<MemPool>("packet_pool", kMaxPacketSize, kPacketPoolUnits, 32, false);
  QUOR_CHECK(packet_pool_, "packet_pool");
  // Zeroed: nothing may read undefined angles from it before a table is cached.
  anglehv_table_ = std::make_unique<char[]>(kAnglehvTableSize);
  anglehv_table_cached_ = false;
  force_xyz_pointcloud_ = false;
}

QuorLidarClient::QuorLidarClient(const char* name, const char* lidar_ip, uint16_t port,
                                 bool use_tcp, uint16_t udp_port)
    : QuorLidarBase(name) {
  init_();
  lidar_ip_ = lidar_ip ? lidar_ip : "";
  lidar_port_ = port;
  lidar_comm_ = std::make_unique<LidarClientCommunication>(this, lidar_ip_.c_str(), lidar_port_,
                                                           kDefaultCommandTimeoutSec);
  QuorLidarSourceCtx record;
  memset(&record, 0, sizeof record);
  if (use_tcp) {
    record.source_type = SOURCE_TCP;
  } else {
    record.source_type = SOURCE_UDP;
    record.udp_port = udp_port;
  }
  copy_text(record.ip, sizeof record.ip, lidar_ip_.c_str());
  stage_read_ = std::make_unique<StageClientRead>(this, lidar_comm_.get(), &record);
  QUOR_LOG(QUOR_LOG_INFO, "%s uses live lidar at %s port=%hu udp_port=%hu", name_, lidar_ip_.c_str(), port,
           udp_port);
}

QuorLidarClient::QuorLidarClient(const char* name, const char* filename, int play_rate,
                                 int rewind, int64_t skip)
    : QuorLidarBase(name) {
  init_();
  filename_ = filename ? filename : "";
  QuorLidarSourceCtx record;
  memset(&record, 0, sizeof record);
  record.source_type = SOURCE_FILE;
  copy_text(record.filename, sizeof record.filename, filename_.c_str());
  record.play_rate = play_rate;
  record.rewind = rewind;
  record.skip = skip;
  stage_read_ = std::make_unique<StageClientRead>(this, nullptr, &record);
  QUOR_LOG(QUOR_LOG_INFO, "%s open file %s, rate=%dMB/s %fX", name_, filename_.c_str(), play_rate_, play_rate_x_);
}

QuorLidarClient::QuorLidarClient(const char* name, void* source_ctx) : QuorLidarBase(name) {
  init_();
  QUOR_CHECK(source_ctx, "NULL source");
  // A descriptor names no command port, so no command channel is made for any type; the
  // open function refuses the live types.
  QuorLidarSourceCtx record;
  memcpy(&record, source_ctx, sizeof record);
  record.ip[sizeof record.ip - 1] = 0;
  if (record.source_type == SOURCE_FILE || record.source_type == SOURCE_PCAP)
    record.filename[sizeof record.filename - 1] = 0;
  stage_read_ = std::make_unique<StageClientRead>(this, lidar_comm_.get(), &record);
}

QuorLidarClient::~QuorLidarClient() {
  QUOR_LOG(QUOR_LOG_INFO, "%s close", name_);
  wait_deferred_stop_();
  bool still_up;
  std::vector<RawReceiverRun> retired;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    still_up = last_stage_is_up_;
    retired.swap(retired_raw_);
  }
  QUOR_CHECK(!still_up, "forgot to call lidar stop?");
  retired.clear();
  {
    // Stop has shut the receiver's thread down.
    RawReceiverRun current = take_raw_receiver_();
  }
  // The read stage borrows the command channel: it goes first.
  stage_read_.reset();
  lidar_comm_.reset();
  for (cpu_set_t* set : cpuset_copies_) free(set);
  cpuset_copies_.clear();
  cpuset_ = nullptr;
  packet_pool_.reset();
  ring_id_converter_.reset();
  anglehv_table_.reset();
}

// ---- Start and stop ------------------------------------------------------------------------------

int QuorLidarClient::before_read_start() {
  if (!is_live_lidar_()) return 0;
  static const char* const kAttributes[] = {"sw_version", "command_line", "fw_version",
                                            "lidar_id",   "debug",        "udp_ports_ip",
                                            "status_interval_ms"};
  char buffer[1024];
  for (const char* attribute : kAttributes) {
    int ret = lidar_comm_->get_attribute(attribute, buffer, sizeof buffer);
    if (ret != 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "cannot get remote %s", attribute);
      return ret;
    }
    QUOR_LOG(QUOR_LOG_INFO, "%s remote %s: %s", name_, attribute, buffer);
  }
  int ret = lidar_comm_->get_sn(buffer, sizeof buffer);
  if (ret != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get sn");
    return ret;
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s serial number: %s", name_, buffer);
  double frame_rate = 0;
  ret = lidar_comm_->get_attribute("frame_rate", &frame_rate);
  if (ret != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get frame_rate");
    return ret;
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s frame_rate: %f", name_, frame_rate);
  return 0;
}

namespace {

// Marks the thread that holds a lifecycle mutex for the scope.
class LifecycleOwner {
 public:
  explicit LifecycleOwner(std::atomic<std::thread::id>* owner) : owner_(owner) {
    owner_->store(std::this_thread::get_id());
  }
  ~LifecycleOwner() { owner_->store(std::thread::id()); }
  LifecycleOwner(const LifecycleOwner&) = delete;
  LifecycleOwner& operator=(const LifecycleOwner&) = delete;

 private:
  std::atomic<std::thread::id>* owner_;
};

}  // namespace

int QuorLidarClient::start() {
  if (on_own_thread_()) {
    // A start here would wait for the stop that waits for this thread, or would build a
    // second pipeline beside the running one.
    bool up;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      up = last_stage_is_up_;
    }
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(deferred_mutex_);
      stopping = deferred_stop_ || stops_running_.load() > 0;
    }
    if (up && !stopping && lifecycle_owner_.load() != std::this_thread::get_id()) {
      QUOR_LOG(QUOR_LOG_INFO, "%s has started", name_);
      return 0;
    }
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot be started from its own callback: start it from another thread",
             name_);
    return -1;
  }
  wait_deferred_stop_();
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  LifecycleOwner owner(&lifecycle_owner_);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (last_stage_is_up_) {
      QUOR_LOG(QUOR_LOG_INFO, "%s has started", name_);
      return 0;
    }
  }
  static const char kHeaderVersion[] = QUOR_CLIENT_HEADER_VERSION;
  if (strncmp(quor_api_version(), kHeaderVersion, 9) != 0) {
    do_message_callback_fmt(
        QUOR_MESSAGE_LEVEL_INFO, QUOR_MESSAGE_CODE_VERSION_MISMATCH,
        "Header file quor_lidar_api.h and libquorlidar.so file version mismatch: %s vs %s. ",
        kHeaderVersion, quor_api_version());
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s start", name_);
  QUOR_LOG(QUOR_LOG_INFO, "%s LIDAR SDK version is %s", name_, quor_api_version());
  QUOR_LOG(QUOR_LOG_INFO, "%s LIDAR SDK build tag is %s", name_, quor_api_build_tag());
  QUOR_LOG(QUOR_LOG_INFO, "%s LIDAR SDK build time is %s", name_, quor_api_build_time());
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    QUOR_CHECK(!last_stage_is_up_, "%s forget to call stop before restart?", name_);
  }
  if (before_read_start() != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "@@ %s before_read_start failed! @@", name_);
    return -1;
  }

  stage_deliver2_ = std::make_unique<StageClientDeliver2>(this);
  stage_deliver_ = std::make_unique<StageClientDeliver>(this);
  stage_recorder_ = std::make_unique<StageClientRecorder>(this);

  size_t set_size;
  const cpu_set_t* read_set;
  const cpu_set_t* worker_set;
  {
    // The stored copies stay valid until the destructor.
    std::lock_guard<std::mutex> lock(cpuset_mutex_);
    set_size = cpusetsize_;
    read_set = cpuset_;
    worker_set = cpuset_exclude_ ? nullptr : cpuset_;
  }
  const bool paced = is_live_lidar_() || play_rate_ != 0 || play_rate_x_ != 0.0;
  cp_deliver2_ = std::make_unique<ConsumerProducer>("deliver2", 0, 1, StageClientDeliver2::process,
                                                    stage_deliver2_.get(), 200, 0, 100, set_size,
                                                    worker_set, true);
  cp_deliver_ = std::make_unique<ConsumerProducer>("deliver", 0, 1, StageClientDeliver::process,
                                                   stage_deliver_.get(), 400, paced ? 400 : 0, 100,
                                                   set_size, worker_set, true);
  // A live lidar's datagrams wait in the socket's receive buffer (1 MiB, a few ms of
  // packets) while the reader waits: a stall of the deliver thread shorter than that loses
  // nothing. A deliver stage that stays behind still has its oldest packets dropped.
  if (is_live_lidar_()) cp_deliver_->set_room_wait_ns(kDeliverRoomWaitNs);
  cp_recorder_ = std::make_unique<ConsumerProducer>("recoder", 0, 1, StageClientRecorder::process,
                                                    stage_recorder_.get(), 200, 200, 0, set_size,
                                                    worker_set, true);
  cp_read_ = std::make_unique<ConsumerProducer>("read", getuid() == 0 ? 1 : 0, 1,
                                                StageClientRead::process, stage_read_.get(), 2, 2,
                                                0, set_size, read_set, true);
  client_stats_ = std::make_unique<ClientStats>(this);

  cp_deliver2_->start();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_stage_is_up_ = true;
  }
  cp_deliver_->start();
  // The recorder queue runs before the read job can produce a copy for it.
  cp_recorder_->start();
  cp_read_->start();
  cp_read_->add_job_do_(nullptr, false, nullptr, false);
  QUOR_LOG(QUOR_LOG_INFO, "%s started", name_);
  return 0;
}

void QuorLidarClient::stop() {
  if (on_own_thread_()) {
    request_stop_();
    return;
  }
  wait_deferred_stop_();
  stop_now_();
}

void QuorLidarClient::request_stop_() {
  // Another stop is under way (it waits for this thread to leave the callback).
  if (stops_running_.load() > 0) return;
  // Inside start (its version message): the stop waits for start to end.
  const bool in_start = lifecycle_owner_.load() == std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!last_stage_is_up_ && !in_start) {
      QUOR_LOG(QUOR_LOG_INFO, "%s is not start, don't need stop", name_);
      return;
    }
  }
  begin_stop_call_();  // ended by the stopper, or below when none is started
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(deferred_mutex_);
    if (!deferred_stop_) {
      // A stopper that has ended its stop is about to return: joined at once.
      if (stopper_.joinable()) stopper_.join();
      try {
        stopper_ = std::thread([this] {
          stop_now_();
          {
            std::lock_guard<std::mutex> done(deferred_mutex_);
            deferred_stop_ = false;
          }
          deferred_cv_.notify_all();
          end_stop_call_();  // the last access: the lidar may be closed from here on
        });
        deferred_stop_ = true;
        started = true;
        QUOR_LOG(QUOR_LOG_INFO, "%s stop asked for from its own thread, stopping it on another", name_);
      } catch (const std::system_error& e) {
        QUOR_LOG(QUOR_LOG_ERROR, "%s cannot start a thread for its stop (%s): stop it from another thread",
                 name_, e.what());
      }
    }
  }
  if (!started) end_stop_call_();
}

void QuorLidarClient::wait_deferred_stop_() {
  std::thread done;
  {
    std::unique_lock<std::mutex> lock(deferred_mutex_);
    deferred_cv_.wait(lock, [this] { return !deferred_stop_; });
    done = std::move(stopper_);
  }
  if (done.joinable()) done.join();
}

void QuorLidarClient::stop_now_() {
  struct Running {
    std::atomic<int>& n;
    explicit Running(std::atomic<int>& count) : n(count) { ++n; }
    ~Running() { --n; }
  } running(stops_running_);
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!last_stage_is_up_) {
      QUOR_LOG(QUOR_LOG_INFO, "%s is not start, don't need stop", name_);
      return;
    }
  }
  QUOR_LOG(QUOR_LOG_INFO, "%s stop stage_read_", name_);
  print_stats();
  stage_read_->stop();
  QUOR_LOG(QUOR_LOG_INFO, "%s shutdown read", name_);
  cp_read_->shutdown();
  QUOR_LOG(QUOR_LOG_INFO, "%s shutdown deliver", name_);
  cp_deliver_->shutdown();
  QUOR_LOG(QUOR_LOG_INFO, "%s shutdown deliver", name_);
  cp_deliver2_->shutdown();
  QUOR_LOG(QUOR_LOG_INFO, "%s final cleanup", name_);
  stage_read_->final_cleanup();
  cp_recorder_->shutdown();

  QuorThread* raw_thread = nullptr;
  std::vector<RawReceiverRun> retired;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_stage_is_up_ = false;
    if (it_raw_recorder_ && !it_raw_recorder_->is_shutdown()) raw_thread = it_raw_recorder_.get();
    retired.swap(retired_raw_);
  }
  // Joined without state_mutex_: a recording cut off here raises code 8 on its saver's
  // thread, and the callback may set the raw-data attributes there. No raw-data rule
  // touches the receiver meanwhile: they all see the client stopped.
  if (raw_thread) {
    QUOR_LOG(QUOR_LOG_INFO, "%s shutdown raw recorder", name_);
    raw_thread->shutdown();
  }
  retired.clear();

  std::lock_guard<std::mutex> lock(state_mutex_);
  QUOR_LOG(QUOR_LOG_INFO, "%s final cleanup done", name_);
  // The queues go before the stages their workers run.
  client_stats_.reset();
  cp_read_.reset();
  cp_deliver2_.reset();
  cp_deliver_.reset();
  cp_recorder_.reset();
  stage_deliver_.reset();
  stage_deliver2_.reset();
  stage_recorder_.reset();
  QUOR_LOG(QUOR_LOG_INFO, "%s stopped", name_);
}

void QuorLidarClient::print_stats() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!last_stage_is_up_) {
    QUOR_LOG(QUOR_LOG_FATAL, "last_stage is not up");
    abort();
  }
  cp_read_->print_stats();
  cp_deliver_->print_stats();
  stage_read_->print_stats();
  stage_deliver_->print_stats();
  stage_deliver2_->print_stats();
}

int QuorLidarClient::get_state_() { return stage_read_->get_state(); }

// ---- Services of the stages ----------------------------------------------------------------------

void* QuorLidarClient::alloc_buffer_(size_t size, bool report_failure) {
  // A unit has kMaxPacketSize bytes whatever size is asked for, so a larger request would overrun
  // it. The buffer goes back to the same pool through free_buffer_.
  QUOR_CHECK(size <= kMaxPacketSize, "%lu too big", static_cast<unsigned long>(size));
  return packet_pool_->alloc(report_failure);
}

void QuorLidarClient::free_buffer_(void* buffer) { packet_pool_->free(buffer); }

int QuorLidarClient::add_deliver_job_(void* packet) {
  // Status packets and the lidar's messages go to the high-priority queue: a full normal
  // queue drops its oldest data packet to make room for the newest, and a message (the end
  // of input, a fault) or a status packet must never be the one pushed out. The producer
  // waits when the high-priority queue is full.
  const QuorCommonHeader* h = static_cast<const QuorCommonHeader*>(packet);
  bool high = h->magic == kQuorStatusPacketMagic;
  if (h->magic == kQuorDataPacketMagic && h->size >= sizeof(QuorDataPacket)) {
    const uint8_t type = static_cast<const QuorDataPacket*>(packet)->type;
    high = quor_item_type_in(type, kQuorMessageItemTypeMask);
  }
  return cp_deliver_->add_job_do_(packet, high, nullptr, false,
                                  high ? 0 : StageClientDeliver::points_tag(h));
}

int QuorLidarClient::add_deliver_round_end_() {
  // The marker takes the place of a packet pointer, so StageClientDeliver::process has to tell it
  // apart before treating a job as a packet.
  return cp_deliver_->add_job_do_(StageClientDeliver::round_end_job(), false, nullptr, true);
}

int QuorLidarClient::add_deliver2_job_(void* packet) {
  return cp_deliver2_->add_job_do_(packet, false, nullptr, false);
}

int QuorLidarClient::add_recorder_job_(void* packet) {
  return cp_recorder_->add_job_do_(packet, false, nullptr, false);
}

RingIdConverterInterface* QuorLidarClient::get_ring_id_converter() {
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  return ring_id_converter_.get();
}

void QuorLidarClient::update_ring_id_table(QuorDataPacket* packet) {
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  // Table packets are ignored until use_ring_id_ has made a converter.
  if (ring_id_converter_) ring_id_converter_->update_ring_id_table(packet);
}

void QuorLidarClient::stats_update_packet_bytes(ResourceStats::PacketType type, size_t packets,
                                                size_t bytes) {
  QUOR_CHECK(client_stats_, "client_stats");
  client_stats_->update_packet_bytes(type, packets, bytes, 0, 0);
}

uint32_t QuorLidarClient::get_specified_ip() {
  // The command channel accepts "address:port"; the sender check wants the address.
  char host[64] = {0};
  if (!lidar_ip_.empty()) {
    copy_text(host, sizeof host, lidar_ip_.c_str());
    char* colon = strchr(host, ':');
    if (colon) *colon = 0;
  }
  in_addr address;
  memset(&address, 0, sizeof address);
  if (host[0] && NetManager::quor_inet_pton(host, &address) == 1 && address.s_addr != 0)
    return address.s_addr;
  do_message_callback_fmt(QUOR_MESSAGE_LEVEL_CRITICAL, QUOR_MESSAGE_CODE_CANNOT_READ,
                          "invalid lidar address %s, no datagram can be accepted",
                          lidar_ip_.c_str());
  return 0;
}

bool QuorLidarClient::source_ip_check_(uint32_t specified_ip, uint32_t sender_ip) {
  if (specified_ip != 0 && specified_ip == sender_ip) return true;
  const uint32_t count = packets_from_others.fetch_add(1) + 1;
  if ((count & 0x1FFF) == 1 && quor_log_level_g >= 4) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&sender_ip);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&specified_ip);
    QUOR_LOG(QUOR_LOG_WARN,
             "receive data packets from other lidar for %u times, current ip: %u.%u.%u.%u, "
             "specified ip: %u.%u.%u.%u",
             count, s[0], s[1], s[2], s[3], p[0], p[1], p[2], p[3]);
  }
  return false;
}

const char* QuorLidarClient::anglehv_table_for_conversion_() const {
  if (!anglehv_table_cached_.load(std::memory_order_acquire)) return nullptr;
  return anglehv_table_.get() + kAnglehvTableOffset;
}

// ---- Configuration and affinity ------------------------------------------------------------------

int QuorLidarClient::set_config_name_value(const char* name, const char* value) {
  return config_manager_.set_config_key_value(name ? name : "", value ? value : "", true);
}

void QuorLidarClient::add_config(Config* c) {
  QUOR_CHECK(c, "invalid config");
  config_manager_.add_config(c);
}

void QuorLidarClient::remove_config(Config* c) {
  QUOR_CHECK(c, "invalid config");
  config_manager_.remove_config(c);
}

int QuorLidarClient::thread_setaffinity_np(size_t cpusetsize, const cpu_set_t* cpuset,
                                           int exclude) {
  QUOR_CHECK(cpusetsize > 0 && cpuset != NULL, "invalid calling parameter");
  // Serialised with start, which hands the stored set to the queues it creates. Not the
  // lifecycle mutex: a callback may call this while a stop waits for it.
  std::lock_guard<std::mutex> lock(cpuset_mutex_);
  cpusetsize_ = cpusetsize;
  cpuset_exclude_ = exclude != 0;
  cpu_set_t* copy = static_cast<cpu_set_t*>(malloc(cpusetsize));
  if (!copy) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot allocate memory for cpuset");
    cpuset_ = nullptr;
    return 2;
  }
  memcpy(copy, cpuset, cpusetsize);
  cpuset_copies_.push_back(copy);
  cpuset_ = copy;
  return 0;
}

int QuorLidarClient::set_params_file(const char*, const char*) { return 0; }

int QuorLidarClient::set_motion_compensation(double*, double*) { return 1; }

// ---- Attributes, modes and lidar queries -----------------------------------------------------
// A live client asks its lidar through the command channel; a replay client (file or pcap)
// has no lidar to ask: it answers queries with fixed values, fakes success for the mode,
// return mode, reflectance and region-of-interest settings and refuses the rest.

int QuorLidarClient::set_reflectance_mode(QuorReflectanceMode mode) {
  if (mode != 1 && mode != 2) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid ReflectanceMode %d", static_cast<int>(mode));
    return -1;
  }
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay fake set reflectance");
    return 0;
  }
  return lidar_comm_->set_reflectance_mode(mode);
}

int QuorLidarClient::set_return_mode(QuorMultipleReturnMode mode) {
  if (mode != 1 && mode != 2 && mode != 3) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid MultipleReturnMode %d", static_cast<int>(mode));
    return -1;
  }
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay fake set return mode");
    return 0;
  }
  return lidar_comm_->set_return_mode(mode);
}

int QuorLidarClient::set_roi(double h_roi, double v_roi) {
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay fake set roi");
    return 0;
  }
  return lidar_comm_->set_roi(h_roi, v_roi);
}

int QuorLidarClient::get_roi(double* h_roi, double* v_roi) {
  // Local values first: the caller's variables stay untouched when the query fails, and either
  // pointer may be null. A replay reports 0 for both angles.
  double h = 0.0, v = 0.0;
  int ret = 0;
  if (is_live_lidar_()) {
    ret = lidar_comm_->get_roi(&h, &v);
    if (ret != 0) return ret;
  }
  if (h_roi) *h_roi = h;
  if (v_roi) *v_roi = v;
  return 0;
}

int QuorLidarClient::set_mode(QuorLidarMode mode, QuorLidarMode* mode_before_change,
                              QuorLidarStatus* status) {
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay fake set mode");
    if (mode_before_change) *mode_before_change = QUOR_LIDAR_MODE_3;
    if (status) *status = QUOR_LIDAR_STATUS_2;
    return 0;
  }
  if (mode_before_change) {
    QuorLidarMode current{}, previous{};
    QuorLidarStatus current_status{};
    uint64_t transition_ms = 0;
    int ret = lidar_comm_->get_mode_status(&current, &previous, &current_status, &transition_ms);
    if (ret != 0) {
      QUOR_LOG(QUOR_LOG_WARN, "cannot get mode_before_change");
      return ret;
    }
    *mode_before_change = current;
    if (status) *status = current_status;
  }
  return lidar_comm_->set_mode(mode);
}

int QuorLidarClient::get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode,
                                     QuorLidarStatus* status, uint64_t* in_transition_mode_ms) {
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay return fake mode");
    if (mode) *mode = QUOR_LIDAR_MODE_3;
    if (pre_mode) *pre_mode = QUOR_LIDAR_MODE_3;
    if (status) *status = QUOR_LIDAR_STATUS_2;
    return 0;
  }
  // The channel requires every pointer: it gets local ones.
  QuorLidarMode m{}, p{};
  QuorLidarStatus s{};
  uint64_t t = 0;
  int ret = lidar_comm_->get_mode_status(&m, &p, &s, &t);
  if (ret != 0) return ret;
  if (mode) *mode = m;
  if (pre_mode) *pre_mode = p;
  if (status) *status = s;
  if (in_transition_mode_ms) *in_transition_mode_ms = t;
  return 0;
}

void QuorLidarClient::copy_anglehv_table_(QuorDataPacket* out) {
  std::lock_guard<std::mutex> lock(anglehv_table_mutex_);
  const QuorCommonHeader* header = reinterpret_cast<const QuorCommonHeader*>(anglehv_table_.get());
  // The size was checked against the cache when the table was stored.
  memcpy(out, anglehv_table_.get(), header->size);
}

bool QuorLidarClient::store_anglehv_table_(const void* packet, size_t size) {
  if (!packet || size < sizeof(QuorCommonHeader) || size > kAnglehvTableSize) return false;
  const uint32_t own_size = static_cast<const QuorCommonHeader*>(packet)->size;
  if (own_size < sizeof(QuorCommonHeader) || own_size > size) return false;
  std::lock_guard<std::mutex> lock(anglehv_table_mutex_);
  // Conversions may be reading the published table without a lock: it is never rewritten.
  if (anglehv_table_cached_.load(std::memory_order_relaxed)) return true;
  memcpy(anglehv_table_.get(), packet, size);
  anglehv_table_cached_.store(true, std::memory_order_release);
  return true;
}

int QuorLidarClient::get_anglehv_table(QuorDataPacket* out) {
  QUOR_CHECK(out, "NULL pointer");
  if (anglehv_table_cached_.load(std::memory_order_acquire)) {
    copy_anglehv_table_(out);
    return 0;
  }
  if (!is_live_lidar_()) return -1;
  // One fetch at a time: callers that waited find the table their predecessor cached.
  std::lock_guard<std::mutex> fetch(anglehv_fetch_mutex_);
  if (!anglehv_table_cached_.load(std::memory_order_acquire)) {
    // Fetched into a scratch buffer: nothing reaches the cache before it is checked.
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[kAnglehvTableSize]());
    if (!scratch) {
      QUOR_LOG(QUOR_LOG_ERROR, "get_anglehv_table failed ret=%d", -1);
      return -1;
    }
    size_t received = 0;
    int ret = lidar_comm_->get_anglehv_table(scratch.get(), kAnglehvTableSize, &received);
    if (ret != 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "get_anglehv_table failed ret=%d", ret);
      return ret;
    }
    const QuorCommonHeader* header = reinterpret_cast<const QuorCommonHeader*>(scratch.get());
    const size_t size = received >= sizeof(QuorCommonHeader) ? header->size : 0;
    if (size < sizeof(QuorCommonHeader) || size > received ||
        !QuorPacketReader::verify_packet_crc32(header) ||
        !store_anglehv_table_(scratch.get(), size)) {
      QUOR_LOG(QUOR_LOG_ERROR, "get_anglehv_table failed ret=%d", -1);
      return -1;
    }
  }
  copy_anglehv_table_(out);
  return 0;
}

namespace {

const char kServerPrefix[] = "server_";
constexpr size_t kServerPrefixLength = sizeof kServerPrefix - 1;

bool has_server_prefix(const char* name) {
  return strncmp(name, kServerPrefix, kServerPrefixLength) == 0;
}

// The replay answers of get_attribute; false for a name without one.
bool replay_attribute(const char* name, double* value) {
  if (strcmp(name, "frame_rate") == 0) {
    *value = 10.0;
  } else if (strcmp(name, "reflectance_mode") == 0) {
    *value = 2.0;
  } else if (strcmp(name, "multiple_return") == 0 || strcmp(name, "return_mode") == 0 ||
             strcmp(name, "enabled") == 0) {
    *value = 1.0;
  } else {
    return false;
  }
  return true;
}

// A switch value: exactly "1" or "0".
bool parse_switch(const char* value, bool* on) {
  if (strcmp(value, "1") == 0) {
    *on = true;
  } else if (strcmp(value, "0") == 0) {
    *on = false;
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid parameter: %s, must be 0 or 1", value);
    return false;
  }
  return true;
}

// The whole text as a base-10 number (leading white space allowed).
bool parse_long(const char* text, long* out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it. The test below also refuses "",
  // which has no digits, and "12x" or "12 ", which leave characters over.
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0) return false;
  *out = v;
  return true;
}

}  // namespace

int QuorLidarClient::get_attribute(const char* attribute, double* value) {
  QUOR_CHECK(attribute && value, "%p, %p", static_cast<const void*>(attribute),
             static_cast<void*>(value));
  if (has_server_prefix(attribute)) {
    if (!is_live_lidar_()) {
      QUOR_LOG(QUOR_LOG_INFO, "play file mode not support set_%s", attribute);
      return -1;
    }
    const char* remote = attribute + kServerPrefixLength;
    if (strcmp(remote, "starting_log") == 0) return -1;
    return lidar_comm_->get_attribute(remote, value);
  }
  if (strcmp(attribute, "is_live_direct_memory") == 0) return -1;
  if (is_live_lidar_()) return lidar_comm_->get_attribute(attribute, value);
  return replay_attribute(attribute, value) ? 0 : -1;
}

int QuorLidarClient::get_attribute_string(const char* attribute, char* buf, size_t buf_size) {
  if (buf_size <= 1) {
    QUOR_LOG(QUOR_LOG_WARN, "buf_size too small %lu", static_cast<unsigned long>(buf_size));
    return -1;
  }
  QUOR_CHECK(attribute && buf, "%p, %p", static_cast<const void*>(attribute),
             static_cast<void*>(buf));
  const bool live = is_live_lidar_();
  if (has_server_prefix(attribute)) {
    if (live) return lidar_comm_->get_attribute(attribute + kServerPrefixLength, buf, buf_size);
    QUOR_LOG(QUOR_LOG_INFO, "play file mode not support get_%s", attribute);
    buf[0] = 0;
    return -1;
  }
  const char* fixed = nullptr;
  if (strcmp(attribute, "is_live_direct_memory") == 0) {
    fixed = "0";
  } else if (strcmp(attribute, "is_pc_server") == 0) {
    fixed = "client";
  } else if (strcmp(attribute, "is_live_lidar") == 0) {
    fixed = live ? "yes" : "no";
  } else if (live) {
    return lidar_comm_->get_attribute(attribute, buf, buf_size);
  } else if (strcmp(attribute, "source_is_live_lidar") == 0) {
    fixed = "0";
  } else {
    QUOR_LOG(QUOR_LOG_INFO, "play file mode not support get_%s", attribute);
    buf[0] = 0;
    return -1;
  }
  snprintf(buf, buf_size, "%s", fixed);
  return 0;
}

int QuorLidarClient::set_attribute_string(const char* attribute, const char* buf) {
  QUOR_CHECK(attribute && buf, "%p, %p", static_cast<const void*>(attribute),
             static_cast<const void*>(buf));
  const bool live = is_live_lidar_();
  if (has_server_prefix(attribute)) {
    if (live) return lidar_comm_->set_attribute_string(attribute + kServerPrefixLength, buf);
    QUOR_LOG(QUOR_LOG_INFO, "play file mode ignore set_%s", attribute);
    return -1;
  }
  if (strcmp(attribute, "force_xyz_pointcloud") == 0) {
    bool on = false;
    if (!parse_switch(buf, &on)) return -1;
    force_xyz_pointcloud_.store(on);
    return 0;
  }
  if (strcmp(attribute, "force_vehicle_coordinate") == 0) {
    bool on = false;
    if (!parse_switch(buf, &on)) return -1;
    QuorDataPacketUtils::vehicle_coordinate_.store(on ? 1 : 0);
    return 0;
  }
  if (strcmp(attribute, "save_raw_data") == 0) return save_raw_data_(buf);
  if (strcmp(attribute, "raw_data_save_path") == 0) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return set_raw_data_save_path_locked_(buf);
  }
  if (strcmp(attribute, "raw_data_save_num") == 0) return set_raw_data_save_num_(buf);
  if (strcmp(attribute, "faults_save_raw") == 0) {
    if (set_faults_save_raw(buf) != 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "set faults_save_raw failed!");
      return -1;
    }
    return 0;
  }
  if (strcmp(attribute, "use_ring_id") == 0) return use_ring_id_(buf);
  if (!live) return -1;
  return lidar_comm_->set_attribute_string(attribute, buf);
}

QuorLidarClient::RawReceiverRun::RawReceiverRun(std::unique_ptr<RawReceiver> r,
                                               std::unique_ptr<QuorThread> t)
    : receiver(std::move(r)), thread(std::move(t)) {}

QuorLidarClient::RawReceiverRun::~RawReceiverRun() {
  if (thread) {
    if (!thread->is_shutdown()) thread->request_shutdown();
    thread->join();
  }
  // The receive loop has ended (its thread is joined) before the objects go.
  thread.reset();
  receiver.reset();
}

QuorLidarClient::RawReceiverRun QuorLidarClient::take_raw_receiver_() {
  return RawReceiverRun(std::move(raw_recorder_), std::move(it_raw_recorder_));
}

void QuorLidarClient::end_raw_receiver_(RawReceiverRun run) {
  if (!on_own_thread_()) return;  // run joined and freed as it goes
  // This may be a thread of the receiver (a recording's code-8 callback), which its join
  // would wait for: the receiver is only told to end (its loop sees it within its receive
  // timeout and closes the port), and joined later by stop or by the destructor.
  if (run.thread && !run.thread->is_shutdown()) run.thread->request_shutdown();
  std::lock_guard<std::mutex> lock(state_mutex_);
  retired_raw_.push_back(std::move(run));
}

int QuorLidarClient::save_raw_data_(const char* value) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (!last_stage_is_up_) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s is not working", name_);
    return -1;
  }
  if (!is_live_lidar_()) return -1;
  // 1 to 65535 starts (or moves) the receiver; 0 or a negative number stops it. A number
  // outside the port range is refused: it would bind one port and announce another.
  long port = 0;
  if (!parse_long(value, &port) || port > 65535) {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid raw data port: %s", value);
    return -1;
  }
  if (port <= 0) QUOR_LOG(QUOR_LOG_INFO, "stop receiving raw data.");
  // A receiver is ended without state_mutex_ (see end_raw_receiver_); meanwhile another
  // call may have changed things, so every step is decided again under the lock.
  bool ended = false;
  bool have_ip = false;
  uint32_t lidar_ip = 0;
  for (;;) {
    if (!last_stage_is_up_) {
      QUOR_LOG(QUOR_LOG_ERROR, "%s is not working", name_);
      return -1;
    }
    if (raw_recorder_ && port > 0 && port == raw_data_port_.load()) {
      QUOR_LOG(QUOR_LOG_INFO, "already listen to port %d", static_cast<int>(port));
      return 0;
    }
    if (raw_recorder_ || it_raw_recorder_) {
      if (port > 0) QUOR_LOG(QUOR_LOG_INFO, "stop listening to port %d", raw_data_port_.load());
      RawReceiverRun run = take_raw_receiver_();
      lock.unlock();
      end_raw_receiver_(std::move(run));
      lock.lock();
      ended = true;
      continue;
    }
    if (port > 0 && !have_ip) {
      // An address that does not parse raises a message: not under the lock, which the
      // callback may need.
      lock.unlock();
      lidar_ip = get_specified_ip();
      have_ip = true;
      lock.lock();
      continue;
    }
    break;
  }
  if (port <= 0 || ended) {
    if (lidar_comm_->set_server_udp_raw_port(65535) != 0) {
      QUOR_LOG(QUOR_LOG_WARN, "stop raw data sender in lidar server failed");
      return -1;
    }
    if (port <= 0) return 0;
  }
  QUOR_CHECK(!raw_recorder_ && !it_raw_recorder_, "raw_recorder and it_raw_recorder inited?");
  if (raw_recoder_save_path_.empty()) {
    QUOR_LOG(QUOR_LOG_ERROR, "raw data save path not set!");
    return -1;
  }
  if (lidar_comm_->set_server_udp_raw_port(static_cast<uint16_t>(port)) != 0) {
    QUOR_LOG(QUOR_LOG_WARN, "start raw data sender in lidar server failed");
    return -1;
  }
  raw_data_port_.store(static_cast<int32_t>(port));
  auto receiver = std::make_unique<RawReceiver>(this, static_cast<int>(port), raw_recoder_save_path_,
                                                raw_data_save_num_.load(), lidar_ip, nullptr,
                                                RawRecorderTimers());
  auto thread = std::make_unique<QuorThread>("raw_recorder", 0, 1, &RawReceiver::start,
                                             receiver.get(), 0, nullptr);
  receiver->watch_thread(thread.get());
  try {
    thread->start();
  } catch (const std::system_error& e) {
    // The group has no thread (it has only one): the run is freed here, under the lock,
    // without waiting for anything. The lidar is told to stop sending, as when a receiver
    // ends.
    RawReceiverRun failed(std::move(receiver), std::move(thread));
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot start the raw recorder thread (%s)", name_, e.what());
    if (lidar_comm_->set_server_udp_raw_port(65535) != 0)
      QUOR_LOG(QUOR_LOG_WARN, "stop raw data sender in lidar server failed");
    return -1;
  }
  raw_recorder_ = std::move(receiver);
  it_raw_recorder_ = std::move(thread);
  QUOR_LOG(QUOR_LOG_INFO, "start receiving raw data. port: %d", static_cast<int>(port));
  return 0;
}

int QuorLidarClient::set_raw_data_save_path_locked_(const char* path) {
  if (!last_stage_is_up_) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s is not working", name_);
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0 && mkdir(path, 0700) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "create %s failed", path);
    return -1;
  }
  if (access(path, R_OK) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "path %s is not readable.", path);
    return -1;
  }
  if (access(path, W_OK) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "path %s is not writable.", path);
    return -1;
  }
  raw_recoder_save_path_ = path;
  if (raw_recorder_) raw_recorder_->set_save_path(raw_recoder_save_path_);
  QUOR_LOG(QUOR_LOG_INFO, "set raw data save path to: %s", path);
  return 0;
}

int QuorLidarClient::set_raw_data_save_num_(const char* value) {
  // A minus sign or a number beyond 32 bits would be stored as another number: refused.
  const char* digits = value;
  while (isspace(static_cast<unsigned char>(*digits))) ++digits;
  char* end = nullptr;
  errno = 0;
  const unsigned long num = strtoul(value, &end, 10);
  if (*end != 0 || *digits == '-' || errno != 0 || num > UINT32_MAX) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid raw data save num: %s", value);
    return -1;
  }
  raw_data_save_num_.store(static_cast<uint32_t>(num));
  {
    // The receiver pointer changes only under state_mutex_, which is held for lidar
    // commands at most, never while a raw-data thread is joined.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (raw_recorder_) raw_recorder_->set_save_num(static_cast<uint32_t>(num));
  }
  QUOR_LOG(QUOR_LOG_INFO, "set raw data save num to: %d", static_cast<int>(num));
  return 0;
}

int QuorLidarClient::use_ring_id_(const char* value) {
  char model[2] = {0};
  if (get_model(model, sizeof model) != 0) model[0] = 0;
  if (strcmp(model, "m") != 0 && strcmp(model, "M") != 0 && strcmp(model, "t") != 0) {
    QUOR_LOG(QUOR_LOG_WARN, "Pellan%s cannot support command: use_ring_id ", model);
    return 0;
  }
  if (strcmp(value, "1") != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "invalid parameter:%s, only support 1", value);
    return -1;
  }
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  if (!ring_id_converter_) ring_id_converter_ = std::make_unique<RingIdConverter>();
  return lidar_comm_->set_attribute_string("ring_id_table", "1");
}

int QuorLidarClient::set_faults_save_raw(const std::string& faults) {
  {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    faults_save_raw_ = faults;
  }
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "play file mode ignore setting faults save raw");
    return -1;
  }
  QUOR_LOG(QUOR_LOG_INFO, "faults save raw: %s", faults.c_str());
  return lidar_comm_->set_faults_save_raw(faults);
}

std::string QuorLidarClient::faults_save_raw_copy_() {
  // Returned by value, so the caller's text does not change when another thread calls
  // set_faults_save_raw.
  std::lock_guard<std::mutex> lock(faults_mutex_);
  return faults_save_raw_;
}

int QuorLidarClient::get_fw_state(QuorLidarState* state, int* value) {
  int s = 2, v = 0;
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay fake get fw_state");
  } else {
    char reply[1024];
    int ret = lidar_comm_->get_fw_state(reply, sizeof reply);
    if (ret != 0) return ret;
    if (sscanf(reply, "%d,%d", &s, &v) != 2) return -1;
  }
  if (state) *state = static_cast<QuorLidarState>(s);
  if (value) *value = v;
  return 0;
}

namespace {

// A fixed replay text: cut to the buffer, -1 when it had to be cut.
int replay_text(char* buffer, int buffer_len, const char* text) {
  if (!buffer || buffer_len <= 0) return -1;
  // snprintf returns the full length without the NUL, even when it cuts. "c_file_replay" has 13
  // characters: a buffer of 14 takes it whole, while one of 13 receives 12 characters and the
  // result is -1.
  const int n = snprintf(buffer, static_cast<size_t>(buffer_len), "%s", text);
  return n < buffer_len ? 0 : -1;
}

}  // namespace

int QuorLidarClient::get_fw_version(char* buffer, int buffer_len) {
  if (!is_live_lidar_()) {
    QUOR_LOG(QUOR_LOG_INFO, "file replay fake get fw_state");
    return replay_text(buffer, buffer_len, "Quor Lidar Client");
  }
  if (!buffer || buffer_len <= 0) return -1;
  return lidar_comm_->get_fw_version(buffer, static_cast<size_t>(buffer_len));
}

int QuorLidarClient::get_sn(char* buffer, int buffer_len) {
  if (!is_live_lidar_()) return replay_text(buffer, buffer_len, "c_file_replay");
  if (!buffer || buffer_len <= 0) return -1;
  return lidar_comm_->get_sn(buffer, static_cast<size_t>(buffer_len));
}

int QuorLidarClient::get_model(char* buffer, int buffer_len) {
  if (!is_live_lidar_()) return replay_text(buffer, buffer_len, "j");
  if (!buffer || buffer_len <= 0) return -1;
  return lidar_comm_->get_model(buffer, static_cast<size_t>(buffer_len));
}

}  // namespace quorvane
