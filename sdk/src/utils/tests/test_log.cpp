// test-labels: threaded
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "temp_dir.h"

using quorvane::QuorLog;

namespace {

// Returns the whole file with its bytes unchanged. A file that cannot be opened gives an empty
// string, the same result as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at newlines and drops them. A final newline does not add an empty element, but empty
// lines inside the text are kept: "a\n\nb\n" gives "a", "", "b". A last line without a newline is
// also returned.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Kernel thread id from the raw system call, the number the tests expect in the header of each log
// line.
int tid() { return (int)syscall(SYS_gettid); }

struct Captured {
  int level;
  std::string time, header, message;
};

// Collects records handed to the log callback. cb is static so that it can be passed as a plain
// function pointer; the object itself travels as ctx and must stay alive while it is registered.
// The mutex is needed because the concurrent test logs from several threads at once.
struct Capture {
  std::mutex m;
  std::vector<Captured> records;
  static void cb(void* ctx, QuorLogLevel level, const char* time, const char* header,
                 const char* message) {
    auto* self = static_cast<Capture*>(ctx);
    std::lock_guard<std::mutex> lock(self->m);
    // The texts are copied into strings here, so a record does not depend on the callback's
    // pointers after it returns.
    self->records.push_back({(int)level, time, header, message});
  }
};

void restore_default_logs() {
  QuorLog::get_instance().set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
}

// Each test writes the two terminal streams into files of its own temp directory.
class LogTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, which is why the
  // descriptors and the saved level have initial values.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    out_path_ = dir_ + "/out";
    err_path_ = dir_ + "/err";
    out_fd_ = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_fd_ = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out_fd_, 0);
    ASSERT_GE(err_fd_, 0);
    saved_level_ = quor_log_level_g;
  }
  void TearDown() override {
    quor_log_level_g = saved_level_;
    // The logger is pointed back at 1 and 2 before the files are closed, so it does not keep
    // descriptor numbers that a later open could reuse.
    restore_default_logs();
    close(out_fd_);
    close(err_fd_);
  }
  void use_files(QuorLogCallback cb = nullptr, void* ctx = nullptr) {
    QuorLog::get_instance().set_logs(out_fd_, err_fd_, nullptr, 0, 0, nullptr, 0, 0, cb, ctx,
                                     false);
  }
  std::string out() { return read_file(out_path_); }
  std::string err() { return read_file(err_path_); }

  quortest::TempDir tmp_{"quor_log_"};
  std::string dir_, out_path_, err_path_;
  int out_fd_ = -1, err_fd_ = -1;
  int saved_level_ = 6;
};

// Has no anchors, so it can serve both as a whole pattern and as the start of a longer one.
const char kTime[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Puts a backslash before each special character; $& stands for the matched text. "[ WARN]"
// becomes "\[ WARN\]", which a pattern then reads literally instead of as a character class.
std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

TEST_F(LogTest, LineFormatAndStreamRouting) {
  use_files();
  struct Case {
    int level;
    const char* tag;
    bool to_output;
  } cases[] = {
      {0, "[FATAL]", false}, {1, "[CRITI]", false}, {2, "[ERROR]", false},
      {3, "[ TEMP]", false}, {4, "[ WARN]", false}, {5, "[DEBUG]", false},
      {6, "[ INFO]", true},  {7, "[TRACE]", true},  {8, "[DETAL]", true},
      {9, "[     ]", true},
      // Levels computed at run time are clamped into the table.
      {-7, "[FATAL]", false}, {42, "[     ]", true},
  };
  std::vector<std::string> want_out, want_err;
  for (const Case& c : cases) {
    const int line = __LINE__ + 1;
    // The level also appears in the message as an ordinary argument, so for -7 the tag is that of
    // level 0 while the text still says "level -7".
    quor_log_print(c.level, 3, "some_file.cpp", line, "level %d says %s", c.level, "hi");
    std::string re = std::string("^") + kTime + " " + escape_regex(c.tag) + " " +
                     std::to_string(tid()) + " some_file\\.cpp:" + std::to_string(line) +
                     " level " + std::to_string(c.level) + " says hi$";
    (c.to_output ? want_out : want_err).push_back(re);
  }
  // The expected patterns were collected per stream in call order, so line i must match pattern i
  // in full. The assertions leave only this lambda, so a failure on one stream does not stop the
  // check of the other.
  auto check = [](const std::string& text, const std::vector<std::string>& want) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i])))
          << "line: " << lines[i] << "\nwant: " << want[i];
  };
  check(out(), want_out);
  check(err(), want_err);
}

