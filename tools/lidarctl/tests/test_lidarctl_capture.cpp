// test-labels: threaded
// Stream and raw ADC capture of lidarctl, run as a child process against the fake
// maintenance service.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "fake_maintenance.h"
#include "run_program.h"
#include "temp_dir.h"

using lidarctl_test::read_file;
using lidarctl_test::RunResult;
using lidarctl_test::TempDir;
using quortest::Download;
using quortest::FakeMaintenance;

namespace {

// Four blocks make one MiB, so a size of 2 on the command line means 8 blocks. Tests of a complete
// capture feed at least one block more than they ask for, which shows that the program stops at
// the requested size.
constexpr size_t kBlock = 262144;
constexpr size_t kMiB = 1048576;

// Stream bytes whose 16-byte records all carry type 1 in their first byte.
std::string stream(size_t blocks) {
  std::string s(blocks * kBlock, 0);
  // The shift adds 1 for every 4096 bytes. Without it the bytes would repeat every 256 and a
  // swapped block would compare equal; with it the pattern repeats only after 1 MiB.
  for (size_t i = 0; i < s.size(); ++i) s[i] = (char)(i * 7 + (i >> 12));
  for (size_t r = 0; r < s.size(); r += 16) s[r] = 0x01;
  return s;
}

std::string header_of(const std::string& yaml) {
  std::string h = "DEREROVI1000";
  // The explicit length is needed because the first byte is zero: built from the pointer alone,
  // the string would be empty.
  h += std::string("\x00\x0F\xFF\xF0", 4);
  h += yaml;
  // Zero padding brings the header to exactly 1 MiB, so the stream data begins at offset kMiB
  // whatever the yaml length.
  h.resize(kMiB, '\0');
  return h;
}

// Each test gets its own fake service and directory. A test loads the fake with a download and a
// stream, runs the program through cmd(), then compares exit status, output, capture file,
// registers and the command log.
class LidarctlCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raw capture is accepted with 0x10 here and refused with 0x0F. The other two values have
    // recognisable bits, so a test can tell which ones a register write changed.
    fake_.set_register(0x1104, 0x10);
    fake_.set_register(0x104C, 0xABCDEF07);
    fake_.set_register(0x1004, 0x1);
  }
  RunResult cmd(std::vector<std::string> words) {
    words.insert(words.begin(), "127.0.0.1:" + std::to_string(fake_.port()));
    return lidarctl_test::run_program(LIDARCTL_PATH, words);
  }
  // Drops the opening server query. The log covers every run since the fake was created, so this
  // suits a test only after its first run.
  std::vector<std::string> sent() const {
    std::vector<std::string> all = fake_.commands();
    if (all.empty()) return all;
    EXPECT_EQ(all[0], "get_server_info");
    return std::vector<std::string>(all.begin() + 1, all.end());
  }
  // The one capture file in the directory, matched against `suffix`.
  std::string capture_file(const std::string& suffix) {
    std::vector<std::string> names = dir_.entries();
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex("cap_ADCData_\\d\\d_\\d\\d_\\d{4}_\\d\\d_\\d\\d_\\d\\d" + suffix)))
        << names[0];
    return dir_.file(names[0]);
  }

  FakeMaintenance fake_;
  TempDir dir_;
};

}  // namespace

