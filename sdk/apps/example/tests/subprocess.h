// Runs a program as a child process with its standard output and error captured, and
// reserves loopback addresses for tests of a program that fixes its port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "child_process.h"
#include "free_port.h"

namespace xyztest {

using quortest::free_udp_port;
using quortest::run_program;
using quortest::RunResult;

// A TCP socket bound (not listening) to 127.0.0.N:port for an N of 2-254 that no one else
// holds: connections to that address and port are refused while it is held, and a test
// that needs a server there can release it and bind its own. Returns the socket (or -1)
// and the address text.
inline int reserve_loopback(uint16_t port, std::string* address) {
  std::random_device rd;
  const int start = 2 + (int)(rd() % 253);
  for (int i = 0; i < 253; ++i) {
    const int n = 2 + (start - 2 + i) % 253;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl((127u << 24) | (uint32_t)n);
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0) {
      *address = "127.0.0." + std::to_string(n);
      return fd;
    }
    close(fd);
  }
  return -1;
}

}  // namespace xyztest
