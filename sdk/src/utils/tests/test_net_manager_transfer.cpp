// Length-prefixed downloads and uploads of NetManager against the fake maintenance
// service.
// test-labels: threaded
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fake_maintenance.h"
#include "net_manager.h"
#include "temp_dir.h"

using quorvane::NetManager;
using quortest::Download;
using quortest::FakeMaintenance;
using quortest::Upload;

namespace {

// Exercises recv_length_buffer, recv_file and send_file, pinning the return code of each failure
// as well as the bytes delivered. A test scripts the fake for a command with set_download or
// set_upload, or queues a raw reply with push_reply, then usually calls through quiet_, which
// leaves the error text in log_ for the next assertion. Codes belong to one method only: a
// truncated payload is -3 from recv_length_buffer but -2 from recv_file. Raw replies with a
// payload start with a length built by be32, most significant byte first, so 3 becomes 00 00 00
// 03.
std::string be32(uint32_t v) {
  std::string s(4, 0);
  for (int i = 0; i < 4; ++i) s[i] = (char)(v >> (24 - 8 * i));
  return s;
}

// The seed fixes the sequence, so a failure can be repeated with the same bytes.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = (char)rng();
  return s;
}

std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fd);
  return out;
}

// Returns void because the gtest ASSERT macros leave the function with a plain return. A failed
// assertion therefore ends only this helper, and the calling test goes on.
void write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
}

class Transfer : public testing::Test {
 protected:
  Transfer() : m_("127.0.0.1", fake_.port(), 2.0) {
    dir_ = tmp_.path();
  }
  // Runs f with stderr captured and keeps the text in log_, replacing that of the call before.
  // gtest allows one stderr capture at a time, so f must not call quiet_ itself.
  int quiet_(std::function<int()> f) {
    testing::internal::CaptureStderr();
    int r = f();
    log_ = testing::internal::GetCapturedStderr();
    return r;
  }
  // fake_ must stay declared before m_: members are built in declaration order, and the
  // constructor passes fake_.port() to m_.
  FakeMaintenance fake_;
  NetManager m_;
  quortest::TempDir tmp_{"quor_transfer_"};
  std::string dir_;
  std::string log_;
};

}  // namespace