TEST_F(LidarctlCapture, StartWritesTheHeaderAndTheRequestedBlocks) {
  const std::string yaml = "lidar:\n  model: test\n";
  fake_.set_download("download_cal_file 0", Download(yaml));
  const std::string data = stream(9);
  fake_.set_stream(data);
  RunResult r = cmd({"start", dir_.file("cap"), "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string file = capture_file("\\.dat");
  std::string content = read_file(file);
  // Must be an ASSERT: substr(kMiB) below throws if the file is shorter than the header.
  ASSERT_EQ(content.size(), kMiB + 8 * kBlock);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(content.substr(0, kMiB) == header_of(yaml));
  EXPECT_TRUE(content.substr(kMiB) == data.substr(0, 8 * kBlock));
  EXPECT_EQ(r.out.rfind("capture_size: 2MB\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("id: 1\n"), std::string::npos);
  EXPECT_EQ(r.out.find("id: 2"), std::string::npos);
  const std::string done = "data recorded in " + file + "\n";
  EXPECT_EQ(r.out.substr(r.out.size() - done.size()), done) << r.out;
  // The device is stopped before the yaml is fetched and stopped again once the blocks are in.
  EXPECT_EQ(sent(), (std::vector<std::string>{"stop", "download_cal_file 0", "start", "stop"}));
}

TEST_F(LidarctlCapture, WithoutTheYamlTheFileHoldsOnlyTheStream) {
  const std::string data = stream(5);
  // No download is registered, so the yaml request fails. That is only reported: the status stays
  // 0 and the file has no 1 MiB header.
  fake_.set_stream(data);
  RunResult r = cmd({"start", dir_.file("cap"), "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cannot get yaml file -1\n"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(capture_file("\\.dat")) == data.substr(0, 4 * kBlock));
}

TEST_F(LidarctlCapture, RawCaptureOfOneChannelWithoutHeader) {
  const std::string data = stream(6);
  fake_.set_stream(data);
  // Channel 2, 1 MB, no header.
  RunResult r = cmd({"raw_raw_capture", dir_.file("cap"), "2", "1", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(capture_file("_C2\\.raw")) == data.substr(0, 4 * kBlock));
  // Only the low byte changes, to 0x10 plus the channel: 0xABCDEF07 becomes 0xABCDEF12 and stays
  // so. Register 0x1004 goes from 1 to 3 for the capture and back to 1.
  EXPECT_EQ(fake_.get_register(0x104C), 0xABCDEF12u);
  EXPECT_EQ(fake_.get_register(0x1004), 0x1u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"stop", "reg_rd 1104", "reg_rd 104c",
                                              "reg_wr 104c abcdef12", "reg_rd 1004",
                                              "reg_wr 1004 3", "start", "stop", "reg_rd 1004",
                                              "reg_wr 1004 1"}));
}

TEST_F(LidarctlCapture, RawCaptureRefusedBeforeAnyRegisterIsWritten) {
  struct Case {
    std::vector<std::string> args;
    uint32_t capabilities;
    std::string message;
  };
  const Case cases[] = {
      {{"4", "1"}, 0x10, "Error : channel 4 is not supported\n"},
      {{"-1", "1"}, 0x10, "Error : channel -1 is not supported\n"},
      {{"0", "1"}, 0x0F, "Error : raw capture mode is not supported in firmware\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake_.set_register(0x1104, c.capabilities);
    // The fake's log grows over the loop, so each case looks only at the commands after this mark.
    size_t before = fake_.commands().size();
    std::vector<std::string> words{"raw_raw_capture", dir_.file("cap")};
    words.insert(words.end(), c.args.begin(), c.args.end());
    RunResult r = cmd(words);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, c.message);
    std::vector<std::string> all = fake_.commands();
    // The stop and the capability read happen even for a bad channel; no reg_wr may follow.
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              (std::vector<std::string>{"get_server_info", "stop", "reg_rd 1104"}));
    EXPECT_EQ(fake_.get_register(0x104C), 0xABCDEF07u);
    EXPECT_EQ(fake_.get_register(0x1004), 0x1u);
    EXPECT_TRUE(dir_.entries().empty());
  }

  RunResult r = cmd({"raw_raw_capture", dir_.file("cap"), "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: missing parameters\n");
}

TEST_F(LidarctlCapture, RecordCheckShowsTheFirstBadRecord) {
  struct Case {
    size_t bad_offset;  // in the stream
    size_t lines;       // records shown
  };
  // At offset 64 the dump is cut at 16 records. The second offset lies 32 bytes before the end of
  // the second block, so just 32 / 16 = 2 records are shown although a third block follows.
  const Case cases[] = {{64, 16}, {kBlock + kBlock - 32, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_offset);
    std::string data = stream(3);
    data[c.bad_offset] = 0x10;  // type 0
    fake_.set_stream(data);
    // With the negative size the records are checked and no file is written.
    RunResult r = cmd({"start", dir_.file("cap"), "-4"});
    EXPECT_EQ(r.status, 1);
    std::string expected = "bad type. " + std::to_string(c.bad_offset) + " \n";
    for (size_t i = 0; i < c.lines; ++i) {
      const unsigned char* p = (const unsigned char*)data.data() + c.bad_offset + 16 * i;
      char line[64];
      uint32_t w[4];
      // Words are little-endian: at offset 64 the bytes 10 c7 ce d5 print as d5cec710. The top
      // byte is cast first because shifting a promoted int by 24 could overflow into the sign bit.
      for (int k = 0; k < 4; ++k)
        w[k] = p[4 * k] | p[4 * k + 1] << 8 | p[4 * k + 2] << 16 | (uint32_t)p[4 * k + 3] << 24;
      snprintf(line, sizeof line, "%08x %08x %08x %08x\n", w[0], w[1], w[2], w[3]);
      expected += line;
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_TRUE(dir_.entries().empty());
  }
}

TEST_F(LidarctlCapture, StreamClosedEarlyFails) {
  fake_.set_download("download_cal_file 0", Download("yaml: 1\n"));
  const std::string data = stream(3);
  // The connection closes after 3 of the 8 blocks needed. What arrived stays in the file behind
  // the header.
  fake_.set_stream(data, true);
  RunResult r = cmd({"start", dir_.file("cap"), "2"});
  EXPECT_EQ(r.status, 253);
  EXPECT_NE(r.err.find("Error: recv failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("data recorded"), std::string::npos);
  std::string content = read_file(capture_file("\\.dat"));
  EXPECT_TRUE(content == header_of("yaml: 1\n") + data);
  // No closing "stop" after a failed stream.
  EXPECT_EQ(sent(), (std::vector<std::string>{"stop", "download_cal_file 0", "start"}));

  // A raw capture reports the failed capture, after switching the raw mode off.
  r = cmd({"raw_raw_capture", dir_.file("raw"), "1", "2", "0"});
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(fake_.get_register(0x1004), 0x1u);
  EXPECT_EQ(fake_.get_register(0x104C), 0xABCDEF11u);
}

TEST_F(LidarctlCapture, FullDiskIsNotReportedAsSuccess) {
  fake_.set_download("download_cal_file 0", Download("yaml: 1\n"));
  fake_.set_stream(stream(9));
  // A file size limit stands in for a full disk: writes beyond it fail with EFBIG.
  signal(SIGXFSZ, SIG_IGN);
  // In sh the first word after the script becomes $0, here the program, and the rest "$@". With
  // exec the status is the program's own. POSIX counts the limit in 512-byte units, so 2560 is
  // 1.25 MiB, below the 3 MiB of header and data. The ignored SIGXFSZ is inherited through exec;
  // otherwise the signal would kill the program before it could report the error.
  std::vector<std::string> words{"-c", "ulimit -f 2560 && exec \"$0\" \"$@\"", LIDARCTL_PATH,
                                 "127.0.0.1:" + std::to_string(fake_.port()), "start",
                                 dir_.file("cap"), "2"};
  RunResult r = lidarctl_test::run_program("/bin/sh", words);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(r.status, 252) << r.err;
  EXPECT_NE(r.err.find("Error: error in writing file -1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("data recorded"), std::string::npos) << r.out;
}
