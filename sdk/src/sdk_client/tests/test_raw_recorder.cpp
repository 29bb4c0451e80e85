// Raw-data recorder: a real receiver on an ephemeral loopback port, fed by the test kit's
// fake raw sender, saving into a temporary directory with shortened timers.
// test-labels: threaded
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client_test_seam.h"
#include "fake_lidar_http.h"
#include "fake_raw_sender.h"
#include "lidar_client.h"
#include "log.h"
#include "quor_lidar_api.h"
#include "quor_thread.h"
#include "raw_recorder.h"
#include "temp_dir.h"
#include "sdk_common/tests/lidar_double.h"
#include "utils/tests/wait_util.h"

using quortest::FakeRawSender;
using quortest::TempDir;
using quorvane::QuorThread;
using quorvane::RawReceiver;
using quorvane::RawRecorderTimers;
using quorvane::RawSaver;

namespace {

// ---- Files ----------------------------------------------------------------------------------

int count_open_fds() {
  // Returns the number of open descriptors of this process, or -1 when /proc/self/fd cannot be
  // read. Tests compare a count taken before a recorder exists with one taken after it is gone.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    // Leaves out "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

// Threads of this process. The first thread created may bring a helper thread of the
// sanitizer runtime with it: one is created and joined first, so that counts taken before and
// after a test's threads compare.
int count_threads() {
  // The initializer of a function-level static runs once, on the first call, so the extra thread
  // is created and joined before the first count is read and never again.
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label "Threads:" is 8 characters long, so substr(8) leaves the whitespace and the
    // number, and stoi skips the whitespace: "Threads:", a tab and "3" gives 3.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Lists files and subdirectories alike, without "." and "..". A directory that cannot be opened
// gives an empty list, the same as an empty directory.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  // readdir returns entries in no particular order. Sorting lets the tests compare the whole
  // listing with one expected vector, and lets them index into it.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the file byte for byte. A file that cannot be opened reads as an empty string, so a
// comparison with expected contents fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An mtime_sec of 0 leaves the time of writing in place; other values backdate the file, which the
// pruning tests use to set the age of a recording.
void write_file(const std::string& path, const std::string& content, time_t mtime_sec = 0) {
  // The stream is a temporary and closes at the end of this statement. The data is therefore
  // flushed before the time is set below; a later flush would move the modification time forward
  // again.
  std::ofstream(path, std::ios::binary) << content;
  if (mtime_sec) {
    struct timespec times[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// Matches names such as "5-tmp.quor_raw.123". The trailing dot in the pattern matters: a finished
// recording ends in ".quor_raw" with nothing after it, so it does not match even if its cause were
// "tmp".
bool is_tmp_name(const std::string& name) {
  return name.find("-tmp.quor_raw.") != std::string::npos;
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& n : list_dir(path)) remove_tree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// ---- Messages and log lines -------------------------------------------------------------------

struct Message {
  // Level and code are kept as plain integers, so the tests compare them with numbers. Code 8 is
  // the one that comes with "raw data recording finished", at level 6.
  int level;
  int code;
  std::string text;
};

// The lidar side: collects the library messages the recorder raises.
class MessageLidar : public LidarDouble {
 public:
  // Puts the callback and its context straight into the inherited fields, so messages raised
  // through this object come back to on_message with the object itself as context.
  MessageLidar() : LidarDouble("raw_test") {
    message_callback_ = &MessageLidar::on_message;
    callback_ctx_ = this;
  }

  // Returns a copy made under the lock, because the recorder's threads may append while the test
  // looks through the result.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t count(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(messages_.begin(), messages_.end(),
                         [code](const Message& m) { return m.code == code; });
  }
  // Waits until at least n messages with this code have arrived since construction, not n further
  // ones. A test that expects a second recording therefore passes 2. Returns false if the time
  // runs out first.
  bool wait_count(int code, size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return static_cast<size_t>(
                 std::count_if(messages_.begin(), messages_.end(),
                               [code](const Message& m) { return m.code == code; })) >= n;
    });
  }

 private:
  // Static because the library takes a plain function pointer; the object comes in through ctx. It
  // runs on whichever thread raises the message, hence the lock.
  static void on_message(int32_t, void* ctx, uint32_t from_remote, QuorMessageLevel level,
                         QuorMessageCode code, const char* text) {
    auto* self = static_cast<MessageLidar*>(ctx);
    // Messages of the recorder must be marked as raised locally, not as received from the lidar.
    EXPECT_EQ(from_remote, 0u);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back({static_cast<int>(level), static_cast<int>(code), text});
    self->cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// Every log record's level and text, through the logger's callback.
class LogCapture {
 public:
  // The logger keeps a pointer to this object until the destructor clears the callback. The tests
  // declare the capture before the recorder, so it is destroyed after the recorder and also sees
  // the lines logged during shutdown.
  LogCapture() { quorvane::QuorLog::get_instance().set_logs_callback(&LogCapture::record, this); }
  ~LogCapture() { quorvane::QuorLog::get_instance().set_logs_callback(nullptr, nullptr); }

  // Waits until a record at `level` (any level when -1) contains every part of `parts`.
  bool wait_line(const std::vector<std::string>& parts, int level = -1, int ms = 10000) {
    // Records logged before the call count too, since the predicate searches the whole capture
    // first. A test can therefore send first and wait afterwards without missing a line.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return find_locked_(parts, level); });
  }
  // Looks once and does not wait. For a line that must be absent, the answer is final only when
  // the threads that could log it have stopped.
  bool has_line(const std::vector<std::string>& parts, int level = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_locked_(parts, level);
  }
  // Records that contain `part`.
  size_t count_lines(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.find(part) != std::string::npos;
    });
  }

 private:
  // The caller holds mutex_. All parts have to occur in one and the same record, in any order;
  // parts spread over several records do not match. A negative level accepts every level.
  bool find_locked_(const std::vector<std::string>& parts, int level) const {
    for (const auto& l : lines_) {
      if (level >= 0 && l.first != level) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.second.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // Only level and message are kept; the two other strings the logger passes are ignored.
  static void record(void* ctx, QuorLogLevel level, const char*, const char*, const char* message) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(static_cast<int>(level), message);
    self->cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> lines_;
};

// ---- The recorder under test ------------------------------------------------------------------

RawRecorderTimers short_timers(uint32_t silence_ms = 10000, uint32_t linger_ms = 10000) {
  // The defaults leave silence and linger at 10 seconds, so a test that depends on either passes a
  // small value itself, as short_timers(300, 300) does.
  RawRecorderTimers t;
  t.gap_wait_ms = 100;
  t.silence_ms = silence_ms;
  t.linger_ms = linger_ms;
  return t;
}

// A receiver run on its own "raw_recorder" thread, as the client runs it; it accepts the
// datagrams of 127.0.0.1.
class Recorder {
 public:
  Recorder(MessageLidar* lidar, const std::string& dir, uint32_t save_num, RawRecorderTimers timers,
           int port = 0, quorvane::RawThreadStart thread_start = quorvane::RawThreadStart())
      : receiver_(lidar, port, dir, save_num, htonl(INADDR_LOOPBACK), &thread_, timers,
                  std::move(thread_start)) {
    // The receiver was given the address of thread_ while that was still null. The pointer is set
    // here before start(), so the receive loop finds its own thread object behind it from the
    // beginning.
    thread_ = new QuorThread("raw_recorder", 0, 1, &RawReceiver::start, &receiver_, 0, nullptr);
    thread_->start();
  }
  // The destructor's body runs before the members are destroyed, so the thread has ended before
  // receiver_, which it works on, goes away.
  ~Recorder() { stop(); }

  // Waits until the socket is bound and points the sender at it.
  bool connect(FakeRawSender* sender) {
    // With port 0 the kernel picks the port, so its number is known only after the receiver's
    // thread has bound the socket. Until then bound_port() is 0. Nothing may be sent before this
    // call succeeds.
    if (!quortest::wait_for([this] { return receiver_.bound_port() != 0; })) return false;
    sender->set_target_port(static_cast<uint16_t>(receiver_.bound_port()));
    return true;
  }
  void stop() {
    // Can be called more than once: tests stop the recorder to check the final state, and the
    // destructor then finds thread_ null and does nothing.
    if (!thread_) return;
    thread_->shutdown();
    delete thread_;
    thread_ = nullptr;
  }
  RawReceiver& receiver() { return receiver_; }

 private:
  // Owned here and deleted by stop(). It is declared before receiver_ so that it is already null
  // when the receiver's constructor is handed its address.
  QuorThread* thread_ = nullptr;
  RawReceiver receiver_;
};

// The same arguments must give the same bytes, because tests call this once to send a chunk and
// again to build the expected file. The last argument varies with seq: 40 for chunk 0, 43 for
// chunk 1, 15040 for chunk 5000.
std::string payload(uint32_t msg, uint32_t seq) {
  return FakeRawSender::chunk_payload(msg, seq, 40 + seq * 3);
}

class RawRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a usable
    // directory and sender.
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(sender_.ok());
  }

  // The fixture's members outlive the locals of a test body. A Recorder made there is thus stopped
  // before the directory, the message collector and the sender are destroyed.
  TempDir dir_;
  MessageLidar lidar_;
  FakeRawSender sender_;
};

// ---- Names ----------------------------------------------------------------------------------

TEST(RawSaverNames, CleanName) {
  // The table shows the rules. Letters, digits and '-' stay, other characters are dropped and not
  // replaced, and a NUL byte ends the input. A result with nothing left becomes "unknown". The
  // limit of 64 applies to the characters kept: 100 slashes followed by 300 'y' still give 64 'y'.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"ABC-123", "ABC-123"},
      {"over temp", "overtemp"},
      {"a\"b c.d/e;f'g\\h!i@j#k$l%m^n&o*p<q>r?s:t{u}v[w]x(y)z|0~1`2\n3",
       "abcdefghijklmnopqrstuvwxyz0123"},
      {"tab\there\x01\x1f\x7f\x80\xff-ok", "tabhere-ok"},
      {std::string("ab\0cd", 5), "ab"},
      {"", "unknown"},
      {"../..//", "unknown"},
      {"\x01\x02\xfe", "unknown"},
      {std::string(300, 'x'), std::string(64, 'x')},
      {std::string(100, '/') + std::string(300, 'y'), std::string(64, 'y')},
  };
  for (const Case& c : cases) {
    // Pointer and size are passed separately so that the input with an embedded NUL reaches the
    // function whole; its five bytes must come back as "ab".
    EXPECT_EQ(RawSaver::clean_name(c.in.data(), c.in.size()), c.out) << "input: " << c.in;
  }
}

// ---- One recording ----------------------------------------------------------------------------

TEST_F(RawRecorderTest, CompleteRecordingIsNamedFromSerialAndCause) {
  // The mask can be read only by setting it, so it is set to some value and put back at once. It
  // is needed for the permission check below.
  const mode_t mask = umask(022);
  umask(mask);
  Recorder rec(&lidar_, dir_.path(), 4, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));

