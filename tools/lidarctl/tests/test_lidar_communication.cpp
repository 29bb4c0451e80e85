// The maintenance client against the fake maintenance service.
#include "lidar_communication.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fake_maintenance.h"

using quorvane::LidarCommunication;
using quortest::Download;
using quortest::FakeMaintenance;

namespace {

// Gives each test its own fake service and a client that talks to it over the loopback address. A
// test sets the replies first, then calls the client, then checks the result and, where it
// matters, the command line that the fake recorded.
class Comm : public testing::Test {
 protected:
  Comm() : cm_(("127.0.0.1:" + std::to_string(fake_.port())).c_str(), 8002, 2368, 2.0) {}
  // Gives an empty string while no command has arrived, so back() is not called on an empty list.
  std::string last_command_() { return fake_.commands().empty() ? "" : fake_.commands().back(); }
  // Runs f with standard error captured and returns its result. The text goes to log_, and each
  // call replaces it, so a check on log_ must come before the next quiet_ call. f has to return a
  // value, because the result is stored before the capture ends.
  template <typename F>
  auto quiet_(F f) {
    testing::internal::CaptureStderr();
    auto r = f();
    log_ = testing::internal::GetCapturedStderr();
    return r;
  }
  // Must stay declared before cm_: members are built in this order, and the constructor takes
  // fake_.port() to make the address for cm_.
  FakeMaintenance fake_;
  LidarCommunication cm_;
  std::string log_;
};

}  // namespace

// A port inside the address string wins over the 8002 passed as second argument, and get_ip
// returns the address without it. An address with no port keeps the 8002.
TEST_F(Comm, AddressCarriesThePort) {
  EXPECT_STREQ(cm_.get_ip(), "127.0.0.1");
  EXPECT_EQ(cm_.get_port(), fake_.port());
  LidarCommunication plain("10.0.0.2", 8002, 1, 3.0);
  EXPECT_EQ(plain.get_port(), 8002);
  EXPECT_EQ(plain.get_streaming_fd(), -1);
}

TEST_F(Comm, FrameRateByModel) {
  // Models v and h ask the lidar directly.
  for (const char* model : {"v", "h"}) {
    fake_.set_reply("get_model", std::string("model: ") + model);
    fake_.set_reply("get_frame_rate", "12.5");
    EXPECT_DOUBLE_EQ(cm_.get_frame_rate(), 12.5);
    EXPECT_EQ(last_command_(), "get_frame_rate");
  }
  // The model is still h from the last turn of the loop, so this reply is read directly as the
  // rate; text that is no number gives -1 and a log line that quotes it.
  fake_.set_reply("get_frame_rate", "fast");
  EXPECT_EQ(quiet_([&] { return cm_.get_frame_rate(); }), -1);
  EXPECT_NE(log_.find("Invalid get_frame_rate reply fast"), std::string::npos);

  // Other models read the frame rate of the current mode's section.
  fake_.set_reply("get_model", "model: x");
  // The current mode is 6, not the lastmode of 3, and mode 6 belongs to the section quiet_mode;
  // that is why the next query names this section.
  fake_.set_reply("get_mode", "lastmode=3 mode=6 status=0");
  fake_.set_reply("get_i_config quiet_mode galvo_framerate", "galvo_framerate = 15.0");
  // Without the [quiet_mode] line the 15.0 is not accepted and the fallback of 10.0 is returned.
  // The query was still sent, as the next check shows.
  EXPECT_DOUBLE_EQ(quiet_([&] { return cm_.get_frame_rate(); }), 10.0);  // not bracketed
  EXPECT_EQ(last_command_(), "get_i_config quiet_mode galvo_framerate");
  fake_.set_reply("get_i_config quiet_mode galvo_framerate", "[quiet_mode]\ngalvo_framerate = 15.0");
  EXPECT_DOUBLE_EQ(cm_.get_frame_rate(), 15.0);

  // Failures before the config query give -1, not the fallback of 10.0: here no mode can be read
  // and so no section is found, and below the model itself is missing.
  fake_.set_reply("get_mode", "mode?");
  EXPECT_EQ(quiet_([&] { return cm_.get_frame_rate(); }), -1);
  EXPECT_NE(log_.find("Failed to create section of get frame rate."), std::string::npos);
  fake_.set_reply("get_model", "no model");
  EXPECT_EQ(quiet_([&] { return cm_.get_frame_rate(); }), -1);
  EXPECT_NE(log_.find("Failed to get lidar model"), std::string::npos);
}

