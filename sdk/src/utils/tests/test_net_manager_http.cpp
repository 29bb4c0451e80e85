// HTTP GET of the command channel against the fake lidar's HTTP service and against a
// real HTTP server, plus the checksum and version helpers.
// test-labels: threaded
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_lidar_http.h"
#include "net_manager.h"
#include "quor_lidar_packet_utils.h"
#include "temp_dir.h"
#include "utils.h"

using quorvane::NetManager;
using quorvane::QuorUtils;
using quortest::FakeLidarHttp;
using quortest::HttpReply;

namespace {

// Outcome of one http_get call as get() sees it. The defaults differ from every value a successful
// call gives, so an output that was never written shows up in a failed check.
struct Got {
  int ret = 12345;
  int status = -1;
  std::string body;
  int content_length = -1;
  std::string log;  // standard error during the call
  // Text of the raw response buffer up to its first NUL, status line and headers included, also
  // filled when the call failed.
  std::string buffer;
};

// Runs one request with standard error captured and copies the results out before the local buffer
// goes away. Port 0 leaves the choice to the manager's own port; another value replaces it for
// this call.
Got get(NetManager& m, const char* url, size_t buffer_size = 8192, double timeout = 2.0,
        uint16_t port = 0) {
  Got g;
  // One byte more than http_get is told about. It starts as 'Z' and must still be 'Z' afterwards,
  // which catches a write at index buffer_size.
  std::vector<char> buffer(buffer_size + 1, 'Z');
  char* content = nullptr;
  testing::internal::CaptureStderr();
  g.ret = m.http_get(url, buffer.data(), buffer_size, &g.status, &content, &g.content_length,
                     timeout, port);
  g.log = testing::internal::GetCapturedStderr();
  // strnlen bounds the scan, so a missing terminator gives a string of full buffer_size instead of
  // a read past the end.
  if (buffer_size) g.buffer.assign(buffer.data(), strnlen(buffer.data(), buffer_size));
  EXPECT_EQ(buffer[buffer_size], 'Z') << "wrote past the buffer";
  // Copied by length, not as a C string, so a NUL inside the body survives. On failure body stays
  // empty, since content and length need not describe a complete body.
  if (content && g.ret == 0) g.body.assign(content, (size_t)g.content_length);
  return g;
}

// Each header passed in must bring its own line end; the blank line is added here. With no headers
// and body "b" the result is "HTTP/1.1 200 OK\r\n\r\nb".
std::string response(const std::string& headers, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

std::string crc_of(const std::string& s) { return quortest::crc_header_text(quortest::kit_crc32c(s.data(), s.size())); }

class Http : public testing::Test {
 protected:
  Http() : m_("127.0.0.1", fake_.port(), 2.0) {}
  // Must stay declared before m_: members are built in declaration order, and m_ needs the port of
  // a running fake. GoogleTest builds a new fixture for each test, so request counts start from
  // zero.
  FakeLidarHttp fake_;
  NetManager m_;
};

}  // namespace

TEST_F(Http, ExactRequestForSwVersion) {
  fake_.set_attribute("sw_version", "4.1.7");
  Got g = get(m_, "/command/?get_sw_version");
  EXPECT_EQ(g.ret, 0) << g.log;
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "4.1.7");
  EXPECT_EQ(g.content_length, 5);
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0], FakeLidarHttp::expected_request("/command/?get_sw_version"));
  // The whole response is kept, NUL-terminated.
  EXPECT_EQ(g.buffer.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  // The last nine bytes are the four of the blank line and the five of "4.1.7". The string was cut
  // at the first NUL, so this also shows that the terminator follows the body directly.
  EXPECT_EQ(g.buffer.substr(g.buffer.size() - 9), "\r\n\r\n4.1.7");
}