  const std::vector<std::string> chunks = {payload(7, 0), payload(7, 1), payload(7, 2)};
  ASSERT_TRUE(sender_.send_recording(7, "ABC-123", "over temp", chunks));
  // The finish message is the signal that the file can be checked. The listing below is read
  // without further waiting, so by then the file must already have its final name and the
  // temporary one must be gone.
  ASSERT_TRUE(lidar_.wait_count(8, 1));

  // The serial number and the cause are both cleaned, so "over temp" turns into "overtemp". The
  // message id 7 is not part of the file name; it appears only in the tag of the message text.
  const std::string name = "snABC-123-overtemp.quor_raw";
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{name});
  EXPECT_EQ(read_file(dir_.file(name)), chunks[0] + chunks[1] + chunks[2]);
  struct stat st;
  ASSERT_EQ(stat(dir_.file(name).c_str(), &st), 0);
  // The file must get the permissions an ordinarily created file would have under the current
  // mask: 0644 with a mask of 022, 0600 with 077.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  auto msgs = lidar_.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].level, 6);
  EXPECT_EQ(msgs[0].text, "[snABC-123-overtemp-7] raw data recording finished");

  // A later recording of the same serial number and cause replaces the file.
  const std::vector<std::string> again = {payload(8, 0)};
  ASSERT_TRUE(sender_.send_recording(8, "ABC-123", "over temp", again));
  ASSERT_TRUE(lidar_.wait_count(8, 2));
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{name});
  EXPECT_EQ(read_file(dir_.file(name)), again[0]);

  rec.stop();
  EXPECT_EQ(lidar_.count(8), 2u);  // stopping finished savers raises nothing more
}

