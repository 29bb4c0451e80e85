// test-labels: threaded
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "temp_dir.h"
#include "utils.h"

using quorvane::QuorLog;
using quorvane::QuorUdpHelper;
using quorvane::QuorUdpOpt;
using quorvane::QuorUtils;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace quorvane {
namespace crc_internal {
// Checks CRC-32C against a slow bitwise reference, then address checks, file opening and listing,
// time strings, thread priority and UDP binding. Tests that look at log output use UtilsTest,
// which routes records into a LogLines object; take() returns the records and empties the list, so
// each check sees only what was logged since the one before. The fixture also restores the
// process-wide state that the tests change. crc32_without_fold is declared here by hand to reach
// the path that crc32_do may bypass, and this signature must match its definition or the test does
// not link.
uint32_t crc32_without_fold(uint32_t crc, const void* data, size_t len);
}  // namespace crc_internal
}  // namespace quorvane

namespace {

// Reflected CRC-32C, one bit at a time.
uint32_t crc32c_bitwise(uint32_t crc, const uint8_t* p, size_t len) {
  while (len--) {
    crc ^= *p++;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit: 2 shifts to 1, while 1 shifts to 0 and becomes 0x82F63B78.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}

TEST(Crc32, CheckValue) {
  const char text[] = "123456789";
  // crc32_do leaves both inversions to the caller: all ones goes in and the result is
  // complemented. 0xE3069283 is the standard CRC-32C check value for these nine digits.
  EXPECT_EQ(~QuorUtils::crc32_do(0xFFFFFFFFu, text, 9), 0xE3069283u);
  EXPECT_EQ(QuorUtils::crc32_do(0x12345678u, text, 0), 0x12345678u);
}

TEST(Crc32, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
  std::vector<uint8_t> buf(300 + 16);
  std::mt19937 rng(7);
  for (auto& b : buf) b = (uint8_t)rng();
  for (uint32_t seed : {0xFFFFFFFFu, 0u, 0xA5A5A5A5u}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t len = 0; len <= 300; ++len) {
        const uint8_t* p = buf.data() + offset;
        ASSERT_EQ(QuorUtils::crc32_do(seed, p, len), crc32c_bitwise(seed, p, len))
            << "seed " << seed << " offset " << offset << " len " << len;
      }
    }
  }
}

// Long inputs are folded with 512-bit carry-less multiplication where the processor has
// it, else split into three lanes (of 512, 128 and then 32 bytes) whose CRCs are joined;
// both ways, every length past those steps must still give the plain bitwise value.
TEST(Crc32, LongInputsMatchBitwiseReference) {
  std::vector<uint8_t> buf(10000 + 8);
  std::mt19937 rng(11);
  for (auto& b : buf) b = (uint8_t)rng();
  std::vector<size_t> lengths;
  for (size_t len = 300; len <= 1700; ++len) lengths.push_back(len);
  // An odd step keeps changing the remainder against the power-of-two block sizes, so tails of
  // many lengths are covered. The last length is 9989.
  for (size_t len = 1701; len <= 10000; len += 37) lengths.push_back(len);
  for (uint32_t seed : {0xFFFFFFFFu, 0x1EDC6F41u}) {
    for (size_t offset : {0u, 5u}) {
      for (size_t len : lengths) {
        const uint8_t* p = buf.data() + offset;
        const uint32_t want = crc32c_bitwise(seed, p, len);
        ASSERT_EQ(QuorUtils::crc32_do(seed, p, len), want) << "seed " << seed << " offset " << offset << " len " << len;
        // Called directly so that the three-lane path is tested even where crc32_do takes the
        // folding one.
        ASSERT_EQ(quorvane::crc_internal::crc32_without_fold(seed, p, len), want)
            << "seed " << seed << " offset " << offset << " len " << len;
      }
    }
  }
}

TEST(Crc32, UpdatesCompose) {
  std::vector<uint8_t> buf(1500);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = (uint8_t)(i * 31 + 7);
  const uint32_t whole = QuorUtils::crc32_do(0xFFFFFFFFu, buf.data(), buf.size());
  for (size_t cut : {1u, 3u, 6u, 10u, 777u}) {
    // The raw result of the first part is the seed of the second, with no inversion between. Cuts
    // such as 1 and 3 also make the second call start at an odd offset in the buffer.
    uint32_t c = QuorUtils::crc32_do(0xFFFFFFFFu, buf.data(), cut);
    c = QuorUtils::crc32_do(c, buf.data() + cut, buf.size() - cut);
    EXPECT_EQ(c, whole) << cut;
  }
}

