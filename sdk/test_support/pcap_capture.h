// Real captures for the tests: tcpdump started on an interface with a filter (the tests'
// own ephemeral ports), stopped once the file holds what was sent; and a small reader of
// classic pcap records for checking and editing what tcpdump wrote (dropping a record makes
// the missing-fragment case from a real capture).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "pcap_writer.h"

namespace quortest {

// True when a tcpdump program can be run.
bool tcpdump_available();

class TcpdumpCapture {
 public:
  ~TcpdumpCapture();
  // Starts `tcpdump -i iface -U -Z root -w path [extra...] filter` and waits until it
  // listens. False with why() set when it cannot.
  bool start(const std::string& iface, const std::string& filter, const std::string& path,
             const std::vector<std::string>& extra = {}, double timeout_sec = 10.0);
  // Waits until the capture file holds at least `records` records, then stops tcpdump.
  bool finish(size_t records, double timeout_sec = 10.0);
  // Stops tcpdump (SIGINT) and reaps it.
  void stop();
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string path_, log_;
  std::string why_;
};

struct PcapFile {
  uint32_t magic = 0;
  uint32_t link_type = 0;
  Bytes header;                // the 24-byte global header
  std::vector<Bytes> records;  // captured bytes of each record
};
// Reads a classic pcap file in host byte order; false when it is not one.
bool read_pcap(const std::string& path, PcapFile* out);
// Writes `file` back, leaving out the record indexes in `drop`.
bool write_pcap(const std::string& path, const PcapFile& file, const std::vector<size_t>& drop = {});

}  // namespace quortest