// Chunks as sent, and what the file must hold.
TEST_F(RawRecorderTest, ChunkOrderGapsAndDuplicates) {
  // One datagram to send: the chunk number and whether it is flagged as the last of the recording.
  struct Send {
    uint32_t seq;
    bool last;
  };
  struct Case {
    // Also used as the serial number, so each label must differ from the others and consist of
    // characters that clean_name keeps. Otherwise two cases would share a file or the expected
    // name would be wrong.
    const char* label;
    std::vector<Send> sends;
    // Chunk numbers in the order their payloads must appear in the file. A lost chunk leaves no
    // hole or filler: for "lost1" the payload of chunk 2 directly follows that of chunk 0.
    std::vector<uint32_t> written;
    bool incomplete;
  } cases[] = {
      {"inorder", {{0, false}, {1, false}, {2, true}}, {0, 1, 2}, false},
      {"lost1", {{0, false}, {2, false}, {3, true}}, {0, 2, 3}, true},
      {"reordered", {{1, false}, {0, false}, {2, true}}, {0, 1, 2}, false},
      {"dups",
       {{0, false}, {0, false}, {1, false}, {0, false}, {1, false}, {2, true}},
       {0, 1, 2},
       false},
      {"firstlost", {{1, false}, {2, true}}, {1, 2}, true},
      {"widegap", {{0, false}, {5000, true}}, {0, 5000}, true},
  };
  // The save number of 100 is far above the number of cases, so pruning removes none of the files
  // counted at the end.
  Recorder rec(&lidar_, dir_.path(), 100, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));
  uint32_t msg = 100;
  size_t finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new id for each case, starting at 101, makes the recorder treat it as a separate
    // recording.
    msg++;
    ASSERT_TRUE(sender_.send_sn(msg, c.label));
    ASSERT_TRUE(sender_.send_cause(msg, "c"));
    for (const Send& s : c.sends)
      ASSERT_TRUE(sender_.send_chunk(msg, s.seq, s.last, payload(msg, s.seq)));
    // The collector is shared by all cases, so the expected count grows by one with each of them.
    ASSERT_TRUE(lidar_.wait_count(8, ++finished));
    // A gap shows in the name: "lost1" gives "snlost1-c-incomplete.quor_raw", while chunks that
    // were only reordered or repeated give a plain name such as "snreordered-c.quor_raw".
    const std::string name =
        std::string("sn") + c.label + "-c" + (c.incomplete ? "-incomplete" : "") + ".quor_raw";
    std::string expected;
    for (uint32_t seq : c.written) expected += payload(msg, seq);
    EXPECT_EQ(read_file(dir_.file(name)), expected);
  }
  rec.stop();
  for (const std::string& n : list_dir(dir_.path())) EXPECT_FALSE(is_tmp_name(n)) << n;
  // One file for each case and nothing else, so duplicates and late chunks have not opened a
  // second recording.
  EXPECT_EQ(list_dir(dir_.path()).size(), std::size(cases));
}

TEST_F(RawRecorderTest, SilenceFinishesWhatWasWrittenThenTheSaverIsDestroyedAndSwept) {
  LogCapture log;
  // Both times are cut to 300 ms, since this test waits for the silence timer to end the recording
  // and then for the finished saver to be destroyed.
  Recorder rec(&lidar_, dir_.path(), 10, short_timers(300, 300));
  ASSERT_TRUE(rec.connect(&sender_));
  ASSERT_TRUE(sender_.send_sn(1, "S"));
  ASSERT_TRUE(sender_.send_cause(1, "C"));
  std::string expected;
  for (uint32_t seq = 0; seq <= 5; seq++) {
    // No chunk is flagged as last, so only the silence after chunk 5 can finish the recording.
    ASSERT_TRUE(sender_.send_chunk(1, seq, false, payload(1, seq)));
    expected += payload(1, seq);
  }
  ASSERT_TRUE(lidar_.wait_count(8, 1));
  // Checked without waiting, so the line has to be logged before the finish message is raised. The
  // file is not marked incomplete, as no chunk is missing among those received.
  EXPECT_TRUE(log.has_line({"[snS-C-1] data streaming stopped"}, 6));
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"snS-C.quor_raw"});
  EXPECT_EQ(read_file(dir_.file("snS-C.quor_raw")), expected);

  // A late chunk of the stopped recording is ignored.
  ASSERT_TRUE(sender_.send_chunk(1, 6, true, payload(1, 6)));
  ASSERT_TRUE(log.wait_line({"[snS-C-1] saver destroyed"}, 6));
  // Destroying and sweeping are two steps. At this point the saver has ended, but it is not shut
  // down until a datagram with a new message id arrives.
  EXPECT_FALSE(log.has_line({"[snS-C-1] shutting down"}));
  EXPECT_EQ(read_file(dir_.file("snS-C.quor_raw")), expected);

  // The next new message id sweeps the destroyed saver.
  ASSERT_TRUE(sender_.send_recording(2, "T", "C", {payload(2, 0)}));
  ASSERT_TRUE(log.wait_line({"[snS-C-1] shutting down"}, 6));
  ASSERT_TRUE(lidar_.wait_count(8, 2));
  rec.stop();
  EXPECT_EQ(lidar_.count(8), 2u);
}

// ---- The save directory -----------------------------------------------------------------------

