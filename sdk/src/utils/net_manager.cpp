/*
 * Talks to a device over TCP, with a fresh connection for each command, transfer or HTTP request.
 * Commands are single text lines; a text reply ends with an empty line, while transfers go on with
 * a 4-byte big-endian length, the payload and an MD5 text on the same socket. The public calls
 * build on get_connection, which returns a blocking socket, and on the helpers that read or write
 * a full buffer. Failures come back as negative numbers, some shifted by a fixed offset that tells
 * at which stage they arose.
 */
#include "net_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "log.h"
#include "md5.h"
#include "utils.h"

namespace quorvane {

namespace {

constexpr size_t kCommandBufferSize = 65536;
constexpr int kReplyCapacity = 65535;
constexpr size_t kHttpRequestBufferSize = 65536;
constexpr unsigned kSdkMajorVersion = 4;
constexpr unsigned kSdkMinorVersion = 0;

// The arguments must follow the order target, CRC, major, minor. %8x pads on the left with blanks,
// so 0x1f is sent as six blanks and "1f".
const char* const kHttpRequestFormat =
    "GET %s HTTP/1.1\r\nCache-Control: no-cache\r\nContest-length: 0\r\n"
    "Content-Type: text/html\r\nX-QUOR-CRC32: %8x\r\nX-QUOR-MAJOR-VERSION: %u\r\n"
    "X-QUOR-MINOR-VERSION: %u\r\nConnection: Closed\r\n\r\n";

// Splits seconds into whole seconds and microseconds: 2.5 becomes 2 and 500000.
timeval to_timeval(double t) {
  timeval tv;
  tv.tv_sec = (time_t)t;
  tv.tv_usec = (suseconds_t)(1000000.0 * (t - (double)tv.tv_sec));
  return tv;
}

// Uses the monotonic clock, so setting the system time neither shortens nor stretches a wait.
double now_sec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Waits until `fd` is writable: 1 ready, 0 time limit reached, -1 error. `t` > 0 is the
// limit in seconds, otherwise there is none. An interrupted wait goes on with the time
// that is left. poll has no limit on the descriptor's number (select has FD_SETSIZE).
int wait_writable(int fd, double t) {
  // The deadline is fixed once, so repeated interruptions cannot extend the wait.
  double deadline = now_sec() + t;
  for (;;) {
    pollfd p = {fd, POLLOUT, 0};
    int rc;
    if (t > 0) {
      double left = deadline - now_sec();
      // ppoll rejects a negative time; zero makes it check once and return.
      if (left < 0) left = 0;
      timespec ts;
      ts.tv_sec = (time_t)left;
      ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
      rc = ppoll(&p, 1, &ts, nullptr);
    } else {
      rc = ppoll(&p, 1, nullptr, nullptr);
    }
    if (rc < 0 && errno == EINTR) continue;
    // A socket whose connect failed also wakes ppoll, so 1 means only that the attempt is over.
    // The caller has to ask for the outcome.
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

// Adapts read() to the reader signature of the response parser; ctx must point to an int
// descriptor that outlives the parsing.
long read_fd(void* ctx, char* dst, size_t length) {
  return read(*static_cast<int*>(ctx), dst, length);
}

// A target goes into the request line verbatim: it must be non-empty and free of blanks
// and control bytes, so that it cannot add header lines or a second request.
bool url_is_safe(const char* url) {
  if (!url || !*url) return false;
  // Read as unsigned bytes, so that values from 0x80 up are not taken for negative numbers and
  // refused as control characters.
  for (const unsigned char* p = (const unsigned char*)url; *p; ++p) {
    if (*p <= 0x20 || *p == 0x7F) return false;
  }
  return true;
}

// Looks only at [begin, end) and needs no NUL, which keeps a header search from running on into
// the body. The match is case-sensitive, and an empty or reversed range gives null.
const char* find_in(const char* begin, const char* end, const char* needle) {
  size_t n = strlen(needle);
  if (end <= begin || (size_t)(end - begin) < n) return nullptr;
  return static_cast<const char*>(memmem(begin, (size_t)(end - begin), needle, n));
}

// Emulates sscanf(text, "HTTP/1.%d %d ") without reading past the text or overflowing:
// the number of fields read.
int scan_status_line(const char* text, int* minor, int* status) {
  static const char kPrefix[] = "HTTP/1.";
  if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* p = text + sizeof kPrefix - 1;
  int* fields[2] = {minor, status};
  // "HTTP/1.1 200 OK" stores 1 and 200 and returns 2. "HTTP/1.1 OK" stops at the second field,
  // returns 1 and leaves *status as it was.
  for (int i = 0; i < 2; ++i) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return i;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
      // Stops accumulating long before v could overflow but still consumes the remaining digits;
      // the value is then cut to the int range.
      if (v < 100000000000LL) v = v * 10 + (*p - '0');
      ++p;
    }
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    *fields[i] = negative ? -(int)v : (int)v;
  }
  return 2;
}

// take_reply treats the two failures differently: kNone lets the reading go on, kInvalid ends the
// request.
enum class LengthParse { kNumber, kNone, kInvalid };

// The Content-Length value starting at `p` (blanks and tabs skipped), read no further
// than `end`: an unsigned 64-bit decimal. A sign or a value beyond 64 bits is invalid.
LengthParse parse_content_length(const char* p, const char* end, uint64_t* value) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p < end && (*p == '-' || *p == '+')) return LengthParse::kInvalid;
  if (p >= end || *p < '0' || *p > '9') return LengthParse::kNone;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    unsigned d = (unsigned)(*p - '0');
    // Tested before multiplying. At v = 1844674407370955161 a next digit of 5 gives exactly the
    // 64-bit maximum and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return LengthParse::kInvalid;
    v = v * 10 + d;
    ++p;
  }
  *value = v;
  return LengthParse::kNumber;
}

}  // namespace