TEST_F(Http, ChecksumBelow0x10000000IsPaddedWithBlanks) {
  // Find a target whose checksum has a leading zero nibble.
  std::string url;
  // About one CRC in sixteen has a zero top nibble, so the search ends after a few tries.
  for (int i = 0;; ++i) {
    url = "/command/?get_x" + std::to_string(i);
    // The checksum of a request covers the target followed by two 0x07 bytes; calculate_http_crc32
    // adds them itself when its last argument is true.
    std::string covered = url + "\x07\x07";
    if (quortest::kit_crc32c(covered.data(), covered.size()) < 0x10000000u) break;
  }
  std::string covered = url + "\x07\x07";
  EXPECT_EQ(QuorUtils::calculate_http_crc32(url.data(), (unsigned)url.size(), true),
            quortest::kit_crc32c(covered.data(), covered.size()));
  get(m_, url.c_str());
  ASSERT_EQ(fake_.requests().size(), 1u);
  const std::string req = fake_.requests()[0];
  size_t at = req.find("X-QUOR-CRC32: ");
  ASSERT_NE(at, std::string::npos);
  // The header name, colon and blank take 14 characters, so the value starts at offset 14. Its
  // leading zero must appear as a blank, keeping the value eight characters wide.
  EXPECT_EQ(req[at + 14], ' ');
  EXPECT_EQ(req.substr(at + 14, 8), crc_of(covered));
  EXPECT_EQ(req, FakeLidarHttp::expected_request(url));
}

TEST_F(Http, ResponseChecks) {
  // Builds a default reply with the 11-byte body "hello world" and lets the case alter it. The
  // change runs last, so it can replace the body too.
  auto with = [](auto change) {
    HttpReply r;
    r.body = "hello world";
    change(r);
    return r;
  };
  // ret and status are checked as a pair because the same ret can come from different stages: -9
  // with status 500 is a refused version, -9 with status 200 a failed checksum.
  struct Case {
    const char* name;
    HttpReply reply;
    int ret;
    int status;
    const char* log;  // expected in the log, or null
  };
  // Header look-alikes placed after the real blank line. A header search that ran on into the body
  // would find major version 9 and refuse the reply.
  const std::string body_with_header = "X-QUOR-MAJOR-VERSION: 9\r\nX-QUOR-CRC32: 00000000\r\n\r\n";
  // The length cases probe number parsing. 4294967307 is 2^32+11; cut to 32 bits it would become
  // 11, the true body size, and pass, so -11 shows that the full value is compared. A 404 gives
  // ret 0, because ret tells whether a reply was received and status what it said.
  const Case cases[] = {
      {"good", with([](HttpReply&) {}), 0, 200, nullptr},
      {"status 404 is returned", with([](HttpReply& r) { r.status = 404; }), 0, 404, nullptr},
      {"major 5", with([](HttpReply& r) { r.major = "5"; }), -9, 500,
       "please upgrade client sdk, lidar protocol major version:5 sdk major version:4"},
      {"major 4 minor 1", with([](HttpReply& r) { r.minor = "1"; }), 0, 200,
       "please upgrade client sdk, lidar protocol minor version:1 sdk minor version:0"},
      {"major 3 minor 7", with([](HttpReply& r) { r.major = "3"; r.minor = "7"; }), 0, 200, nullptr},
      {"major overflowing", with([](HttpReply& r) { r.major = "99999999999"; }), -9, 500, nullptr},
      {"no version headers", with([](HttpReply& r) { r.major.reset(); r.minor.reset(); }), 0, 200,
       nullptr},
      {"no crc", with([](HttpReply& r) { r.crc = HttpReply::Crc::kAbsent; }), 0, 200, nullptr},
      {"wrong crc", with([](HttpReply& r) { r.crc = HttpReply::Crc::kWrong; }), -9, 200,
       "CRC check failed."},
      {"lower-case content-length", with([](HttpReply& r) { r.length_name = "content-length"; }),
       0, 200, nullptr},
      {"capitals only", with([](HttpReply& r) { r.length_name = "CONTENT-LENGTH"; }), -15, 200,
       "no content-length"},
      {"no content-length", with([](HttpReply& r) { r.length_name = ""; }), -15, 200, nullptr},
      {"negative content-length", with([](HttpReply& r) { r.length_value = "-5"; }), -15, 200,
       nullptr},
      {"content-length beyond 64 bits",
       with([](HttpReply& r) { r.length_value = "99999999999999999999999"; }), -15, 200, nullptr},
      {"content-length 2^64-1", with([](HttpReply& r) { r.length_value = "18446744073709551615"; }),
       -11, 200, "not enough buffer"},
      {"content-length 2^32+11 (no 32-bit wrap)",
       with([](HttpReply& r) { r.length_value = "4294967307"; }), -11, 200, "not enough buffer"},
      {"body longer than announced", with([](HttpReply& r) { r.body = "0123456789ab"; r.length_value = "10"; r.crc = HttpReply::Crc::kAbsent; }),
       -14, 200, "received too much"},
      {"empty body", with([](HttpReply& r) { r.body = ""; }), 0, 200, nullptr},
      {"body looks like headers",
       with([&](HttpReply& r) { r.body = body_with_header; }), 0, 200, nullptr},
      {"bad status line", with([](HttpReply& r) { r.raw = "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n"; }),
       -10, 500, "bad response from"},
      {"status line without a code",
       with([](HttpReply& r) { r.raw = "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n"; }), -10, 500,
       nullptr},
      {"close before the blank line", with([](HttpReply& r) { r.close_after = 30; }), -17, 500,
       "read_ret 0"},
      {"close inside the body",
       with([](HttpReply& r) { r.body = std::string(3000, 'b'); r.pieces = {200}; r.piece_gap_ms = 20; r.close_after = 1000; }),
       -12, 200, "cannot received full"},
      {"crc header value cut short",
       with([](HttpReply& r) { r.crc = HttpReply::Crc::kAbsent; r.extra_headers = {"X-QUOR-CRC32:"}; }),
       -9, 200, nullptr},
  };
  // Taken after the fixture has opened its own sockets, so later counts differ from it only by
  // what a request leaves open.
  const int fds_before = quortest::count_open_fds();
  size_t handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.push_reply(c.reply);
    Got g = get(m_, "/command/?get_x");
    // Every path closes the connection.
    ASSERT_TRUE(fake_.wait_handled(++handled, 10));
    // The fake lives in this process, so its end of the connection counts as well. Counting before
    // wait_handled returns could see a socket that is about to close.
    EXPECT_EQ(quortest::count_open_fds(), fds_before);
    EXPECT_EQ(g.ret, c.ret) << g.log;
    EXPECT_EQ(g.status, c.status);
    if (c.ret == 0) {
      EXPECT_EQ(g.body, c.reply.body);
      EXPECT_EQ(g.content_length, (int)c.reply.body.size());
    }
    // A null log demands nothing; it does not assert that the call was silent.
    if (c.log) {
      EXPECT_NE(g.log.find(c.log), std::string::npos) << g.log;
    }
  }
}

