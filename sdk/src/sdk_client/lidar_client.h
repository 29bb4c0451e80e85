// The lidar object behind a handle: reads one source (a live lidar over TCP or UDP, a raw
// packet file, or a source descriptor such as a pcap capture) and runs the packet pipeline
// read -> deliver -> deliver2, with a recorder branch.
//
// Ownership: for its whole life the client owns its command channel (live lidars given by
// address), read stage, packet pool, angle-table cache, ring-id converter and raw-data
// receiver; from start to stop it owns the deliver, deliver2 and recorder stages, the four
// queues and the statistics. Packet buffers are units of the pool: the stage holding one
// owns it until it queues it on or frees it.
//
// The stages, inputs and command channel reach the client only through ClientServices
// (client_services.h); its services and state are private.
//
// Locks: lifecycle_mutex_ serialises start and stop; state_mutex_ (taken inside it) guards
// the started flag, the raw-data receiver (retired ones too) and its save path (the
// raw-data attributes hold it for their whole run, lidar commands included, but never
// while a raw-data thread is joined or a message is raised: a recording that ends raises
// code 8 on its own thread, an unusable lidar address code 3 on the caller's, and the
// message callback may set those attributes); cpuset_mutex_ guards the stored CPU set; deferred_mutex_ guards the
// stop asked for from an own thread; ring_id_mutex_ guards the ring-id converter; anglehv_fetch_mutex_ makes one angle-table
// fetch at a time and is taken before anglehv_table_mutex_, which guards writes to the
// angle-table cache and copies out of it; faults_mutex_ (a leaf) guards faults_save_raw_.
//
// Stop from a callback: on a thread the stop would wait for (see QuorLidarBase's own
// threads) stop() does not stop the lidar itself. It starts a "stopper" thread that runs
// the whole stop once the callback has returned, and returns at once. A later start, stop
// or close on another thread waits for that stop first; start and close on an own thread
// are refused (close by the registry).
//
// The angle-table cache is published once: its bytes are written under anglehv_table_mutex_
// before anglehv_table_cached_ is set (release), and never change afterwards, so a reader
// that sees the flag (acquire) may read the table without a lock.
#pragma once

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lidar_base.h"
#include "quor_lidar_api.h"

namespace quorvane {

class ClientServices;
class ClientStats;
class Config;
class ConsumerProducer;
class LidarClientCommunication;
class MemPool;
class QuorThread;
class RawReceiver;
class RingIdConverter;
class StageClientDeliver;
class StageClientDeliver2;
class StageClientRead;
class StageClientRecorder;

// Datagrams from senders other than the configured lidar, one count for all clients.
extern std::atomic<uint32_t> packets_from_others;

class QuorLidarClient : public QuorLidarBase {
 public:
  static constexpr size_t kMaxPacketSize = 65536;
  static constexpr unsigned kPacketPoolUnits = 900;
  static constexpr size_t kAnglehvTableSize = 120000;
  // Offset of the angle records inside an angle-table packet.
  static constexpr size_t kAnglehvTableOffset = 80;

  // Live lidar: `port` is its HTTP command port; `use_tcp` selects the TCP packet stream,
  // otherwise UDP with `udp_port` (0 keeps the lidar's own setting).
  QuorLidarClient(const char* name, const char* lidar_ip, uint16_t port, bool use_tcp,
                  uint16_t udp_port);
  // Raw packet file.
  QuorLidarClient(const char* name, const char* filename, int play_rate, int rewind,
                  int64_t skip);
  // Source described by a QuorLidarSourceCtx (copied; ip and filename are cut to their
  // fields).
  QuorLidarClient(const char* name, void* source_ctx);
  // The client must be stopped.
  ~QuorLidarClient() override;

