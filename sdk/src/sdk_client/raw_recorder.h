// Recorder of the raw diagnostic data that a lidar streams on request.
//
// Each recording is one message of the lidar, identified by a 32-bit message id and made of
// a serial-number datagram, a cause datagram and numbered data chunks (every datagram starts
// with a Raw4UdpHeader). RawReceiver receives the datagrams on the client's "raw_recorder"
// thread and hands them by message id to one RawSaver per recording. A RawSaver writes the
// chunks in sequence order into a temporary file of the save directory and renames it to
// "sn<serial>-<cause>[-incomplete].quor_raw" when the recording is complete or has stopped,
// then raises library message code 8. Every new recording first prunes the directory so that
// at most save_num recordings remain once it is saved.
//
// Threads: the receiver thread runs the receive loop and RawSaver::add_data; each saver adds a
// flush thread (writes the file) and a timer thread (ends the recording after silence and
// destroys the saver some time after it stopped). Both are plain threads joined by the saver.
//
// Locks of a saver: cache_mutex_ (chunk cache, next_seq_) is taken before status_mutex_
// (status_, activity_), never the other way round; name_mutex_ (sn_, cause_) is a leaf.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace quorvane {

class QuorLidarBase;
class QuorLidarClient;
class QuorThread;
class RawReceiver;

// The three waits of a recording; tests shorten them.
struct RawRecorderTimers {
  uint32_t gap_wait_ms = 1000;  // a missing chunk is given up after this long
  uint32_t silence_ms = 30000;  // a recording without datagrams for this long is ended
  uint32_t linger_ms = 120000;  // a stopped saver is destroyed after this long
};

// Starts one thread of a saver running fn(ctx), as std::thread does: it throws (for example
// std::system_error) when no thread can be made. Tests inject failures through it.
using RawThreadStart = std::function<std::thread(void* (*fn)(void*), void* ctx)>;

// One cached datagram (header included).
struct RawDataBuf {
  // Copies `len` bytes of `datagram`; an allocation that fails twice is fatal.
  RawDataBuf(const char* datagram, uint32_t len);
  ~RawDataBuf();
  RawDataBuf(const RawDataBuf&) = delete;
  RawDataBuf& operator=(const RawDataBuf&) = delete;

  bool is_valid() const { return data_ != nullptr; }

  char* data_ = nullptr;
  uint32_t len_ = 0;
};

class RawSaver {
 public:
  enum class Status : int32_t {
    STREAMING = 0,  // recording
    STOPPED = 1,    // complete or silent; waiting to be destroyed
    DESTROYED = 2,  // threads ended or ending
  };

  // Characters never kept in a serial number or cause.
  static const char* const invalid_filename_chars;
  // Longest serial number or cause kept, in bytes.
  static constexpr size_t kMaxNamePart = 64;

  // Starts the flush and timer threads, then prunes the save directory. When a thread cannot
  // be started the failure is logged, the saver is left DESTROYED without threads (it takes
  // no datagram) and the directory is not touched.
  RawSaver(QuorLidarBase* lidar, RawReceiver* receiver, uint32_t msg_id);
  // Shuts the saver down; its cache is empty afterwards.
  ~RawSaver();
  RawSaver(const RawSaver&) = delete;
  RawSaver& operator=(const RawSaver&) = delete;

  // One datagram of this recording (header included), on the receiver thread.
  void add_data(const char* datagram, uint32_t len);
  // Ends the recording (what was written is saved) and joins both threads.
  void shutdown();
  Status status();

  // A serial number or cause from the network as it goes into a file name: the text up to
  // its first NUL without invalid_filename_chars, control bytes and bytes above 0x7E, cut
  // to kMaxNamePart bytes; "unknown" when nothing is left.
  static std::string clean_name(const char* text, size_t len);

 private:
  static void* flush_thread_func(void* ctx);
  static void* timer_start_(void* ctx);
  void flush_loop_();
  void timer_loop_();
  // Writes one chunk; true when the file has ended (last chunk, or an error).
  bool save_to_tmp_file_(RawDataBuf* chunk);
  void finish_();
  void total_size_control_();
  void clear_cache_();
  void close_tmp_file_();
  // Wakes the flush thread after a status change (cache_mutex_ must not be held).
  void wake_flush_();
  // "[sn%s-%s-%u]" of the current names.
  std::string tag_();