// Checks which config section belongs to a mode, including the one mode that needs a second query
// to decide.
TEST_F(Comm, ModeSections) {
  struct Case {
    int mode;
    const char* calibration_id;  // reply of "calibration_mode_id", or null
    const char* section;         // null: no section
  };
  // Only mode 5 depends on the reply to calibration_mode_id: 1 leads to calibration_mode, 0 to
  // calibration_mode_1, and 2 or x to a null pointer. Modes 6 and 7 share quiet_mode, while 3 and
  // -1 both give motor.
  const Case cases[] = {
      {4, nullptr, "shortrange_mode"}, {5, "1", "calibration_mode"}, {5, "0", "calibration_mode_1"},
      {5, "2", nullptr},               {5, "x", nullptr},           {6, nullptr, "quiet_mode"},
      {7, nullptr, "quiet_mode"},      {10, nullptr, "exhibition_mode"}, {3, nullptr, "motor"},
      {-1, nullptr, "motor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.calibration_id) fake_.set_reply("calibration_mode_id", c.calibration_id);
    const char* s = quiet_([&] { return cm_.get_mode_section((QuorLidarMode)c.mode); });
    if (c.section) {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, c.section);
    } else {
      EXPECT_EQ(s, nullptr);
      // log_ holds only the output of the call just made, so an earlier failing case cannot
      // satisfy this check.
      EXPECT_NE(log_.find("Failed to get calibration id."), std::string::npos);
    }
  }
}

// Checks how a value is taken from a config reply and when the caller's default, 10 in the table,
// is returned instead.
TEST_F(Comm, ConfigValues) {
  struct Case {
    const char* reply;  // null: no reply
    double result;
  };
  // The reply must start with the section in brackets, so even one leading blank gives the
  // default. The key must match as a whole: galvo_framerate_x does not count. Blanks around the
  // equals sign are optional and text after the number is ignored, so "-2.5e1 trailing" reads as
  // -25.
  const Case cases[] = {
      {"[motor]\ngalvo_framerate = 15.0", 15.0},
      {"[motor]galvo_framerate=15", 15.0},
      {"[motor]\n\t galvo_framerate   =   -2.5e1 trailing", -25.0},
      {"[other]\ngalvo_framerate = 15.0", 10.0},
      {"[motor]\ngalvo_framerate_x = 15.0", 10.0},
      {"[motor]\ngalvo_framerate = fast", 10.0},
      {" [motor]\ngalvo_framerate = 15.0", 10.0},
      {"", 10.0},
      {nullptr, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "(none)");
    if (c.reply) {
      fake_.set_reply("get_i_config motor galvo_framerate", c.reply);
    } else {
      // A reply that never reaches its closing blank line counts as no reply. The client makes two
      // attempts, so two such replies are queued; with only one, the second attempt would get the
      // normal answer.
      fake_.text().push_reply(quortest::text_reply("x"));
      fake_.text().push_reply(quortest::text_reply("x"));
    }
    EXPECT_DOUBLE_EQ(quiet_([&] { return cm_.get_config_section_key_value("motor", "galvo_framerate", 10); }),
                     c.result);
  }
  // Section and key are text, never a pattern.
  fake_.set_reply("get_i_config %s%n %d", "[%s%n]\n%d = 3");
  EXPECT_DOUBLE_EQ(cm_.get_config_section_key_value("%s%n", "%d", 1), 3.0);

  fake_.set_reply("get_i_config motor galvo_mode", "[motor]\ngalvo_mode = 2");
  EXPECT_EQ(cm_.get_galvo_mode(), 2);
  fake_.set_reply("get_i_config time time_stamping", "[time]\ntime_stamping = 1");
  EXPECT_DOUBLE_EQ(cm_.get_ptp_time_stamping(), 1.0);
  // The motor speed comes from the section of the current mode: mode=4 leads to shortrange_mode,
  // and the 600 is set up only under that section.
  fake_.set_reply("get_mode", "lastmode=3 mode=4 status=0");
  fake_.set_reply("get_i_config shortrange_mode mtr_f_rpm", "[shortrange_mode]\nmtr_f_rpm = 600");
  EXPECT_DOUBLE_EQ(cm_.get_motor_speed_config(), 600.0);

  fake_.set_reply("set_i_config motor galvo_mode 2", "OK");
  EXPECT_EQ(cm_.set_config_section_key_value("motor", "galvo_mode", "2"), 0);
  // Reads 0.5 after a setting command; the tests for set_mode and set_vertical_roi expect the same
  // value.
  EXPECT_DOUBLE_EQ(cm_.get_timeout(), 0.5);
}

