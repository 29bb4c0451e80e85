// Replay of packet captures in the classic pcap file format (no capture library: the
// walker below reads the file itself). Ethernet (one VLAN tag allowed) and Linux cooked
// captures; IPv4 UDP datagrams sent to one of the lidar's three ports are kept, fragmented
// datagrams reassembled in 64 slots chosen by the IPv4 identification, and the UDP
// payloads served one after another as a byte stream to the packet framing of the file
// input.
//
// Every length that comes from the file is checked (in signed 64-bit) before it is used:
// a record that fails a check is skipped. A lidar packet never spans datagrams, so the
// stream never joins two datagrams inside one packet: a packet whose datagram ends early
// reads short, and the framing's error then drops the rest of that datagram only
// (drop_datagram_), so one stray datagram to a lidar port loses only itself.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "stage_client_read_file.h"

namespace quorvane {

// The 16-byte record header, in file order (host byte order).
struct PcapPktHeader {
  uint32_t ts_sec;
  uint32_t ts_usec;
  uint32_t incl_len;
  uint32_t orig_len;
};

struct PcapSlot {
  uint16_t ip_id;
  uint32_t expected_offset;
  uint32_t length;
  uint8_t data[65536];
};

class PcapWalker {
  friend class PcapWalkerTestSeam;

 public:
  static constexpr size_t kBufferSize = 65536;
  static constexpr int kSlots = 64;
  static constexpr size_t kReadAhead = 1 << 20;
  static constexpr uint32_t kMagicUs = 0xa1b2c3d4u;
  static constexpr uint32_t kMagicNs = 0xa1b23c4du;
  static constexpr uint32_t kLinkEthernet = 1;
  static constexpr uint32_t kLinkCooked = 113;
  // Smallest payload that holds a packet's common header; shorter ones cannot start a
  // packet and are dropped (the framing would take a short header for the end).
  static constexpr uint32_t kMinPacket = kQuorCommonHeaderSize;

  PcapWalker(uint16_t data_port, uint16_t message_port, uint16_t status_port);
  ~PcapWalker();
  PcapWalker(const PcapWalker&) = delete;
  PcapWalker& operator=(const PcapWalker&) = delete;

  // 0, or -1 when the capture cannot be opened, its global header is short or it is not
  // a classic pcap file in host byte order (pcapng and byte-swapped files are refused);
  // `report` false keeps the failure out of the log (a retry of the same failure). A new
  // capture begins a new stream: what was left of the payload being served is forgotten.
  int open_file_(const char* filename, bool report = true);

 private:
  // The same over a stream the walker then owns (closed by close_file_).
  int open_stream_(FILE* file, const char* name, bool report = true);

 public:
  void close_file_();
  bool is_open() const { return file_ != nullptr; }
  // The open capture's descriptor, -1 when none is open.
  int fd() const { return file_ ? fileno(file_) : -1; }

  // Reads the next record into packet_buf_; false at the end of the capture (a truncated
  // last record ends it too). A record larger than the buffer is passed over and reported
  // with incl_len 0 and oversize_ set.
  bool pcap_next(PcapPktHeader& header);

 private:
  // Walks records until a complete UDP payload is ready (current_ set, read_pos_ 0);
  // false at the end of the capture or for an unsupported link type.
  bool read_next_packet_();

 public:
  // Serves up to `len` bytes of the payload stream (see the header comment); the count
  // served, 0 at the end.
  int read_fd_(char* buf, size_t len);
  // Drops what is left of the datagram being served (after a framing error).
  void drop_datagram_();

  // Counters (never reset, for logs and tests).
  uint64_t records_ = 0;         // records read
  uint64_t skipped_ = 0;         // records skipped by a bounds check
  uint64_t datagrams_ = 0;       // complete payloads served
  uint64_t dropped_ = 0;         // datagrams dropped by drop_datagram_ or as too short
  uint32_t link_type() const;

 private:
  bool take_record_(int64_t cap);
  static void log_refused_(const char* name, uint32_t magic);
  void release_current_();

  uint16_t ports_[3];
  FILE* file_ = nullptr;
  bool oversize_ = false;
  uint8_t* packet_buf_;
  uint8_t pcap_header_[24];
  PcapSlot* current_ = nullptr;
  int32_t read_pos_ = -1;
  // The payload being served was cut off before the end its packet's size field names.
  bool current_short_ = false;
  PcapSlot* slots_ = nullptr;  // the reassembly slots, made for the first fragment
  PcapSlot* single_;           // an unfragmented datagram
  char* io_buf_;  // the open capture's stdio buffer
};

// The pcap source of the read stage: the walker's payload stream read by the file input's
// framing, pacing, rounds and rewind; point data packets pass the re-ordering window when
// the correction is on. The ports are the descriptor's data, message and status ports.
class PcapInput : public FileInput {
 public:
  PcapInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx);

  // One round: -3 when the rounds are used up; -1 when the capture cannot be opened or is
  // refused (after a pause of about 100 ms, reported once per outage; 0 instead when the
  // input is stopped meanwhile); else the result of keep_reading_, the end of the capture
  // (-2) turned into 0.
  int read_data() override;

 private:
  int open_file_();

 protected:
  int read_fd_(char* buf, size_t len) override;

 public:
  // Datagrams whose rest was dropped after a framing error, over all rounds.
  uint64_t resyncs() const { return resyncs_; }
  const PcapWalker& walker() const { return walker_; }

 protected:
  // The datagram boundaries are known: drop the rest of the datagram in which the framing
  // failed and go on with the next one.
  bool resync_after_error_(int ret) override;
  int input_fd_() const override { return walker_.fd(); }

 private:
  PcapWalker walker_;
  uint64_t resyncs_ = 0;
  uint64_t round_resyncs_ = 0;
};

}  // namespace quorvane
