// A TCP server on 127.0.0.1 with an ephemeral port for tests: every accepted connection
// runs a handler on its own thread; stopping wakes every wait and joins all threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quortest {

// One accepted connection, seen from the server side. Every wait ends early when the
// server stops (the call then reports failure).
class Conn {
 public:
  Conn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  int fd() const { return fd_; }
  // Bytes read (> 0), 0 at the end of the stream, -1 on an error, a stop or when
  // `timeout_ms` (>= 0) passed without data.
  long read_some(void* dst, size_t length, int timeout_ms = -1);
  bool read_exact(void* dst, size_t length);
  // Reads until `out` ends with `terminator` (true) or the stream ends, fails or `max`
  // bytes came (false). `out` holds what was read in every case.
  bool read_until(std::string* out, const std::string& terminator, size_t max);
  bool write_all(const void* data, size_t length);
  bool write_all(const std::string& data) { return write_all(data.data(), data.size()); }
  // Writes `data` in pieces of the given sizes (the rest in one piece), pausing `gap_ms`
  // between pieces; stops after `limit` bytes when `limit` >= 0.
  bool write_pieces(const std::string& data, const std::vector<size_t>& pieces, int gap_ms,
                    long limit = -1);
  // Pauses; false when the server stops meanwhile.
  bool pause_ms(int ms);
  // Waits until the client closes its side (or the server stops).
  void wait_peer_close();

 private:
  int fd_;
  int stop_fd_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Conn&)>;
  // Listens at once. `backlog` is passed to listen(); with `accept` false, connections
  // are never accepted (they stay in the kernel's queue).
  explicit LoopbackServer(Handler handler, int backlog = 64, bool accept = true);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Connections whose handler has returned.
  size_t finished() const;
  bool wait_finished(size_t count, double timeout_sec) const;
  void stop();

 private:
  void accept_loop_();

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  bool accept_ = true;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  size_t finished_ = 0;
  bool stopped_ = false;
};

// Descriptors open in this process (entries of /proc/self/fd).
int count_open_fds();

}  // namespace quortest
