// Stream inputs of the read stage: packets that follow each other without gaps in a byte
// stream. FileInput replays a raw packet file (rounds, rewind, pacing by volume or by packet
// time); TcpInput reads the TCP packet stream of a live lidar ("GET /start/ HTTP/1.0" on a
// new connection to its command port; a pause of 0.5 s ends the stream). A subclass that
// serves another byte stream overrides read_fd_ (the byte source) and read_data (one round).
//
// Framing results of read_packet_: the packet size (size - 44 for an angle table), 0 end of
// stream, -1 short read, -2 malformed header, -3 packet larger than its buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "quor_lidar_packet.h"
#include "consumer_producer.h"
#include "stage_client_read.h"

namespace quorvane {

class FileInput : public BaseInput {
  friend class FileInputTestSeam;

 public:
  // `read_buffer`: replay files through a read-ahead buffer of this many bytes (0 reads
  // straight from the descriptor).
  FileInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx,
            size_t read_buffer = kReadBufferSize);
  ~FileInput() override;

  // One round: -3 when the rounds are used up, -1 when the file cannot be opened (after a
  // pause of about 100 ms; 0 instead when the input is stopped meanwhile), else the result
  // of keep_reading_ with the end of the file (-2) turned into 0.
  int read_data() override;

 protected:
  // Reads exactly `len` bytes: `len`, or -1 at the end of the stream or on an error.
  virtual int read_fd_(char* buf, size_t len);

  // The packet loop: 0 stopped, -2 end of stream, -1 corrupted data or broken connection.
  int keep_reading_();

 private:
  // Reads one packet (see the header comment). On entry each length holds its buffer's
  // size; on success exactly one holds the packet size (none for an angle table).
  int read_packet_(QuorDataPacket* data, size_t* data_len, QuorDataPacket* message,
                   size_t* message_len, QuorStatusPacket* status, size_t* status_len,
                   int& version, bool& table);
  // Sleeps until the replay is back on its pace (in slices, ending early on a stop).
  void read_file_rate_control_(double ts_us, int bytes);

 public:
  // False for a negative play rate (refused).
  bool set_file_play_rate();

  static constexpr size_t kReadBufferSize = 1 << 20;
  static constexpr size_t kBufferSize = 65536;
  static constexpr double kOneYearUs = 3.1536e13;
  static constexpr int64_t kSleepSliceUs = 100000;
  static constexpr int kOpenRetryPauseMs = 100;
  static constexpr int kEmptyRoundPauseMs = 100;

  int32_t fd_ = -1;
  int32_t round_ = 0;
  const char* filename_;
  int32_t play_rate_mbps_ = 0;
  double play_rate_factor_ = 0.0;
  double start_time_us_ = 0.0;
  double first_ts_us_ = 0.0;
  double last_ts_us_ = 0.0;
  uint64_t bytes_read_ = 0;

 protected:
  static double now_us_();
  // Publishes a checked angle-table packet of `size` bytes to the client's cache.
  void publish_anglehv_table_(const char* table, size_t size);
  // Forgets read-ahead bytes (a new file or connection).
  void reset_read_buffer_() { rb_pos_ = rb_end_ = 0; }
  // Called after a framing error `ret` (< 0) of a file or pcap stream: true when the input
  // has skipped to a point where the next packet can begin, so the round goes on; false
  // (a plain byte stream) ends the round as corrupted.
  virtual bool resync_after_error_(int /*ret*/) { return false; }
  // Sleeps in slices while reading; false when the input was stopped. A wake-up of the
  // deliver stage held back by keep_reading_ goes out first.
  bool sleep_us_(int64_t us);
  // The descriptor the stream is read from (-1 when none is open).
  virtual int input_fd_() const { return fd_; }
  // True when that descriptor is a regular file.
  bool reads_regular_file_() const;
  // Round bounds of read_data (begin_round_ before an open that logs its success, after one
  // that logs only its refusals). After rounds that delivered no packet, a round's lines
  // stay out until it delivers one (once per outage, as for a file that cannot be opened),
  // and a round that delivers none pauses about 100 ms (ending early on a stop) before the
  // next one: the read stage calls again at once. A file that cannot be opened ends such an
  // outage. end_round_ returns `ret`.
  void begin_round_();
  void end_outage_of_empty_rounds_();
  void note_delivery_();
  int end_round_(int ret);

  bool open_failure_reported_ = false;
  bool round_delivered_ = false;
  bool empty_rounds_reported_ = false;

 private:
  int fill_read_buffer_();
  // The checked data or message packet of `size` bytes in `buffer` (a protocol-1 packet
  // upgraded to the start of the buffer), or null when it is refused.
  QuorDataPacket* checked_(char* buffer, int size, int version);

  // The two kinds of read_packet_ after the common header `head` (its framing results);
  // they read the rest and fill the lengths as read_packet_ says.
  int read_status_packet_(const QuorDataPacket& head, int version, QuorStatusPacket* status,
                          size_t* status_len, size_t* data_len, size_t* message_len);
  int read_data_packet_(QuorDataPacket& head, int version, QuorDataPacket* data, size_t* data_len,
                        QuorDataPacket* message, size_t* message_len, size_t* status_len,
                        bool& table);
  // Reads the rest of an angle table of `size` bytes (it fits the scratch buffer) whose
  // first `header_size` bytes are in `header`, and caches it when it is sound: -1 on a
  // short read, else the framing result.
  int read_anglehv_table_(const char* header, size_t header_size, uint32_t size);

  // What keep_reading_ has read of the stream, for its end's line.
  struct ReadCounts {
    uint64_t so_far = 0, data = 0, message = 0, status = 0;
  };
  // Holds a pool unit in each of keep_reading_'s three buffers (data, message, status);
  // false when the input was stopped during a wait for one.
  bool take_buffers_(char* bufs[3], uint64_t& waits, const char* name);
  // Logs the end of the stream (framing result `r` <= 0) and gives keep_reading_'s result.
  int end_of_stream_(int r, bool tcp, const char* name, ReadCounts counts);
  // Hands the packet of read_packet_'s result `r` on from its buffer (which then is
  // nulled), or logs a packet that fails its check or an angle table.
  void hand_on_(char* bufs[3], int r, int version, size_t data_len, size_t message_len,
                size_t status_len, bool table, ReadCounts& counts);

  // The deliver stage's wake batch of the running keep_reading_ (null outside it or when
  // the input is no regular file), and whether its enqueue stamp is to be read again.
  ConsumerProducer::WakeBatch* wake_ = nullptr;
  bool restamp_ = false;

  // Read-ahead buffer of the file.
  std::unique_ptr<char[]> rb_;
  size_t rb_size_ = 0;
  size_t rb_pos_ = 0;
  size_t rb_end_ = 0;
  // Angle tables of the stream are read and checked here before they are cached.
  std::unique_ptr<char[]> table_scratch_;
};

class LidarClientCommunication;

class TcpInput : public FileInput {
 public:
  TcpInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx, LidarClientCommunication* comm);
  // One connection: the result of keep_reading_ (-1 after any end of the stream, 0 after a
  // stop), -1 when no connection can be made, -2 when the start request cannot be sent.
  int read_data() override;

 protected:
  int read_fd_(char* buf, size_t len) override;

 public:
  static constexpr double kConnectTimeoutSec = 0.5;
  static constexpr int kRecvBufferSize = 0x40000;

  LidarClientCommunication* lidar_comm_;
};

}  // namespace quorvane