TEST_F(Http, HeadersSplitAtEveryOffset) {
  HttpReply base;
  base.body = "split body";
  base.minor = "0";
  const std::string wire = base.wire();
  // Cuts the reply after 1, 2, ... up to size-1 bytes, so neither piece is empty. This puts a
  // break inside the status line, inside header names, between the four bytes of the blank line
  // and inside the body.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    HttpReply r = base;
    r.pieces = {cut};
    r.piece_gap_ms = 2;
    fake_.push_reply(r);
    Got g = get(m_, "/command/?get_y");
    ASSERT_EQ(g.ret, 0) << "cut at " << cut << "\n" << g.log;
    EXPECT_EQ(g.body, "split body");
  }
  // One byte at a time.
  HttpReply r = base;
  r.pieces = std::vector<size_t>(wire.size(), 1);
  fake_.push_reply(r);
  EXPECT_EQ(get(m_, "/command/?get_y").ret, 0);
}

TEST_F(Http, MajorVersionRefusedAtTheFirstReadThatHoldsIt) {
  HttpReply r;
  r.major = "5";
  r.body = std::string(2000, 'q');
  r.length_value = "1000000";  // would not fit either: the version check comes first
  fake_.push_reply(r);
  Got g = get(m_, "/command/?get_z");
  // The announced 1000000 bytes exceed the 8192-byte buffer, which alone would give -11. Getting
  // -9 proves the order of the two checks.
  EXPECT_EQ(g.ret, -9);
  EXPECT_NE(g.log.find("upgrade sdk version."), std::string::npos);
}

