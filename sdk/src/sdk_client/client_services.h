// What the stages, inputs and command channel of a lidar client may use of it: a copyable
// handle on the client (one pointer) whose inline bodies forward to the client's private
// services, so the per-packet road costs what a direct call did. The client's state, its
// locks and the base's public callback fields stay out of reach; where a lock belongs to a
// call (the recorder callback's) it is taken here, not by the caller.
//
// The calls keep the client's own thread and lock rules (lidar_client.h). The client owns
// its stages, inputs and command channel and outlives them, so the pointer never dangles.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "lidar_client.h"
#include "log.h"

namespace quorvane {

class ClientServices {
 public:
  // `client` may be null only for a command channel opened without a client (operator bool
  // tells); every other call needs a client.
  explicit ClientServices(QuorLidarClient* client) : client_(client) {}

  // ---- Identity
  explicit operator bool() const { return client_ != nullptr; }
  const char* name() const { return client_->get_name(); }
  bool is_live_lidar() const { return client_->is_live_lidar_(); }
  // Marks the calling thread as one the client's stop waits for, while the scope lives.
  QuorLidarBase::OwnThreadScope own_thread_scope() const {
    return QuorLidarBase::OwnThreadScope(client_);
  }

  // ---- Packet buffers
  // One pool unit (size at most QuorLidarClient::kMaxPacketSize), or null when all are out
  // (logged unless report_failure is false).
  void* alloc_buffer(size_t size, bool report_failure = true) const {
    return client_->alloc_buffer_(size, report_failure);
  }
  void free_buffer(void* buffer) const { client_->free_buffer_(buffer); }

  // ---- Queueing (only while started; the queue owns the unit from then on)
  // Queue results of ConsumerProducer::add_job_do_.
  int add_deliver_job(void* packet) const { return client_->add_deliver_job_(packet); }
  // Queues the end of a replay round behind the packets already queued; it is never
  // dropped (the caller waits for room when the queue is full).
  int add_deliver_round_end() const { return client_->add_deliver_round_end_(); }
  int add_deliver2_job(void* packet) const { return client_->add_deliver2_job_(packet); }
  int add_recorder_job(void* packet) const { return client_->add_recorder_job_(packet); }
  // The deliver queues (null while stopped): for a stage's wake-up batch and statistics.
  ConsumerProducer* deliver_queue() const { return client_->deliver_queue_(); }
  ConsumerProducer* deliver2_queue() const { return client_->deliver2_queue_(); }

  // ---- Statistics
  void stats_update_packet_bytes(ResourceStats::PacketType type, size_t packets,
                                 size_t bytes) const {
    client_->stats_update_packet_bytes(type, packets, bytes);
  }

  // ---- The application's callbacks
  // The data packet callback as set when looked up; a call passes it the client's handle
  // and ctx.
  class DataPacketCallback {
   public:
    explicit operator bool() const { return fn_ != nullptr; }
    void operator()(const QuorDataPacket* packet) const {
      fn_(client_->handle_, client_->callback_ctx_, packet);
    }