TEST(CheckIp, Table) {
  struct {
    const char* ip;
    bool valid;
  } cases[] = {
      {"0.0.0.0", false}, {"eth0", true},       {"", false},          {"10.0.0.1", true},
      {"256.1.1.1", false}, {"127.0.0.1", true}, {"1.2.3", false},    {"eth1", false},
      {"::1", false},     {" 10.0.0.1", false}, {"192.168.1.255", true},
  };
  for (const auto& c : cases) EXPECT_EQ(QuorUtils::check_ip_valid(c.ip), c.valid) << c.ip;
  EXPECT_FALSE(QuorUtils::check_ip_valid(nullptr));
}

struct LogLines {
  std::mutex m;
  std::vector<std::pair<int, std::string>> lines;
  // A static function with the object passed through ctx, since the logger takes a plain callback
  // and a context pointer. The lock lets records come from threads other than the test's own.
  static void cb(void* ctx, QuorLogLevel level, const char*, const char*, const char* msg) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard<std::mutex> lock(self->m);
    self->lines.emplace_back((int)level, msg);
  }
  std::vector<std::pair<int, std::string>> take() {
    std::lock_guard<std::mutex> lock(m);
    // Copied and cleared under one lock, so a record arriving meanwhile lands in this batch or the
    // next and is not lost.
    auto r = lines;
    lines.clear();
    return r;
  }
};

