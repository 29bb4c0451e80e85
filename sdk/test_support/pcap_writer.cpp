/*
 * Builds test packets and capture files in memory, one layer at a time. udp() wraps a payload,
 * ipv4() wraps that datagram or a fragment of it, ethernet() or cooked() adds the link header, and
 * PcapWriter collects the frames until save() writes them out. Network headers are big-endian,
 * while the pcap headers are written little-endian.
 */
#include "pcap_writer.h"

#include <stdio.h>
#include <string.h>

namespace quortest {

namespace {

void put16be(Bytes& b, size_t at, uint32_t v) {
  b[at] = (uint8_t)(v >> 8);
  b[at + 1] = (uint8_t)v;
}

void append32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

// Ones' complement sum of 16-bit words. The fold loops because adding the carry can carry again:
// 0x1ffff becomes 0x10000, then 1.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

}  // namespace

Bytes ipv4(const Bytes& body, const Ipv4Options& o) {
  Bytes b(20, 0);
  // The low half counts 32-bit words, so 5 means 20 bytes. An override changes only this field;
  // the header stays 20 bytes long.
  b[0] = (uint8_t)(0x40 | (o.ihl ? o.ihl : 5));
  const uint32_t total = o.total_length >= 0 ? (uint32_t)o.total_length : 20 + body.size();
  put16be(b, 2, total);
  put16be(b, 4, o.id);
  // The offset is stored in units of 8 bytes: 1480 becomes 185.
  put16be(b, 6, (o.dont_fragment ? 0x4000 : 0) | (o.more_fragments ? 0x2000 : 0) |
                    ((o.offset_bytes / 8) & 0x1fff));
  b[8] = 64;
  b[9] = o.protocol;
  b[12] = 127, b[15] = 1;
  b[16] = 127, b[19] = 1;
  // The sum is taken last, over the finished header with its checksum field still zero.
  put16be(b, 10, ip_checksum(b.data(), 20));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes udp(uint16_t src_port, uint16_t dst_port, const Bytes& payload) {
  Bytes b(8, 0);
  put16be(b, 0, src_port);
  put16be(b, 2, dst_port);
  put16be(b, 4, (uint32_t)(8 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<Bytes> udp_ipv4(uint16_t dst_port, const Bytes& payload, uint16_t id, size_t mtu,
                            uint16_t src_port) {
  const Bytes body = udp(src_port, dst_port, payload);
  std::vector<Bytes> out;
  Ipv4Options o;
  o.id = id;
  if (!mtu || body.size() + 20 <= mtu) {
    out.push_back(ipv4(body, o));
    return out;
  }
  // Fragment offsets need multiples of 8, so an MTU of 1000 gives 976 bytes per fragment, not 980.
  // With an MTU of 1500, a 3000-byte body splits into 1480, 1480 and 40 bytes.
  const size_t per = (mtu - 20) / 8 * 8;
  for (size_t at = 0; at < body.size(); at += per) {
    const size_t n = body.size() - at < per ? body.size() - at : per;
    o.offset_bytes = (uint32_t)at;
    o.more_fragments = at + n < body.size();
    out.push_back(ipv4(Bytes(body.begin() + at, body.begin() + at + n), o));
  }
  return out;
}

Bytes ethernet(const Bytes& ip, bool vlan, uint16_t ether_type) {
  Bytes b(vlan ? 18 : 14, 0);
  for (int i = 0; i < 12; ++i) b[i] = (uint8_t)(i < 6 ? 0 : 2);
  if (vlan) {
    // The VLAN tag takes the usual type position and moves the real type to offset 16.
    put16be(b, 12, 0x8100);
    put16be(b, 14, 7);
    put16be(b, 16, ether_type);
  } else {
    put16be(b, 12, ether_type);
  }
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

Bytes cooked(const Bytes& ip, uint16_t ha_type, uint16_t protocol) {
  Bytes b(16, 0);
  put16be(b, 2, ha_type);
  put16be(b, 4, 6);
  put16be(b, 14, protocol);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

PcapWriter::PcapWriter(uint32_t link_type, uint32_t magic) {
  append32le(out_, magic);
  out_.push_back(2), out_.push_back(0), out_.push_back(4), out_.push_back(0);
  append32le(out_, 0);
  append32le(out_, 0);
  append32le(out_, 65535);
  append32le(out_, link_type);
}

PcapWriter& PcapWriter::record(const Bytes& frame, int64_t incl_len) {
  append32le(out_, ++ts_);
  append32le(out_, 0);
  append32le(out_, incl_len >= 0 ? (uint32_t)incl_len : (uint32_t)frame.size());
  append32le(out_, (uint32_t)frame.size());
  out_.insert(out_.end(), frame.begin(), frame.end());
  return *this;
}

PcapWriter& PcapWriter::raw(const Bytes& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

bool PcapWriter::save(const std::string& path) const {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(out_.data(), 1, out_.size(), f) == out_.size();
  return fclose(f) == 0 && ok;
}

}  // namespace quortest
