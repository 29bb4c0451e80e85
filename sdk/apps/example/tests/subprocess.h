// Runs a program as a child process with its standard output and error captured, and
// reserves loopback addresses for tests of a program that fixes its port.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace xyztest {

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;  // when the child exited
  int signal = 0;        // when a signal ended it
  std::string out;
  std::string err;
};

// Runs `args` (args[0] is the program path). While the child runs, `on_output` (if set)
// sees the output so far and may return true to stop waiting for more (the child is then
// still waited for). A child still running at the deadline is killed.
inline RunResult run_program(const std::vector<std::string>& args, double timeout_sec,
                             const std::function<void(const RunResult&)>& on_output = nullptr) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  r.started = true;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(timeout_sec * 1000));
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int n = poll(p, 2, (int)left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, (size_t)got);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (on_output) on_output(r);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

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

// A UDP port of 127.0.0.1 that was free a moment ago.
inline uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace xyztest
