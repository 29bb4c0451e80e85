// Connections, whole-buffer I/O and the text-command exchange of NetManager, against
// real sockets on 127.0.0.1.
// test-labels: threaded
#include "net_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_text_server.h"
#include "free_port.h"
#include "log.h"
#include "loopback_server.h"

using quorvane::NetManager;
using quortest::Conn;
using quortest::FakeTextServer;
using quortest::LoopbackServer;
using quortest::TextReply;

namespace {

// The steady clock keeps the measured time independent of changes to the system time.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using quortest::RefusingPort;

// Opens a loopback listener and returns its descriptor, which the caller must close, or -1 after
// closing it when bind or listen fails. With port 0 the kernel picks a free port, which the caller
// reads back with getsockname.
int listen_on(uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, (sockaddr*)&a, sizeof a) < 0 || listen(fd, backlog) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Joins seconds and microseconds into one number: 0 s and 750000 us give 0.75. A result of 0 means
// that receives have no time limit.
double rcvtimeo_of(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// Runs f to its end and returns what was written to stderr meanwhile. googletest allows one stderr
// capture at a time, so f must not start another.
std::string capture_stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// ---------------------------------------------------------------- address and port

TEST(NetManagerAddress, SplitsAddressAndPort) {
  // The constructor gets 8010 as its default port, so that is the result when the text has no port
  // or an unusable one. A bad port is logged but does not cost the address part, while a missing
  // port is not an error and logs nothing.
  struct Case {
    const char* text;
    const char* ip;
    uint16_t port;
    bool logs_invalid;
  };
  const Case cases[] = {
      {"10.0.0.2:8002", "10.0.0.2", 8002, false},
      {"10.0.0.2", "10.0.0.2", 8010, false},
      {"10.0.0.2:1", "10.0.0.2", 1, false},
      {"10.0.0.2:65535", "10.0.0.2", 65535, false},
      {"10.0.0.2:x", "10.0.0.2", 8010, true},
      {"10.0.0.2:", "10.0.0.2", 8010, true},
      {"10.0.0.2:0", "10.0.0.2", 8010, true},
      {"10.0.0.2:-5", "10.0.0.2", 8010, true},
      {"10.0.0.2:65536", "10.0.0.2", 8010, true},
      {"10.0.0.2:73546", "10.0.0.2", 8010, true},  // would wrap to 8010 in 16 bits
      {"10.0.0.2:80a", "10.0.0.2", 8010, true},
      {"10.0.0.2: 80", "10.0.0.2", 8010, true},
      {"10.0.0.2:80:90", "10.0.0.2", 8010, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    std::unique_ptr<NetManager> m;
    // The object is built inside the capture because parsing, and thus the log line, happens in
    // the constructor. The pointer keeps it alive for the checks that follow.
    err = capture_stderr_of([&] { m.reset(new NetManager(c.text, 8010, 1.0)); });
    EXPECT_STREQ(m->get_ip(), c.ip);
    EXPECT_EQ(m->get_port(), c.port);
    // Compares two truth values, so a message that is logged for a good address fails the test
    // just as a missing one does.
    EXPECT_EQ(err.find(std::string("Invalid ip_addr:port ") + c.text) != std::string::npos,
              c.logs_invalid)
        << err;
  }
}

// The longest text that is kept has 63 characters; with 64 the object ends up with an empty
// address, and later calls on it fail instead of using a truncated one.
TEST(NetManagerAddress, OverlongAddressIsRefusedAndCannotConnect) {
  FakeTextServer server;
  std::string ok63 = "127.0.0.1:" + std::to_string(server.port());
  // With a five-digit port the text has 15 characters, so 48 zeros go in front to reach exactly
  // 63.
  ok63.insert(0, 63 - ok63.size(), '0');  // leading zeros: inet_pton refuses, but it fits
  NetManager fits(ok63.c_str(), 1, 1.0);
  // The stored address must run up to the colon, which shows that nothing was cut off.
  EXPECT_EQ(strlen(fits.get_ip()), ok63.find(':'));

  std::string long64(64, '1');
  std::string err;
  std::unique_ptr<NetManager> m;
  err = capture_stderr_of([&] { m.reset(new NetManager(long64.c_str(), 8010, 1.0)); });
  EXPECT_NE(err.find("Invalid ip_addr:port " + long64 + ":8010"), std::string::npos) << err;
  EXPECT_STREQ(m->get_ip(), "");
  // The member function reports the static function's code lowered by 200, so the -2 for an
  // unusable address arrives here as -202.
  EXPECT_EQ(m->get_connection(0.2, 4096), -202);
  EXPECT_EQ(m->send_command_and_get_reply("%s", "x"), nullptr);

  std::string huge(100000, '7');
  NetManager h(huge.c_str(), 8010, 1.0);
  EXPECT_STREQ(h.get_ip(), "");
}

// Zero and negative timeouts are raised to one millisecond, and larger values pass unchanged.
TEST(NetManagerAddress, TimeoutHasALowerBound) {
  EXPECT_DOUBLE_EQ(NetManager("127.0.0.1", 1, 0.0).get_timeout(), 0.001);
  EXPECT_DOUBLE_EQ(NetManager("127.0.0.1", 1, -3.0).get_timeout(), 0.001);
  EXPECT_DOUBLE_EQ(NetManager("127.0.0.1", 1, 2.5).get_timeout(), 2.5);
  EXPECT_DOUBLE_EQ(NetManager::kDefaultReadTimeoutSec, 0.5);
}

TEST(NetManagerAddress, NullAddressIsAFailedCheck) {
  EXPECT_DEATH(NetManager(nullptr, 1, 1.0), "condition check failed: \\(ip_addr\\)");
}

TEST(NetManagerAddress, InetPton) {
  in_addr a{};
  EXPECT_EQ(NetManager::quor_inet_pton("10.1.2.3", &a), 1);
  // The address is stored in network byte order, so the first byte in memory is the first number
  // of the text on any machine.
  const unsigned char* b = (const unsigned char*)&a.s_addr;
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 3);
  // The whole text must be a dotted quad. Host names, IPv6, short forms and even a trailing space
  // give 0.
  for (const char* bad : {"", "256.1.1.1", "1.2.3", "::1", "localhost", "1.2.3.4 "})
    EXPECT_EQ(NetManager::quor_inet_pton(bad, &a), 0) << bad;
}

// ---------------------------------------------------------------- connections

TEST(NetManagerConnect, ConnectsWithOptionsAndReceiveTimeout) {
  // The server side stays open until the client closes, so the socket options are read from a live
  // connection.
  LoopbackServer server([](Conn& c) { c.wait_peer_close(); });
  int fd = NetManager::get_connection("127.0.0.1", server.port(), 0.75, 524288);
  ASSERT_GE(fd, 0);
  EXPECT_NEAR(rcvtimeo_of(fd), 0.75, 0.01);  // the kernel keeps it in ticks
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  // The socket must come back in blocking mode. On a non-blocking one a receive would return at
  // once and the receive timeout would have no effect.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);

  fd = NetManager::get_connection("127.0.0.1", server.port(), 0, 524288);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rcvtimeo_of(fd), 0.0);  // no time limit: no receive timeout either
  close(fd);
}

// A refused attempt is repeated while time is left, and the time used up is taken from the receive
// timeout of the socket that finally connects.
TEST(NetManagerConnect, RefusedUntilAListenerAppears) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const uint16_t port = refusing.port();
  // Stays at -1 if listen fails in the thread, which the check after the join then reports.
  std::atomic<int> listener{-1};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The held socket starts to listen: the port never was free for anyone else.
    if (listen(refusing.fd(), 8) == 0) listener = refusing.fd();
  });
  int fd = NetManager::get_connection("127.0.0.1", port, 0.5, 524288);
  t.join();
  ASSERT_GE(listener.load(), 0);
  ASSERT_GE(fd, 0);
  double left = rcvtimeo_of(fd);  // lowered by 10 ms for every refused attempt
  // Refusals at about 0, 10 and 20 ms leave 0.47, just under this bound of 0.475. The lower bound
  // below is loose so that a slow machine may need more attempts.
  EXPECT_LT(left, 0.5 - 0.025);
  EXPECT_GT(left, 0.1);
  close(fd);
}