  // ---- Operations of the base, in slot order
  int set_params_file(const char* lidar_model, const char* yaml_filename) override;
  int set_config_name_value(const char* name, const char* value) override;
  int set_reflectance_mode(QuorReflectanceMode mode) override;
  int set_return_mode(QuorMultipleReturnMode mode) override;
  int set_roi(double h_roi, double v_roi) override;
  int get_roi(double* h_roi, double* v_roi) override;
  int set_mode(QuorLidarMode mode, QuorLidarMode* mode_before_change,
               QuorLidarStatus* status) override;
  int get_mode_status(QuorLidarMode* mode, QuorLidarMode* pre_mode, QuorLidarStatus* status,
                      uint64_t* in_transition_mode_ms) override;
  int get_anglehv_table(QuorDataPacket* anglehv_table) override;
  int get_attribute(const char* attribute, double* value) override;
  int get_attribute_string(const char* attribute, char* buf, size_t buf_size) override;
  int set_attribute_string(const char* attribute, const char* buf) override;
  int set_faults_save_raw(const std::string& faults) override;
  int set_motion_compensation(double* param1, double* param2) override;
  int thread_setaffinity_np(size_t cpusetsize, const cpu_set_t* cpuset, int exclude) override;
  int get_fw_state(QuorLidarState* state, int* value) override;
  int get_fw_version(char* buffer, int buffer_len) override;
  int get_sn(char* buffer, int buffer_len) override;
  int get_model(char* buffer, int buffer_len) override;
  // 0 when started (or already started), -1 when the lidar does not answer the start
  // queries (nothing is created then), and on an own thread unless already started.
  int start() override;
  // On an own thread: asks for the stop and returns at once (see the header comment).
  void stop() override;
  void print_stats() override;
  RingIdConverterInterface* get_ring_id_converter() override;
  void stats_update_packet_bytes(ResourceStats::PacketType type, size_t packets,
                                 size_t bytes) override;
  int get_state_() override;

 private:
  friend class ClientServices;
  friend class QuorLidarClientTestSeam;

  // ---- Services of the stages and inputs, reached through ClientServices (its header
  // has their contracts)
  bool is_live_lidar_() const { return lidar_comm_ != nullptr; }
  void* alloc_buffer_(size_t size, bool report_failure = true);
  void free_buffer_(void* buffer);
  int add_deliver_job_(void* packet);
  // How long the reader of a live lidar waits for room in the full deliver queue before
  // the oldest packet is dropped.
  static constexpr uint64_t kDeliverRoomWaitNs = 2000000;
  int add_deliver_round_end_();
  int add_deliver2_job_(void* packet);
  int add_recorder_job_(void* packet);
  void update_ring_id_table(QuorDataPacket* packet);
  uint32_t get_specified_ip();
  bool source_ip_check_(uint32_t specified_ip, uint32_t sender_ip);
  void add_config(Config* c);
  void remove_config(Config* c);
  const char* anglehv_table_for_conversion_() const;
  bool store_anglehv_table_(const void* packet, size_t size);
  std::string faults_save_raw_copy_();
  ConsumerProducer* deliver_queue_() const { return cp_deliver_.get(); }
  ConsumerProducer* deliver2_queue_() const { return cp_deliver2_.get(); }
  bool anglehv_table_published_() const {
    return anglehv_table_cached_.load(std::memory_order_acquire);
  }
  bool force_xyz_pointcloud_on_() const {
    return force_xyz_pointcloud_.load(std::memory_order_relaxed);
  }
  int32_t raw_data_port_value_() const { return raw_data_port_.load(); }