// Takes "ip" or "ip:port"; a valid port in the text wins over the argument. Text too long for ip_
// leaves ip_ empty, so later connection attempts fail when the address is parsed.
NetManager::NetManager(const char* ip_addr, uint16_t port, double timeout_sec)
    : port_(port), timeout_(timeout_sec) {
  QUOR_CHECK((ip_addr), "null ip_addr");
  ip_[0] = 0;
  // Written as a negated comparison so that NaN is raised to the minimum too.
  if (!(timeout_ >= kMinReadTimeoutSec)) timeout_ = kMinReadTimeoutSec;

  size_t len = strlen(ip_addr);
  if (len >= sizeof ip_) {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid ip_addr:port %s:%hu", ip_addr, port);
    return;
  }
  const char* colon = strchr(ip_addr, ':');
  if (!colon) {
    memcpy(ip_, ip_addr, len + 1);
    return;
  }
  size_t ip_len = (size_t)(colon - ip_addr);
  memcpy(ip_, ip_addr, ip_len);
  ip_[ip_len] = 0;

  // The port must be all digits and within 1..65535; anything else keeps `port`.
  const char* digits = colon + 1;
  long value = 0;
  bool ok = *digits != 0;
  for (const char* p = digits; ok && *p; ++p) {
    if (*p < '0' || *p > '9') {
      ok = false;
    } else {
      // The range is tested after each digit, so a long run of digits stops the loop before value
      // can overflow. "70000" fails at its last digit, and "0" passes the loop but is turned down
      // by the test for at least 1.
      value = value * 10 + (*p - '0');
      if (value > 65535) ok = false;
    }
  }
  if (ok && value >= 1) {
    port_ = (uint16_t)value;
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "Invalid ip_addr:port %s", ip_addr);
  }
}

// Accepts numeric IPv4 text only, with no name lookup; the result is 1 for a valid address and 0
// for malformed text.
int NetManager::quor_inet_pton(const char* text, in_addr* address) {
  return inet_pton(AF_INET, text, address);
}

namespace {

// The options of a new connection's socket, and non-blocking mode for the connect: 0, or
// get_connection's code of the step that failed (-3 .. -9).
inline int prepare_socket(int fd, const char* ip, double t, int recv_buffer_size) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot setsockopt keepalive", ip);
    return -3;
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot setsockopt tcp_nodelay", ip);
    return -4;
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot setsockopt tcp_quickack", ip);
    return -5;
  }
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer_size, sizeof recv_buffer_size) < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s cannot setsockopt rcvbuf", ip);
    return -6;
  }
  // This limit stays on the socket after connecting: a later read that gets nothing for t seconds
  // fails instead of blocking. With t = 0 reads have no limit.
  if (t != 0) {
    timeval tv = to_timeval(t);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "Error: setsockopt");
      return -7;
    }
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: fcntl F_GETFL");
    return -8;
  }
  // Non-blocking mode lets connect return at once, so that the wait can have a limit of its own.
  // get_connection removes the flag again.
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: fcntl F_SETFL");
    return -9;
  }
  return 0;
}

}  // namespace

