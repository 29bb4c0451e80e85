/*
 * Runs one background thread that accepts and serves connections in turn while the owner swaps the
 * reply script. The script, its framing and the position in it are shared under mutex_; the
 * descriptors are set before the thread starts and closed after it is joined. The eventfd is part
 * of each poll, so the destructor can wake a waiting thread.
 */
#include "serial_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quortest {

namespace {

constexpr int kRequestWaitMs = 1000;  // for the request's end
constexpr int kDrainWaitMs = 200;     // for the client's close after the reply
constexpr size_t kMaxRequest = 1 << 20;

// Waits for `fd` to be readable (or the stop): false on a stop or when `ms` passed.
bool wait_readable(int fd, int stop_fd, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    // The stop wins over pending data. A hang-up or error on `fd` also counts as readable, so the
    // caller's next call on it reports the condition.
    return r > 0 && (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
  }
}

}  // namespace

SerialPeer::SerialPeer() {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || stop_fd_ < 0) {
    if (fd >= 0) close(fd);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so the kernel picks a free one and getsockname fetches it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  thread_ = std::thread(&SerialPeer::serve_loop_, this);
}

SerialPeer::~SerialPeer() {
  if (thread_.joinable()) {
    // Nothing reads the eventfd back, so it stays readable and later waits fail at once too.
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void SerialPeer::set_replies(std::vector<std::string> replies, Framing framing) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_ = std::move(replies);
  framing_ = framing;
  next_ = 0;
}

size_t SerialPeer::served() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_;
}

void SerialPeer::serve_loop_() {
  for (;;) {
    if (!wait_readable(listen_fd_, stop_fd_, -1)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_(fd);
    close(fd);
  }
}

void SerialPeer::serve_(int fd) {
  std::string reply;
  Framing framing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= replies_.size()) return;
    // The reply counts as served from here, even if no request follows. The lock ends before any
    // socket work, so set_replies never waits for a client.
    reply = replies_[next_++];
    framing = framing_;
  }
  const char* end = framing == Framing::kHttp ? "\r\n\r\n" : "\n";
  std::string request;
  char buf[4096];
  while (request.find(end) == std::string::npos && request.size() < kMaxRequest) {
    if (!wait_readable(fd, stop_fd_, kRequestWaitMs)) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A client that closes its sending side early still gets the reply; one that stays silent for
    // kRequestWaitMs does not.
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  size_t done = 0;
  while (done < reply.size()) {
    // With MSG_NOSIGNAL a client that has gone yields an error here, not a SIGPIPE.
    const ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Read the rest, so that closing sends no reset that could take the reply with it.
  while (wait_readable(fd, stop_fd_, kDrainWaitMs)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

}  // namespace quortest
