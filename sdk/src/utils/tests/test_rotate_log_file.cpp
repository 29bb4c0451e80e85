// test-labels: threaded
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_test_seam.h"
#include "temp_dir.h"

using quorvane::logContextInfo;
using quorvane::RotateLogFile;
using quorvane::log_file_seam;

namespace {

// Checks on disk how RotateLogFile appends, closes and rotates. put writes a numbered record of a
// known length, so file sizes can be worked out by hand, and records reads the numbers back to
// compare with range. Rotation is put off: the record that brings the file to its limit is written
// whole and closes it, and the next write moves main.log to main.log.1, and .1 to .2, before
// starting afresh. The file count given to the constructor includes main.log itself, so a count of
// 1 keeps no backup.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The size counts the newline: 500 gives 499 letters and a line end, so a record appended later
// starts on its own line. 0 gives an empty file.
void write_raw(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes ? bytes - 1 : 0, 'o') << (bytes ? "\n" : "");
}

// Writes one record whose line is exactly `line_len` bytes; the message starts with "#<n>".
void put(RotateLogFile& f, int n, size_t line_len = 100) {
  const char time_txt[] = "2026-01-01 00:00:00.000";
  const char header[] = "[ INFO] 1 f.cpp:1";
  std::string msg = "#" + std::to_string(n) + " ";
  // Everything on the line but the message: 23 bytes of time, a space, 17 of header, a space and
  // the newline make 43, so a 100-byte line gets a 57-byte message. line_len must leave room for
  // the "#<n> " prefix too, or resize cuts the number.
  const size_t fixed = sizeof time_txt - 1 + 1 + sizeof header - 1 + 1 + 1;
  msg.resize(line_len - fixed, 'x');
  logContextInfo rec;
  rec.level = 6;
  rec.time_txt = time_txt;
  rec.time_len = sizeof time_txt - 1;
  rec.header_txt = header;
  rec.tag_len = 7;
  rec.header_len = sizeof header - 1;
  rec.msg_txt = msg.c_str();
  rec.msg_len = (int32_t)msg.size();
  f.write(rec);
}

// Record numbers in a file, in order.
std::vector<int> records(const std::string& path) {
  std::vector<int> v;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    // Only record lines contain " #", so the filler from write_raw is skipped. stoi stops at the
    // space after the number.
    const size_t at = line.find(" #");
    if (at != std::string::npos) v.push_back(std::stoi(line.substr(at + 2)));
  }
  return v;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class RotateLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/main.log";
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  quortest::TempDir tmp_{"rotlog"};
  std::string dir_, path_;
};

}  // namespace

TEST_F(RotateLogFileTest, ThreeFilesOfAThousandBytes) {
  RotateLogFile f(path_.c_str(), 3, 1000);
  for (int i = 1; i <= 10; ++i) put(f, i);
  // The tenth record reaches the limit and closes the file; nothing has rotated yet.
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(range(1, 10), records(path_));
  EXPECT_EQ((std::vector<std::string>{"main.log"}), files());

  put(f, 11);
  EXPECT_EQ(range(1, 10), records(path_ + ".1"));
  EXPECT_EQ(range(11, 11), records(path_));
  EXPECT_EQ(100u, f.size());

  // Records 21 and 31 each cause a rotation. At 31 the file with 1 to 10 falls off the end, since
  // three files means main.log and two backups.
  for (int i = 12; i <= 31; ++i) put(f, i);
  EXPECT_EQ(range(11, 20), records(path_ + ".2"));
  EXPECT_EQ(range(21, 30), records(path_ + ".1"));
  EXPECT_EQ(range(31, 31), records(path_));
  EXPECT_EQ((std::vector<std::string>{"main.log", "main.log.1", "main.log.2"}), files());
}

TEST_F(RotateLogFileTest, SingleFileIsTruncatedWithoutBackup) {
  RotateLogFile f(path_.c_str(), 1, 1000);
  // Record 10 fills the file, 11 truncates it because there is no backup slot, and 12 follows,
  // leaving two records.
  for (int i = 1; i <= 12; ++i) put(f, i);
  EXPECT_EQ(range(11, 12), records(path_));
  EXPECT_EQ((std::vector<std::string>{"main.log"}), files());
}