// Returns a connected blocking socket that the caller must close, or a code from -1 to -17 naming
// the step that failed. Each round starts with a new socket, and only a refused connection leads
// to another round.
int NetManager::get_connection(const char* ip, uint16_t port, double t, int recv_buffer_size) {
  for (;;) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) {
      int e = errno;
      QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' Error: Could not create socket %d, fd=%d", strerror(e), e,
               fd.get());
      return -1;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!ip || quor_inet_pton(ip, &addr.sin_addr) != 1) {
      int e = errno;
      QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' inet_pton error %d", strerror(e), e);
      return -2;
    }
    const int prepared = prepare_socket(fd.get(), ip, t, recv_buffer_size);
    if (prepared != 0) return prepared;
    // A result of 0 means the connection already stands, and the wait is skipped.
    int rc = connect(fd.get(), (sockaddr*)&addr, sizeof addr);
    if (rc < 0) {
      if (errno != EINPROGRESS) {
        int e = errno;
        QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' error=%d", strerror(e), e);
        return -14;
      }
      int ready = wait_writable(fd.get(), t);
      if (ready < 0) {
        int e = errno;
        QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' read %d", strerror(e), e);
        return -10;
      }
      if (ready == 0) {
        QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' get_connection timeout for %0.5fs, fd: %d", strerror(errno), t,
                 fd.get());
        return -13;
      }
      // Being writable does not prove success; the outcome of a non-blocking connect is read from
      // SO_ERROR.
      int valopt = 0;
      socklen_t optlen = sizeof valopt;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &valopt, &optlen) < 0) {
        QUOR_LOG(QUOR_LOG_ERROR, "Error: getsockopt");
        return -11;
      }
      // Nobody listens on the port yet, for instance while the device starts. Each retry takes
      // 0.01 off t, so 0.5 allows about 50 attempts, and t = 0 gives up after the first. The
      // reduced t also becomes the receive limit of the next socket.
      if (valopt == ECONNREFUSED) {
        fd.reset();
        usleep(10000);
        t -= 0.01;
        if (t <= 0.00001) {
          QUOR_LOG(QUOR_LOG_ERROR, "ECONNREFUSED");
          return -17;
        }
        continue;
      }
      if (valopt != 0) {
        QUOR_LOG(QUOR_LOG_WARN, "connect valopt %d", valopt);
        return -12;
      }
    }
    // Back to blocking mode: the read and write helpers would take EAGAIN for a failure.
    int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "Error: fcntl F_GETFL");
      return -15;
    }
    if (fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "Error: fcntl F_SETFL");
      return -16;
    }
    return fd.release();
  }
}

// Connects to the stored address. The codes are shifted by -200, so a timeout of -13 arrives as
// -213 and stays apart from the codes of the command step.
int NetManager::get_connection(double timeout_sec, int recv_buffer_size) {
  int ret = get_connection(ip_, port_, timeout_sec, recv_buffer_size);
  if (ret < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error opening tcp connection (%s:%d), ret=%d", ip_, port_, ret);
    return ret - 200;
  }
  return ret;
}

// All or nothing: returns length, or -1 on an error, a receive timeout or an end of stream before
// the last byte. Bytes already stored are then not reported. A length of 0 returns 0 without
// reading.
long NetManager::recv_full_buffer(int fd, char* buffer, size_t length, int flags) {
  size_t got = 0;
  while (got < length) {
    // Flags of 0 or -1 select plain read(), which works on descriptors other than sockets too.
    ssize_t n = (flags == 0 || flags == -1) ? read(fd, buffer + got, length - got)
                                             : recv(fd, buffer + got, length - got, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return -1;
    got += (size_t)n;
  }
  return (long)length;
}

long NetManager::write_full_buffer(int fd, const void* buffer, size_t length) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  bool is_socket = true;
  while (done < length) {
    ssize_t n;
    if (is_socket) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
      // the process.
      n = send(fd, p + done, length - done, MSG_NOSIGNAL);
      // send() refuses files, pipes and terminals with ENOTSOCK before any byte is written, so the
      // loop switches to write() and repeats the same piece. This lets the function serve standard
      // output and recv_file's target as well.
      if (n < 0 && errno == ENOTSOCK) {
        is_socket = false;
        continue;
      }
    } else {
      n = write(fd, p + done, length - done);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return (long)n;
    }
    if (n == 0) return -1;
    done += (size_t)n;
  }
  return (long)length;
}

// Sends over a connection of the caller, who keeps ownership: fd is not closed here, on failure
// either.
int NetManager::send_command_with_fd(int fd, char* reply, int* reply_len, const char* format,
                                     ...) {
  va_list args;
  va_start(args, format);
  int ret = send_command_with_fd_v_(fd, reply, reply_len, format, args);
  va_end(args);
  return ret;
}