TEST_F(LogTest, MacroPassesBaseNameAndRespectsThreshold) {
  use_files();
  quor_log_level_g = 4;
  QUOR_LOG(QUOR_LOG_INFO, "not written");
  QUOR_LOG(QUOR_LOG_WARN, "written %d", 4);
  // Must directly follow the warning above, because the expected line number is counted back from
  // here.
  const int line = __LINE__ - 1;
  quor_log_level_g = 6;
  EXPECT_EQ(out(), "");
  auto lines = split_lines(err());
  ASSERT_EQ(lines.size(), 1u);
  // The space before the name shows that no directory part was written.
  EXPECT_THAT(lines[0], ::testing::EndsWith(" test_log.cpp:" + std::to_string(line) + " written 4"));
}

TEST_F(LogTest, OneTrailingNewlineIsRemoved) {
  use_files();
  quor_log_print(6, 3, "f.cpp", 1, "one\n");
  quor_log_print(6, 0, "f.cpp", 2, "two\n\n");
  quor_log_print(6, 3, "f.cpp", 3, "%s", "");
  quor_log_print(6, 3, "f.cpp", 4, "\n");
  // Four calls give five lines: "two\n\n" loses one newline, and the other one plus the record's
  // own line end produce an empty line.
  auto lines = split_lines(out());
  ASSERT_EQ(lines.size(), 5u) << out();
  EXPECT_THAT(lines[0], ::testing::EndsWith("f.cpp:1 one"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("f.cpp:2 two"));
  EXPECT_EQ(lines[2], "");  // the second newline stays inside the record
  EXPECT_THAT(lines[3], ::testing::EndsWith("f.cpp:3 "));
  EXPECT_THAT(lines[4], ::testing::EndsWith("f.cpp:4 "));
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  Capture cap;
  use_files(&Capture::cb, &cap);
  for (size_t len : {9999u, 10000u, 12000u, 100000u}) {
    std::string msg(len, 'x');
    // Marks every 97th character with a changing letter (a at 0, t at 97, m at 194), so that a
    // lost or shifted piece shows up, which a run of equal characters could hide.
    for (size_t i = 0; i < len; i += 97) msg[i] = (char)('a' + i % 26);
    quor_log_print(6, 3, "f.cpp", (int)len, "%s", msg.c_str());
    ASSERT_FALSE(cap.records.empty());
    EXPECT_EQ(cap.records.back().message, msg) << len;
  }
  auto lines = split_lines(out());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], ::testing::EndsWith(" f.cpp:12000 " + cap.records[2].message));
}

TEST_F(LogTest, LongFileNameCutsHeaderTo99) {
  Capture cap;
  use_files(&Capture::cb, &cap);
  const std::string name(200, 'n');
  quor_log_print(4, 3, name.c_str(), 77, "after the header");
  ASSERT_EQ(cap.records.size(), 1u);
  // The callback's header starts after the 7-character tag.
  EXPECT_EQ(cap.records[0].header.size(), 99u - 7u);
  const std::string line = split_lines(err()).at(0);
  const std::string time = cap.records[0].time;
  ASSERT_EQ(line.substr(0, time.size() + 1), time + " ");
  // The 99 characters include the 7 of the tag, leaving 92 for the callback's header. The
  // 200-character name uses up that space, so line number 77 is cut off while the message still
  // follows in full.
  const std::string header = line.substr(time.size() + 1, 99);
  EXPECT_EQ(header, "[ WARN]" + cap.records[0].header);
  EXPECT_EQ(line.substr(time.size() + 1 + 99), " after the header");
}

