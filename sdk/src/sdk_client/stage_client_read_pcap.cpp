/*
 * Turns a packet capture into a byte stream of UDP payloads and replays it in rounds. The packet
 * loop of the base class pulls bytes through PcapInput::read_fd_ from the walker, which reads
 * records until take_record_ leaves a complete payload in current_ and then copies it out piece by
 * piece. No record is read while a payload is being served, so the slot behind current_ cannot be
 * overwritten. A framing error comes back through resync_after_error_, which releases that payload
 * so that the next read starts on a new datagram.
 */
#include "stage_client_read_pcap.h"

#include <stdlib.h>
#include <string.h>

#include "lidar_client.h"
#include "log.h"

namespace quorvane {

namespace {

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 0x08, 0x00 gives 0x0800.
inline uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

constexpr int64_t kSingleSize = (int64_t)PcapWalker::kBufferSize;

}  // namespace

PcapWalker::PcapWalker(uint16_t data_port, uint16_t message_port, uint16_t status_port)
    : ports_{data_port, message_port, status_port} {
  packet_buf_ = static_cast<uint8_t*>(calloc(1, kBufferSize));
  single_ = static_cast<PcapSlot*>(calloc(1, sizeof(PcapSlot)));
  io_buf_ = static_cast<char*>(malloc(kReadAhead));
  QUOR_CHECK(packet_buf_ && single_ && io_buf_, "pcap buffers cannot be allocated");
  // Before a capture is opened link_type() therefore gives 0, which is neither supported link
  // type.
  memset(pcap_header_, 0, sizeof pcap_header_);
}

PcapWalker::~PcapWalker() {
  // Must come before io_buf_ is freed: stdio uses that buffer until the stream is closed.
  close_file_();
  free(packet_buf_);
  free(slots_);
  free(single_);
  free(io_buf_);
}

// The link type is the last field of the 24-byte global header. It can be copied as it stands
// because open_stream_ accepts only captures in host byte order.
uint32_t PcapWalker::link_type() const {
  uint32_t v;
  memcpy(&v, pcap_header_ + 20, sizeof v);
  return v;
}

int PcapWalker::open_file_(const char* filename, bool report) {
  FILE* f = fopen(filename, "rb");
  if (!f) {
    if (report) QUOR_LOG(QUOR_LOG_ERROR, "open pcap fail file %s", filename);
    return -1;
  }
  return open_stream_(f, filename, report);
}

int PcapWalker::open_stream_(FILE* file, const char* name, bool report) {
  // The previous stream has to be closed first, since the new one is given the same io_buf_.
  close_file_();
  release_current_();
  // Fragments left in the slots belong to the previous stream.
  if (slots_) {
    for (int i = 0; i < kSlots; ++i) {
      slots_[i].ip_id = 0;
      slots_[i].expected_offset = 0;
      slots_[i].length = 0;
    }
  }
  if (!file) return -1;
  file_ = file;
  // Records are small: read the capture in large blocks.
  setvbuf(file_, io_buf_, _IOFBF, kReadAhead);
  if (fread(pcap_header_, 1, sizeof pcap_header_, file_) != sizeof pcap_header_) {
    if (report) QUOR_LOG(QUOR_LOG_ERROR, "read pcap header failed");
    close_file_();
    return -1;
  }
  uint32_t magic;
  memcpy(&magic, pcap_header_, sizeof magic);
  // The two formats differ in the unit of the record timestamps, which the walker does not use, so
  // both are read alike.
  if (magic != kMagicUs && magic != kMagicNs) {
    if (report) log_refused_(name, magic);
    close_file_();
    return -1;
  }
  return 0;
}

void PcapWalker::log_refused_(const char* name, uint32_t magic) {
  // This value reads the same in either byte order, so one comparison is enough; the swapped pcap
  // values below need their own.
  if (magic == 0x0a0d0d0au) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s is a pcapng capture, not supported: convert it to classic pcap (editcap -F pcap)",
             name);
  } else if (magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s is a pcap capture in the other byte order, not supported: convert it (editcap -F pcap)",
             name);
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "%s is not a pcap capture (magic 0x%08x)", name, magic);
  }
}

void PcapWalker::close_file_() {
  if (file_) fclose(file_);
  file_ = nullptr;
}

bool PcapWalker::pcap_next(PcapPktHeader& header) {
  oversize_ = false;
  if (!file_ || fread(&header, 1, sizeof header, file_) != sizeof header) return false;
  const int64_t incl = (int64_t)header.incl_len;
  if (incl > (int64_t)kBufferSize) {
    // Pass over it; a capture that ends inside it has ended.
    oversize_ = true;
    header.incl_len = 0;
    return fseeko(file_, (off_t)incl, SEEK_CUR) == 0;
  }
  return fread(packet_buf_, 1, (size_t)incl, file_) == (size_t)incl;
}