// Formats the command, sends it with a newline and, when reply is given, reads until an empty line
// arrives. Returns fd on success. Codes -1 to -4 concern the sending, -6 to -8 the reply.
int NetManager::send_command_with_fd_v_(int fd, char* reply, int* reply_len, const char* format,
                                        va_list args) {
  char* line = static_cast<char*>(malloc(kCommandBufferSize));
  if (!line) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: command too long %s", format);
    return -1;
  }
  // An empty command is refused like a failed format. vsnprintf returns the length it wanted, so a
  // value at or above the buffer size means the text was cut.
  int n = vsnprintf(line, kCommandBufferSize, format, args);
  if (n <= 0 || (size_t)n >= kCommandBufferSize) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: command too long %s", format);
    free(line);
    return -1;
  }
  // Together with this test the longest accepted command has 65534 characters.
  if ((size_t)n == kCommandBufferSize - 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: command too long %s", line);
    free(line);
    return -2;
  }
  // The newline overwrites the terminating NUL, so from here on line must be used with its length
  // and not as a string.
  line[n] = '\n';
  long sent = write_full_buffer(fd, line, (size_t)n + 1);
  free(line);
  if (sent < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: send failed %d", (int)sent);
    return -3;
  }
  if (sent != n + 1) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: partial sent %d vs %d", (int)sent, n + 1);
    return -4;
  }
  // Without a reply buffer the answer stays unread in the socket; the transfers rely on this to
  // read their binary data themselves.
  if (!reply) return fd;

  // *reply_len is the capacity on entry and the number of received bytes on success. A null
  // pointer or a value below 1 gives -7, although the command has been sent by then.
  int capacity = reply_len ? *reply_len : 0;
  if (capacity < 1) return -7;
  int received = 0;
  while (received < capacity) {
    ssize_t r = recv(fd, reply + received, (size_t)(capacity - received), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s'  %d", strerror(errno), (int)r);
      return -6;
    }
    // The peer closed before the empty line came, so the reply is incomplete.
    if (r == 0) return -8;
    // Only the newly received bytes (and the one before them) can complete the pair.
    int from = received > 0 ? received - 1 : 0;
    received += (int)r;
    if (received >= 2 && memmem(reply + from, (size_t)(received - from), "\n\n", 2)) {
      *reply_len = received;
      // The reply is not terminated here; a caller that wants a string needs one spare byte beyond
      // the capacity it passed.
      return fd;
    }
  }
  // The buffer filled up without an empty line. Its last byte is given up so that the log can
  // print it as a string.
  reply[capacity - 1] = 0;
  QUOR_LOG(QUOR_LOG_ERROR, "Error: invalid reply %s %d %d", reply, received, capacity);
  return -7;
}

// On success the open connection passes to the caller, who must close it. On failure it is closed
// here.
int NetManager::send_command_return_fd(char* reply, int* reply_len, const char* format, ...) {
  int fd = get_connection(timeout_, kRecvBufferSize);
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send command cmd=%s", format);
    return fd;
  }
  va_list args;
  va_start(args, format);
  int ret = send_command_with_fd_v_(fd, reply, reply_len, format, args);
  va_end(args);
  if (ret < 0) {
    close(fd);
    QUOR_LOG(QUOR_LOG_ERROR, "Error: send command failed");
    return ret;
  }
  return fd;
}

char* NetManager::send_command_and_get_reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* reply = send_command_and_get_reply_v_(format, args);
  va_end(args);
  return reply;
}

// Returns the reply as a string that the caller must free, or null. A failed connection or
// exchange is tried once more, so the device may receive the same command twice; a malformed reply
// is not retried.
char* NetManager::send_command_and_get_reply_v_(const char* format, va_list args) {
  // One byte more than the capacity, for the NUL behind a reply that fills it completely.
  char* reply = static_cast<char*>(malloc((size_t)kReplyCapacity + 1));
  if (reply) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = get_connection(timeout_, kRecvBufferSize);
      if (fd < 0) {
        QUOR_LOG(QUOR_LOG_WARN, "get_connection failed in %lf second", timeout_);
        continue;
      }
      // Set anew for each attempt, because the call uses it for input and output.
      int reply_len = kReplyCapacity;
      va_list copy;
      // Formatting consumes a va_list, and args is needed again for the second attempt and for the
      // log line at the end.
      va_copy(copy, args);
      int ret = send_command_with_fd_v_(fd, reply, &reply_len, format, copy);
      va_end(copy);
      if (ret < 0) {
        close(fd);
        continue;
      }
      reply[reply_len] = 0;
      char* last = strrchr(reply, '\n');
      char* result = nullptr;
      // The last newline must be the second of a pair, and it is cut off: "ok\n\n" becomes "ok\n".
      // In "a\n\nb\n" the last newline follows a letter, so the reply is refused.
      if (last && last > reply && last[-1] == '\n') {
        *last = 0;
        result = strdup(reply);
      } else {
        QUOR_LOG(QUOR_LOG_ERROR, "Error: invalid reply: %s", reply);
      }
      close(fd);
      free(reply);
      return result;
    }
    free(reply);
  }
  // Reached when the reply buffer could not be allocated or both attempts failed. A command beyond
  // 1023 characters is shortened in the log only.
  char command[1024];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(command, sizeof command, format, copy);
  va_end(copy);
  QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send command %s", command);
  return nullptr;
}

// Returns 0 once a well-formed reply has arrived; its text is not examined, so an error message
// from the device counts as success.
int NetManager::send_command_and_free_reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* reply = send_command_and_get_reply_v_(format, args);
  va_end(args);
  if (!reply) return -1;
  free(reply);
  return 0;
}

int NetManager::send_command_and_print_reply(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int ret = send_command_and_print_reply_v_(format, args);
  va_end(args);
  return ret;
}

int NetManager::send_command_and_print_reply_v_(const char* format, va_list args) {
  char* reply = send_command_and_get_reply_v_(format, args);
  if (!reply) return -1;
  // The whole reply, however long (configuration dumps and help texts run past 4 KiB).
  write_full_buffer(STDOUT_FILENO, reply, strlen(reply));
  free(reply);
  return 0;
}

