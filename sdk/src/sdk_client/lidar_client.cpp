#include "lidar_client.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client_stats.h"
#include "consumer_producer.h"
#include "lidar_client_communication.h"
#include "log.h"
#include "mem_pool_manager.h"
#include "net_manager.h"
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

std::atomic<uint32_t> packets_from_others{0};

namespace {

constexpr double kDefaultCommandTimeoutSec = 0.5;

// Copies at most size - 1 characters and always ends with a NUL.
void copy_text(char* dst, size_t size, const char* src) {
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
  lidar_comm_ = nullptr;
  lidar_ip_ = nullptr;
  filename_ = nullptr;
  lidar_port_ = 0;
  play_rate_ = 0;
  play_rate_x_ = 0.0;
  cp_read_ = cp_deliver_ = cp_deliver2_ = cp_recorder_ = nullptr;
  stage_deliver_ = nullptr;
  stage_deliver2_ = nullptr;
  stage_recorder_ = nullptr;
  packet_pool_ = new MemPool("packet_pool", kMaxPacketSize, kPacketPoolUnits, 32, false);
  QUOR_CHECK(packet_pool_, "packet_pool");
  // Zeroed: nothing may read undefined angles from it before a table is cached.
  anglehv_table_ = new char[kAnglehvTableSize]();
  anglehv_table_cached_ = false;
  force_xyz_pointcloud_ = false;
  client_stats_ = nullptr;
}

QuorLidarClient::QuorLidarClient(const char* name, const char* lidar_ip, uint16_t port,
                                 bool use_tcp, uint16_t udp_port)
    : QuorLidarBase(name) {
  init_();
  lidar_ip_ = strdup(lidar_ip ? lidar_ip : "");
  lidar_port_ = port;
  lidar_comm_ = new LidarClientCommunication(this, lidar_ip_, lidar_port_,
                                             kDefaultCommandTimeoutSec);
  QuorLidarSourceCtx record;
  memset(&record, 0, sizeof record);
  if (use_tcp) {
    record.source_type = SOURCE_TCP;
  } else {
    record.source_type = SOURCE_UDP;
    record.udp_port = udp_port;
  }
  copy_text(record.ip, sizeof record.ip, lidar_ip_);
  stage_read_ = new StageClientRead(this, lidar_comm_, &record);
  QUOR_LOG(6, "%s uses live lidar at %s port=%hu udp_port=%hu", name_, lidar_ip_, port,
           udp_port);
}

QuorLidarClient::QuorLidarClient(const char* name, const char* filename, int play_rate,
                                 int rewind, int64_t skip)
    : QuorLidarBase(name) {
  init_();
  filename_ = strdup(filename ? filename : "");
  QuorLidarSourceCtx record;
  memset(&record, 0, sizeof record);
  record.source_type = SOURCE_FILE;
  copy_text(record.filename, sizeof record.filename, filename_);
  record.play_rate = play_rate;
  record.rewind = rewind;
  record.skip = skip;
  stage_read_ = new StageClientRead(this, nullptr, &record);
  QUOR_LOG(6, "%s open file %s, rate=%dMB/s %fX", name_, filename_, play_rate_, play_rate_x_);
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
  stage_read_ = new StageClientRead(this, lidar_comm_, &record);
}

QuorLidarClient::~QuorLidarClient() {
  QUOR_LOG(6, "%s close", name_);
  bool still_up;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    still_up = last_stage_is_up_;
  }
  QUOR_CHECK(!still_up, "forgot to call lidar stop?");
  delete it_raw_recorder_;
  it_raw_recorder_ = nullptr;
  delete raw_recorder_;
  raw_recorder_ = nullptr;
  // The read stage borrows the command channel: it goes first.
  delete stage_read_;
  stage_read_ = nullptr;
  delete lidar_comm_;
  lidar_comm_ = nullptr;
  free(lidar_ip_);
  lidar_ip_ = nullptr;
  free(filename_);
  filename_ = nullptr;
  for (cpu_set_t* set : cpuset_copies_) free(set);
  cpuset_copies_.clear();
  cpuset_ = nullptr;
  delete packet_pool_;
  packet_pool_ = nullptr;
  delete ring_id_converter_;
  ring_id_converter_ = nullptr;
  delete[] anglehv_table_;
  anglehv_table_ = nullptr;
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
      QUOR_LOG(2, "cannot get remote %s", attribute);
      return ret;
    }
    QUOR_LOG(6, "%s remote %s: %s", name_, attribute, buffer);
  }
  int ret = lidar_comm_->get_sn(buffer, sizeof buffer);
  if (ret != 0) {
    QUOR_LOG(2, "cannot get sn");
    return ret;
  }
  QUOR_LOG(6, "%s serial number: %s", name_, buffer);
  double frame_rate = 0;
  ret = lidar_comm_->get_attribute("frame_rate", &frame_rate);
  if (ret != 0) {
    QUOR_LOG(2, "cannot get frame_rate");
    return ret;
  }
  QUOR_LOG(6, "%s frame_rate: %f", name_, frame_rate);
  return 0;
}