// Covers reading and changing the mode, with complete and with shortened replies.
TEST_F(Comm, Modes) {
  fake_.set_reply("get_mode", "lastmode=3 mode=6 status=2");
  QuorLidarMode mode, pre;
  QuorLidarStatus status;
  EXPECT_EQ(cm_.get_mode_status(&mode, &pre, &status), 0);
  EXPECT_EQ((int)mode, 6);
  EXPECT_EQ((int)pre, 3);
  EXPECT_EQ((int)status, 2);
  // Each of the three output pointers may be null; the reply is still parsed and the result is
  // still 0.
  EXPECT_EQ(cm_.get_mode_status(nullptr, nullptr, nullptr), 0);
  // All three fields are needed: without status the call returns -2.
  fake_.set_reply("get_mode", "lastmode=3 mode=6");
  EXPECT_EQ(quiet_([&] { return cm_.get_mode_status(&mode, &pre, &status); }), -2);

  // The reply to set_mode holds two numbers, the mode before the change and the status, so "6 0"
  // gives pre 6 and status 0.
  fake_.set_reply("set_mode 3", "6 0");
  EXPECT_EQ(cm_.set_mode((QuorLidarMode)3, &pre, &status), 0);
  EXPECT_EQ((int)pre, 6);
  EXPECT_EQ((int)status, 0);
  EXPECT_DOUBLE_EQ(cm_.get_timeout(), 0.5);
  // One number is too few, and the result is -2 even though the caller asked for neither value.
  fake_.set_reply("set_mode 3", "6");
  EXPECT_EQ(quiet_([&] { return cm_.set_mode((QuorLidarMode)3, nullptr, nullptr); }), -2);
}

TEST_F(Comm, Registers) {
  fake_.set_register(0x1104, 0x20001);
  uint32_t v = 0;
  EXPECT_EQ(cm_.reg_read(0x1104, &v), 0);
  EXPECT_EQ(v, 0x20001u);
  // The address goes out in hexadecimal without a 0x prefix.
  EXPECT_EQ(last_command_(), "reg_rd 1104");
  bool ext = false;
  EXPECT_EQ(cm_.get_ext_packet_format(&ext), 0);
  EXPECT_TRUE(ext);
  // This value differs from the 0x20001 above only in bit 17 (0x20000), so that bit alone turns
  // the answer from true to false.
  fake_.set_register(0x1104, 0x1);
  EXPECT_EQ(cm_.get_ext_packet_format(&ext), 0);
  EXPECT_FALSE(ext);

  EXPECT_EQ(cm_.reg_write(0xabc, 0xdef), 0);
  // Address and value are both written as bare lower-case hexadecimal.
  EXPECT_EQ(last_command_(), "reg_wr abc def");
  EXPECT_EQ(fake_.get_register(0xabc).value_or(0), 0xdefu);

  fake_.set_register(0x1004, 0xF);
  EXPECT_EQ(cm_.set_raw_capture_mode(false), 0);
  // Only bit 1 is cleared: 0xF becomes 0xD. The other bits must survive, so the register has to be
  // read before it is written.
  EXPECT_EQ(fake_.get_register(0x1004).value_or(0), 0xDu);

  // An unknown register: the reply does not parse.
  EXPECT_EQ(quiet_([&] { return cm_.reg_read(0x9999, &v); }), -1);
  EXPECT_NE(log_.find("Failed to reg_read 0x9999, invalid reply"), std::string::npos);
  EXPECT_EQ(quiet_([&] { return cm_.set_raw_capture_mode(false); }), 0);  // 0x1004 known
  // A wrong argument ends the process instead of giving an error code. EXPECT_DEATH runs the call
  // in a child process, so the fixture's client here stays usable.
  EXPECT_DEATH(cm_.set_raw_capture_mode(true), "use raw_mode not implemented 1");
  EXPECT_DEATH(cm_.get_ext_packet_format(nullptr), "is_extended_format should not be NULL");
}