// Sends one GET and reads the response into the caller's buffer, header and body together.
// *content points into that buffer, so it must not be freed and lives only as long as the buffer
// does. A port of 0 selects the stored one.
int NetManager::http_get(const char* url, char* buffer, size_t buffer_size, int* status_code,
                         char** content, int* content_length, double timeout_sec,
                         uint16_t port) {
  QUOR_CHECK((status_code), "null status_code");
  if (buffer_size == 0 || !buffer) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get_url %s with 0 size buffer", url ? url : "(null)");
    return -1;
  }
  if (buffer_size == 1) {
    buffer[0] = 0;
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get_url %s with 1 size buffer", url ? url : "(null)");
    return -1;
  }
  if (!url_is_safe(url)) {
    QUOR_LOG(QUOR_LOG_ERROR, "refuse to get_url with a blank or control character: '%s'",
             url ? url : "(null)");
    return -1;
  }
  if (port == 0) port = port_;

  char* request = static_cast<char*>(calloc(1, kHttpRequestBufferSize));
  if (!request) return -1;
  uint32_t crc = QuorUtils::calculate_http_crc32(url, (unsigned)strlen(url), true);
  int request_len = snprintf(request, kHttpRequestBufferSize, kHttpRequestFormat, url, crc,
                             kSdkMajorVersion, kSdkMinorVersion);
  // snprintf returns the full length it needed, so this also catches a request that was cut.
  if (request_len < 0 || (size_t)request_len >= kHttpRequestBufferSize) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get_url %s: request too long", url);
    free(request);
    return -1;
  }

  QUOR_LOG(QUOR_LOG_INFO, "Requesting %s from %s:%d", url, ip_, port);
  UniqueFd conn(get_connection(ip_, port, timeout_sec, kRecvBufferSize));
  // A plain copy for the calls below; conn stays the owner.
  int fd = conn.get();
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' Error opening HTTP connection (%s:%d)", strerror(errno), ip_,
             port);
    free(request);
    // Passes on the connection code as it is, without the -200 shift of the two-argument
    // get_connection.
    return conn.release();
  }

  ssize_t sent;
  do {
    sent = send(fd, request, (size_t)request_len, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != request_len) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error sending %s (%d != %d)", request, (int)sent, request_len);
    free(request);
    return (int)sent;
  }
  free(request);

  // The parser gets its bytes through a function and a context, so it does not depend on a socket.
  int ret = http_read_response_(read_fd, &fd, fd, url, buffer, buffer_size, status_code, content,
                                content_length);
  return ret;
}