// The retries must stop when the time is used up. The descriptor count is compared because each
// refused attempt needs a socket, and one left open per attempt would add up quickly.
TEST(NetManagerConnect, AlwaysRefusedEndsWithMinus17AfterTheTimeout) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const uint16_t port = refusing.port();
  int before = quortest::count_open_fds();
  auto t0 = std::chrono::steady_clock::now();
  std::string err =
      capture_stderr_of([&] { EXPECT_EQ(NetManager::get_connection("127.0.0.1", port, 0.2, 4096), -17); });
  double took = seconds_since(t0);
  // The lower bound is below the 0.2 s limit to allow for rounding, and it proves that the first
  // refusal did not end the call.
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 5.0);
  EXPECT_NE(err.find("ECONNREFUSED"), std::string::npos);
  EXPECT_EQ(quortest::count_open_fds(), before);

  NetManager m("127.0.0.1", port, 0.05);
  // The same failure through the object is -17 lowered by 200.
  EXPECT_EQ(m.get_connection(0.05, 4096), -217);
}

TEST(NetManagerConnect, FullAcceptQueueTimesOut) {
  // A listener that never accepts: once its queue is full, further handshakes are not
  // answered and the connection attempt has to give up at its time limit.
  int lfd = listen_on(0, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The listener was opened with port 0, so the real port has to be read back here.
  getsockname(lfd, (sockaddr*)&a, &len);
  uint16_t port = ntohs(a.sin_port);
  std::vector<int> fillers;
  int code = 0;
  // Fill the queue; the first attempt that does not complete is the one we measure.
  for (int i = 0; i < 16; ++i) {
    // Taken anew in each round, since every connection that succeeded so far keeps one more
    // descriptor open.
    int before = quortest::count_open_fds();
    auto t0 = std::chrono::steady_clock::now();
    std::string err;
    err = capture_stderr_of([&] { code = NetManager::get_connection("127.0.0.1", port, 0.3, 4096); });
    if (code >= 0) {
      // The connection stays open so that it keeps its place in the queue; nothing ever accepts
      // it.
      fillers.push_back(code);
      continue;
    }
    double took = seconds_since(t0);
    // Running out of time while waiting for the handshake has its own code, apart from the -17 of
    // a refused connection.
    EXPECT_EQ(code, -13);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 3.0);
    EXPECT_NE(err.find("get_connection timeout for 0.30000s"), std::string::npos) << err;
    EXPECT_EQ(quortest::count_open_fds(), before);
    break;
  }
  // If all 16 attempts had connected, code would hold a descriptor and not -13, so this catches a
  // queue that never filled.
  EXPECT_EQ(code, -13);
  for (int fd : fillers) close(fd);
  close(lfd);
}

