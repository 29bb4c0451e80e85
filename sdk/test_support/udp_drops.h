// The kernel's count of datagrams it dropped on a UDP socket, for tests and benchmarks that
// must tell the kernel's drops from the library's.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quortest {

// Datagrams the kernel dropped on the UDP sockets bound to `port` (the last column of
// /proc/net/udp): a full receive buffer.
inline uint64_t kernel_drops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local;
    f >> sl >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
    std::string last, field;
    while (f >> field) last = field;
    drops += strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

}  // namespace quortest