int QuorLidarClient::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (last_stage_is_up_) {
      QUOR_LOG(6, "%s has started", name_);
      return 0;
    }
  }
  static const char kHeaderVersion[] = QUOR_CLIENT_HEADER_VERSION;
  if (strncmp(quor_api_version(), kHeaderVersion, 9) != 0) {
    do_message_callback_fmt(
        static_cast<QuorMessageLevel>(6), static_cast<QuorMessageCode>(1),
        "Header file quor_lidar_api.h and libquorlidar.so file version mismatch: %s vs %s. ",
        kHeaderVersion, quor_api_version());
  }
  QUOR_LOG(6, "%s start", name_);
  QUOR_LOG(6, "%s LIDAR SDK version is %s", name_, quor_api_version());
  QUOR_LOG(6, "%s LIDAR SDK build tag is %s", name_, quor_api_build_tag());
  QUOR_LOG(6, "%s LIDAR SDK build time is %s", name_, quor_api_build_time());
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    QUOR_CHECK(!last_stage_is_up_, "%s forget to call stop before restart?", name_);
  }
  if (before_read_start() != 0) {
    QUOR_LOG(2, "@@ %s before_read_start failed! @@", name_);
    return -1;
  }

  stage_deliver2_ = new StageClientDeliver2(this);
  stage_deliver_ = new StageClientDeliver(this);
  stage_recorder_ = new StageClientRecorder(this);

  const cpu_set_t* worker_set = cpuset_exclude_ ? nullptr : cpuset_;
  const bool paced = is_live_lidar_() || play_rate_ != 0 || play_rate_x_ != 0.0;
  cp_deliver2_ = new ConsumerProducer("deliver2", 0, 1, StageClientDeliver2::process,
                                      stage_deliver2_, 200, 0, 100, cpusetsize_, worker_set,
                                      true);
  cp_deliver_ = new ConsumerProducer("deliver", 0, 1, StageClientDeliver::process,
                                     stage_deliver_, 400, paced ? 400 : 0, 100, cpusetsize_,
                                     worker_set, true);
  cp_recorder_ = new ConsumerProducer("recoder", 0, 1, StageClientRecorder::process,
                                      stage_recorder_, 200, 200, 0, cpusetsize_, worker_set,
                                      true);
  cp_read_ = new ConsumerProducer("read", getuid() == 0 ? 1 : 0, 1, StageClientRead::process,
                                  stage_read_, 2, 2, 0, cpusetsize_, cpuset_, true);
  client_stats_ = new ClientStats(this);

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
  QUOR_LOG(6, "%s started", name_);
  return 0;
}

void QuorLidarClient::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!last_stage_is_up_) {
      QUOR_LOG(6, "%s is not start, don't need stop", name_);
      return;
    }
  }
  QUOR_LOG(6, "%s stop stage_read_", name_);
  print_stats();
  stage_read_->stop();
  QUOR_LOG(6, "%s shutdown read", name_);
  cp_read_->shutdown();
  QUOR_LOG(6, "%s shutdown deliver", name_);
  cp_deliver_->shutdown();
  QUOR_LOG(6, "%s shutdown deliver", name_);
  cp_deliver2_->shutdown();
  QUOR_LOG(6, "%s final cleanup", name_);
  stage_read_->final_cleanup();
  cp_recorder_->shutdown();

  std::lock_guard<std::mutex> lock(state_mutex_);
  last_stage_is_up_ = false;
  if (it_raw_recorder_ && !it_raw_recorder_->is_shutdown()) {
    QUOR_LOG(6, "%s shutdown raw recorder", name_);
    it_raw_recorder_->shutdown();
  }
  QUOR_LOG(6, "%s final cleanup done", name_);
  delete client_stats_;
  client_stats_ = nullptr;
  delete cp_read_;
  cp_read_ = nullptr;
  delete cp_deliver2_;
  cp_deliver2_ = nullptr;
  delete cp_deliver_;
  cp_deliver_ = nullptr;
  delete cp_recorder_;
  cp_recorder_ = nullptr;
  delete stage_deliver_;
  stage_deliver_ = nullptr;
  delete stage_deliver2_;
  stage_deliver2_ = nullptr;
  delete stage_recorder_;
  stage_recorder_ = nullptr;
  QUOR_LOG(6, "%s stopped", name_);
}