// No name lookup takes place: "localhost" fails like any other text that is not a dotted quad. The
// count at the end shows that these early failures leave no socket behind.
TEST(NetManagerConnect, NonIpv4TextLeavesNoDescriptor) {
  int before = quortest::count_open_fds();
  for (const char* bad : {"localhost", "::1", "1.2.3", "", "300.0.0.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(NetManager::get_connection(bad, 80, 0.1, 4096), -2);
    NetManager m(bad, 80, 0.1);
    EXPECT_EQ(m.get_connection(0.1, 4096), -202);
  }
  // The static function treats a null address as a bad one, while the constructor ends the process
  // on it.
  EXPECT_EQ(NetManager::get_connection(nullptr, 80, 0.1, 4096), -2);
  EXPECT_EQ(quortest::count_open_fds(), before);
}

// ---------------------------------------------------------------- descriptor owner

namespace {

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Each descriptor is closed exactly once, by its last owner, and not at all once released.
TEST(UniqueFdOwner, ClosesOnceByItsLastOwner) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    quorvane::UniqueFd a(p[0]);
    quorvane::UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), p[0]);
    quorvane::UniqueFd c;
    c = std::move(b);
    c = std::move(c);  // self-move keeps it
    EXPECT_TRUE(fd_is_open(p[0]));
    c.reset(p[1]);  // closes the read end, owns the write end
    EXPECT_FALSE(fd_is_open(p[0]));
    EXPECT_TRUE(fd_is_open(p[1]));
    EXPECT_EQ(c.release(), p[1]);
    EXPECT_EQ(c.get(), -1);
  }
  EXPECT_TRUE(fd_is_open(p[1]));  // released: the caller closes it
  { quorvane::UniqueFd d(p[1]); }
  EXPECT_FALSE(fd_is_open(p[1]));
}

// ---------------------------------------------------------------- whole buffers