TEST_F(Http, BufferLimits) {
  // 150 bytes without a blank line in the first 99.
  HttpReply r;
  r.raw = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(130, 'f') + "\r\n\r\n";
  fake_.push_reply(r);
  Got g = get(m_, "/command/?get_a", 100);
  // Of 100 bytes one is reserved for the NUL, so 99 can hold data. They fill up before the end of
  // the headers is seen, which has its own code, distinct from the -11 of a body that does not
  // fit.
  EXPECT_EQ(g.ret, -16);
  EXPECT_EQ(g.buffer.size(), 99u);

  // A 200-byte body announced in a 100-byte buffer.
  HttpReply big;
  big.raw = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b');
  fake_.push_reply(big);
  g = get(m_, "/command/?get_a", 100);
  EXPECT_EQ(g.ret, -11);
  EXPECT_NE(g.log.find("not enough buffer to get_url /command/?get_a. buffer_size=100"),
            std::string::npos);

  // A response that exactly fills the buffer (its last byte is kept for the NUL).
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 159\r\n\r\n";
  HttpReply exact;
  // The head is 40 bytes, so 159 bytes of body make 199, and the NUL takes the last of the 200.
  exact.raw = head + std::string(199 - head.size(), 'e');
  ASSERT_EQ(199 - head.size(), 159u);
  fake_.push_reply(exact);
  g = get(m_, "/command/?get_a", 200);
  EXPECT_EQ(g.ret, 0) << g.log;
  EXPECT_EQ(g.body, std::string(159, 'e'));
  // One byte more does not fit.
  exact.raw = "HTTP/1.1 200 OK\r\nContent-Length: 160\r\n\r\n" + std::string(160, 'e');
  // Now 40 + 160 bytes fill all 200 and leave no place for the NUL.
  fake_.push_reply(exact);
  EXPECT_EQ(get(m_, "/command/?get_a", 200).ret, -11);

  // Buffers of 0 and 1 byte are refused without a connection.
  char one = 'Z';
  // An arbitrary mark: finding 77 again shows that the refused calls did not write the status.
  int status = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(m_.http_get("/u", &one, 1, &status, nullptr, nullptr, 1.0, 0), -1);
  EXPECT_EQ(m_.http_get("/u", &one, 0, &status, nullptr, nullptr, 1.0, 0), -1);
  std::string log = testing::internal::GetCapturedStderr();
  // The byte holds 0 after the refusals, so a caller that prints its buffer anyway sees an empty
  // string.
  EXPECT_EQ(one, 0);
  EXPECT_EQ(status, 77);
  EXPECT_NE(log.find("cannot get_url /u with 1 size buffer"), std::string::npos);
  EXPECT_NE(log.find("cannot get_url /u with 0 size buffer"), std::string::npos);
  // One request for each of the four get() calls above; the two refused calls added none.
  EXPECT_EQ(fake_.requests().size(), 4u);
}

TEST_F(Http, NulInBodyEndsTheChecksummedText) {
  HttpReply r;
  // The explicit length is needed, because building from the literal alone would stop at the NUL
  // and give "abc".
  r.body = std::string("abc\0def", 7);
  fake_.push_reply(r);  // the fake's checksum covers "abc"
  Got g = get(m_, "/command/?get_bin");
  EXPECT_EQ(g.ret, 0) << g.log;
  EXPECT_EQ(g.body, r.body);
  EXPECT_EQ(g.content_length, 7);
}