  std::thread flush_thread_;
  std::mutex name_mutex_;
  std::string sn_;             // guarded by name_mutex_
  std::string cause_;          // guarded by name_mutex_
  std::string tmp_file_name_;  // flush thread only; empty until the first chunk
  std::string save_path_;
  uint32_t msg_id_;
  uint32_t keep_num_;
  int32_t tmp_fd_ = -1;  // flush thread only
  RawRecorderTimers timers_;
  uint32_t next_seq_ = 0;                            // guarded by cache_mutex_
  std::unordered_map<uint32_t, std::unique_ptr<RawDataBuf>> cache_;  // guarded by cache_mutex_
  std::mutex cache_mutex_;
  std::condition_variable flush_cond_;
  std::thread timer_thread_;
  std::mutex status_mutex_;
  Status status_ = Status::STREAMING;  // guarded by status_mutex_
  uint64_t activity_ = 0;              // datagrams seen; guarded by status_mutex_
  std::condition_variable status_cond_;
  int64_t last_seq_ = -1;        // flush thread only
  bool incomplete_ = false;      // flush thread only
  uint32_t chunks_written_ = 0;  // flush thread only
  QuorLidarBase* lidar_;
};

class RawReceiver {
 public:
  // Savers alive at once (recording, or finished and lingering), two threads each. A
  // datagram of a new message id finds no room beyond them and is dropped.
  static constexpr size_t kMaxSavers = 32;

  // The client's receiver: messages go through the client, datagrams are taken only from
  // the client's lidar address, and the loop runs until the thread given to watch_thread
  // (the client's "raw_recorder" thread) is shut down.
  RawReceiver(QuorLidarClient* lidar, int port, std::string save_path, uint32_t save_num);
  // General form. `lidar_ip` is the only sender accepted (IPv4, network byte order; 0
  // accepts nobody); the loop ends once *thread (read at every turn) is null or shut down.
  // A null `thread` makes the receiver watch its own slot, which watch_thread fills. Port 0
  // binds an ephemeral port (see bound_port()). `thread_start` starts the savers' threads
  // (empty: std::thread).
  RawReceiver(QuorLidarBase* lidar, int port, std::string save_path, uint32_t save_num,
              uint32_t lidar_ip, QuorThread* const* thread, RawRecorderTimers timers,
              RawThreadStart thread_start = RawThreadStart());
  ~RawReceiver();
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  // Thread function of the "raw_recorder" QuorThread; ctx is the receiver.
  static void* start(void* ctx);
  // For a receiver that watches its own slot: the thread running its loop, whose shutdown
  // ends it. Set once, before that thread starts; the slot is never written again, so a loop
  // told to end keeps reading the thread it was told by until it returns.
  void watch_thread(QuorThread* thread);

  // The local port while the socket is open, else 0.
  int bound_port() const { return bound_port_.load(); }
  // Read by each recording when it begins; the client may change both while the receiver
  // runs (later recordings take the new values).
  std::string save_path() const;
  void set_save_path(const std::string& path);
  uint32_t save_num() const { return save_num_.load(); }
  void set_save_num(uint32_t num) { save_num_.store(num); }
  const RawRecorderTimers& timers() const { return timers_; }
  const RawThreadStart& thread_start() const { return thread_start_; }

 private:
  void receive_loop_();
  bool shutting_down_() const;
  bool sender_ok_(uint32_t sender_ip);
  void destroy_savers_();
  // The saver of a new message id (owned by savers_), or null (logged) when there is no room
  // or it cannot be allocated.
  RawSaver* new_saver_(uint32_t msg_id);
  // Frees the savers whose threads have ended.
  void sweep_savers_();

  int32_t port_;
  mutable std::mutex save_path_mutex_;
  std::string save_path_;  // guarded by save_path_mutex_
  std::atomic<uint32_t> save_num_;
  QuorLidarBase* lidar_;
  std::unordered_map<uint32_t, std::unique_ptr<RawSaver>> savers_;  // receiver thread only
  uint32_t lidar_ip_;
  QuorThread* own_thread_ = nullptr;  // the own slot; see watch_thread
  QuorThread* const* thread_;
  RawRecorderTimers timers_;
  RawThreadStart thread_start_;
  std::atomic<int> bound_port_{0};
  uint32_t foreign_datagrams_ = 0;
  uint64_t full_drops_ = 0;         // datagrams of new ids dropped for want of room
  uint64_t full_drop_line_ms_ = 0;  // monotonic time of the last line about them
};

}  // namespace quorvane