TEST(NetManagerBuffers, RecvFullBufferCollectsPieces) {
  // The result must be the same for each flags value, whether or not the kernel is asked to wait
  // for the full length.
  for (int flags : {0, -1, (int)MSG_WAITALL}) {
    SCOPED_TRACE(flags);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(100000, 0);
    // The pattern repeats every 256 bytes and a piece has 777, so a lost or swapped piece shifts
    // the bytes and shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
    // Writing needs its own thread because 100000 bytes may not fit into the socket buffer, and
    // the write would then block before anything was read. The data goes out as 128 pieces of 777
    // bytes and a last one of 544.
    std::thread writer([&] {
      for (size_t off = 0; off < data.size(); off += 777)
        NetManager::write_full_buffer(sv[1], data.data() + off, std::min<size_t>(777, data.size() - off));
    });
    std::string got(data.size(), 1);
    EXPECT_EQ(NetManager::recv_full_buffer(sv[0], &got[0], got.size(), flags), (long)data.size());
    writer.join();
    EXPECT_EQ(got, data);
    // The stream is drained and the peer still open, so a call that waited for data here would
    // hang.
    EXPECT_EQ(NetManager::recv_full_buffer(sv[0], &got[0], 0, flags), 0);
    // An end of stream before the length is in fails.
    NetManager::write_full_buffer(sv[1], "abc", 3);
    close(sv[1]);
    // Three bytes are queued and four are wanted. The call reports failure and not the partial
    // count.
    EXPECT_EQ(NetManager::recv_full_buffer(sv[0], &got[0], 4, flags), -1);
    close(sv[0]);
  }
  char c;
  EXPECT_EQ(NetManager::recv_full_buffer(-1, &c, 1, 0), -1);
}

// The data is larger than a usual pipe buffer, so the write has to wait for the reader again and
// again. Using a pipe also shows that the function is not limited to sockets, where send() would
// fail.
TEST(NetManagerBuffers, WriteFullBufferThroughASlowPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(300000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i % 251);
  std::string got;
  std::thread reader([&] {
    char buf[7];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  });
  EXPECT_EQ(NetManager::write_full_buffer(p[1], data.data(), data.size()), (long)data.size());
  EXPECT_EQ(NetManager::write_full_buffer(p[1], data.data(), 0), 0);
  // Closing the write end is what makes read return 0 and ends the reader's loop; joining before
  // this would hang.
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(got, data);
}

// By default such a write raises SIGPIPE and ends the process, so reaching the check at all is
// half of the test.
TEST(NetManagerBuffers, WriteToAClosedPeerFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  std::string data(1 << 16, 'x');
  EXPECT_LT(NetManager::write_full_buffer(sv[0], data.data(), data.size()), 0);
  close(sv[0]);
  EXPECT_LT(NetManager::write_full_buffer(-1, "x", 1), 0);
}

// ---------------------------------------------------------------- text commands

class TextCommand : public testing::Test {
 protected:
  // Opens a new connection that the caller must close. It uses EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  int connect_() {
    int fd = NetManager::get_connection("127.0.0.1", server_.port(), 2.0, 524288);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // googletest builds a new fixture for each test, so the recorded commands and the count of
  // handled connections start from zero.
  FakeTextServer server_;
};

// The longest command that goes out has 65534 characters before the line feed is added. One more
// gives -2, anything beyond that -1, and an empty command is refused with -1 and the same message.
TEST_F(TextCommand, CommandLengthLimits) {
  struct Case {
    size_t length;
    int result;  // 0: success (the descriptor comes back)
  };
  // wait_handled takes the total since the server started, so this number grows over the rounds,
  // including those in which the command was refused.
  size_t connections = 0;
  for (Case c : {Case{1, 0}, Case{65534, 0}, Case{65535, -2}, Case{65536, -1}, Case{200000, -1},
                 Case{0, -1}}) {
    SCOPED_TRACE(c.length);
    int fd = connect_();
    std::string cmd(c.length, 'c');
    char reply[16];
    // Goes in as the capacity of the buffer and comes back as the number of bytes received.
    int reply_len = sizeof reply;
    std::string err;
    int ret = 0;
    err = capture_stderr_of(
        [&] { ret = NetManager::send_command_with_fd(fd, reply, &reply_len, "%s", cmd.c_str()); });
    if (c.result == 0) {
      // Success returns the descriptor itself. The function leaves it open both here and on
      // failure, so the test closes it in both branches.
      EXPECT_EQ(ret, fd);
      EXPECT_EQ(reply_len, 4);
      EXPECT_EQ(std::string(reply, 4), "OK\n\n");
      close(fd);
      // The recorded command is read after the server has finished with the connection, so the
      // list is complete.
      ASSERT_TRUE(server_.wait_handled(++connections, 10));
      EXPECT_EQ(server_.commands().back(), cmd);
    } else {
      EXPECT_EQ(ret, c.result);
      EXPECT_NE(err.find("Error: command too long"), std::string::npos) << err;
      close(fd);
      ASSERT_TRUE(server_.wait_handled(++connections, 10));
      EXPECT_EQ(server_.commands().back(), "");  // nothing was sent
    }
  }
}