TEST_F(RotateLogFileTest, RecordCrossingTheLimitStaysWhole) {
  RotateLogFile f(path_.c_str(), 2, 250);
  // The limit does not split or refuse a record: at 200 bytes the file is still below 250, so the
  // third goes in whole.
  for (int i = 1; i <= 4; ++i) put(f, i);
  EXPECT_EQ(300u, read_file(path_ + ".1").size());  // 3 x 100: the third crossed 250
  EXPECT_EQ(range(1, 3), records(path_ + ".1"));
  EXPECT_EQ(range(4, 4), records(path_));
}

struct InactiveCase {
  const char* name;
  unsigned n;
  unsigned long max;
  bool empty_path;
};

class RotateLogFileInactive : public RotateLogFileTest,
                              public ::testing::WithParamInterface<InactiveCase> {};

TEST_P(RotateLogFileInactive, NothingIsEverCreated) {
  const InactiveCase& c = GetParam();
  RotateLogFile f(c.empty_path ? "" : path_.c_str(), c.n, c.max);
  for (int i = 1; i <= 3; ++i) put(f, i);
  // -1 marks a log switched off by its settings; a missing directory gives -2 instead.
  EXPECT_EQ(-1, log_file_seam(f).log_rotate());
  EXPECT_TRUE(files().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RotateLogFileInactive,
                         ::testing::Values(InactiveCase{"n0", 0, 1000, false},
                                           InactiveCase{"max0", 3, 0, false},
                                           InactiveCase{"empty_path", 3, 1000, true}),
                         [](const ::testing::TestParamInfo<InactiveCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(RotateLogFileTest, RestartContinuesAFileBelowTheLimitAndRotatesOneAtIt) {
  write_raw(path_, 500);
  {
    // Bytes already on disk count towards the limit: 500 + 100 = 600, below 1000, so nothing
    // rotates. The block ends the object's life before write_raw replaces the file.
    RotateLogFile f(path_.c_str(), 3, 1000);
    put(f, 1);
    EXPECT_EQ(600u, f.size());
    EXPECT_EQ(600u, read_file(path_).size());
    EXPECT_EQ(std::string(499, 'o') + "\n", read_file(path_).substr(0, 500));
    EXPECT_FALSE(exists(path_ + ".1"));
  }
  write_raw(path_, 1000);
  {
    RotateLogFile f(path_.c_str(), 3, 1000);
    put(f, 2);
    EXPECT_EQ(1000u, read_file(path_ + ".1").size());
    EXPECT_EQ(range(2, 2), records(path_));
  }
}

TEST_F(RotateLogFileTest, MissingDirectoryIsRetriedOnEveryRecord) {
  const std::string sub = dir_ + "/later";
  const std::string path = sub + "/x.log";
  RotateLogFile f(path.c_str(), 3, 1000);
  put(f, 1);
  EXPECT_EQ(-2, log_file_seam(f).log_rotate());
  EXPECT_FALSE(f.is_open());
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  // Record 1 was dropped, not kept for later, so only 2 appears once the directory exists.
  put(f, 2);
  EXPECT_EQ(range(2, 2), records(path));
}

TEST_F(RotateLogFileTest, DescriptorIsNotInherited) {
  RotateLogFile f(path_.c_str(), 3, 1000);
  put(f, 1);
  ASSERT_TRUE(f.is_open());
  bool found = false;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no NUL, so one byte is held back for it. "." and ".." are not links and are
    // skipped by the n <= 0 test.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (path_ == target) {
      found = true;
      EXPECT_TRUE(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC);
    }
  }
  closedir(d);
  EXPECT_TRUE(found);
}

// Two threads writing into a file just below its limit: one rotation, every record once.
TEST_F(RotateLogFileTest, TwoWritersNearTheLimit) {
  // 9950 + 100 passes 10000, so the first record written closes the file. The other 39 take 3900
  // bytes in the new one, well short of a second rotation.
  write_raw(path_, 9950);
  RotateLogFile f(path_.c_str(), 3, 10000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 20; ++i) put(f, t * 1000 + i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ((std::vector<std::string>{"main.log", "main.log.1"}), files());
  std::vector<int> all = records(path_ + ".1");
  EXPECT_EQ(1u, all.size());  // the record that crossed the limit
  for (int r : records(path_)) all.push_back(r);
  // A multiset keeps repeats, so a doubled record cannot hide a lost one: the total would stay 40,
  // but the counts below would differ from 1.
  std::multiset<int> seen(all.begin(), all.end());
  ASSERT_EQ(40u, seen.size());
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 20; ++i) EXPECT_EQ(1u, seen.count(t * 1000 + i));
}