TEST_F(RawRecorderTest, NewRecordingPrunesOlderOnesToTheSaveNumber) {
  struct Case {
    // The new recording counts towards this number: with 4, three older ones stay, and with 1 none
    // does. 0 switches pruning off, so all five stay.
    uint32_t save_num;
    size_t old_kept;  // newest older recordings left
  } cases[] = {{4, 3}, {1, 0}, {0, 5}, {10, 5}};
  // Runs on across the cases, and each case makes one recording. The id therefore equals the total
  // of finish messages so far, which is what the wait below passes.
  uint32_t msg = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("save_num " + std::to_string(c.save_num));
    TempDir dir;
    // Lies 1000 seconds back, so even the newest old file, at base + 40, is clearly older than the
    // recording about to be made.
    const time_t base = time(nullptr) - 1000;
    std::vector<std::string> old;
    for (int i = 0; i < 5; i++) {
      old.push_back("snOLD" + std::to_string(i) + "-x.quor_raw");
      // Ten seconds between the files make their order by age certain, whatever the resolution of
      // the file system's timestamps.
      write_file(dir.file(old.back()), "old", base + i * 10);  // old[4] is the newest
    }
    // Not recordings: left alone whatever their age.
    write_file(dir.file("5-tmp.quor_raw.123"), "tmp", base - 100);
    write_file(dir.file("notes.txt"), "n", base - 100);
    write_file(dir.file("x.quor_raw.bak"), "b", base - 100);
    // A directory does not count as a recording, even though its name ends in the right suffix.
    ASSERT_EQ(mkdir(dir.file("dir.quor_raw").c_str(), 0755), 0);

    Recorder rec(&lidar_, dir.path(), c.save_num, short_timers());
    ASSERT_TRUE(rec.connect(&sender_));
    ++msg;
    ASSERT_TRUE(sender_.send_recording(msg, "NEW", "x", {payload(msg, 0)}));
    ASSERT_TRUE(lidar_.wait_count(8, msg));
    rec.stop();

    std::vector<std::string> expected = {"5-tmp.quor_raw.123", "dir.quor_raw", "notes.txt",
                                         "snNEW-x.quor_raw", "x.quor_raw.bak"};
    // Adds the newest old_kept files. With 3 the loop starts at index 2 and adds old[2], old[3]
    // and old[4]; with 0 it starts at 5 and adds nothing.
    for (size_t i = 5 - c.old_kept; i < 5; i++) expected.push_back(old[i]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir.path()), expected);
  }
}

TEST_F(RawRecorderTest, LongSerialNumberIsCut) {
  Recorder rec(&lidar_, dir_.path(), 4, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));
  std::string sn;
  // The letters run from A to Z and repeat, so the expected name shows that the first 64
  // characters are kept; with a single repeated character, a cut at the wrong end would go
  // unnoticed.
  for (int i = 0; i < 300; i++) sn.push_back(static_cast<char>('A' + i % 26));
  ASSERT_TRUE(sender_.send_recording(3, sn, "over temp", {payload(3, 0), payload(3, 1)}));
  ASSERT_TRUE(lidar_.wait_count(8, 1));
  const std::string name = "sn" + sn.substr(0, 64) + "-overtemp.quor_raw";
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{name});
  EXPECT_EQ(read_file(dir_.file(name)), payload(3, 0) + payload(3, 1));
}

// ---- Senders and datagrams that do not count --------------------------------------------------

TEST_F(RawRecorderTest, DatagramsFromOtherSendersAreIgnored) {
  LogCapture log;
  FakeRawSender stranger("127.0.0.2");
  ASSERT_TRUE(stranger.ok());
  Recorder rec(&lidar_, dir_.path(), 0, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));
  // The port is known only after connect() has set it on sender_, so this has to come after that
  // call.
  stranger.set_target_port(sender_.target_port());

  // Several message ids from the stranger: none may make a saver (which would also prune
  // the directory) or a recording.
  for (uint32_t m = 50; m < 53; m++) {
    ASSERT_TRUE(stranger.send_recording(m, "EVIL", "x", {payload(m, 0)}));
  }
  // Sent after the stranger's datagrams, so its finish message serves as the sign that those have
  // had their turn.
  ASSERT_TRUE(sender_.send_recording(1, "GOOD", "x", {payload(1, 0)}));
  ASSERT_TRUE(lidar_.wait_count(8, 1));
  rec.stop();
  // The dropped datagrams are reported with a counter and the sender's address, and the first drop
  // is already logged.
  EXPECT_TRUE(log.has_line({"raw data from other sender dropped for 1 times", "127.0.0.2"}, 4));
  // Runs after stop(), when the recorder can log nothing more, so a missing line here is final.
  for (uint32_t m = 50; m < 53; m++) {
    EXPECT_FALSE(log.has_line({"create saver for msg " + std::to_string(m)})) << m;
  }
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"snGOOD-x.quor_raw"});
  EXPECT_EQ(lidar_.count(8), 1u);
}

TEST_F(RawRecorderTest, ShortUnknownAndEmptyDatagramsAreDropped) {
  LogCapture log;
  Recorder rec(&lidar_, dir_.path(), 4, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));
  // Too short for a header, and headers without payload for new message ids: no saver is
  // made for them.
  ASSERT_TRUE(sender_.send_bytes(std::string("\x00\x00\x00\x09\x02", 5)));
  // The ids 9 and 10 are used by no other datagram with a payload, so a "create saver" line for
  // either could come only from these.
  ASSERT_TRUE(sender_.send_bytes(FakeRawSender::datagram(9, 2, 0, true, "")));
  ASSERT_TRUE(sender_.send_bytes(FakeRawSender::datagram(10, 0, 0, false, "")));
  // An unknown kind within a recording is dropped; the rest of the recording counts.
  ASSERT_TRUE(sender_.send_sn(11, "K"));
  ASSERT_TRUE(sender_.send_bytes(FakeRawSender::datagram(11, 7, 0, true, "junk")));
  ASSERT_TRUE(sender_.send_cause(11, "C"));
  ASSERT_TRUE(sender_.send_chunk(11, 0, true, payload(11, 0)));
  ASSERT_TRUE(lidar_.wait_count(8, 1));
  rec.stop();
  EXPECT_FALSE(log.has_line({"create saver for msg 9"}));
  EXPECT_FALSE(log.has_line({"create saver for msg 10"}));
  // The number 7 is the packet type passed to datagram() above. The datagram is reported, and the
  // chunk sent after it still completes recording 11.
  EXPECT_TRUE(log.has_line({"unknown packet type:7"}, 2));
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"snK-C.quor_raw"});
  EXPECT_EQ(read_file(dir_.file("snK-C.quor_raw")), payload(11, 0));
}