bool PcapWalker::read_next_packet_() {
  PcapPktHeader header;
  const uint32_t link = link_type();
  while (pcap_next(header)) {
    // Counts oversized records too, but not a truncated last one, for which pcap_next returns
    // false.
    ++records_;
    if (oversize_) {
      ++skipped_;
      continue;
    }
    if (link != kLinkEthernet && link != kLinkCooked) {
      QUOR_LOG(QUOR_LOG_ERROR, "pcap datalink not supported");
      return false;
    }
    if (take_record_((int64_t)header.incl_len)) return true;
  }
  return false;
}

// One record of `cap` captured bytes: true when it completed a datagram.
bool PcapWalker::take_record_(int64_t cap) {
  const uint8_t* p = packet_buf_;
  int64_t ip = 0;
  if (link_type() == kLinkEthernet) {
    if (cap < 14) return ++skipped_, false;
    const uint32_t type = be16(p + 12);
    if (type == 0x8100) {
      // The tag moves the real type field from byte 12 to byte 16 and the IPv4 header from byte 14
      // to byte 18. A second tag fails this test.
      if (cap < 18 || be16(p + 16) != 0x0800) return false;
      ip = 18;
    } else if (type == 0x0800) {
      ip = 14;
    } else {
      return false;
    }
  } else {
    if (cap < 16) return ++skipped_, false;
    if (be16(p + 2) != 1 || be16(p + 14) != 0x0800) return false;
    ip = 16;
  }
  const int64_t avail = cap - ip;  // captured bytes from the IPv4 header on
  if (avail < 20) return ++skipped_, false;
  const uint8_t* h = p + ip;
  if ((h[0] >> 4) != 4 || h[9] != 17) return false;
  const int64_t hl = (int64_t)(h[0] & 0x0f) * 4;
  const int64_t total = (int64_t)be16(h + 2);
  const uint32_t id = be16(h + 4);
  const uint32_t frag = be16(h + 6);
  const int64_t offset = (int64_t)(frag & 0x1fff) * 8;
  const bool more = (frag & 0x2000) != 0;
  const bool dont = (frag & 0x4000) != 0;
  // A total below the captured length is accepted, because short Ethernet frames are padded: with
  // 46 bytes available and a total of 32, the last 14 are ignored. A total above it means the
  // record was cut off. The lower bound keeps the byte counts computed below from going negative.
  if (hl < 20 || total > avail || total < (offset == 0 ? hl + 8 : hl)) return ++skipped_, false;

  if (offset == 0) {
    const uint32_t port = be16(h + hl + 2);
    if (port != ports_[0] && port != ports_[1] && port != ports_[2]) {
      QUOR_LOG(QUOR_LOG_INFO, "udp packet port does not match (%u), data is discarded", port);
      return false;
    }
    // A whole datagram bypasses the slots, so it leaves reassemblies in progress untouched.
    if (dont || !more) {
      const int64_t count = total - hl - 8;
      memcpy(single_->data, h + hl + 8, (size_t)count);
      single_->length = (uint32_t)count;
      current_ = single_;
      read_pos_ = 0;
      return true;
    }
  } else if (dont) {
    // Without a UDP header it cannot be tested against the ports: not ours to serve.
    return ++skipped_, false;
  }

  if (!slots_) {
    // Most captures hold no fragments: the slots (4 MiB) are made for the first one.
    slots_ = static_cast<PcapSlot*>(calloc(kSlots, sizeof(PcapSlot)));
    if (!slots_) {
      QUOR_LOG(QUOR_LOG_ERROR, "no memory for the reassembly of fragments, data is discarded");
      return ++skipped_, false;
    }
  }
  // The low six bits choose the slot, so ids 5 and 69 share slot 5, and the later one evicts an
  // unfinished datagram of the other.
  PcapSlot* s = &slots_[id & (kSlots - 1)];
  if (s->ip_id != id) {
    if (s->length != 0) QUOR_LOG(QUOR_LOG_WARN, "id %u != expect_id %u, data is discarded", id, s->ip_id);
    s->ip_id = (uint16_t)id;
    s->expected_offset = 0;
    s->length = 0;
  }
  // Fragments are accepted only in order. A late or repeated one is discarded and the slot kept,
  // so the expected fragment can still follow; a new first fragment starts the datagram over.
  if (offset != (int64_t)s->expected_offset) {
    if (offset != 0) {
      QUOR_LOG(QUOR_LOG_WARN, "offset %u != expect_offset %u, data is discarded", (unsigned)offset,
               s->expected_offset);
      return false;
    }
    QUOR_LOG(QUOR_LOG_WARN, "offset %u != expect_offset %u, reassemble new data", (unsigned)offset,
             s->expected_offset);
    s->expected_offset = 0;
    s->length = 0;
  }
  // The 8-byte UDP header is left out of the stored payload but counts in the fragment offsets. A
  // first fragment with total 1500 and a 20-byte header stores 1472 bytes and sets expected_offset
  // to 1480, where the next fragment must begin.
  const int64_t start = offset == 0 ? hl + 8 : hl;
  const int64_t count = total - start;
  if ((int64_t)s->length + count > kSingleSize) {
    QUOR_LOG(QUOR_LOG_ERROR, "packet buffer does not have enough space, %d + %d > %d", (int)s->length,
             (int)count, (int)kBufferSize);
    // After this reset the remaining fragments no longer match the expected offset and are
    // discarded too.
    s->expected_offset = 0;
    s->length = 0;
    return false;
  }
  memcpy(s->data + s->length, h + start, (size_t)count);
  s->length += (uint32_t)count;
  s->expected_offset += (uint32_t)(total - hl);
  if (more) return false;
  current_ = s;
  read_pos_ = 0;
  return true;
}