TEST_F(LogTest, CallbackGetsHeaderWithoutTag) {
  Capture cap;
  use_files(&Capture::cb, &cap);
  quor_log_print(2, 3, "cb.cpp", 9, "value=%d\n", 17);
  quor_log_print(7, 3, "cb.cpp", 10, "trace");
  ASSERT_EQ(cap.records.size(), 2u);
  EXPECT_EQ(cap.records[0].level, 2);
  EXPECT_TRUE(std::regex_match(cap.records[0].time, std::regex(kTime))) << cap.records[0].time;
  // The header keeps its leading space, so tag and header can be joined without adding a
  // separator.
  EXPECT_EQ(cap.records[0].header, " " + std::to_string(tid()) + " cb.cpp:9");
  EXPECT_EQ(cap.records[0].message, "value=17");
  EXPECT_EQ(cap.records[1].level, 7);
  EXPECT_EQ(cap.records[1].message, "trace");
  // The terminal line carries the same texts.
  EXPECT_EQ(split_lines(err()).at(0),
            cap.records[0].time + " [ERROR]" + cap.records[0].header + " value=17");

  // A null callback removes it.
  QuorLog::get_instance().set_logs_callback(nullptr, &cap);
  quor_log_print(6, 3, "cb.cpp", 11, "gone");
  EXPECT_EQ(cap.records.size(), 2u);
}

// Runs body in a child whose standard output and error go to files; returns them.
struct ChildOutput {
  // Raw waitpid status, not an exit code: 0 means a normal exit with code 0. It stays -1 if
  // waiting fails.
  int status;
  std::string out, err;
};
template <typename F>
ChildOutput run_in_child(F body) {
  const quortest::TempDir tmp_dir("quor_child_");
  EXPECT_FALSE(tmp_dir.path().empty());
  const std::string dir = tmp_dir.path(), o = dir + "/o", e = dir + "/e";
  // Flushed before the fork, since the child would otherwise inherit unwritten text and could
  // write it into its own files.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int ofd = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int efd = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ofd < 0 || efd < 0 || dup2(ofd, 1) < 0 || dup2(efd, 2) < 0) _exit(100);
    body();
    // Leaves without returning into the test framework or running destructors, so tmp_dir is
    // destroyed only in the parent, after the files have been read.
    _exit(0);
  }
  ChildOutput r{-1, "", ""};
  EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
  r.out = read_file(o);
  r.err = read_file(e);
  return r;
}