// ---- Ends without a saved recording -----------------------------------------------------------

TEST_F(RawRecorderTest, RecordingWithoutChunksSavesNothing) {
  LogCapture log;
  // No chunk is sent, so nothing marks the end; the silence time of 200 ms is what ends this
  // recording.
  Recorder rec(&lidar_, dir_.path(), 4, short_timers(200));
  ASSERT_TRUE(rec.connect(&sender_));
  ASSERT_TRUE(sender_.send_sn(4, "S"));
  ASSERT_TRUE(sender_.send_cause(4, "C"));
  ASSERT_TRUE(log.wait_line({"[snS-C-4] no data written, nothing saved"}));
  rec.stop();
  EXPECT_TRUE(list_dir(dir_.path()).empty());
  EXPECT_EQ(lidar_.count(8), 0u);
}

TEST_F(RawRecorderTest, MissingSaveDirectoryEndsTheRecording) {
  LogCapture log;
  // Several levels are missing, and the recorder must not create them: the last check expects the
  // parent directory to be still empty.
  const std::string missing = dir_.file("no/such/dir");
  Recorder rec(&lidar_, missing, 4, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));
  ASSERT_TRUE(sender_.send_recording(5, "S", "C", {payload(5, 0), payload(5, 1)}));
  ASSERT_TRUE(log.wait_line({"[snS-C-5] cannot create tmp file"}, 2));
  // The failure ends in the same line as a recording without chunks, and no finish message is
  // raised for it.
  ASSERT_TRUE(log.wait_line({"[snS-C-5] no data written, nothing saved"}));
  // The recorder goes on with the next recording.
  ASSERT_TRUE(sender_.send_recording(6, "S", "C", {payload(6, 0)}));
  ASSERT_TRUE(log.wait_line({"[snS-C-6] no data written, nothing saved"}));
  rec.stop();
  EXPECT_EQ(lidar_.count(8), 0u);
  EXPECT_TRUE(list_dir(dir_.path()).empty());
}

TEST_F(RawRecorderTest, FailedRenameKeepsTheTemporaryFile) {
  LogCapture log;
  ASSERT_EQ(mkdir(dir_.file("snR-C.quor_raw").c_str(), 0755), 0);  // blocks the final name
  Recorder rec(&lidar_, dir_.path(), 4, short_timers());
  ASSERT_TRUE(rec.connect(&sender_));
  ASSERT_TRUE(sender_.send_recording(12, "R", "C", {payload(12, 0), payload(12, 1)}));
  // A regular file cannot be renamed over a directory, so the last step fails after all chunks
  // have been written.
  ASSERT_TRUE(log.wait_line({"[snR-C-12] rename file:", "failed"}, 2));
  rec.stop();
  EXPECT_EQ(lidar_.count(8), 0u);
  std::vector<std::string> names = list_dir(dir_.path());
  // The blocking directory and the temporary file. Digits sort before letters, so the file
  // beginning with "12-tmp" comes first.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "snR-C.quor_raw");
  ASSERT_EQ(names[0].rfind("12-tmp.quor_raw.", 0), 0u) << names[0];
  // The data survives the failed rename complete, under the temporary name.
  EXPECT_EQ(read_file(dir_.file(names[0])), payload(12, 0) + payload(12, 1));
}

// ---- Shutdown -----------------------------------------------------------------------------------

TEST_F(RawRecorderTest, ShutdownFinishesTheOpenRecordingAndLeavesNoDescriptor) {
  // Taken before the recorder exists and compared after the inner scope has destroyed it. The
  // fixture's own sockets are open at both times and cancel out.
  const int fds_before = count_open_fds();
  {
    Recorder rec(&lidar_, dir_.path(), 4, short_timers());
    ASSERT_TRUE(rec.connect(&sender_));
    ASSERT_TRUE(sender_.send_sn(20, "S"));
    ASSERT_TRUE(sender_.send_cause(20, "C"));
    ASSERT_TRUE(sender_.send_chunk(20, 0, false, payload(20, 0)));
    ASSERT_TRUE(sender_.send_chunk(20, 1, false, payload(20, 1)));
    // Both chunks are in the temporary file.
    const size_t size = payload(20, 0).size() + payload(20, 1).size();
    // Without this wait, stop() could come before the receiver has read the chunks, and the file
    // would rightly hold less. Comparing the size shows that both have been written, not only
    // received.
    ASSERT_TRUE(quortest::wait_for([&] {
      for (const std::string& n : list_dir(dir_.path())) {
        struct stat st;
        if (is_tmp_name(n) && stat(dir_.file(n).c_str(), &st) == 0 &&
            static_cast<size_t>(st.st_size) == size)
          return true;
      }
      return false;
    }));
    rec.stop();
    // Not waited for: when stop() returns, the open recording must already have been finished and
    // its message raised.
    EXPECT_EQ(lidar_.count(8), 1u);
  }
  EXPECT_EQ(count_open_fds(), fds_before);
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"snS-C.quor_raw"});
  EXPECT_EQ(read_file(dir_.file("snS-C.quor_raw")), payload(20, 0) + payload(20, 1));
}