void PcapWalker::release_current_() {
  // Emptying the slot lets a later datagram with the same id start again at offset 0.
  if (current_) {
    current_->expected_offset = 0;
    current_->length = 0;
  }
  current_ = nullptr;
  read_pos_ = -1;
  current_short_ = false;
}

void PcapWalker::drop_datagram_() {
  // May be called with nothing being served; the count then stays as it is.
  if (current_) ++dropped_;
  release_current_();
}

int PcapWalker::read_fd_(char* buf, size_t len) {
  if (len == 0) return 0;
  size_t served = 0;
  while (served < len) {
    if (current_ && read_pos_ >= 0 && (uint32_t)read_pos_ < current_->length) {
      const size_t n = len - served < current_->length - (uint32_t)read_pos_
                           ? len - served
                           : current_->length - (uint32_t)read_pos_;
      memcpy(buf + served, current_->data + read_pos_, n);
      read_pos_ += (int32_t)n;
      served += n;
      continue;
    }
    if (current_) {
      // Used up. Inside a packet (this call has served bytes, or the payload ended before
      // its packet did) the stream stops here: the next datagram begins another packet.
      if (served > 0 || current_short_) return (int)served;
      release_current_();
    }
    while (true) {
      if (!read_next_packet_()) return (int)served;
      const uint32_t length = current_->length;
      uint32_t size = 0;
      if (length >= kMinPacket) {
        memcpy(&size, current_->data + offsetof(QuorCommonHeader, size), sizeof size);
        // Bytes after the packet are not served: a payload of 1100 bytes whose size field says
        // 1024 is cut to 1024. A size field below kMinPacket makes the datagram too short for the
        // next test.
        if (size < length) current_->length = size;
      }
      if (current_->length < kMinPacket) {
        // Too short for a packet header: it cannot start a packet.
        QUOR_LOG(QUOR_LOG_WARN, "pcap datagram of %u bytes is too short, data is discarded", length);
        drop_datagram_();
        continue;
      }
      // With a size of 1024 and a payload of 1000, reads stop after byte 1000 and then return 0
      // until drop_datagram_ releases the payload.
      current_short_ = size > current_->length;
      ++datagrams_;
      break;
    }
  }
  return (int)served;
}

// ---- PcapInput ------------------------------------------------------------------------------

PcapInput::PcapInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx)
    : FileInput(lidar, ctx, 0),
      walker_(ctx_.data_port, ctx_.message_port, ctx_.status_port) {}

int PcapInput::open_file_() { return walker_.open_file_(filename_, !open_failure_reported_); }

int PcapInput::read_fd_(char* buf, size_t len) { return walker_.read_fd_(buf, len); }

bool PcapInput::resync_after_error_(int ret) {
  walker_.drop_datagram_();
  ++resyncs_;
  // Logged in full for the first few of a round, then every 100th.
  if (++round_resyncs_ <= 10 || round_resyncs_ % 100 == 0)
    QUOR_LOG(QUOR_LOG_WARN, "%s %s framing error %d, rest of the datagram is discarded (%lu in this round)",
             lidar_.name(), filename_, ret, (unsigned long)round_resyncs_);
  return true;
}

int PcapInput::read_data() {
  // A rewind of 2 plays three rounds (round_ 0, 1 and 2); a negative one sets no limit. A failed
  // open does not use up a round.
  if (ctx_.rewind >= 0 && round_ > ctx_.rewind) return -3;
  // The open's refusals are logged, also after quiet rounds: the round begins once it is open.
  if (open_file_() != 0) {
    end_outage_of_empty_rounds_();
    // The read stage calls again at once: pause, and raise the message once per outage.
    if (!open_failure_reported_) {
      open_failure_reported_ = true;
      send_fatal_();
    }
    return sleep_us_((int64_t)kOpenRetryPauseMs * 1000) ? -1 : 0;
  }
  open_failure_reported_ = false;
  begin_round_();
  round_resyncs_ = 0;
  int ret = keep_reading_();
  walker_.close_file_();
  if (ret == -2) ret = 0;
  if (round_resyncs_ > 0)
    QUOR_LOG(QUOR_LOG_WARN, "%s %s: %lu datagrams discarded after framing errors in this round",
             lidar_.name(), filename_, (unsigned long)round_resyncs_);
  need_reset_ = true;
  ++round_;
  QUOR_LOG(QUOR_LOG_INFO, "%s rewind file %s %d/%d", lidar_.name(), filename_, round_, ctx_.rewind);
  return end_round_(ret);
}

}  // namespace quorvane