TEST(LogStreams, DefaultsAreStdoutAndStderr) {
  // The child inherits these settings through fork. Its descriptors 1 and 2 are then redirected to
  // the files, where the log lines arrive.
  restore_default_logs();
  auto r = run_in_child([] {
    quor_log_print(6, 3, "d.cpp", 1, "to output");
    quor_log_print(4, 3, "d.cpp", 2, "to error");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex(".* \\[ INFO\\] [0-9]+ d\\.cpp:1 to output\n"));
  EXPECT_THAT(r.err, ::testing::MatchesRegex(".* \\[ WARN\\] [0-9]+ d\\.cpp:2 to error\n"));
}

TEST(LogStreams, NegativeFdsSwitchTerminalOff) {
  // Both the logger change and the Capture exist only in the child, so the result has to come back
  // through its standard output. The exact comparison also proves that no log line was written
  // there.
  auto r = run_in_child([] {
    Capture cap;
    QuorLog::get_instance().set_logs(-1, -1, nullptr, 0, 0, nullptr, 0, 0, &Capture::cb, &cap,
                                     false);
    for (int level = 0; level <= 9; ++level) quor_log_print(level, 3, "s.cpp", level, "x");
    // Only the callback saw them; say so through a raw write.
    std::string summary = std::to_string(cap.records.size());
    for (auto& rec : cap.records) summary += "|" + rec.header.substr(0, 1);
    quor_fprintf(1, "%s", summary.c_str());
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "10| | | | | | | | | | ");
  EXPECT_EQ(r.err, "");
}

TEST(LogStreams, FprintfCutsAt4095) {
  auto r = run_in_child([] {
    std::string big(5000, 'q');
    quor_fprintf(2, "%s", big.c_str());
    // Shows that a short text is written as it is, with no newline added.
    quor_fprintf(1, "%d-%s", 12, "ab");
  });
  EXPECT_EQ(r.out, "12-ab");
  EXPECT_EQ(r.err, std::string(4095, 'q'));
}

// Condition checks write both lines whatever the threshold, then abort.
TEST(LogCheckDeathTest, ConditionCheckLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int l = 0;
  EXPECT_DEATH(QUOR_CHECK((l), "detail %d of %s", 5, "x"),
               "\\[FATAL\\] [0-9]+ test_log\\.cpp:[0-9]+ @@@@@@@!!!!@@@@@@@ condition check "
               "failed: \\(l\\)\n.*\\[CRITI\\] [0-9]+ test_log\\.cpp:[0-9]+ detail 5 of x\n");
  EXPECT_DEATH(QUOR_CHECK(false, "plain"), "condition check failed: \\(false\\)\n");
  // Parentheses that do not enclose the whole expression stay, inside one new pair.
  EXPECT_DEATH(QUOR_CHECK((l) == (1), "pair"), "condition check failed: \\(\\(l\\) == \\(1\\)\\)\n");
  EXPECT_DEATH(QUOR_CHECK(l == 1 && (l > 0), "pair"),
               "condition check failed: \\(l == 1 && \\(l > 0\\)\\)\n");
  // The level is changed in the death test's child process only, so it needs no restoring here.
  EXPECT_DEATH(
      {
        quor_log_level_g = -1;
        QUOR_CHECK(l != 0, "below threshold %s", "still written");
      },
      "failed: \\(l != 0\\)\n.*below threshold still written");
  // The parenthesis inside the string literal must not count as nesting. Plain counting would find
  // three opening and two closing ones, and the outer pair would not be recognised as enclosing
  // the whole expression.
  EXPECT_DEATH(
      quor_check_failed("(strchr(\"(\", 'x'))", "c.cpp", 3, "literal"),
      "failed: \\(strchr\\(\"\\(\", 'x'\\)\\)\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  Capture cap;
  use_files(&Capture::cb, &cap);
  constexpr int kThreads = 6, kLines = 400;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      // Length and letter both depend on the thread: 50 a's for thread 0, 1550 f's for thread 5.
      // Mixed lines would therefore fail the comparison below.
      std::string pad(50 + t * 300, (char)('a' + t));
      for (int i = 0; i < kLines; ++i)
        quor_log_print(i % 2 ? 6 : 4, 3, "mt.cpp", t, "t%d i%d %s", t, i, pad.c_str());
    });
  }
  // Swapping the callback while records flow: every record reaches one of the two.
  Capture other;
  go = true;
  for (int i = 0; i < 200; ++i)
    QuorLog::get_instance().set_logs_callback(&Capture::cb, i % 2 ? &other : &cap);
  // After the joins no callback can run, so the records are read without the lock. Their total
  // must be 6 * 400 = 2400.
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.records.size() + other.records.size(), (size_t)kThreads * kLines);

  const std::regex head_re(std::string("^") + kTime +
                           R"( \[( INFO| WARN)\] \d+ mt\.cpp:(\d) t(\d) i(\d+)$)");
  std::vector<int> seen(kThreads, 0);
  for (const std::string& text : {out(), err()}) {
    for (const std::string& line : split_lines(text)) {
      // The padding contains no space, so the last space separates it from the head.
      const auto cut = line.rfind(' ');
      ASSERT_NE(cut, std::string::npos) << line.substr(0, 200);
      const std::string head = line.substr(0, cut);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(head, m, head_re)) << head;
      // The thread number is in the head twice, as the line argument and in the message, and the
      // two must agree.
      const int t = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[3]), t);
      EXPECT_EQ(line.substr(cut + 1), std::string(50 + t * 300, (char)('a' + t)));
      ++seen[t];
    }
  }
  // Even and odd i go to different streams, so the 400 lines of a thread are counted over both
  // files. Their order is not checked.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kLines);
}

}  // namespace