TEST_F(RawRecorderTest, ManyRecordingsLeaveNoDescriptorOrThread) {
  const int fds_before = count_open_fds();
  {
    // The linger time of 50 ms lets finished savers end while the test is still running, so both
    // ended and open savers are present when the recorder is destroyed.
    Recorder rec(&lidar_, dir_.path(), 100, short_timers(10000, 50));
    ASSERT_TRUE(rec.connect(&sender_));
    for (uint32_t m = 1; m <= 20; m++) {
      ASSERT_TRUE(
          sender_.send_recording(m, "S" + std::to_string(m), "C", {payload(m, 0), payload(m, 1)}));
    }
    ASSERT_TRUE(lidar_.wait_count(8, 20));
    // Two recordings left open: one cut off with a chunk written, one before any chunk.
    ASSERT_TRUE(sender_.send_sn(21, "OPEN"));
    ASSERT_TRUE(sender_.send_chunk(21, 0, false, payload(21, 0)));
    ASSERT_TRUE(sender_.send_sn(22, "EMPTY"));
    // Recording 21 must have a file before the recorder goes away, because the count below
    // includes it.
    ASSERT_TRUE(quortest::wait_for([&] {
      for (const std::string& n : list_dir(dir_.path())) {
        if (n.rfind("21-tmp.quor_raw.", 0) == 0) return true;
      }
      return false;
    }));
  }
  EXPECT_EQ(count_open_fds(), fds_before);
  // Twenty finished recordings plus the open one with a chunk. The one without chunks leaves no
  // file.
  EXPECT_EQ(list_dir(dir_.path()).size(), 21u);
  for (const std::string& n : list_dir(dir_.path())) EXPECT_FALSE(is_tmp_name(n)) << n;
}

// Every new message id makes a saver with two threads: a flood of ids must not make
// threads without bound. Beyond the limit the datagrams of new ids are dropped with a
// throttled line; a saver that has ended makes room again.
TEST_F(RawRecorderTest, SaversAliveAtOnceAreCapped) {
  LogCapture log;
  const size_t cap = RawReceiver::kMaxSavers;
  const size_t extra = 8;
  const int threads_before = count_threads();
  ASSERT_GT(threads_before, 0);
  // A silence time of 60 seconds keeps the savers alive during the flood; with a short one some
  // would end and make room for ids that are meant to be dropped. The short linger lets saver 1 go
  // quickly once it has finished.
  Recorder rec(&lidar_, dir_.path(), 100, short_timers(60000, 50));
  ASSERT_TRUE(rec.connect(&sender_));
  for (uint32_t m = 1; m <= cap + extra; m++) {
    // A serial number alone opens a recording without ending it, so each accepted id keeps a saver
    // busy.
    ASSERT_TRUE(sender_.send_sn(m, "S" + std::to_string(m)));
  }
  ASSERT_TRUE(log.wait_line({"create saver for msg " + std::to_string(cap)}, 6));
  const std::string last_dropped = "raw data of msg " + std::to_string(cap + extra) + " dropped";
  ASSERT_TRUE(quortest::wait_for([&] {
    return log.has_line({"raw data of msg " + std::to_string(cap + 1) + " dropped: " +
                         std::to_string(cap) + " raw data savers alive, at most " +
                         std::to_string(cap)}, 4);
  }));
  // The receiver thread, and two threads for each saver alive.
  EXPECT_LE(count_threads(), threads_before + 1 + 2 * static_cast<int>(cap));
  for (size_t m = cap + 1; m <= cap + extra; m++) {
    EXPECT_FALSE(log.has_line({"create saver for msg " + std::to_string(m) + "\n"}));
  }
  // One line for the first drop, not one per datagram.
  EXPECT_LT(log.count_lines("raw data savers alive, at most"), extra);

  // A recording of a saver alive goes on; once that saver is destroyed, a new id finds room.
  ASSERT_TRUE(sender_.send_cause(1, "C"));
  ASSERT_TRUE(sender_.send_chunk(1, 0, true, payload(1, 0)));
  ASSERT_TRUE(lidar_.wait_count(8, 1));
  // Finishing is not enough, since a saver lingers after its recording. Only when it has been
  // destroyed does a new id find room, so sending earlier could get the late recording dropped.
  ASSERT_TRUE(log.wait_line({"[snS1-C-1] saver destroyed"}, 6));
  const uint32_t late = 1000;
  ASSERT_TRUE(sender_.send_recording(late, "LATE", "C", {payload(late, 0)}));
  ASSERT_TRUE(lidar_.wait_count(8, 2));
  rec.stop();
  EXPECT_EQ(read_file(dir_.file("snS1-C.quor_raw")), payload(1, 0));
  EXPECT_EQ(read_file(dir_.file("snLATE-C.quor_raw")), payload(late, 0));
  // A saver logs with its serial number in the tag, so a tag with one of these numbers would mean
  // that a saver was made for a dropped id.
  for (size_t m = cap + 1; m <= cap + extra; m++) {
    EXPECT_FALSE(log.has_line({"[snS" + std::to_string(m) + "-"})) << m;
  }
}

