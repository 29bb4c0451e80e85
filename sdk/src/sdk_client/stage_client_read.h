// First stage of a lidar client's pipeline: owns the packet input of the client's source,
// runs its read loop as one long job on the client's "read" worker, and hands every packet
// to the "deliver" queue (a copy also to "recoder" while a recorder callback of type 8 is
// set). With "LidarClient_StageClientRead/misorder_correct_enable" on, point data packets
// of the UDP and pcap inputs first pass the re-ordering window.
//
// The stage also keeps the lidar state reported by quor_lidar_get_state:
//   STATE_INIT -(read job begins)-> STATE_READING -(stop)-> STATE_STOPPING
//   READING/STOPPING -(read job ends)-> STATE_STOPPED -(final_cleanup)-> STATE_INIT
// stop() blocks until the read job has ended.
//
// UdpInput, the input of a live lidar over UDP: asks the lidar over the command channel
// where it sends its data, message and status streams (making it send them to the
// client's UDP port when one is given), joins a multicast group when the lidar reports one,
// and runs one reader thread per distinct non-zero port until the input is stopped. A
// reader thread receives datagrams into pool units, drops those from other senders and
// those of 25 bytes or less, upgrades protocol-1 packets, checks each packet and its
// sequence counter and hands it to the read stage. The data port's reader takes what the
// socket holds in one call (up to kReceiveBatch datagrams, into as many units) and wakes
// the deliver stage once per batch of queued packets, or after a short hold (about as long
// as a batch takes to arrive, kWakeHoldNs at most, kSlowWakeHoldNs for slow datagrams)
// once the socket is drained.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client_services.h"
#include "config.h"
#include "misorder_buf_queue.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet.h"

namespace quorvane {

class QuorLidarClient;
class LidarClientCommunication;
class StageClientRead;

class StageClientReadConfig : public Config {
 public:
  const char* get_type() const override { return "LidarClient_StageClientRead"; }
  // Read under the block's mutex.
  int32_t misorder_correct_enable() const;

 protected:
  using Config::set_key_value_;
  // "misorder_correct_enable": the value truncated toward zero (clamped to the int32
  // range); other keys are ignored. Always 0.
  int set_key_value_(const std::string& key, double value) override;
  int set_key_value_(const std::string& key, std::string value) override;
  void* get_start_() override { return &misorder_correct_enable_; }
  size_t get_size_() override { return 8; }

 private:
  int32_t misorder_correct_enable_ = 0;
  [[maybe_unused]] int32_t reserved_ = 0;  // pads the copied region to 8 bytes
};

// A packet input. Every packet it produces lies at the start of a unit of the client's
// packet pool; passing it to deliver_ or deliver_after_correct_ hands the unit to the stage.
class BaseInput {
 public:
  BaseInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx);
  BaseInput(const BaseInput&) = delete;
  BaseInput& operator=(const BaseInput&) = delete;

  virtual int start();
  virtual void stop();
  // Runs the input: 0 success or orderly end, -3 no rounds left (file inputs), other
  // values are failures.
  virtual int read_data() = 0;
  virtual ~BaseInput();

  ClientServices lidar_;
  // Written by the stage before read_data() starts.
  int32_t misorder_correct_enable_ = 0;
  int32_t source_;
  QuorLidarSourceCtx ctx_;
  std::function<void(QuorCommonHeader*)> deliver_;
  std::function<int(QuorDataPacket*)> deliver_after_correct_;
  std::function<void()> send_fatal_;
  std::atomic<bool> reading_{false};
  // Asks the re-ordering window to start over with the next packet.
  std::atomic<bool> need_reset_{true};
};

class StageClientRead {
 public:
  // `source` is a QuorLidarSourceCtx; it is copied.
  StageClientRead(QuorLidarClient* lidar, LidarClientCommunication* comm, const void* source);
  ~StageClientRead();
  StageClientRead(const StageClientRead&) = delete;
  StageClientRead& operator=(const StageClientRead&) = delete;

  // The "read" pipeline's callback; ctx is the stage. Runs the read job whatever `process`.
  static int process(void* job, void* ctx, bool process);

 private:
  int process_job_(void* job);

 public:
  // Ends the read job and waits for it (see the header comment).
  void stop();
  // Back to STATE_INIT once the pipelines are shut down.
  void final_cleanup();

 private:
  void add_deliver_packet_(QuorCommonHeader* packet);
  int add_deliver_packet_after_correct_(QuorDataPacket* packet);

 public:
  void free_cached_packet();
  void flush_cached_packet();

 private:
  void send_fatal_message_();

  bool stopping_or_stopped_();
  void start_reading_();
  const char* get_name_() const;

 public:
  void print_stats() const {}

  // The lidar state, read under the state mutex.
  int32_t get_state();
  // The stage's copy of the source descriptor.
  const QuorLidarSourceCtx& source_ctx() const { return ctx_; }
  bool has_input() const { return input_ != nullptr; }
  BaseInput* input() const { return input_.get(); }
  // Packets dropped at the hand-off: larger than a pool unit, or recorder copies skipped
  // for want of a pool unit.
  uint64_t oversize_dropped() const { return oversize_dropped_.load(); }
  uint64_t recorder_copies_skipped() const { return recorder_copies_skipped_.load(); }

  // Recorder callback type whose callback receives a copy of every packet read.
  static constexpr int kRecorderTypeRead = 8;

 private:
  // Makes the input of `source` for `lidar` (the client this stage serves).
  int create_input_(QuorLidarClient* lidar, const void* source);
  static void window_deliver_(void* ctx, QuorDataPacket* packet);
  static void window_release_(void* ctx, QuorDataPacket* packet);
  bool recorder_wanted_();

