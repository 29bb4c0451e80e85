// The test kit's writer of classic pcap captures and the frames that go in them (IPv4,
// UDP, Ethernet with or without a VLAN tag, Linux cooked headers), for cases that real
// captures made here cannot show. Everything is written by hand, byte by byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quortest {

typedef std::vector<uint8_t> Bytes;

struct Ipv4Options {
  uint16_t id = 1;
  bool dont_fragment = false;
  bool more_fragments = false;
  uint32_t offset_bytes = 0;  // multiple of 8
  uint8_t protocol = 17;
  // Overrides (for out-of-range headers): 0 keeps the computed value.
  uint8_t ihl = 0;
  int32_t total_length = -1;
};

// An IPv4 header (checksum filled in) in front of `body`.
Bytes ipv4(const Bytes& body, const Ipv4Options& o = Ipv4Options());
// A UDP header in front of `payload` (checksum 0).
Bytes udp(uint16_t src_port, uint16_t dst_port, const Bytes& payload);
// A whole datagram, or its fragments when `mtu` is set and it does not fit.
std::vector<Bytes> udp_ipv4(uint16_t dst_port, const Bytes& payload, uint16_t id = 1,
                            size_t mtu = 0, uint16_t src_port = 40000);
// Link headers.
Bytes ethernet(const Bytes& ip, bool vlan = false, uint16_t ether_type = 0x0800);
Bytes cooked(const Bytes& ip, uint16_t ha_type = 1, uint16_t protocol = 0x0800);

class PcapWriter {
 public:
  explicit PcapWriter(uint32_t link_type, uint32_t magic = 0xa1b2c3d4u);
  // A record of `frame`; `incl_len` overrides the captured length field (the bytes
  // written stay `frame`).
  PcapWriter& record(const Bytes& frame, int64_t incl_len = -1);
  // Raw bytes at the end (a cut-off record, say).
  PcapWriter& raw(const Bytes& bytes);
  const Bytes& bytes() const { return out_; }
  bool save(const std::string& path) const;

 private:
  Bytes out_;
  uint32_t ts_ = 0;
};

}  // namespace quortest