   private:
    friend class ClientServices;
    DataPacketCallback(QuorDataPacketCallback fn, const QuorLidarClient* client)
        : fn_(fn), client_(client) {}
    QuorDataPacketCallback fn_;
    const QuorLidarClient* client_;
  };
  DataPacketCallback data_packet_callback() const {
    return DataPacketCallback(client_->data_packet_callback_, client_);
  }
  // Callback data type (2 per-packet points, 3 frames) and the forced per-packet conversion.
  int32_t callback_data_type() const { return client_->callback_data_type_; }
  bool force_xyz_pointcloud_on() const { return client_->force_xyz_pointcloud_on_(); }
  // A status packet to the status callback, when one is set.
  void deliver_status_packet(const QuorStatusPacket* packet) const {
    if (QuorStatusPacketCallback fn = client_->status_packet_callback_)
      fn(client_->handle_, client_->callback_ctx_, packet);
  }
  // A message of the lidar (from_remote 1) to the message callback, when one is set.
  void deliver_lidar_message(QuorMessageLevel level, QuorMessageCode code,
                             const char* text) const {
    if (QuorMessageCallback fn = client_->message_callback_)
      fn(client_->handle_, client_->callback_ctx_, 1, level, code, text);
  }
  // A library message (see QuorLidarBase::do_message_callback_fmt).
  __attribute__((format(printf, 4, 5))) void raise_message(QuorMessageLevel level,
                                                            QuorMessageCode code,
                                                            const char* format, ...) const {
    va_list args;
    va_start(args, format);
    client_->do_message_callback_v_(level, code, format, args);
    va_end(args);
  }
  // Whether a recorder callback of `type` (1 to 8) is set: a hint for a per-packet check,
  // read without its mutex.
  bool recorder_set(int type) const {
    return client_->recorder_set_[type].load(std::memory_order_relaxed);
  }
  // Hands `size` bytes at `packet` to the recorder callback of `type` (1 to 8), looked up
  // under its mutex and called outside it. A callback that answers non-zero is cancelled,
  // unless another was registered meanwhile. False when none was set (nothing called).
  bool call_recorder(int type, const void* packet, int32_t size) const {
    QuorRecorderCallback callback;
    void* ctx;
    {
      std::lock_guard<std::mutex> lock(client_->recorder_callback_mutexes_[type]);
      callback = client_->recorder_callbacks_[type];
      ctx = client_->recorder_callback_ctxs_[type];
    }
    if (!callback) return false;
    const int32_t ret = callback(client_->handle_, ctx, type, packet, size);
    if (ret != 0) {
      QUOR_LOG(QUOR_LOG_INFO, "recorder_callback[%d] return %d, cancel callback", type, ret);
      std::lock_guard<std::mutex> lock(client_->recorder_callback_mutexes_[type]);
      if (client_->recorder_callbacks_[type] == callback &&
          client_->recorder_callback_ctxs_[type] == ctx) {
        client_->recorder_callbacks_[type] = nullptr;
        client_->recorder_set_[type].store(false, std::memory_order_relaxed);
        client_->recorder_callback_ctxs_[type] = nullptr;
      }
    }
    return true;
  }

  // ---- Angle table
  // True once the angle-table cache is published (acquire: its bytes may then be read).
  bool anglehv_table_published() const { return client_->anglehv_table_published_(); }
  // The angle records of the cached angle-table packet for a conversion, or null while
  // nothing is cached.
  const char* anglehv_table_for_conversion() const {
    return client_->anglehv_table_for_conversion_();
  }
  // Copies `size` bytes of an angle-table packet (its checksum already checked by the
  // caller) into the cache and publishes it. A table once cached is kept: a later call
  // changes nothing and answers true. False when `size` is below the common header or
  // above the cache, or the packet's own size field is below the header or above `size`.
  bool store_anglehv_table(const void* packet, size_t size) const {
    return client_->store_anglehv_table_(packet, size);
  }
  // QuorLidarBase::get_anglehv_table: the cached table, or fetched from the lidar.
  int fetch_anglehv_table(QuorDataPacket* out) const { return client_->get_anglehv_table(out); }

  // ---- Ring id
  void update_ring_id_table(QuorDataPacket* packet) const {
    client_->update_ring_id_table(packet);
  }
  RingIdConverterInterface* ring_id_converter() const { return client_->get_ring_id_converter(); }

  // ---- Configuration blocks (registered for the client's lifetime or until removed)
  void add_config(Config* c) const { client_->add_config(c); }
  void remove_config(Config* c) const { client_->remove_config(c); }

  // ---- Replay pacing: a rate in MB/s, or a multiple of real time (the other one 0)
  void set_replay_pacing(int32_t play_rate, double play_rate_x) const {
    client_->play_rate_ = play_rate;
    client_->play_rate_x_ = play_rate_x;
  }

  // ---- Source check
  // The lidar address in network byte order. An address that is not IPv4 text (after the
  // ":port" suffix is taken off) gives 0, which no sender matches, and raises the code-3
  // message.
  uint32_t get_specified_ip() const { return client_->get_specified_ip(); }
  // True for the configured lidar; false (and counted) for every other sender and for every
  // sender when no address could be had.
  bool source_ip_check(uint32_t specified_ip, uint32_t sender_ip) const {
    return client_->source_ip_check_(specified_ip, sender_ip);
  }

  // ---- Raw data and faults
  // A copy of the last value given to set_faults_save_raw.
  std::string faults_save_raw_copy() const { return client_->faults_save_raw_copy_(); }
  int set_faults_save_raw(const std::string& faults) const {
    return client_->set_faults_save_raw(faults);
  }
  int set_attribute_string(const char* attribute, const char* value) const {
    return client_->set_attribute_string(attribute, value);
  }
  // The port the raw-data receiver was last asked to listen on.
  int32_t raw_data_port_value() const { return client_->raw_data_port_value_(); }

 private:
  QuorLidarClient* client_;
};

}  // namespace quorvane