// Log records go to the callback only; temp directory per test.
class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuorLog::get_instance().set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, &LogLines::cb, &log_,
                                     false);
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    char cwd[4096];
    // The working directory and PWD belong to the whole process, so both are saved here for
    // TearDown to restore.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    const char* pwd = getenv("PWD");
    had_pwd_ = pwd != nullptr;
    if (pwd) pwd_ = pwd;
  }
  void TearDown() override {
    // The callback goes first: its context points to log_, which dies with the fixture.
    QuorLog::get_instance().set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
    // Done before the directory is deleted, since getcwd in the next SetUp would fail inside a
    // removed one.
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    if (had_pwd_) {
      setenv("PWD", pwd_.c_str(), 1);
    } else {
      unsetenv("PWD");
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  void touch(const std::string& rel) {
    int fd = open((dir_ + "/" + rel).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << rel;
    close(fd);
  }

  LogLines log_;
  quortest::TempDir tmp_{"quor_utils_"};
  std::string dir_, cwd_, pwd_;
  bool had_pwd_ = false;
};

TEST_F(UtilsTest, OpenFileFallsBackToPwd) {
  ASSERT_EQ(mkdir((dir_ + "/shell").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0755), 0);
  touch("shell/only_here.txt");
  ASSERT_EQ(chdir((dir_ + "/elsewhere").c_str()), 0);
  // PWD now differs from the real working directory, so opening a file that exists only under
  // shell proves the fallback was taken.
  setenv("PWD", (dir_ + "/shell").c_str(), 1);

  int fd = QuorUtils::open_file("only_here.txt", O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(QuorUtils::close_fd(fd), 0);
  EXPECT_THAT(log_.take(),
              ElementsAre(std::make_pair(6, std::string("cannot open only_here.txt")),
                          std::make_pair(6, "open " + dir_ + "/shell/only_here.txt")));

  // Found where it is asked for: no fallback.
  touch("elsewhere/here.txt");
  fd = QuorUtils::open_file("here.txt", O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  QuorUtils::close_fd(fd);
  EXPECT_THAT(log_.take(), ElementsAre(std::make_pair(6, std::string("open here.txt"))));

  // Nowhere.
  EXPECT_EQ(QuorUtils::open_file("missing.txt", O_RDONLY, 0), -1);
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, 2);
  EXPECT_EQ(lines[1].second, "strerror: '" + std::string(strerror(ENOENT)) + "' cannot open " +
                                 dir_ + "/shell/missing.txt");

  // Without PWD.
  unsetenv("PWD");
  // -3 tells a missing PWD apart from the -1 of a file found in neither place.
  EXPECT_EQ(QuorUtils::open_file("only_here.txt", O_RDONLY, 0), -3);
  EXPECT_THAT(log_.take(), ElementsAre(std::make_pair(6, std::string("cannot open only_here.txt")),
                                       std::make_pair(2, std::string("cannot get pwd, cannot open file"))));
  // The mode reaches open when it creates.
  fd = QuorUtils::open_file((dir_ + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QuorUtils::close_fd(fd);
  EXPECT_EQ(QuorUtils::close_fd(fd), -1);
}

TEST_F(UtilsTest, ListFile) {
  touch("a.log");
  touch("b.log");
  touch("c.txt");
  std::vector<std::string> files;
  ASSERT_EQ(QuorUtils::list_file(dir_, ".log", &files), 0);
  EXPECT_THAT(files, UnorderedElementsAre(dir_ + "/a.log", dir_ + "/b.log"));

  // A trailing slash is not doubled; the list is appended to.
  ASSERT_EQ(QuorUtils::list_file(dir_ + "/", "c.", &files), 0);
  EXPECT_THAT(files, UnorderedElementsAre(dir_ + "/a.log", dir_ + "/b.log", dir_ + "/c.txt"));

  // An empty pattern matches every entry, "." and ".." too.
  files.clear();
  ASSERT_EQ(QuorUtils::list_file(dir_, "", &files), 0);
  EXPECT_THAT(files, UnorderedElementsAre(dir_ + "/.", dir_ + "/..", dir_ + "/a.log",
                                          dir_ + "/b.log", dir_ + "/c.txt"));
  log_.take();

  EXPECT_EQ(QuorUtils::list_file(dir_ + "/nope", "", &files), -1);
  EXPECT_THAT(log_.take(), ElementsAre(std::make_pair(2, "open dir " + dir_ + "/nope error")));
}

TEST_F(UtilsTest, CurrentTimeString) {
  time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  const std::string year = QuorUtils::get_current_time_str("%Y");
  EXPECT_TRUE(year == std::to_string(tm_local.tm_year + 1900) ||
              year == std::to_string(tm_local.tm_year + 1901));
  EXPECT_EQ(QuorUtils::get_current_time_str("literal"), "literal");
  // 79 characters and the NUL make 80 bytes. One character more gives an empty string, not a
  // shortened one.
  EXPECT_EQ(QuorUtils::get_current_time_str(std::string(79, 'z')), std::string(79, 'z'));
  EXPECT_EQ(QuorUtils::get_current_time_str(std::string(80, 'z')), "");  // does not fit
}

struct Sched {
  int policy;
  int priority;
};

Sched current_sched() {
  int policy;
  struct sched_param p;
  pthread_getschedparam(pthread_self(), &policy, &p);
  return {policy, p.sched_priority};
}

// Runs body on a fresh thread so that the test thread keeps its scheduling.
template <typename F>
void on_thread(F body) {
  std::thread t(body);
  // Joining before the return keeps the caller's captured locals alive while body runs, and means
  // its log records are complete when take() is called.
  t.join();
}

TEST_F(UtilsTest, ThreadPriorityRule) {
  on_thread([&] {
    const Sched before = current_sched();
    // 0 asks for no change, so neither the scheduling nor the log is touched.
    QuorUtils::set_self_thread_priority(0);
    const Sched after = current_sched();
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.priority, before.priority);
  });
  EXPECT_TRUE(log_.take().empty());

  on_thread([&] {
    QuorUtils::set_self_thread_priority(-1);
    EXPECT_EQ(current_sched().policy, SCHED_IDLE);
    EXPECT_EQ(current_sched().priority, 0);
  });
  EXPECT_THAT(log_.take(), ElementsAre(std::make_pair(
                               6, "set thread priority to 0 (" + std::to_string(SCHED_IDLE) + ")")));

  struct sched_param p;
  p.sched_priority = 50;
  bool can_fifo = false;
  on_thread([&] {
    // SCHED_FIFO is tried first, since it needs a privilege the test may lack. A skip inside the
    // lambda would leave only the lambda, so the answer is carried out in can_fifo.
    can_fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    if (!can_fifo) return;
    // The argument is added to the current priority and the sum is capped: 50 + 60 = 110 becomes
    // 99, the highest SCHED_FIFO priority on Linux.
    QuorUtils::set_self_thread_priority(60);
    EXPECT_EQ(current_sched().policy, SCHED_FIFO);
    EXPECT_EQ(current_sched().priority, 99);
  });
  if (!can_fifo) GTEST_SKIP() << "real-time scheduling not permitted here";
  EXPECT_THAT(log_.take(), ElementsAre(std::make_pair(
                               6, "set thread priority to 99 (" + std::to_string(SCHED_FIFO) + ")")));

  on_thread([&] {
    QuorUtils::set_self_thread_priority(1);  // from the default policy: FIFO 0 + 1
    EXPECT_EQ(current_sched().policy, SCHED_FIFO);
    EXPECT_EQ(current_sched().priority, 1);
  });
  log_.take();
}

// An ordinary user may not choose real-time scheduling: a warning, scheduling kept.
TEST_F(UtilsTest, ThreadPriorityRefusedForOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an ordinary user";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    struct rlimit zero = {0, 0};
    // With this limit at zero, a user without privileges gets no real-time priority at all, so the
    // refusal is certain.
    setrlimit(RLIMIT_RTPRIO, &zero);
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const Sched before = current_sched();
    QuorUtils::set_self_thread_priority(5);
    const Sched after = current_sched();
    std::string report;
    for (auto& l : log_.take()) report += std::to_string(l.first) + ":" + l.second + "\n";
    report += after.policy == before.policy && after.priority == before.priority ? "kept" : "moved";
    // gtest failures in the child would not reach the parent, so the child sends its findings as
    // text and the parent does the checks.
    ssize_t r = write(pipefd[1], report.data(), report.size());
    (void)r;
    // _exit skips the exit handlers and the rest of the test run, which belong to the parent.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "4:strerror: '" + std::string(strerror(EPERM)) + "' setschedparam(5)\nkept");
}

uint16_t local_port(int fd) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

TEST_F(UtilsTest, UdpBindAppliesOptionsAndReusesPort) {
  int rcvbuf = 256 * 1024;
  int a = QuorUdpHelper::bind(0, {{SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf, "SO_RCVBUF"}});
  ASSERT_GE(a, 0);
  const uint16_t port = local_port(a);
  ASSERT_NE(port, 0);
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(getsockopt(a, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  EXPECT_GE(got, rcvbuf);  // the kernel doubles it
  EXPECT_TRUE(log_.take().empty());

  // A datagram on loopback arrives.
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 4);
  // A lost datagram ends in a failed recv after five seconds instead of a hang.
  struct timeval tv = {5, 0};
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  EXPECT_EQ(recv(a, buf, sizeof buf, 0), 4);
  close(tx);

  // The same port again (both sockets ask for address reuse); a bad option is reported
  // and skipped, the next one still applied.
  int bogus = 1;
  int small = 4096;
  int b = QuorUdpHelper::bind(port, {{12345, 1, &bogus, sizeof bogus, "bogus"},
                                     {SOL_SOCKET, SO_SNDBUF, &small, sizeof small, "SO_SNDBUF"}});
  ASSERT_GE(b, 0);
  EXPECT_EQ(local_port(b), port);
  ASSERT_EQ(getsockopt(b, SOL_SOCKET, SO_SNDBUF, &got, &len), 0);
  // Linux stores twice the size asked for, so 4096 reads back as 8192.
  EXPECT_EQ(got, 2 * small);
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, 6);
  // The fields are level, option, value address, size and label; 4 is sizeof(int).
  EXPECT_THAT(lines[0].second, ::testing::MatchesRegex("opt: 12345, 1, 0x[0-9a-f]+, 4, bogus"));
  EXPECT_EQ(lines[1], std::make_pair(4, "setsockopt bogus error " + std::to_string(port)));
  close(a);
  close(b);
}

TEST_F(UtilsTest, UdpBindFailsOnPortHeldWithoutReuse) {
  // The holder sets no address-reuse option, and the reuse asked for by QuorUdpHelper is not
  // enough alone, since both sockets must ask.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  const uint16_t port = local_port(holder);
  EXPECT_EQ(QuorUdpHelper::bind(port, {}), -1);
  EXPECT_THAT(log_.take(),
              ElementsAre(std::make_pair(2, "strerror: '" + std::string(strerror(EADDRINUSE)) +
                                                "' failed to bind to port:" + std::to_string(port))));
  close(holder);
}

// The whole string is compared, so the order of the characters is fixed as well as the set.
TEST(WhiteSpace, SixCharacters) { EXPECT_STREQ(QuorUtils::white_space_, "\t\n\v\f\r "); }

}  // namespace