TEST_F(TextCommand, ReplyFraming) {
  // capacity is what the function is told, which may be less than the real array. A reply is
  // complete once two line feeds in a row are in; -8 means the peer closed before that and -7 that
  // the buffer was full.
  struct Case {
    const char* name;
    TextReply reply;
    int capacity;
    int result;  // 1: success
    int reply_len;
  };
  // Sends the reply in parts of the given sizes with a pause between them. A first part of 3
  // splits "OK\n\n" between its two line feeds, so the pair has to be found across two receives.
  auto piecewise = [](const char* bytes, std::vector<size_t> pieces) {
    TextReply r;
    r.bytes = bytes;
    r.pieces = pieces;
    r.piece_gap_ms = 5;
    return r;
  };
  auto closing = [](const char* bytes) {
    TextReply r;
    r.bytes = bytes;
    return r;
  };
  // The server keeps the connection open, so a result of -7 must come from the full buffer and
  // cannot be caused by an end of stream.
  auto held = [](const char* bytes) {
    TextReply r;
    r.bytes = bytes;
    r.hold_open = true;
    return r;
  };
  const Case cases[] = {
      {"ok", closing("OK\n\n"), 100, 1, 4},
      {"split pair", piecewise("OK\n\n", {3}), 100, 1, 4},
      {"byte by byte", piecewise("a\nb\n\n", {1, 1, 1, 1}), 100, 1, 5},
      {"empty reply", closing("\n\n"), 100, 1, 2},
      {"close before the pair", closing("0123456789"), 100, -8, 0},
      {"one line feed then close", closing("a\n"), 100, -8, 0},
      {"full without the pair", held("abcd"), 4, -7, 0},
      {"exactly full with the pair", held("ab\n\n"), 4, 1, 4},
      {"no capacity", held("OK\n\n"), 0, -7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push_reply(c.reply);
    int fd = connect_();
    char reply[100];
    // The filler makes a terminating zero visible, since the array would otherwise hold arbitrary
    // bytes.
    memset(reply, 'Z', sizeof reply);
    int reply_len = c.capacity;
    int ret = NetManager::send_command_with_fd(fd, reply, &reply_len, "cmd %d", 1);
    if (c.result == 1) {
      EXPECT_EQ(ret, fd);
      EXPECT_EQ(reply_len, c.reply_len);
      EXPECT_EQ(std::string(reply, (size_t)reply_len), std::string(c.reply.bytes));
    } else {
      EXPECT_EQ(ret, c.result);
      // When the buffer fills up, its last byte is replaced by a zero, so "abcd" is left as "abc".
      // A capacity of 0 has no byte to write to.
      if (c.result == -7 && c.capacity > 0) {
        EXPECT_EQ(reply[c.capacity - 1], 0);
      }
    }
    close(fd);
  }
}

TEST_F(TextCommand, BytesAfterThePairAreKeptAndCounted) {
  TextReply r;
  r.bytes = "OK\n\ntail";
  r.hold_open = true;
  server_.push_reply(r);
  int fd = connect_();
  // Wait until the whole reply is queued at our end, so one receive takes it all.
  ASSERT_EQ(NetManager::send_command_with_fd(fd, nullptr, nullptr, "x"), fd);
  auto t0 = std::chrono::steady_clock::now();
  int queued = 0;
  // MSG_PEEK leaves the bytes in the queue and MSG_DONTWAIT gives -1 while it is empty, so the
  // loop turns until all 8 bytes have arrived or 5 seconds have passed.
  while (seconds_since(t0) < 5 && queued < 8) {
    char peek[16];
    queued = (int)recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  }
  ASSERT_EQ(queued, 8);
  char reply[64];
  int reply_len = sizeof reply;
  // The command was sent already; receive through a second command on the same socket.
  ASSERT_EQ(NetManager::send_command_with_fd(fd, reply, &reply_len, "y"), fd);
  // The pair ends at byte 4, but the four bytes of "tail" came with the same receive and are
  // counted too.
  EXPECT_EQ(reply_len, 8);
  close(fd);
}

TEST_F(TextCommand, NoReplyBufferSendsOnly) {
  server_.push_reply(quortest::text_reply("", true));
  int fd = connect_();
  // With null for both the buffer and its length the call returns right after sending and does not
  // wait for a reply.
  EXPECT_EQ(NetManager::send_command_with_fd(fd, nullptr, nullptr, "GET /start/ HTTP/1.0\r\n\r\n"),
            fd);
  close(fd);
  ASSERT_TRUE(server_.wait_handled(1, 10));
  // The line feed is added even after a command ending in a line break.
  EXPECT_EQ(server_.commands().back(), "GET /start/ HTTP/1.0\r");
}

TEST_F(TextCommand, SendFailureOnAClosedSocket) {
  int sv[2];
  // A local socket pair reports the closed peer on the first send. Over TCP the first send could
  // still succeed, as the kernel would just queue the bytes.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  char reply[8];
  int reply_len = sizeof reply;
  EXPECT_EQ(NetManager::send_command_with_fd(sv[0], reply, &reply_len, "hello"), -3);
  close(sv[0]);
}

TEST_F(TextCommand, ReturnFdKeepsTheSocketOpen) {
  // The port in the address text wins over the port argument of 1.
  NetManager m(("127.0.0.1:" + std::to_string(server_.port())).c_str(), 1, 2.0);
  char reply[64];
  int reply_len = sizeof reply;
  int fd = m.send_command_return_fd(reply, &reply_len, "start %s", "now");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(reply_len, 4);
  // F_GETFD gives -1 for a closed descriptor; 0 means that it is open and without the
  // close-on-exec flag.
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open
  close(fd);
  EXPECT_EQ(server_.commands().back(), "start now");
  ASSERT_TRUE(server_.wait_handled(1, 10));

  // A failed command closes the socket and passes its code on.
  int before = quortest::count_open_fds();
  server_.push_reply(quortest::text_reply("no pair"));
  // The previous call overwrote the capacity with the reply length of 4, so it has to be set
  // again.
  reply_len = sizeof reply;
  EXPECT_EQ(m.send_command_return_fd(reply, &reply_len, "x"), -8);
  ASSERT_TRUE(server_.wait_handled(2, 10));
  EXPECT_EQ(quortest::count_open_fds(), before);

  RefusingPort refusing;
  NetManager refused("127.0.0.1", refusing.port(), 0.05);
  EXPECT_EQ(refused.send_command_return_fd(nullptr, nullptr, "x"), -217);
  // The held port has a descriptor of its own, which must be gone before the count is compared.
  refusing.release();
  EXPECT_EQ(quortest::count_open_fds(), before);
}

TEST_F(TextCommand, GetReplyKeepsOneLineFeed) {
  NetManager m("127.0.0.1", server_.port(), 2.0);
  server_.push_reply(quortest::text_reply("a\nb\n\n"));
  // The returned text is a terminated string that the caller owns and must release with free(). Of
  // the two closing line feeds one is kept.
  char* reply = m.send_command_and_get_reply("get %s %d", "x", 5);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "a\nb\n");
  free(reply);
  EXPECT_EQ(server_.commands().back(), "get x 5");

  // Bytes after the pair that end in a second pair are cut after the first line feed.
  server_.push_reply(quortest::text_reply("\n\n"));
  reply = m.send_command_and_get_reply("x");
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "\n");
  free(reply);
}