// A thread that cannot be started (the process is at its thread or memory limit) costs that
// recording only: the failure is logged, nothing of it is saved, no thread or descriptor is
// left behind, the directory is not pruned for it, and the next recording is saved.
TEST_F(RawRecorderTest, SaverThreadThatCannotStartDropsThatRecording) {
  struct Case {
    const char* label;
    int failing_start;  // 0: the flush thread, 1: the timer thread
  } cases[] = {{"flush thread", 0}, {"timer thread", 1}};
  uint32_t msg = 0;
  // The collector outlives the cases, so the number of finish messages to wait for carries over
  // from one to the next.
  size_t saved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir.file("snOLD-x.quor_raw"), "old", time(nullptr) - 100);
    LogCapture log;
    // Both counts are taken after the log capture is set up and before the recorder starts, and
    // are compared after the recorder is destroyed.
    const int threads_before = count_threads();
    const int fds_before = count_open_fds();
    std::atomic<int> starts{0};
    auto start = [&starts, &c](void* (*fn)(void*), void* ctx) {
      // The counter runs on over all savers of the recorder, so exactly one start fails. In the
      // second case, start 0 succeeds and start 1 throws; the next recording uses starts 2 and 3
      // and gets both threads.
      if (starts++ == c.failing_start) {
        // std::thread reports a failed start with the same exception type. The text given here
        // comes first in what(), which is how it gets into the log line checked below.
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the test");
      }
      return std::thread(fn, ctx);
    };
    {
      // save_num 1: a saver that prunes leaves no older recording.
      Recorder rec(&lidar_, dir.path(), 1, short_timers(), 0, start);
      ASSERT_TRUE(rec.connect(&sender_));
      const uint32_t failed = ++msg;
      ASSERT_TRUE(sender_.send_recording(failed, "LOST", "C", {payload(failed, 0)}));
      // Neither serial number nor cause is known when the threads are started, so both places in
      // the tag are empty: for id 1 it reads "[sn--1]".
      const std::string tag = "[sn--" + std::to_string(failed) + "]";
      ASSERT_TRUE(log.wait_line(
          {tag + " cannot start a thread of the saver: no thread for the test", "recording dropped"},
          2));
      // Its other datagrams went to the saver that did not start and were ignored.
      EXPECT_FALSE(log.has_line({"got sn: LOST"}));
      // The older file is still there although the save number is 1, so the failed saver did not
      // prune.
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"snOLD-x.quor_raw"});

      const uint32_t next = ++msg;
      ASSERT_TRUE(sender_.send_recording(next, "NEXT", "C", {payload(next, 0)}));
      ASSERT_TRUE(lidar_.wait_count(8, ++saved));
      rec.stop();
    }
    EXPECT_EQ(count_threads(), threads_before);
    EXPECT_EQ(count_open_fds(), fds_before);
    // The next recording starts normally and does prune, which removes the older file and leaves
    // only its own.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"snNEXT-C.quor_raw"});
  }
  EXPECT_EQ(lidar_.count(8), 2u);
}

TEST_F(RawRecorderTest, SocketThatCannotBeOpenedEndsTheLoop) {
  LogCapture log;
  // A port held by a socket without address reuse, and a port out of range.
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it took.
  // The holder stays open until the end so that the port remains taken.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int busy = ntohs(a.sin_port);
  // Both ways of failing must be handled alike; 70000 does not fit the 16 bits of a UDP port.
  for (int port : {busy, 70000}) {
    SCOPED_TRACE(port);
    Recorder rec(&lidar_, dir_.path(), 4, short_timers(), port);
    ASSERT_TRUE(log.wait_line({"create socket failed, port:" + std::to_string(port)}, 2));
    // The port stays 0 after a failure, so code that waits for a bound port cannot mistake it for
    // success.
    EXPECT_EQ(rec.receiver().bound_port(), 0);
  }
  close(holder);
}

// ---- On a client
// ----------------------------------------------------------------------------------

// The receiver of a started live client, run as the client runs it for "save_raw_data":
// it takes the client's lidar address, raises its messages through the client, and ends
// with the client's stop.
TEST(RawRecorderOnClient, ReceivesFromTheLidarAndStopsWithTheClient) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  quortest::FakeLidarHttp http;
  ASSERT_TRUE(http.ok());
  http.set_start_attributes();
  // Given to the client as callback context, so it is declared before the client is opened and
  // stays in place until after the close.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Message> messages;
  } seen;
  // Captures nothing, so it converts to the plain function pointer the API takes; the shared state
  // is reached through ctx.
  auto on_message = [](int32_t, void* ctx, uint32_t, QuorMessageLevel level, QuorMessageCode code,
                       const char* text) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->messages.push_back({static_cast<int>(level), static_cast<int>(code), text});
    s->cv.notify_all();
  };
  // Like MessageLidar::wait_count, this waits for a total since the start, here of finish messages
  // only.
  auto code8 = [&seen](size_t n) {
    std::unique_lock<std::mutex> lock(seen.mutex);
    return seen.cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count_if(seen.messages.begin(), seen.messages.end(),
                                               [](const Message& m) { return m.code == 8; })) >= n;
    });
  };

  const int handle = quor_lidar_open_live("raw_client", "127.0.0.1", http.port(), 4, 0);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(quor_lidar_set_callbacks(handle, on_message, nullptr, nullptr, nullptr, &seen), 0);
  ASSERT_EQ(quor_lidar_start(handle), 0);
  auto* client =
      static_cast<quorvane::QuorLidarClient*>(quorvane::QuorLidarBase::find_lidar(handle));
  ASSERT_NE(client, nullptr);
  {
    // The client's state lock is held while its recorder and thread are put in place.
    std::lock_guard<std::mutex> lock(client->state_mutex_);
    quorvane::client_seam(client).raw_recorder.reset(new RawReceiver(client, 0, dir.path(), 4));
    quorvane::client_seam(client).it_raw_recorder.reset(new QuorThread("raw_recorder", 0, 1, &RawReceiver::start,
                                              quorvane::client_seam(client).raw_recorder.get(), 0, nullptr));
    // This receiver was constructed without a thread, unlike the one in Recorder, so it is told of
    // its thread here, before start() lets the loop run.
    quorvane::client_seam(client).raw_recorder->watch_thread(quorvane::client_seam(client).it_raw_recorder.get());
    quorvane::client_seam(client).it_raw_recorder->start();
  }
  ASSERT_TRUE(quortest::wait_for([&] { return quorvane::client_seam(client).raw_recorder->bound_port() != 0; }));
  const auto port = static_cast<uint16_t>(quorvane::client_seam(client).raw_recorder->bound_port());

  FakeRawSender lidar;
  FakeRawSender stranger("127.0.0.2");
  ASSERT_TRUE(lidar.ok() && stranger.ok());
  lidar.set_target_port(port);
  stranger.set_target_port(port);
  // Sent first with its own id: had it been accepted, its file and finish message would show up in
  // the exact comparisons at the end.
  ASSERT_TRUE(stranger.send_recording(1, "EVIL", "x", {payload(1, 0)}));
  ASSERT_TRUE(lidar.send_recording(2, "ABC-123", "over temp", {payload(2, 0), payload(2, 1)}));
  ASSERT_TRUE(code8(1));

  // A recording still open when the client stops is saved with what was written.
  ASSERT_TRUE(lidar.send_sn(3, "OPEN"));
  ASSERT_TRUE(lidar.send_cause(3, "C"));
  ASSERT_TRUE(lidar.send_chunk(3, 0, false, payload(3, 0)));
  // Waits until the chunk is in the temporary file, so that the stop below has something to save.
  ASSERT_TRUE(quortest::wait_for([&] {
    for (const std::string& n : list_dir(dir.path())) {
      struct stat st;
      if (n.rfind("3-tmp.quor_raw.", 0) == 0 && stat(dir.file(n).c_str(), &st) == 0 &&
          static_cast<size_t>(st.st_size) == payload(3, 0).size())
        return true;
    }
    return false;
  }));
  ASSERT_EQ(quor_lidar_stop(handle), 0);
  // The recorder's objects are still there after the stop and are looked at before the close.
  EXPECT_TRUE(quorvane::client_seam(client).it_raw_recorder->is_shutdown());
  ASSERT_TRUE(code8(2));
  EXPECT_EQ(quor_lidar_close(handle), 0);

  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"snABC-123-overtemp.quor_raw", "snOPEN-C.quor_raw"}));
  EXPECT_EQ(read_file(dir.file("snABC-123-overtemp.quor_raw")), payload(2, 0) + payload(2, 1));
  EXPECT_EQ(read_file(dir.file("snOPEN-C.quor_raw")), payload(3, 0));
  std::lock_guard<std::mutex> lock(seen.mutex);
  std::vector<std::string> finished;
  for (const Message& m : seen.messages) {
    if (m.code == 8) finished.push_back(m.text);
  }
  // Exactly two messages in this order: the recording that ended by itself, then the one finished
  // by the stop. The stranger's is absent.
  EXPECT_EQ(finished,
            (std::vector<std::string>{"[snABC-123-overtemp-2] raw data recording finished",
                                      "[snOPEN-C-3] raw data recording finished"}));
}