TEST_F(Comm, Identity) {
  char buf[64];
  // The serial number is the single word after the prefix; the text in brackets behind it is
  // dropped.
  fake_.set_reply("get_sn", "serial number: SN0042 (board 7)");
  EXPECT_EQ(cm_.get_sn(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "SN0042");
  // SN0042 has 6 characters and needs a seventh byte for the NUL, so a buffer of 6 gives -3 and
  // one of 7 is just enough.
  EXPECT_EQ(cm_.get_sn(buf, 6), -3);
  EXPECT_EQ(cm_.get_sn(buf, 7), 0);
  fake_.set_reply("get_sn", "sn=1");
  // A complete reply without the expected prefix gives -2; the unfinished replies below give -1.
  EXPECT_EQ(quiet_([&] { return cm_.get_sn(buf, sizeof buf); }), -2);
  fake_.text().push_reply(quortest::text_reply("serial number: X\n"));  // closed before the blank line
  // The second attempt needs its own unfinished reply, or it would receive the one set for get_sn.
  fake_.text().push_reply(quortest::text_reply("serial number: X\n"));
  EXPECT_EQ(quiet_([&] { return cm_.get_sn(buf, sizeof buf); }), -1);

  fake_.set_reply("get_model", "model: v");
  EXPECT_EQ(cm_.get_model(buf, 2), 0);
  EXPECT_STREQ(buf, "v");
  // For the model a buffer of 1 cannot hold even one letter with its NUL, and this ends the
  // process rather than returning -3.
  EXPECT_DEATH(cm_.get_model(buf, 1), "buffer_len too small 1");

  fake_.set_reply("get_version", "fw 1.2.3\nfpga 4");
  EXPECT_EQ(cm_.get_fw_version(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "fw 1.2.3\nfpga 4\n");
  // The text is kept with its last line feed: 8 + 1 + 6 + 1 = 16 characters, and the NUL makes 17.
  // So 16 bytes fail and 17 pass.
  EXPECT_EQ(cm_.get_fw_version(buf, 16), -3);
  EXPECT_EQ(cm_.get_fw_version(buf, 17), 0);

  fake_.set_reply("get_HW_config", "HW_config: 12");
  int hw = 0;
  EXPECT_EQ(cm_.get_HW_config(&hw), 0);
  EXPECT_EQ(hw, 12);
  fake_.set_reply("get_HW_config", "none");
  EXPECT_EQ(quiet_([&] { return cm_.get_HW_config(&hw); }), -2);
}

// Checks the shortest DID reply that is accepted and the smallest buffer that holds its value.
TEST_F(Comm, DidLengthBounds) {
  const std::string prefix = "DID 0x1234 = [";  // 14 characters
  const std::string suffix = "] (ascii)";        // 9 characters, then the line feed and one more
  ASSERT_EQ(prefix.size(), 14u);
  struct Case {
    std::string value;
    size_t buffer;
    int result;
    const char* out;
  };
  // The buffer must hold the value and a NUL, and one trailing blank in the value is not returned:
  // "ABC " in 5 bytes comes back as ABC.
  const Case cases[] = {
      {"X", 2, 0, "X"},         // a reply of 26 characters
      {" ", 2, 0, ""},          // a trailing blank is dropped
      {"", 2, -2, nullptr},     // 25 characters
      {"X", 1, -3, nullptr},    // no room for the NUL
      {"ABC ", 5, 0, "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // With the value X this makes 14 + 1 + 9 + 1 = 25 characters, and the line feed of the reply
    // makes 26. An empty value stops at 25 and is refused with -2.
    fake_.set_reply("get_did serial", prefix + c.value + suffix + " ");
    char buf[16];
    EXPECT_EQ(quiet_([&] { return cm_.get_did(buf, c.buffer, "serial"); }), c.result) << log_;
    if (c.out) {
      EXPECT_STREQ(buf, c.out);
    }
  }
}

// These queries return the reply text as it is, so one table checks the command each method sends
// and its result for a short buffer.
TEST_F(Comm, PlainQueries) {
  struct Case {
    std::function<int(char*, size_t)> call;
    const char* command;
  };
  LidarCommunication& cm = cm_;
  const Case cases[] = {
      {[&](char* b, size_t n) { return cm.get_board_name(b, n); }, "get_hw_part_name"},
      {[&](char* b, size_t n) { return cm.get_fw_sequence(b, n); }, "get_fw_seq_number"},
      {[&](char* b, size_t n) { return cm.get_temperature(b, n); }, "get_temps"},
      {[&](char* b, size_t n) { return cm.get_detector_temps(b, n); }, "get_det_temps"},
      {[&](char* b, size_t n) { return cm.get_motor_speeds(b, n); }, "get_motor_speeds"},
      {[&](char* b, size_t n) { return cm.get_internal_motor_config(b, n); }, "get_i_config motor"},
      {[&](char* b, size_t n) { return cm.get_galvo_first_period(b, n); }, "get_galvo_first_period"},
      {[&](char* b, size_t n) { return cm.get_internal_quiet_config(b, n); }, "get_i_config quiet_mode"},
      {[&](char* b, size_t n) { return cm.get_saved_roi_enable(b, n); }, "get_i_config saved_roi enable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fake_.set_reply(c.command, std::string("reply of ") + c.command);
    char buf[128];
    EXPECT_EQ(c.call(buf, sizeof buf), 0);
    // The line feed that ends the reply's text stays in the buffer.
    EXPECT_EQ(std::string(buf), std::string("reply of ") + c.command + "\n");
    EXPECT_EQ(last_command_(), c.command);
    // Too little room is -2 here, whereas get_sn and get_fw_version use -3 for it.
    EXPECT_EQ(c.call(buf, 5), -2);
  }
  // Both attempts fail, which gives -1 and a log line that names the command.
  fake_.text().push_reply(quortest::text_reply("x"));
  fake_.text().push_reply(quortest::text_reply("x"));
  char buf[8];
  EXPECT_EQ(quiet_([&] { return cm_.get_temperature(buf, sizeof buf); }), -1);
  EXPECT_NE(log_.find("get_temps failed"), std::string::npos);
}

TEST_F(Comm, OtherCommands) {
  // No reply is set for the four commands in this block, so the checks rest on the exact line
  // sent.
  EXPECT_EQ(quiet_([&] { return cm_.set_reboot(1); }), 0);
  EXPECT_EQ(last_command_(), "reboot 1");
  // 4000000000 is above 2147483647, the largest signed 32-bit number; written as signed it would
  // turn negative on the line.
  EXPECT_EQ(cm_.clear_fw_inner_faults(4000000000u), 0);
  EXPECT_EQ(last_command_(), "clear_inner_faults 4000000000");
  EXPECT_EQ(cm_.set_fw_inner_fault_do((QuorLidarInFault)7), 0);
  EXPECT_EQ(last_command_(), "set_inner_fault_do 7");
  EXPECT_EQ(cm_.set_vertical_roi(12.5), 0);
  // The angle is sent with six decimals, whatever the caller's precision.
  EXPECT_EQ(last_command_(), "set_vertical_roi 12.500000");
  EXPECT_DOUBLE_EQ(cm_.get_timeout(), 0.5);

  fake_.set_reply("get_vertical_roi", "30.25");
  double angle = 0;
  EXPECT_EQ(cm_.get_vertical_roi(&angle), 0);
  EXPECT_DOUBLE_EQ(angle, 30.25);
  fake_.set_reply("get_vertical_roi", "wide");
  EXPECT_EQ(quiet_([&] { return cm_.get_vertical_roi(&angle); }), -2);

  fake_.set_reply("get_apdstreamingcal_status", "3");
  int st = 0;
  EXPECT_EQ(cm_.get_apd_cal_status(&st), 0);
  EXPECT_EQ(st, 3);
  fake_.set_reply("get_apdstreamingcal_status", "n/a");
  EXPECT_EQ(quiet_([&] { return cm_.get_apd_cal_status(&st); }), -2);
}

// Checks that a downloaded file is accepted only with a matching digest, a sufficient length and
// room for a NUL.
TEST_F(Comm, GeoYaml) {
  const std::string yaml = "lidar:\n  model: x\n";
  char buf[256];
  fake_.set_download("download_cal_file 0", Download(yaml));
  EXPECT_EQ(cm_.get_geo_yaml(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), yaml);
  fake_.set_download("download_cal_file 0", Download(yaml, Download::Mode::kWrongDigest));
  EXPECT_EQ(quiet_([&] { return cm_.get_geo_yaml(buf, sizeof buf); }), -1);
  EXPECT_NE(log_.find("failed to download_cal_file"), std::string::npos);
  // A download of one byte with a correct digest is still refused, with -2 rather than the -1 of a
  // failed download.
  fake_.set_download("download_cal_file 0", Download("y"));
  EXPECT_EQ(quiet_([&] { return cm_.get_geo_yaml(buf, sizeof buf); }), -2);
  fake_.set_download("download_cal_file 0", Download(yaml));
  // The text has 18 bytes and the buffer offers exactly 18, so the missing byte for the NUL makes
  // the call fail.
  EXPECT_EQ(quiet_([&] { return cm_.get_geo_yaml(buf, yaml.size()); }), -1);  // no room for the NUL
}

// With delta set, count2 and count3 are returned as the change since the last delta reading, while
// the other fields keep the value from the reply.
TEST_F(Comm, StatusDeltas) {
  // up_time is sent as hexadecimal without a prefix, so 1f is 31, while the counters are decimal.
  auto reply = [](uint32_t c2, uint32_t c3) {
    return "time_config=1 up_time=1f err=0x10 stream_status=2 stream_count=3 data_sent=1000 "
           "count1=5 count2=" + std::to_string(c2) + " count3=" + std::to_string(c3);
  };
  LidarCommunication::StatusCounters s;
  fake_.set_reply("get_status", reply(100, 7));
  ASSERT_EQ(cm_.get_status(&s, true), 0);
  // The first delta reading has nothing to compare with, so it gives 0 and stores 100 and 7 for
  // the next one.
  EXPECT_EQ(s.count2, 0u);
  EXPECT_EQ(s.count3, 0u);
  EXPECT_EQ(s.up_time, 0x1fu);
  EXPECT_EQ(s.err, 0x10u);
  EXPECT_EQ(s.data_sent, 1000u);
  EXPECT_EQ(s.count1, 5u);
  // A reading without delta leaves the previous reading alone.
  fake_.set_reply("get_status", reply(120, 9));
  ASSERT_EQ(cm_.get_status(&s, false), 0);
  EXPECT_EQ(s.count2, 120u);
  fake_.set_reply("get_status", reply(130, 0xFFFFFFF0u));
  ASSERT_EQ(cm_.get_status(&s, true), 0);
  // 130 - 100 = 30: the base is still the first reading. Had the plain reading of 120 been stored,
  // this would be 10.
  EXPECT_EQ(s.count2, 30u);
  EXPECT_EQ(s.count3, 0xFFFFFFF0u - 7);
  // Counters wrap.
  fake_.set_reply("get_status", reply(131, 0x10));
  ASSERT_EQ(cm_.get_status(&s, true), 0);
  EXPECT_EQ(s.count2, 1u);
  // Unsigned 32-bit subtraction carries over the wrap: from 0xFFFFFFF0 to 0 are 0x10 steps and
  // 0x10 more follow, which makes 0x20.
  EXPECT_EQ(s.count3, 0x20u);

  fake_.set_reply("get_status", "time_config=1 up_time=1f");
  EXPECT_EQ(quiet_([&] { return cm_.get_status(&s, true); }), -1);
  // The call fails, yet the fields read before the reply broke off are already filled in.
  EXPECT_EQ(s.time_config, 1);
  EXPECT_EQ(s.count2, 0u);  // zeroed before the reply is read
  EXPECT_DEATH(cm_.get_status(nullptr, true), "counters should not be NULL");
}

// Follows one client through opening, starting and closing a stream twice, then checks the calls
// that need an open or a closed stream.
TEST_F(Comm, StreamingSocket) {
  fake_.set_stream("stream bytes");
  ASSERT_EQ(cm_.open_streaming(), 0);
  int fd = cm_.get_streaming_fd();
  ASSERT_GE(fd, 0);
  // Opening again and sending stop both require that no stream is open. The calls run in child
  // processes, so fd remains open here.
  EXPECT_DEATH(cm_.open_streaming(), "streaming_fd is already");
  EXPECT_DEATH(cm_.send_stop(), "streaming_fd is already");
  EXPECT_EQ(quiet_([&] { return cm_.start_streaming(true); }), 0);
  char buf[12];
  // "stream bytes" is 12 characters long, so a full read of buf takes exactly the whole stream.
  EXPECT_EQ(quorvane::NetManager::recv_full_buffer(fd, buf, sizeof buf, 0), 12);
  EXPECT_EQ(std::string(buf, 12), "stream bytes");
  cm_.close_streaming();
  EXPECT_EQ(cm_.get_streaming_fd(), -1);
  // The wait comes before the look at the recorded commands, so that the fake has finished with
  // this connection.
  ASSERT_TRUE(fake_.text().wait_handled(1, 10));
  EXPECT_EQ(fake_.commands().back(), "start 2368");

  ASSERT_EQ(cm_.open_streaming(), 0);
  // The flag chooses the command: true sends "start", false sends "start direct", each with the
  // 2368 given to the constructor.
  EXPECT_EQ(quiet_([&] { return cm_.start_streaming(false); }), 0);
  cm_.close_streaming();
  // The count runs over the whole test, so the second stream waits for 2.
  ASSERT_TRUE(fake_.text().wait_handled(2, 10));
  EXPECT_EQ(fake_.commands().back(), "start direct 2368");

  EXPECT_EQ(cm_.send_stop(), 0);
  EXPECT_EQ(fake_.commands().back(), "stop");
  // After close_streaming the descriptor is -1, and starting without a new open_streaming ends the
  // process.
  EXPECT_DEATH(cm_.start_streaming(true), "streaming_fd -1 is not valid");

  // Nothing to connect to.
  LidarCommunication none("127.0.0.1", 1, 1, 0.1);
  EXPECT_EQ(quiet_([&] { return none.open_streaming(); }), -1);
  EXPECT_EQ(none.get_streaming_fd(), -1);
}

TEST_F(Comm, DestructorClosesAnOpenStream) {
  ASSERT_TRUE(fake_.text().ok());
  // Taken before the client exists, so a descriptor it leaves behind shows up as a difference at
  // the end.
  int before = quortest::count_open_fds();
  {
    LidarCommunication cm("127.0.0.1", fake_.port(), 1, 1.0);
    ASSERT_EQ(cm.open_streaming(), 0);
  }
  // The fake sees the end of the connection only when the destructor closed it.
  ASSERT_TRUE(fake_.text().wait_handled(1, 10));
  EXPECT_EQ(quortest::count_open_fds(), before);
}