// A failed exchange is tried once more on a new connection, so each failing call below uses up two
// queued replies. The totals given to wait_handled are 2, 4, 5 and 8.
TEST_F(TextCommand, GetReplyAttempts) {
  NetManager m("127.0.0.1", server_.port(), 2.0);
  int before = quortest::count_open_fds();

  // First exchange fails (closed before the blank line), the second succeeds.
  server_.push_reply(quortest::text_reply("a\n"));
  server_.push_reply(quortest::text_reply("second\n\n"));
  char* reply = m.send_command_and_get_reply("cmd %s", "one");
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "second\n");
  free(reply);
  ASSERT_TRUE(server_.wait_handled(2, 10));

  // Both fail: null, and both were tried with the same arguments.
  server_.push_reply(quortest::text_reply("a\n"));
  server_.push_reply(quortest::text_reply("a\n"));
  std::string err = capture_stderr_of([&] { EXPECT_EQ(m.send_command_and_get_reply("cmd %s", "two"), nullptr); });
  ASSERT_TRUE(server_.wait_handled(4, 10));
  auto cmds = server_.commands();
  // Entries 0 and 1 belong to the first call. The second attempt must expand the format and its
  // arguments again and get the same text.
  EXPECT_EQ(cmds[2], "cmd two");
  EXPECT_EQ(cmds[3], "cmd two");
  EXPECT_NE(err.find("Error: cannot send command cmd two"), std::string::npos) << err;

  // A reply whose end is not a blank line is invalid and not tried again.
  server_.push_reply(quortest::text_reply("a\n\nb\n"));
  err = capture_stderr_of([&] { EXPECT_EQ(m.send_command_and_get_reply("x"), nullptr); });
  EXPECT_NE(err.find("Error: invalid reply: a"), std::string::npos) << err;
  ASSERT_TRUE(server_.wait_handled(5, 10));
  // Five commands in total prove that the invalid reply led to a single attempt.
  EXPECT_EQ(server_.commands().size(), 5u);

  // No reply is queued for this call, so the server gives its standard "OK\n\n" and the exchange
  // succeeds.
  EXPECT_EQ(m.send_command_and_free_reply("y"), 0);
  server_.push_reply(quortest::text_reply("a\n"));
  server_.push_reply(quortest::text_reply("a\n"));
  capture_stderr_of([&] { EXPECT_EQ(m.send_command_and_free_reply("y"), -1); });
  ASSERT_TRUE(server_.wait_handled(8, 10));
  EXPECT_EQ(quortest::count_open_fds(), before);

  RefusingPort refusing;
  NetManager refused("127.0.0.1", refusing.port(), 0.05);
  // Even when no connection was made, the log shows the command with its arguments filled in.
  err = capture_stderr_of([&] { EXPECT_EQ(refused.send_command_and_get_reply("z%d", 9), nullptr); });
  EXPECT_NE(err.find("get_connection failed in 0.050000 second"), std::string::npos) << err;
  EXPECT_NE(err.find("Error: cannot send command z9"), std::string::npos) << err;
}