TEST_F(Http, UnsafeTargetsAreNotSent) {
  // A blank would end the target early in the request line, and a line break would start a new
  // header or request. Other control characters and the empty target are refused the same way,
  // before anything is sent.
  for (const char* url : {"/command/?get_a b", "/command/?set_x=1\r\nX-Evil: 1", "/a\nGET /b",
                          "/a\x7f", "/a\tb", ""}) {
    SCOPED_TRACE(url);
    int status = 77;
    char buf[256];
    testing::internal::CaptureStderr();
    int ret = m_.http_get(url, buf, sizeof buf, &status, nullptr, nullptr, 1.0, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(ret, 0);
    EXPECT_EQ(status, 77);
    EXPECT_NE(log.find("refuse to get_url"), std::string::npos) << log;
  }
  int status = 0;
  char buf[64];
  testing::internal::CaptureStderr();
  EXPECT_LT(m_.http_get(nullptr, buf, sizeof buf, &status, nullptr, nullptr, 1.0, 0), 0);
  testing::internal::GetCapturedStderr();
  // Bytes above 0x7F pass.
  fake_.set_attribute("\xc3\xa9t\xc3\xa9", "summer");
  // The bytes are UTF-8. Each hex escape ends where it should because 't' is not a hex digit; a
  // following letter from a to f would be absorbed into the escape.
  Got g = get(m_, "/command/?get_\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(g.ret, 0);
  EXPECT_EQ(g.body, "summer");
  // Just the last call reached the fake, so none of the refused targets did.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(Http, PortAndConnectionFailures) {
  FakeLidarHttp other;
  other.set_attribute("sn", "SN42");
  // Port 1 is the manager's default here. The first call succeeds because its port argument
  // overrides it; the later call passes 0 and falls back to port 1, as the logged address shows.
  NetManager m("127.0.0.1", 1, 1.0);
  Got g = get(m, "/command/?get_sn", 8192, 1.0, other.port());
  EXPECT_EQ(g.ret, 0) << g.log;
  EXPECT_EQ(g.body, "SN42");

  // Refused: -17, and the status keeps its old value.
  ASSERT_TRUE(other.wait_handled(1, 10));
  // Counted after the fake has finished with the first connection, or its closing socket would
  // distort the comparison.
  int before = quortest::count_open_fds();
  int status = 33;
  char buf[128];
  testing::internal::CaptureStderr();
  int ret = m.http_get("/command/?get_sn", buf, sizeof buf, &status, nullptr, nullptr, 0.1, 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ret, -17);
  EXPECT_EQ(status, 33);
  EXPECT_NE(log.find("Error opening HTTP connection (127.0.0.1:1)"), std::string::npos) << log;
  EXPECT_EQ(quortest::count_open_fds(), before);

  NetManager bad("not-an-address", 80, 1.0);
  // Text that is not an address has its own code, -2, apart from the -17 of a refused connection.
  EXPECT_EQ(get(bad, "/command/?get_sn").ret, -2);
}

TEST_F(Http, SlowLidarTimesOut) {
  HttpReply slow;
  slow.delay_ms = 3000;
  fake_.push_reply(slow);
  auto t0 = std::chrono::steady_clock::now();
  Got g = get(m_, "/command/?get_slow", 8192, 0.2);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(g.ret, -17);
  // A timeout after connecting sets the status to 500, whereas a refused connection leaves the
  // caller's value alone. Both return -17, so the status tells them apart.
  EXPECT_EQ(g.status, 500);
  // The limit lies well above the 0.2 s timeout for slow machines, yet below the 3 s delay, so
  // waiting for the late reply would fail.
  EXPECT_LT(took, 2.0);

  // Headers in time, then the body stalls.
  HttpReply stall;
  stall.body = std::string(100, 's');
  // The body must be set before wire() is measured. Everything but the last 50 bytes goes out at
  // once, so the client has all headers and half of the 100-byte body when the stall begins, which
  // gives -12 rather than -17.
  stall.pieces = {stall.wire().size() - 50};
  stall.piece_gap_ms = 3000;
  fake_.push_reply(stall);
  t0 = std::chrono::steady_clock::now();
  g = get(m_, "/command/?get_slow", 8192, 0.2);
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(g.ret, -12);
  EXPECT_LT(took, 2.0);
}

TEST_F(Http, OutputsMayBeNull) {
  fake_.set_attribute("fw_state", "ok");
  char buf[512];
  int status = 0;
  // The two nulls are the content pointer and the content length; the status is still reported.
  EXPECT_EQ(m_.http_get("/command/?get_fw_state", buf, sizeof buf, &status, nullptr, nullptr, 1.0, 0), 0);
  EXPECT_EQ(status, 200);
}

TEST_F(Http, SettingsReachTheFake) {
  Got g = get(m_, "/command/?set_return_mode=2");
  EXPECT_EQ(g.ret, 0);
  EXPECT_EQ(g.status, 200);
  // The fake stores the value under the name that follows "set_". value_or turns a missing
  // attribute into a plain mismatch instead of reading an empty optional.
  EXPECT_EQ(fake_.attribute("return_mode").value_or(""), "2");
  g = get(m_, "/command/?get_nothing");
  EXPECT_EQ(g.ret, 0);
  EXPECT_EQ(g.status, 404);
}

// Four threads share one NetManager, each call with its own buffer and outputs. A mixed-up reply
// would fail the comparison with "T-1" and lower the count below 4 x 10 = 40.
TEST_F(Http, ConcurrentRequests) {
  fake_.set_attribute("model", "T-1");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        char buf[1024];
        char* content = nullptr;
        int status = 0, len = 0;
        // The order of the conditions matters: content is still null when the call fails, and
        // building a string from it must not be reached.
        if (m_.http_get("/command/?get_model", buf, sizeof buf, &status, &content, &len, 5.0, 0) == 0 &&
            status == 200 && std::string(content, (size_t)len) == "T-1")
          ++good;
      }
    });
  }
  // The threads hold references to good and to the fixture, so they must end before the count is
  // read and the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

