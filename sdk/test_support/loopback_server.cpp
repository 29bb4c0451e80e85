#include "loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace quortest {

namespace {

// 1: `fd` has the event, 0: time out, -1: stop or error.
int wait_fd(int fd, short events, int stop_fd, int timeout_ms) {
  for (;;) {
    // An interrupted poll starts again with the full timeout, so signals can lengthen a finite
    // wait.
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int rc = poll(p, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // The stop descriptor is looked at first, so a stop wins even when data is ready. Any event on
    // fd gives 1, a hang-up or error included; the recv or send that follows then reports it.
    if (p[1].revents) return -1;
    return 1;
  }
}

}  // namespace

long Conn::read_some(void* dst, size_t length, int timeout_ms) {
  int w = wait_fd(fd_, POLLIN, stop_fd_, timeout_ms);
  if (w <= 0) return -1;
  for (;;) {
    ssize_t n = recv(fd_, dst, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool Conn::read_exact(void* dst, size_t length) {
  char* p = static_cast<char*>(dst);
  size_t got = 0;
  while (got < length) {
    long n = read_some(p + got, length - got);
    if (n <= 0) return false;
    got += (size_t)n;
  }
  return true;
}

bool Conn::read_until(std::string* out, const std::string& terminator, size_t max) {
  char c;
  while (out->size() < max) {
    // Reading single bytes leaves whatever follows the terminator in the socket for the next read.
    // `max` limits the whole length of `out`, including text it held on entry.
    if (read_some(&c, 1) != 1) return false;
    out->push_back(c);
    if (out->size() >= terminator.size() &&
        out->compare(out->size() - terminator.size(), terminator.size(), terminator) == 0)
      return true;
  }
  return false;
}

bool Conn::write_all(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    int w = wait_fd(fd_, POLLOUT, stop_fd_, -1);
    if (w <= 0) return false;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process. MSG_DONTWAIT sends only what fits, so a full buffer leads back to wait_fd,
    // where a stop is noticed.
    ssize_t n = send(fd_, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool Conn::write_pieces(const std::string& data, const std::vector<size_t>& pieces, int gap_ms,
                        long limit) {
  size_t end = data.size();
  if (limit >= 0 && (size_t)limit < end) end = (size_t)limit;
  size_t off = 0;
  size_t i = 0;
  while (off < end) {
    // With 10 bytes of data, pieces {3, 0} and limit 8, the writes are 3, 1 and 4 bytes: a size of
    // 0 counts as 1, and the rest ends at the limit.
    size_t n = i < pieces.size() ? pieces[i] : end - off;
    if (n == 0) n = 1;
    if (n > end - off) n = end - off;
    if (i > 0 && gap_ms > 0 && !pause_ms(gap_ms)) return false;
    if (!write_all(data.data() + off, n)) return false;
    off += n;
    ++i;
  }
  return true;
}

bool Conn::pause_ms(int ms) {
  pollfd p = {stop_fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The deadline is fixed, so an interrupted poll waits only for the remainder. Less than a
    // millisecond left truncates to 0 and ends the pause.
    if (left <= 0) return true;
    int rc = poll(&p, 1, (int)left);
    if (rc > 0) return false;
  }
}

void Conn::wait_peer_close() {
  char buf[4096];
  while (read_some(buf, sizeof buf) > 0) {
  }
}

LoopbackServer::LoopbackServer(Handler handler, int backlog, bool accept)
    : handler_(std::move(handler)), accept_(accept) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || stop_fd_ < 0) {
    if (fd >= 0) close(fd);
    return;
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, (sockaddr*)&addr, sizeof addr) < 0 || listen(fd, backlog) < 0 ||
      getsockname(fd, (sockaddr*)&addr, &len) < 0) {
    close(fd);
    return;
  }
  // Both fields are set before the acceptor starts, because accept_loop_ reads listen_fd_ without
  // the lock. After a failure above, listen_fd_ stays -1 and ok() is false.
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  if (accept_) acceptor_ = std::thread([this] { accept_loop_(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  // The acceptor is joined first, so no worker can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the mutex: each worker takes it to count itself, so holding it here would
  // deadlock.
  for (auto& t : workers) t.join();
}

size_t LoopbackServer::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool LoopbackServer::wait_finished(size_t count, double timeout_sec) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                      [&] { return finished_ >= count; });
}

void LoopbackServer::accept_loop_() {
  for (;;) {
    if (wait_fd(listen_fd_, POLLIN, stop_fd_, -1) <= 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      Conn conn(fd, stop_fd_);
      handler_(conn);
      // The socket is closed before the count goes up, so once wait_finished() succeeds the
      // counted connections no longer hold descriptors.
      close(fd);
      std::lock_guard<std::mutex> inner(mutex_);
      ++finished_;
      cv_.notify_all();
    });
  }
}

int count_open_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace quortest