TEST_F(TextCommand, PrintReply) {
  NetManager m("127.0.0.1", server_.port(), 2.0);
  server_.push_reply(quortest::text_reply("version 1.2\n\n"));
  testing::internal::CaptureStdout();
  int ret = m.send_command_and_print_reply("get_%s", "version");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ret, 0);
  EXPECT_NE(out.find("version 1.2\n"), std::string::npos);
  // The blank line that ends the reply must not be printed.
  EXPECT_EQ(out.find("version 1.2\n\n"), std::string::npos);

  // Two bad replies are needed: with one, the second attempt would get the standard answer and
  // succeed.
  server_.push_reply(quortest::text_reply("x"));
  server_.push_reply(quortest::text_reply("x"));
  capture_stderr_of([&] { EXPECT_EQ(m.send_command_and_print_reply("y"), -1); });
}

// The argument looks like a format. If the finished command were passed through a formatting
// function again, in sending or in logging, %s and %n would read and write through arguments that
// do not exist.
TEST_F(TextCommand, OutsideTextAsArgumentIsSentVerbatim) {
  NetManager m("127.0.0.1", server_.port(), 2.0);
  char* reply = m.send_command_and_get_reply("set %s", "%s%n%x");
  ASSERT_NE(reply, nullptr);
  free(reply);
  EXPECT_EQ(server_.commands().back(), "set %s%n%x");
}

// The handler sends each command back, so a thread can tell whether it got its own answer. Buffers
// or connections shared between calls would mix the replies up and leave good below 4 * 10 = 40.
TEST_F(TextCommand, ConcurrentCommandsOnOneObject) {
  server_.set_handler([](Conn& c, const std::string& cmd) { c.write_all("re " + cmd + "\n\n"); });
  NetManager m("127.0.0.1", server_.port(), 5.0);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        char* reply = m.send_command_and_get_reply("c%d_%d", t, i);
        if (reply && std::string(reply) == "re c" + std::to_string(t) + "_" + std::to_string(i) + "\n")
          ++good;
        // free accepts null, so a failed call needs no special case here and simply does not raise
        // the count.
        free(reply);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}