namespace {

// http_read_response_'s result while the reply's header is not whole yet.
constexpr int kReadOn = 1;

// Reads into [dst, dst + rest) until it is full or the source ends: true when full.
inline bool read_rest(NetManager::ReadFn read_fn, void* ctx, char* dst, size_t rest) {
  size_t got = 0;
  while (got < rest) {
    long r = read_fn(ctx, dst + got, rest - got);
    // An interrupted read is repeated; another error or an end of data leaves the loop, and the
    // count then decides.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  return got == rest;
}

// The body of `length` bytes that starts at `body` (the bytes up to *pos are in): reads
// the rest of it, up to `limit`, and checks the reply's CRC. 0, or -9, -11, -12, -14.
inline int take_body(NetManager::ReadFn read_fn, void* ctx, const char* url, char* buffer,
                     size_t buffer_size, char* body, uint64_t length, char** pos, char* limit,
                     char** content, int* content_length) {
  uint64_t received = (uint64_t)(*pos - body);
  uint64_t room = (uint64_t)(limit - *pos);
  // Bytes still to come must fit before limit, and the length must fit the int it is reported in.
  // With 1000 bytes of buffer, 300 bytes in, 100 of them body, a length of 900 needs 800 more but
  // only 699 fit, so the result is -11.
  if (length > received && (length - received > room || length > 0x7FFFFFFF)) {
    QUOR_LOG(QUOR_LOG_ERROR,
             "not enough buffer to get_url %s. buffer_size=%lu response=%s received=%d "
             "content_length=%llu",
             url, (unsigned long)buffer_size, buffer, (int)received, (unsigned long long)length);
    return -11;
  }
  // Set before the body is whole, so both may hold values although the call then fails; the return
  // code must be checked first.
  if (content) *content = body;
  if (content_length) *content_length = (int)length;
  if (length > received) {
    size_t rest = (size_t)(length - received);
    if (!read_rest(read_fn, ctx, *pos, rest)) {
      QUOR_LOG(QUOR_LOG_WARN, "cannot received full %s", buffer);
      return -12;
    }
    *pos += rest;
    **pos = 0;
  } else if (length < received) {
    QUOR_LOG(QUOR_LOG_WARN, "received too much %s %lld %d %lld", buffer, (long long)length, (int)received,
             (long long)length - (long long)received);
    // Bytes beyond the announced length make the response invalid instead of being dropped.
    return -14;
  }
  // Gets the buffer from its start, header included, and therefore runs only after the body is
  // complete and terminated.
  if (QuorUtils::verify_http_crc32(buffer, nullptr) < 0) {
    QUOR_LOG(QUOR_LOG_WARN, "crc32 check failed.");
    return -9;
  }
  return 0;
}

// The reply whose header ends at `blank`: its status line into *status_code and, with a
// length, its body (take_body). kReadOn while the length has no digits yet, else 0, or
// -9 .. -15.
inline int take_reply(NetManager::ReadFn read_fn, void* ctx, const char* url, char* buffer,
                      size_t buffer_size, const char* blank, char** pos, char* limit,
                      int* status_code, char** content, int* content_length) {
  int minor = 0;
  if (scan_status_line(buffer, &minor, status_code) < 2) {
    QUOR_LOG(QUOR_LOG_WARN, "bad response from %s. response=%s", url, buffer);
    return -10;
  }
  // The search ends at the blank line, so the same words in the body do not count. Two spellings
  // are recognised; with neither, the result is -15.
  const char* name = find_in(buffer, blank, "Content-Length:");
  if (!name) name = find_in(buffer, blank, "content-length:");
  if (!name) {
    QUOR_LOG(QUOR_LOG_WARN, "no content-length: %s", buffer);
    return -15;
  }
  uint64_t length = 0;
  // Both spellings are 15 characters long, colon included.
  LengthParse parsed = parse_content_length(name + 15, blank, &length);
  if (parsed == LengthParse::kInvalid) {
    QUOR_LOG(QUOR_LOG_WARN, "bad content-length: %s", buffer);
    return -15;
  }
  // An empty value keeps the outer loop reading, until the source ends or the buffer is full.
  if (parsed != LengthParse::kNumber) return kReadOn;
  // The body begins 4 bytes on, after "\r\n\r\n".
  return take_body(read_fn, ctx, url, buffer, buffer_size, const_cast<char*>(blank) + 4, length,
                   pos, limit, content, content_length);
}

}  // namespace

// Appends whatever arrives and examines the buffer again from its start, since a header may come
// in several pieces. Once the header is complete, take_reply fetches the rest of the body and
// decides the result.
int NetManager::http_read_response_(ReadFn read_fn, void* ctx, int fd, const char* url,
                                    char* buffer, size_t buffer_size, int* status_code,
                                    char** content, int* content_length) {
  if (!url) url = "";
  if (buffer_size < 2) {
    if (buffer_size == 1) buffer[0] = 0;
    return -1;
  }
  // The last byte is reserved for the NUL: a buffer of 4096 bytes receives at most 4095.
  char* const limit = buffer + buffer_size - 1;
  *limit = 0;
  char* pos = buffer;
  *status_code = 500;
  int ret;
  for (;;) {
    long n;
    do {
      n = read_fn(ctx, pos, (size_t)(limit - pos));
    } while (n < 0 && errno == EINTR);
    // An end of stream here means the response never became complete, so it is a failure like a
    // read error.
    if (n <= 0) {
      QUOR_LOG(QUOR_LOG_WARN, "strerror: '%s' read_ret %d, fd=%d", strerror(errno), (int)n, fd);
      ret = -17;
      break;
    }
    pos += n;
    *pos = 0;

    // Runs on each partial response, before the header is whole, so a version conflict ends the
    // request early. It shares -9 with a CRC mismatch.
    if (QuorUtils::verify_lidar_version(buffer) == -1) {
      QUOR_LOG(QUOR_LOG_ERROR, "upgrade sdk version.");
      ret = -9;
      break;
    }

    const char* blank = strstr(buffer, "\r\n\r\n");
    // Reset in each round so that nothing remains from the round before. If the first read already
    // fails, content and content_length keep what the caller put there.
    if (content) *content = nullptr;
    if (content_length) *content_length = 0;
    *status_code = 500;

    if (blank) {
      ret = take_reply(read_fn, ctx, url, buffer, buffer_size, blank, &pos, limit, status_code,
                       content, content_length);
      if (ret != kReadOn) break;
    }
    // Must be caught here: a further read would ask for 0 bytes, and its result of 0 would pass
    // for the end of the stream.
    if (pos >= limit) {
      QUOR_LOG(QUOR_LOG_ERROR, "not enough buffer to get_url %s. buffer_size=%lu", url,
               (unsigned long)buffer_size);
      ret = -16;
      break;
    }
  }
  *pos = 0;
  return ret;
}

// ---------------------------------------------------------------- transfers

namespace {

constexpr double kTransferTimeoutSec = 5.0;
constexpr size_t kFileChunk = 1048576;
// Two hex digits for each of the 16 digest bytes, plus the NUL, which is sent and compared as
// well.
constexpr size_t kMd5TextSize = 33;

uint32_t read_be32(const unsigned char b[4]) {
  // Most significant byte first: 00 01 00 02 gives 65538. The cast precedes the shift because a
  // first byte of 0x80 or more would not fit a signed int.
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

// Finishes the context, so no data can be added to it afterwards.
void md5_text(MD5_CTX* ctx, char text[kMd5TextSize]) {
  unsigned char digest[16];
  MD5_Final(digest, ctx);
  MD5_print(text, kMd5TextSize, digest);
}

// Reads the peer's MD5 text and compares it with `computed`: 0, -4 when it does not come
// whole, -5 when it differs. `recv_step` and `mismatch_step` name the check in the log.
int expect_md5(int fd, const char computed[kMd5TextSize], char recv_step, char mismatch_step) {
  // One extra byte lets a differing text be terminated for the log, even if the peer sent no NUL.
  char received[kMd5TextSize + 1];
  if (NetManager::recv_full_buffer(fd, received, kMd5TextSize, 0) != (long)kMd5TextSize) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: recv failed %c md5", recv_step);
    return -4;
  }
  if (memcmp(computed, received, kMd5TextSize) != 0) {
    received[kMd5TextSize] = 0;
    QUOR_LOG(QUOR_LOG_ERROR, "md5 mismatch %c %s vs %s", mismatch_step, computed, received);
    return -5;
  }
  return 0;
}

// Keeps SIGPIPE away from the calling thread while it is in scope (sendfile has no
// MSG_NOSIGNAL): a lidar that closes during an upload makes the copy fail with EPIPE
// instead of ending the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending earlier has another cause and must survive the guard.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE raised in the scope is still pending because it is blocked. It has to be taken out
    // before the old mask returns, or it would be delivered at that moment. The zero timeout keeps
    // this from waiting.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

// Connects and sends the command without reading an answer; the returned socket belongs to the
// caller. Connection failures come back as -301 to -317 and send failures as -201 to -204, apart
// from the transfers' own small codes.
int NetManager::open_transfer_(double timeout_sec, const char* connect_step,
                               const char* send_step, const char* format, va_list args) {
  UniqueFd fd(get_connection(timeout_sec, kRecvBufferSize));
  if (fd.get() < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send command to %s %s", connect_step, format);
    return fd.release() - 100;
  }
  int ret = send_command_with_fd_v_(fd.get(), nullptr, nullptr, format, args);
  if (ret < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send command to %s %s", send_step, format);
    return ret - 200;
  }
  return fd.release();
}

// Receives a payload into memory and returns its length, without the added NUL. With a capacity of
// 100 the largest payload is 99 bytes. If check_md5 is set, the peer must send its MD5 text after
// the payload, or the call ends in -4.
int NetManager::recv_length_buffer(char* buffer, int capacity, int check_md5, const char* format,
                                   ...) {
  va_list args;
  va_start(args, format);
  UniqueFd fd(open_transfer_(timeout_, "recv_file_c", "recv_file_d", format, args));
  va_end(args);
  if (fd.get() < 0) return fd.release();
  unsigned char len_bytes[4];
  if (recv_full_buffer(fd.get(), (char*)len_bytes, 4, 0) != 4) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: recv failed d");
    return -1;
  }
  uint32_t length = read_be32(len_bytes);
  // Room for the payload and its NUL; compared in 64 bits so that no length wraps.
  if ((int64_t)length >= (int64_t)capacity) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: file size %d is too large (>=%d)", (int)length, capacity);
    return -2;
  }
  if (recv_full_buffer(fd.get(), buffer, length, 0) != (long)length) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: recv failed b. %d bytes not received", (int)length);
    return -3;
  }
  if (check_md5) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, buffer, length);
    char computed[kMd5TextSize];
    md5_text(&ctx, computed);
    const int checked = expect_md5(fd.get(), computed, 'e', 'b');
    if (checked != 0) {
      return checked;
    }
  }
  // Written only on success; after a failure the buffer is not a terminated string.
  buffer[length] = 0;
  return (int)length;
}