// A good reply returns the payload length, and the buffer also needs a byte for the NUL: 4 bytes
// fit a capacity of 5, while 5 bytes do not and give -2. Lengths with the top bit set get the same
// -2.
TEST_F(Transfer, RecvLengthBuffer) {
  struct Case {
    const char* name;
    Download download;
    int capacity;
    int check;
    int result;
  };
  const std::string yaml = "calibration: yes\n";
  const Case cases[] = {
      {"good", {yaml}, 100, 1, (int)yaml.size()},
      {"good unchecked", {yaml}, 100, 0, (int)yaml.size()},
      {"empty", {""}, 1, 1, 0},
      {"room for the NUL only", {"abcd"}, 5, 1, 4},
      {"length equals capacity", {"abcde"}, 5, 1, -2},
      {"top bit set", {"abc", Download::Mode::kGood, 0x80000000u}, 100, 1, -2},
      {"all bits set", {"abc", Download::Mode::kGood, 0xFFFFFFFFu}, 100, 1, -2},
      {"negative capacity", {"abc"}, -1, 1, -2},
      {"wrong digest", {yaml, Download::Mode::kWrongDigest}, 100, 1, -5},
      {"upper-case digest", {yaml, Download::Mode::kUpperDigest}, 100, 1, -5},
      {"upper-case digest unchecked", {yaml, Download::Mode::kUpperDigest}, 100, 0, (int)yaml.size()},
      {"truncated", {yaml, Download::Mode::kTruncated}, 100, 1, -3},
      {"closed after the length", {yaml, Download::Mode::kCloseAfterLength}, 100, 1, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_download("download_cal_file 0", c.download);
    // The byte beyond the capacity is a guard: it must still be 'Z' afterwards, which shows that
    // neither payload nor NUL went past the capacity. A negative capacity gets one byte and skips
    // that check.
    std::vector<char> buffer(c.capacity > 0 ? (size_t)c.capacity + 1 : 1, 'Z');
    int ret = quiet_([&] { return m_.recv_length_buffer(buffer.data(), c.capacity, c.check, "download_cal_file %d", 0); });
    EXPECT_EQ(ret, c.result) << log_;
    if (ret >= 0) {
      // Building the string from a char pointer stops at the first NUL, so this also checks that
      // the payload was terminated right after its last byte.
      EXPECT_EQ(std::string(buffer.data()), c.download.payload);
    }
    if (c.capacity > 0) {
      EXPECT_EQ(buffer[(size_t)c.capacity], 'Z');
    }
  }
  EXPECT_EQ(fake_.commands().back(), "download_cal_file 0");
}

TEST_F(Transfer, RecvLengthBufferFailuresOnTheWire) {
  char buffer[64];
  // Length only, nothing else: the length read fails.
  fake_.text().push_reply(quortest::text_reply(""));
  EXPECT_EQ(quiet_([&] { return m_.recv_length_buffer(buffer, sizeof buffer, 1, "x"); }), -1);
  EXPECT_NE(log_.find("Error: recv failed d"), std::string::npos);
  // Payload but no digest.
  fake_.text().push_reply(quortest::text_reply(be32(3) + "abc"));
  EXPECT_EQ(quiet_([&] { return m_.recv_length_buffer(buffer, sizeof buffer, 1, "x"); }), -4);
  // The same without the check succeeds.
  fake_.text().push_reply(quortest::text_reply(be32(3) + "abc"));
  EXPECT_EQ(quiet_([&] { return m_.recv_length_buffer(buffer, sizeof buffer, 0, "x"); }), 3);
  EXPECT_STREQ(buffer, "abc");
  // An empty command is refused before anything is read.
  EXPECT_EQ(quiet_([&] { return m_.recv_length_buffer(buffer, sizeof buffer, 1, "%s", ""); }), -201);
  // No service.
  NetManager none("127.0.0.1", 1, 0.05);
  EXPECT_EQ(quiet_([&] { return none.recv_length_buffer(buffer, sizeof buffer, 1, "x"); }), -317);
  EXPECT_NE(log_.find("Error: cannot send command to recv_file_c x"), std::string::npos);
}

TEST_F(Transfer, RecvFileStreamsLargePayloads) {
  const std::string payload = random_bytes(3 * 1048576 + 5, 1);
  fake_.set_download("get_log_file", {payload});
  std::string path = dir_ + "/out.bin";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(m_.recv_file(fd, 1, "get_log_file"), 0);
  close(fd);
  EXPECT_TRUE(read_file(path) == payload);
}

// recv_file returns 0 on success, not a byte count. The digest comes after the payload, so by the
// time it is found wrong the data is already in the file: the upper-case digest case returns -5
// and still leaves "log" behind.
TEST_F(Transfer, RecvFileCases) {
  struct Case {
    const char* name;
    Download download;
    int check;
    int result;
    std::string written;
  };
  const Case cases[] = {
      {"good", {"log line\n"}, 1, 0, "log line\n"},
      {"empty", {""}, 1, 0, ""},
      {"top bit set: no payload, then the digest", {"", Download::Mode::kGood, 0x80000000u}, 1, 0, ""},
      {"upper-case digest", {"log", Download::Mode::kUpperDigest}, 1, -5, "log"},
      {"wrong digest unchecked", {"log", Download::Mode::kWrongDigest}, 0, 0, "log"},
      {"truncated", {"0123456789", Download::Mode::kTruncated}, 1, -2, ""},
      {"closed after the length", {"0123456789", Download::Mode::kCloseAfterLength}, 1, -2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_download("f", c.download);
    std::string path = dir_ + "/case.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(quiet_([&] { return m_.recv_file(fd, c.check, "f"); }), c.result) << log_;
    close(fd);
    EXPECT_EQ(read_file(path), c.written);
  }
  // Writing to the output fails.
  fake_.set_download("f", {"data"});
  int ro = open("/dev/null", O_RDONLY);
  EXPECT_EQ(quiet_([&] { return m_.recv_file(ro, 1, "f"); }), -3);
  EXPECT_NE(log_.find("Error: write failed. -"), std::string::npos) << log_;
  close(ro);
  // The lidar sends nothing at all.
  fake_.text().push_reply(quortest::text_reply(""));
  // Descriptor 1 is stdout, but no length arrives, so there is no payload to write to it. The
  // message shows the format string, not the expanded command.
  EXPECT_EQ(quiet_([&] { return m_.recv_file(1, 1, "get_log_file %s", "missing"); }), -1);
  EXPECT_NE(log_.find("file maybe not exist, cmd is: get_log_file %s"), std::string::npos);
}

TEST_F(Transfer, SendFile) {
  const std::string cmd = "upload_cal_file";
  fake_.set_upload(cmd, Upload::Ack::kExact);
  const std::string data = random_bytes(200000, 2);
  const std::string path = dir_ + "/cal.bin";
  write_file(path, data);
  EXPECT_EQ(quiet_([&] { return m_.send_file(path.c_str(), "%s", cmd.c_str()); }), 0) << log_;
  ASSERT_EQ(fake_.uploads().size(), 1u);
  Upload u = fake_.uploads()[0];
  EXPECT_TRUE(u.complete);
  EXPECT_TRUE(u.data == data);
  // The digest goes over the wire as 32 hex characters and a NUL, 33 bytes in all.
  EXPECT_EQ(u.digest, quortest::kit_md5_hex(data) + std::string(1, '\0'));

  // Empty file: length 0, no bytes, the digest of nothing, acknowledged with 0.
  const std::string empty = dir_ + "/empty.bin";
  write_file(empty, "");
  EXPECT_EQ(quiet_([&] { return m_.send_file(empty.c_str(), "%s", cmd.c_str()); }), 0) << log_;
  ASSERT_EQ(fake_.uploads().size(), 2u);
  EXPECT_EQ(fake_.uploads()[1].data, "");
  EXPECT_EQ(fake_.uploads()[1].digest, std::string("d41d8cd98f00b204e9800998ecf8427e") + '\0');

  fake_.set_upload(cmd, Upload::Ack::kOneShort);
  // The acknowledgement carries a byte count: 199999 against the 200000 sent gives -8, and no
  // acknowledgement at all gives -7.
  EXPECT_EQ(quiet_([&] { return m_.send_file(path.c_str(), "%s", cmd.c_str()); }), -8);
  EXPECT_NE(log_.find("Error: size mismatch 200000 vs 199999, failed to send"), std::string::npos);
  fake_.set_upload(cmd, Upload::Ack::kNone);
  EXPECT_EQ(quiet_([&] { return m_.send_file(path.c_str(), "%s", cmd.c_str()); }), -7);
}

TEST_F(Transfer, SendFileRefusals) {
  size_t before = fake_.commands().size();
  int fds = quortest::count_open_fds();
  // A missing file: nothing is sent.
  EXPECT_EQ(quiet_([&] { return m_.send_file((dir_ + "/missing").c_str(), "upload"); }), -1);
  EXPECT_NE(log_.find("Error: cannot stat file"), std::string::npos);
  // 2^31 bytes do not fit the length: refused before connecting.
  const std::string big = dir_ + "/big.bin";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ftruncate sets the size without writing data, so the file is sparse. 0x80000000 is 2147483648,
  // one more than the largest signed 32-bit value.
  ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
  close(fd);
  EXPECT_LT(quiet_([&] { return m_.send_file(big.c_str(), "upload"); }), 0);
  EXPECT_EQ(fake_.commands().size(), before);
  EXPECT_EQ(quortest::count_open_fds(), fds);

  // A file that cannot be read: refused after the length went out.
  const std::string dir_path = dir_;
  fake_.set_upload("upload", Upload::Ack::kExact);
  // A directory can be opened for reading, but read on it fails, which gets the call past its
  // early checks.
  EXPECT_EQ(quiet_([&] { return m_.send_file(dir_path.c_str(), "upload"); }), -301);
  NetManager none("127.0.0.1", 1, 0.05);
  EXPECT_EQ(quiet_([&] { return none.send_file(big.c_str(), "upload"); }), -2);
  ASSERT_TRUE(fake_.text().wait_handled(1, 10));
  EXPECT_EQ(quortest::count_open_fds(), fds);
}

TEST_F(Transfer, SendFileToALidarThatHangsUp) {
  // The lidar reads the command line and closes at once; the upload must fail, not end
  // the process with SIGPIPE.
  fake_.text().push_reply(quortest::text_reply(""));
  const std::string path = dir_ + "/big.bin";
  write_file(path, random_bytes(8 << 20, 3));
  // With 8388608 bytes to send, the writes go on long after the peer has closed. How many succeed
  // first depends on timing, so any negative code passes.
  int ret = quiet_([&] { return m_.send_file(path.c_str(), "upload"); });
  EXPECT_LT(ret, 0);
}