// ---- Through the client attribute ------------------------------------------------------------

// A free UDP port for the client to listen on (the attribute takes no port 0).
uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The conditions are evaluated left to right, so a failure at any step leaves port at 0, which
  // the caller checks for.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  // The socket has to be closed before the client can bind the same port.
  if (fd >= 0) close(fd);
  return port;
}

TEST(RawRecorderOnClient, SaveRawDataStartsTheRecorderAndTheLidarStreamsToIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  quortest::FakeLidarHttp http;
  ASSERT_TRUE(http.ok());
  http.set_start_attributes();
  // Static because the callback captures nothing and is registered with a null context, so these
  // are the only way for it to reach the test.
  static std::mutex mutex;
  static std::condition_variable cv;
  static std::vector<std::string> finished;
  auto on_message = [](int32_t, void*, uint32_t, QuorMessageLevel, QuorMessageCode code,
                       const char* text) {
    if (code != 8) return;
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back(text);
    cv.notify_all();
  };
  {
    // Static objects keep their contents when the test is run again in the same process, so
    // results of an earlier run are cleared.
    std::lock_guard<std::mutex> lock(mutex);
    finished.clear();
  }
  const int handle = quor_lidar_open_live("raw_attr", "127.0.0.1", http.port(), 4, 0);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(quor_lidar_set_callbacks(handle, on_message, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(quor_lidar_start(handle), 0);
  // The directory is set before recording is switched on, so the first recording already goes
  // there.
  ASSERT_EQ(quor_lidar_set_attribute_string(handle, "raw_data_save_path", dir.path().c_str()), 0);
  const uint16_t port = free_udp_port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(quor_lidar_set_attribute_string(handle, "save_raw_data", std::to_string(port).c_str()),
            0);

  FakeRawSender lidar;
  ASSERT_TRUE(lidar.ok());
  // The sender learns its target from the attribute the client writes to the lidar over HTTP, not
  // from the test. The next check confirms that it is the chosen port.
  ASSERT_TRUE(lidar.wait_udp_raw_port(http, 5.0));
  EXPECT_EQ(lidar.target_port(), port);
  // The lidar is told the port before the receiver's thread binds it.
  auto* client =
      static_cast<quorvane::QuorLidarClient*>(quorvane::QuorLidarBase::find_lidar(handle));
  // The recorder object must exist as soon as setting the attribute has returned; only the binding
  // of the port is waited for.
  ASSERT_TRUE(client && quorvane::client_seam(client).raw_recorder);
  ASSERT_TRUE(quortest::wait_for([&] { return quorvane::client_seam(client).raw_recorder->bound_port() == port; }));
  ASSERT_TRUE(lidar.send_recording(9, "ABC-123", "over temp", {payload(9, 0), payload(9, 1)}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [] { return !finished.empty(); }));
    EXPECT_EQ(finished[0], "[snABC-123-overtemp-9] raw data recording finished");
  }
  EXPECT_EQ(read_file(dir.file("snABC-123-overtemp.quor_raw")), payload(9, 0) + payload(9, 1));

  // A new save path applies to the recordings that begin afterwards.
  TempDir other;
  // The recorder is not restarted for this: the sender goes on using the same port.
  ASSERT_EQ(quor_lidar_set_attribute_string(handle, "raw_data_save_path", other.path().c_str()), 0);
  ASSERT_TRUE(lidar.send_recording(10, "ABC-123", "again", {payload(10, 0)}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [] { return finished.size() >= 2; }));
  }
  EXPECT_EQ(list_dir(other.path()), std::vector<std::string>{"snABC-123-again.quor_raw"});
  // The change of path leaves the old directory as it was, with its file neither moved nor pruned.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"snABC-123-overtemp.quor_raw"});

  // Switching recording off also has to reach the lidar: its port attribute is expected to read
  // 65535 as soon as the call has returned.
  ASSERT_EQ(quor_lidar_set_attribute_string(handle, "save_raw_data", "0"), 0);
  EXPECT_EQ(http.attribute("udp_raw_port"), std::optional<std::string>("65535"));
  EXPECT_EQ(quor_lidar_stop(handle), 0);
  EXPECT_EQ(quor_lidar_close(handle), 0);
}

}  // namespace