// Streams the payload into out_fd, which stays open and belongs to the caller. Data is written
// before the checksum is known, so after a negative result out_fd may hold partial or wrong
// content.
int NetManager::recv_file(int out_fd, int check_md5, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UniqueFd fd(open_transfer_(kTransferTimeoutSec, "recv_file_a ", "recv_file_b", format, args));
  va_end(args);
  if (fd.get() < 0) return fd.release();
  unsigned char len_bytes[4];
  if (recv_full_buffer(fd.get(), (char*)len_bytes, 4, 0) != 4) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: recv file len faild,file maybe not exist, cmd is: %s", format);
    return -1;
  }
  uint32_t length = read_be32(len_bytes);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  // A length with its top bit set carries no payload.
  if (length != 0 && (length & 0x80000000u) == 0) {
    std::unique_ptr<char, decltype(&free)> owned_chunk(static_cast<char*>(malloc(kFileChunk)),
                                                       &free);
    char* const chunk = owned_chunk.get();
    if (!chunk) return -2;
    long rest = (long)length;
    while (rest > 0) {
      // A payload of 2000000 bytes arrives in pieces of 1048575 and 951425.
      size_t n = (size_t)rest < kFileChunk - 1 ? (size_t)rest : kFileChunk - 1;
      if (recv_full_buffer(fd.get(), chunk, n, 0) != (long)n) {
        QUOR_LOG(QUOR_LOG_ERROR, "Error: recv failed a. %ld/%d bytes not received", rest, (int)length);
        return -2;
      }
      MD5_Update(&ctx, chunk, n);
      long written = write_full_buffer(out_fd, chunk, n);
      if (written != (long)n) {
        QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' Error: write failed. %ld vs %ld", strerror(errno), written,
                 (long)n);
        return -3;
      }
      rest -= (long)n;
    }
  }
  // Computed for an empty payload too, so its checksum can still be compared.
  char computed[kMd5TextSize];
  md5_text(&ctx, computed);
  if (check_md5) {
    const int checked = expect_md5(fd.get(), computed, 'd', 'a');
    if (checked != 0) {
      return checked;
    }
  }
  return 0;
}