// ---------------------------------------------------------------- helpers on their own

TEST(HttpHelpers, CalculateHttpCrc32) {
  // The standard check value of CRC-32C for the digits 1 to 9, which ties the function to the
  // published algorithm and not just to the test kit's own version.
  EXPECT_EQ(QuorUtils::calculate_http_crc32("123456789", 9, false), 0xE3069283u);
  EXPECT_EQ(QuorUtils::calculate_http_crc32("", 0, false), 0u);
  std::string s = std::string("/command/?get_sn") + QuorUtils::kQuorSeparator;
  EXPECT_EQ(strlen(QuorUtils::kQuorSeparator), 2u);
  // The target is 16 characters long and s is those 16 plus the two-byte separator, so both sides
  // checksum 18 bytes.
  EXPECT_EQ(QuorUtils::calculate_http_crc32("/command/?get_sn", 16, true),
            quortest::kit_crc32c(s.data(), s.size()));
}

TEST(HttpHelpers, VerifyHttpCrc32) {
  const std::string body = "payload";
  std::string url = "/command/?get_p";
  std::string good = response("X-QUOR-CRC32: " + crc_of(body) + "\r\n", body);
  // Three results are possible: 0 for a match, 1 when the headers carry no checksum, and -1 for a
  // mismatch or a malformed header. A null url means that the checksum covers the body alone.
  EXPECT_EQ(QuorUtils::verify_http_crc32(good.c_str(), nullptr), 0);
  std::string with_url = response("X-QUOR-CRC32: " + crc_of(url + "\x07\x07" + body) + "\r\n", body);
  EXPECT_EQ(QuorUtils::verify_http_crc32(with_url.c_str(), url.c_str()), 0);
  // The same text that passed with its url fails without it, since the url and the separator are
  // part of what was checksummed.
  EXPECT_EQ(QuorUtils::verify_http_crc32(with_url.c_str(), nullptr), -1);
  EXPECT_EQ(QuorUtils::verify_http_crc32(response("", body).c_str(), nullptr), 1);
  // A checksum header only in the body is not one.
  std::string in_body = response("", "X-QUOR-CRC32: 12345678");
  EXPECT_EQ(QuorUtils::verify_http_crc32(in_body.c_str(), nullptr), 1);
  // Header present but no blank line yet.
  testing::internal::CaptureStderr();
  EXPECT_EQ(QuorUtils::verify_http_crc32("HTTP/1.1 200 OK\r\nX-QUOR-CRC32: 12345678\r\n", nullptr), -1);
  // The value sits at the very end of the text: nothing past it is read.
  EXPECT_EQ(QuorUtils::verify_http_crc32("X-QUOR-CRC32", nullptr), -1);
  // One digit where eight characters are expected is rejected, although the blank line is present.
  EXPECT_EQ(QuorUtils::verify_http_crc32("X-QUOR-CRC32: 1\r\n\r\n", nullptr), -1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Can't find \r\n\r\n"), std::string::npos);
  // Letter case matters: the header is lowercase hexadecimal.
  std::string upper = crc_of(body);
  for (auto& ch : upper) ch = (char)toupper((unsigned char)ch);
  // A checksum made of decimal digits alone has no upper-case form and would rightly verify, so
  // the check is skipped then.
  if (upper != crc_of(body)) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(QuorUtils::verify_http_crc32(response("X-QUOR-CRC32: " + upper + "\r\n", body).c_str(), nullptr), -1);
    testing::internal::GetCapturedStderr();
  }
}