  ClientServices lidar_;
  StageClientReadConfig config_;
  StageClientReadConfig config_copy_;
  // The window is fed by the thread that carries point data; the mutex keeps it sound
  // when a lidar sends point data to more than one port.
  std::mutex misorder_mutex_;
  MisorderBufQueue misorder_queue_;
  QuorLidarSourceCtx ctx_;
  int32_t source_;
  LidarClientCommunication* lidar_comm_;
  int32_t state_ = 0;  // QuorLidarBase::STATE_*
  std::mutex state_mutex_;
  std::condition_variable state_cond_;
  std::unique_ptr<BaseInput> input_;
  std::atomic<uint64_t> oversize_dropped_{0};
  std::atomic<uint64_t> recorder_copies_skipped_{0};
};

class UdpInput : public BaseInput {
  friend class UdpInputTestSeam;

 public:
  UdpInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx, LidarClientCommunication* comm);
  ~UdpInput() override;

  // 0 after an orderly stop (or a stop during the queries); 1 when the lidar's UDP
  // settings cannot be obtained or are unusable, or the data port cannot be opened.
  int read_data() override;
  // Clears reading_ and wakes read_data's wait for the stop.
  void stop() override;

 private:
  // Body of one reader thread: -1 when its socket cannot be opened, else 0.
  int read_udp_(int port, bool data_port);
  int bind_udp_port_(uint16_t port);

 public:
  // False: drop (repeated sub_seq / idx).
  bool verify_quor_data_packet_counter(const QuorDataPacket& packet, bool* repeated);
  bool verify_quor_status_packet_counter(const QuorStatusPacket& packet, bool* repeated);
  // True for a jump.
  bool verify_counter_process(int current, int last) const;

 private:
  // Returns once reading_ is false (stop() says when).
  void wait_until_stopping_();

 public:
  static const int32_t kGetUdpPortIntervalMsArray[5];
  // Datagrams taken by one receive call on the data port (other ports take one).
  static constexpr int kReceiveBatch = 16;
  // The longest a packet of the data port waits for the deliver stage's wake-up while
  // datagrams come less than half of it apart.
  static constexpr uint64_t kWakeHoldNs = 100000;
  // The same for slower datagrams (under about 20k a second): there a wake-up of the reader
  // and one of the deliver stage per datagram are most of their CPU time, and a longer hold
  // lets one wake-up of each serve a run of them. Datagrams more than half of it apart are
  // not held.
  static constexpr uint64_t kSlowWakeHoldNs = 1000000;

 private:
  // Checks one received datagram of `n` (> 25) bytes that lies `offset` bytes into the pool
  // unit `buffer` (offset is the reader's receive offset, 0 or 16, and may switch to 16),
  // and hands a valid packet on from the start of the unit (*delivered then true; the unit
  // belongs to the read stage). Otherwise the unit stays the caller's.
  void handle_datagram_(char* buffer, int& offset, size_t n, bool* delivered);

 public:
  // Counter statistics (read under the counter mutex).
  uint64_t data_jumps() const;
  uint64_t data_repeats() const;
  uint64_t status_jumps() const;
  uint64_t status_repeats() const;
  // Reader threads started by the last read_data().
  int reader_threads() const { return reader_threads_.load(); }

 private:
  static uint64_t now_ms_();
  static uint64_t now_ns_();

  // The steps of read_udp_'s receive loop, in their order, on the reader's state.
  struct Receiver;
  // Holds at least one pool unit, and more up to the batch while the pool spares them;
  // false (after a pause of 1 ms) when the pool has none.
  bool take_units_(Receiver& rx);
  // Points the receive batch at the held units, the receive offset into each.
  void prepare_batch_(Receiver& rx);
  // Ends the hold of a held wake-up, then one receive call: its result.
  int receive_batch_(Receiver& rx, bool held_wake);
  // After a receive call that took nothing (`got` <= 0).
  void note_empty_receive_(Receiver& rx, int got, bool held_wake);
  // After a receive call of `got` datagrams: their receive time on the data port (else 0).
  uint64_t note_receive_(Receiver& rx, int got);
  // Hands on the `got` datagrams received `batch_offset` bytes into their units; a stop
  // seen after a delivery ends the batch and the loop.
  void handle_batch_(Receiver& rx, int got, int batch_offset);
  // After a batch: the wake-up goes out now, or its hold is set.
  void settle_wake_(Receiver& rx, int got, bool held_wake, uint64_t received_ns);
  void keep_owned_units_(Receiver& rx);

  LidarClientCommunication* comm_;
  int32_t report_interval_ms_ = 5000;
  uint16_t udp_port_;
  ip_mreq mreq_{};
  bool use_multicast_ = false;
  int32_t jump_threshold_ = 3;
  int32_t counter_min_ = 0;
  // Counter state; one lock because one port may carry data and status packets.
  mutable std::mutex counter_mutex_;
  uint16_t last_data_sub_seq_ = 0;
  uint16_t last_status_idx_ = 0;
  uint16_t counter_max_ = 65535;
  uint16_t first_data_count_ = 0;
  bool first_status_ = true;
  uint16_t zero_sub_seq_count_ = 0;
  uint64_t data_jumps_ = 0;
  uint64_t data_jumps_reported_ = 0;
  uint64_t data_report_ms_ = 0;
  uint64_t status_jumps_ = 0;
  uint64_t status_jumps_reported_ = 0;
  uint64_t status_report_ms_ = 0;
  uint64_t data_repeats_ = 0;
  uint64_t status_repeats_ = 0;
  std::atomic<bool> data_port_failed_{false};
  std::atomic<int> reader_threads_{0};
  // stop() clears reading_ under the mutex and signals; wait_until_stopping_ waits on it.
  std::mutex stop_mutex_;
  std::condition_variable stop_cond_;
};

}  // namespace quorvane