void QuorLidarClient::print_stats() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!last_stage_is_up_) {
    QUOR_LOG(0, "last_stage is not up");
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

void* QuorLidarClient::alloc_buffer_(size_t size) {
  QUOR_CHECK(size <= kMaxPacketSize, "%lu too big", static_cast<unsigned long>(size));
  return packet_pool_->alloc();
}

void QuorLidarClient::free_buffer_(void* buffer) { packet_pool_->free(buffer); }

int QuorLidarClient::add_deliver_job_(void* packet) {
  return cp_deliver_->add_job_do_(packet, false, nullptr, false);
}

int QuorLidarClient::add_deliver2_job_(void* packet) {
  return cp_deliver2_->add_job_do_(packet, false, nullptr, false);
}

int QuorLidarClient::add_recorder_job_(void* packet) {
  return cp_recorder_->add_job_do_(packet, false, nullptr, false);
}

RingIdConverterInterface* QuorLidarClient::get_ring_id_converter() {
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
  return ring_id_converter_;
}

void QuorLidarClient::update_ring_id_table(QuorDataPacket* packet) {
  std::lock_guard<std::mutex> lock(ring_id_mutex_);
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
  if (lidar_ip_) {
    copy_text(host, sizeof host, lidar_ip_);
    char* colon = strchr(host, ':');
    if (colon) *colon = 0;
  }
  in_addr address;
  memset(&address, 0, sizeof address);
  if (host[0] && NetManager::quor_inet_pton(host, &address) == 1 && address.s_addr != 0)
    return address.s_addr;
  do_message_callback_fmt(static_cast<QuorMessageLevel>(1), static_cast<QuorMessageCode>(3),
                          "invalid lidar address %s, no datagram can be accepted",
                          lidar_ip_ ? lidar_ip_ : "");
  return 0;
}

bool QuorLidarClient::source_ip_check_(uint32_t specified_ip, uint32_t sender_ip) {
  if (specified_ip != 0 && specified_ip == sender_ip) return true;
  const uint32_t count = packets_from_others.fetch_add(1) + 1;
  if ((count & 0x1FFF) == 1 && quor_log_level_g >= 4) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&sender_ip);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&specified_ip);
    QUOR_LOG(4,
             "receive data packets from other lidar for %u times, current ip: %u.%u.%u.%u, "
             "specified ip: %u.%u.%u.%u",
             count, s[0], s[1], s[2], s[3], p[0], p[1], p[2], p[3]);
  }
  return false;
}

const char* QuorLidarClient::anglehv_table_for_conversion_() const {
  if (!anglehv_table_cached_.load(std::memory_order_acquire)) return nullptr;
  return anglehv_table_ + kAnglehvTableOffset;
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
  // Serialised with start, which hands the stored set to the queues it creates.
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  cpusetsize_ = cpusetsize;
  cpuset_exclude_ = exclude != 0;
  cpu_set_t* copy = static_cast<cpu_set_t*>(malloc(cpusetsize));
  if (!copy) {
    QUOR_LOG(2, "cannot allocate memory for cpuset");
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
// Placeholder until the attribute rules land: a live client passes attributes, the
// firmware version, the serial number and the model straight to its command channel; the
// rest, and everything on a replay client, is refused with -1.

int QuorLidarClient::set_reflectance_mode(QuorReflectanceMode) { return -1; }

int QuorLidarClient::set_return_mode(QuorMultipleReturnMode) { return -1; }

int QuorLidarClient::set_roi(double, double) { return -1; }

int QuorLidarClient::get_roi(double*, double*) { return -1; }

int QuorLidarClient::set_mode(QuorLidarMode, QuorLidarMode*, QuorLidarStatus*) { return -1; }

int QuorLidarClient::get_mode_status(QuorLidarMode*, QuorLidarMode*, QuorLidarStatus*,
                                     uint64_t*) {
  return -1;
}

int QuorLidarClient::get_anglehv_table(QuorDataPacket*) { return -1; }

int QuorLidarClient::get_attribute(const char* attribute, double* value) {
  QUOR_CHECK(attribute && value, "%p, %p", static_cast<const void*>(attribute),
             static_cast<void*>(value));
  if (!is_live_lidar_()) return -1;
  return lidar_comm_->get_attribute(attribute, value);
}

int QuorLidarClient::get_attribute_string(const char* attribute, char* buf, size_t buf_size) {
  if (buf_size <= 1) {
    QUOR_LOG(4, "buf_size too small %lu", static_cast<unsigned long>(buf_size));
    return -1;
  }
  if (!is_live_lidar_()) return -1;
  return lidar_comm_->get_attribute(attribute, buf, buf_size);
}

int QuorLidarClient::set_attribute_string(const char* attribute, const char* buf) {
  QUOR_CHECK(attribute && buf, "%p, %p", static_cast<const void*>(attribute),
             static_cast<const void*>(buf));
  if (!is_live_lidar_()) return -1;
  return lidar_comm_->set_attribute_string(attribute, buf);
}

int QuorLidarClient::set_faults_save_raw(const std::string&) { return -1; }

int QuorLidarClient::get_fw_state(QuorLidarState*, int*) { return -1; }

int QuorLidarClient::get_fw_version(char* buffer, int buffer_len) {
  if (!is_live_lidar_() || buffer_len <= 0) return -1;
  return lidar_comm_->get_fw_version(buffer, static_cast<size_t>(buffer_len));
}

int QuorLidarClient::get_sn(char* buffer, int buffer_len) {
  if (!is_live_lidar_() || buffer_len <= 0) return -1;
  return lidar_comm_->get_sn(buffer, static_cast<size_t>(buffer_len));
}

int QuorLidarClient::get_model(char* buffer, int buffer_len) {
  if (!is_live_lidar_() || buffer_len <= 0) return -1;
  return lidar_comm_->get_model(buffer, static_cast<size_t>(buffer_len));
}

}  // namespace quorvane