TEST(HttpHelpers, PacketReaderForwarders) {
  EXPECT_EQ(QuorPacketReader::calculate_http_crc32("123456789", 9, false), 0xE3069283u);
  EXPECT_EQ(QuorPacketReader::calculate_http_crc32("/a", 2, true),
            QuorUtils::calculate_http_crc32("/a", 2, true));
  const std::string url = "/command/?get_q", body = "b";
  std::string r = response("X-QUOR-CRC32: " + crc_of(url + "\x07\x07" + body) + "\r\n", body);
  // The arguments run url first, then response, the reverse of QuorUtils::verify_http_crc32. Both
  // are plain character pointers, so the compiler does not notice a swap.
  EXPECT_EQ(QuorPacketReader::verify_http_crc32(url.c_str(), r.c_str()), 0);
  EXPECT_EQ(QuorPacketReader::verify_http_crc32(nullptr, response("", body).c_str()), 1);
}

TEST(HttpHelpers, VerifyLidarVersion) {
  struct Case {
    std::string text;
    int result;
  };
  // Just a major version above 4 is refused; older, empty and absent values pass. 4294967296 is
  // 2^32, which would wrap to 0 in 32 bits and be accepted, so -1 shows that large values are not
  // wrapped.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 0},
      {"X-QUOR-MAJOR-VERSION: 5\r\n", -1},
      {"X-QUOR-MAJOR-VERSION: 4\r\nX-QUOR-MINOR-VERSION: 3\r\n", 0},
      {"X-QUOR-MAJOR-VERSION: 3\r\n", 0},
      {"X-QUOR-MAJOR-VERSION: \r\n", 0},
      {"X-QUOR-MAJOR-VERSION", 0},
      {"X-QUOR-MAJOR-VERSION: 4294967296\r\n", -1},
      {"HTTP/1.1 200 OK\r\n\r\nX-QUOR-MAJOR-VERSION: 9\r\n", 0},  // in the body
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) EXPECT_EQ(QuorUtils::verify_lidar_version(c.text.c_str()), c.result) << c.text;
  testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------- a real HTTP server

TEST(HttpInterop, PythonHttpServer) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const quortest::TempDir tmp_dir("quor_http_");
  ASSERT_FALSE(tmp_dir.path().empty());
  const std::string dir = tmp_dir.path();
  ASSERT_EQ(mkdir((dir + "/command").c_str(), 0755), 0);
  { std::ofstream(dir + "/command/reply.txt") << "served by python\n"; }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both output streams go into the pipe, so the parent sees the line with the port and any
    // startup error alike.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    // Port 0 lets the system pick a free port, which avoids clashes between parallel runs. -u
    // turns off output buffering; otherwise the line with the port could stay in the child.
    execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
          "--directory", dir.c_str(), (char*)nullptr);
    // Reached when execl fails. _exit skips the exit handlers and buffered output that the child
    // inherited from the test program.
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file, and a child that died
  // early would go unnoticed until the deadline.
  close(out[1]);
  // "Serving HTTP on 127.0.0.1 port N (...)"
  std::string line;
  int port = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Without this a silent child would block read, and the deadline would not be looked at again.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = read(out[0], &c, 1);
    if (n == 1) {
      line.push_back(c);
      size_t at = line.find(" port ");
      // " port " is six characters, so the number starts at at+6. Waiting for the blank behind it
      // ensures that all digits have arrived. The blank that ends " port " itself gives a size of
      // at+6 and does not qualify; after one digit and a blank the size is at+8 and does.
      if (c == ' ' && at != std::string::npos && line.size() > at + 7) port = atoi(line.c_str() + at + 6);
    } else if (n == 0) {
      break;
    } else {
      // Usually nothing to read yet; a short sleep keeps the loop from spinning until the
      // deadline.
      usleep(2000);
    }
  }
  ASSERT_GT(port, 0) << line;
  NetManager m("127.0.0.1", (uint16_t)port, 5.0);
  Got g = get(m, "/command/reply.txt", 8192, 5.0);
  // The child is stopped and reaped before the results are checked, so a failed expectation leaves
  // no server running.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  EXPECT_EQ(g.ret, 0) << g.log;
  // Python's server answers with HTTP/1.0 by default and sends no version or checksum headers, so
  // this also covers a plain reply from outside the lidar protocol.
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "served by python\n");
}
