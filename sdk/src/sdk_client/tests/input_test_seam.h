// The packet inputs' private steps for their tests: FileInputTestSeam, UdpInputTestSeam and
// PcapWalkerTestSeam are friends of their classes and name the steps without the trailing
// `_` (input_seam(in).read_packet(...) is in.read_packet_(...)). Each step keeps the
// contract its class's header gives it.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "quor_lidar_packet.h"
#include "stage_client_read.h"
#include "stage_client_read_file.h"
#include "stage_client_read_pcap.h"

namespace quorvane {

class FileInputTestSeam {
 public:
  explicit FileInputTestSeam(FileInput& in) : in_(in) {}

  int read_packet(QuorDataPacket* data, size_t* data_len, QuorDataPacket* message,
                  size_t* message_len, QuorStatusPacket* status, size_t* status_len,
                  int& version, bool& table) {
    return in_.read_packet_(data, data_len, message, message_len, status, status_len, version,
                            table);
  }

 private:
  FileInput& in_;
};

class UdpInputTestSeam {
 public:
  explicit UdpInputTestSeam(UdpInput& in) : in_(in) {}

  void handle_datagram(char* buffer, int& offset, size_t n, bool* delivered) {
    in_.handle_datagram_(buffer, offset, n, delivered);
  }

 private:
  UdpInput& in_;
};

class PcapWalkerTestSeam {
 public:
  explicit PcapWalkerTestSeam(PcapWalker& w) : w_(w) {}

  int open_stream(FILE* file, const char* name, bool report = true) {
    return w_.open_stream_(file, name, report);
  }
  bool read_next_packet() { return w_.read_next_packet_(); }

 private:
  PcapWalker& w_;
};

inline FileInputTestSeam input_seam(FileInput& in) { return FileInputTestSeam(in); }
inline UdpInputTestSeam input_seam(UdpInput& in) { return UdpInputTestSeam(in); }
inline PcapWalkerTestSeam walker_seam(PcapWalker& w) { return PcapWalkerTestSeam(w); }

}  // namespace quorvane