  // ---- State
  std::string lidar_ip_;  // live lidar given by address, else empty
  uint16_t lidar_port_ = 0;
  std::string filename_;  // raw packet file, else empty
  std::unique_ptr<char[]> anglehv_table_;
  std::atomic<bool> anglehv_table_cached_{false};
  std::unique_ptr<LidarClientCommunication> lidar_comm_;
  std::unique_ptr<MemPool> packet_pool_;
  std::unique_ptr<ConsumerProducer> cp_read_;
  std::unique_ptr<ConsumerProducer> cp_deliver_;
  std::unique_ptr<ConsumerProducer> cp_deliver2_;
  std::unique_ptr<ConsumerProducer> cp_recorder_;
  std::unique_ptr<StageClientRead> stage_read_;
  std::unique_ptr<StageClientDeliver> stage_deliver_;
  std::unique_ptr<StageClientDeliver2> stage_deliver2_;
  std::unique_ptr<StageClientRecorder> stage_recorder_;
  std::atomic<bool> force_xyz_pointcloud_{false};
  std::unique_ptr<ClientStats> client_stats_;
  std::unique_ptr<RingIdConverter> ring_id_converter_;
  std::mutex ring_id_mutex_;
  // The raw-data receiver and its "raw_recorder" thread (the thread after the receiver: it
  // goes first); both guarded by state_mutex_, see RawReceiverRun for how they end.
  std::unique_ptr<RawReceiver> raw_recorder_;
  std::unique_ptr<QuorThread> it_raw_recorder_;
  std::string raw_recoder_save_path_;  // guarded by state_mutex_
  std::atomic<uint32_t> raw_data_save_num_{4};
  std::string faults_save_raw_;  // guarded by faults_mutex_
  std::atomic<int32_t> raw_data_port_{0};
  std::mutex anglehv_table_mutex_;
  std::mutex anglehv_fetch_mutex_;
  std::mutex faults_mutex_;

  void init_();
  int before_read_start();
  // The stop sequence, on a thread that is not an own thread.
  void stop_now_();
  // stop() on an own thread.
  void request_stop_();
  // Waits for a stop asked for from an own thread and joins its thread.
  void wait_deferred_stop_();
  // Copies the cached angle-table packet to `out` (the cache must be published).
  void copy_anglehv_table_(QuorDataPacket* out);
  // The rules of the raw-data attributes (the save path with state_mutex_ held by the
  // caller; save_raw_data_ takes it itself).
  int save_raw_data_(const char* value);
  int set_raw_data_save_path_locked_(const char* path);
  int set_raw_data_save_num_(const char* value);
  int use_ring_id_(const char* value);
  // A raw receiver taken out of the client with its thread. The receiver's loop watches a
  // slot of the receiver's own, written before the thread starts and never again, so that
  // raw_recorder_ and it_raw_recorder_ may change while an ended loop still looks.
  // Destroying a run tells its thread to end, joins it and then frees the thread and the
  // receiver. A run whose thread may be running is therefore never destroyed under
  // state_mutex_, nor on an own thread (which may be one of the receiver's;
  // end_raw_receiver_ retires the run there). Moved only by construction, so that no
  // assignment ends a run in passing.
  struct RawReceiverRun {
    RawReceiverRun() = default;
    RawReceiverRun(std::unique_ptr<RawReceiver> r, std::unique_ptr<QuorThread> t);
    RawReceiverRun(RawReceiverRun&& other) noexcept = default;
    RawReceiverRun& operator=(RawReceiverRun&&) = delete;
    ~RawReceiverRun();

    std::unique_ptr<RawReceiver> receiver;
    std::unique_ptr<QuorThread> thread;
  };
  // Takes the receiver and its thread out of the client (state_mutex_ held, or the client
  // stopped and no other thread left, as in the destructor).
  RawReceiverRun take_raw_receiver_();
  // Ends a receiver taken out of the client (no lock held): shuts its thread down and
  // frees it, or, on an own thread, only tells it to end and keeps it in retired_raw_ for
  // the next stop or the destructor.
  void end_raw_receiver_(RawReceiverRun run);

  std::mutex lifecycle_mutex_;
  // The thread running start (it raises the version message under lifecycle_mutex_).
  std::atomic<std::thread::id> lifecycle_owner_{};
  // Stops running stop_now_.
  std::atomic<int> stops_running_{0};
  std::mutex deferred_mutex_;
  std::condition_variable deferred_cv_;
  bool deferred_stop_ = false;  // asked for from an own thread, not ended; deferred_mutex_
  std::thread stopper_;         // guarded by deferred_mutex_
  std::vector<RawReceiverRun> retired_raw_;  // guarded by state_mutex_
  std::mutex cpuset_mutex_;
  // Every CPU set stored by thread_setaffinity_np; queues of earlier starts may still hold
  // one, so all are released by the destructor.
  std::vector<cpu_set_t*> cpuset_copies_;
};

}  // namespace quorvane