// Uploads a file in this order: command, 4-byte length, content, MD5 text. The peer then answers
// with 4 bytes that must repeat the size.
int NetManager::send_file(const char* path, const char* format, ...) {
  struct stat st;
  // Done before connecting, so a missing or too large file costs no connection.
  if (stat(path, &st) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot stat file %s", path);
    return -1;
  }
  // The 4-byte length carries sizes below 2^31 only.
  if (st.st_size < 0 || st.st_size > 0x7FFFFFFF) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send len %s %s: file too large (%lld bytes)", path, format,
             (long long)st.st_size);
    return -2;
  }
  const uint32_t size = (uint32_t)st.st_size;

  va_list args;
  va_start(args, format);
  UniqueFd fd(open_transfer_(kTransferTimeoutSec, "send file_a", "send file_b", format, args));
  va_end(args);
  if (fd.get() < 0) return fd.release();
  unsigned char len_bytes[4] = {(unsigned char)(size >> 24), (unsigned char)(size >> 16),
                                (unsigned char)(size >> 8), (unsigned char)size};
  long n = write_full_buffer(fd.get(), len_bytes, 4);
  if (n < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send len %s %s", path, format);
    return -2;
  }
  if (n != 4) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: partial send %d vs %d", (int)n, 4);
    return -3;
  }
  // Declared after the socket: on a failure the file is closed first.
  UniqueFd file(QuorUtils::open_file(path, O_RDONLY, 0));
  if (file.get() < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot open file %s", path);
    return -4;
  }
  off_t offset = 0;
  // sendfile advances offset by what it sent, so a partial send simply continues from there.
  while ((uint32_t)offset < size) {
    ssize_t s;
    int err;
    {
      SigpipeGuard guard;
      s = sendfile(fd.get(), file.get(), &offset, size - (size_t)offset);
      // Saved inside the scope, because the guard's destructor makes system calls that can change
      // errno.
      err = errno;
    }
    if (s < 0 && err == EINTR) continue;
    // No progress before the stat size (the file shrank) ends the upload as well.
    if (s <= 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot sendfile %s ret=%d, %d %d", path, (int)s, (int)offset, (int)size);
      // Gives -300 when nothing more could be sent and -301 on an error.
      return (int)s - 300;
    }
  }
  // sendfile with an offset pointer leaves the file position alone; the seek makes sure that the
  // second pass, for the checksum, starts at the beginning.
  if (lseek(file.get(), 0, SEEK_SET) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot read file %s %d vs %d", path, 0, 0);
    return -5;
  }
  MD5_CTX ctx;
  MD5_Init(&ctx);
  char piece[1024];
  uint32_t done = 0;
  while (done < size) {
    size_t want = size - done < sizeof piece ? size - done : sizeof piece;
    ssize_t r;
    do {
      r = read(file.get(), piece, want);
    } while (r < 0 && errno == EINTR);
    // want never reaches past the size found by stat, so a short read means that the file has
    // shrunk or failed.
    if (r != (ssize_t)want) {
      QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot read file %s %d vs %d", path, (int)r, (int)want);
      return -5;
    }
    MD5_Update(&ctx, piece, want);
    done += (uint32_t)want;
  }
  char digest[kMd5TextSize];
  md5_text(&ctx, digest);
  n = write_full_buffer(fd.get(), digest, kMd5TextSize);
  if (n != (long)kMd5TextSize) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: cannot send md5 %s, %d", path, (int)n);
    return -6;
  }
  unsigned char ack[4];
  long got = recv_full_buffer(fd.get(), (char*)ack, 4, 0);
  // Both descriptors are closed before the answer is judged; got and ack hold all that is still
  // needed.
  fd.reset();
  file.reset();
  if (got != 4) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: recv ack failed");
    return -7;
  }
  uint32_t acked = read_be32(ack);
  if (acked != size) {
    QUOR_LOG(QUOR_LOG_ERROR, "Error: size mismatch %d vs %d, failed to send", (int)size, (int)acked);
    return -8;
  }
  return 0;
}

}  // namespace quorvane
