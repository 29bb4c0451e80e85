// test-labels: threaded
// Handlers of lidarctl that no command line reaches, driven in-process against the fake
// maintenance service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_maintenance.h"
#include "lidarctl.h"

using quortest::FakeMaintenance;

namespace {

// Looks an entry up by exact name. An unknown name records a failure but does not stop the test,
// so the caller still receives an entry, an empty one.
const CommandData& internal_entry(const std::string& name) {
  for (const CommandData& c : g_internal_command)
    if (c.name == name) return c;
  // Static because the function returns a reference, which must outlive the call.
  static CommandData none{};
  ADD_FAILURE() << "no internal entry " << name;
  return none;
}

// Handlers receive only their entry and parameters, so the connection reaches them through the
// global g_cm. SetUp points it at this test's fake and TearDown deletes it while the fake still
// exists.
class Handlers : public ::testing::Test {
 protected:
  // The temporary address string lives until the end of this statement, so its pointer is good
  // only during the constructor call.
  void SetUp() override { g_cm = new quorvane::LidarCommunication(address_().c_str(), 8002, 1, 3.0); }
  void TearDown() override {
    delete g_cm;
    g_cm = nullptr;
  }
  std::string address_() const { return "127.0.0.1:" + std::to_string(fake_.port()); }

  FakeMaintenance fake_;
};

}  // namespace

TEST_F(Handlers, StreamModeSetsBothFieldsFromTheLowTwoBits) {
  const CommandData& entry = internal_entry("stream_mode");
  ASSERT_NE(entry.handler, nullptr);
  EXPECT_EQ(entry.help,
            "stream_mode <mode>\n    mode: 0 for raw pulse\n          1 for distance calculation "
            "in hardware\n");
  struct Case {
    const char* mode;
    uint32_t before, after;
  };
  // The mode's low two bits go into bits 4-5 and bits 12-13, and the other bits survive. Mode 3
  // turns 0x12341234 into 0x12343234: bits 4-5 already held 3, bits 12-13 change from 1 to 3.
  const Case cases[] = {
      {"5", 0xFFFFFFFFu, 0xFFFFDFDFu},  // 5 & 3 = 1
      {"2", 0x00000000u, 0x00002020u},
      {"3", 0x12341234u, 0x12343234u},
      {"0", 0xFFFFFFFFu, 0xFFFFCFCFu},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_.set_register(0, c.before);
    // argv starts at the first parameter, without the command name.
    const char* argv[] = {c.mode};
    EXPECT_EQ(CommandData::handle(entry, 1, argv), 0);
    EXPECT_EQ(fake_.get_register(0), c.after);
    char write[64];
    snprintf(write, sizeof write, "reg_wr 0 %x", c.after);
    std::vector<std::string> cmds = fake_.commands();
    // Guards the index below. Commands pile up over the cases, so only the last two belong to this
    // one.
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], "reg_rd 0");
    EXPECT_EQ(cmds.back(), write);
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(Handlers, StreamModeWithoutARegisterOrAParameterWritesNothing) {
  const CommandData& entry = internal_entry("stream_mode");
  testing::internal::CaptureStderr();
  const char* argv[] = {"1"};
  // Register 0 was never set, so the fake answers the read with an error and no write follows.
  EXPECT_EQ(CommandData::handle(entry, 1, argv), -1);
  EXPECT_EQ(CommandData::handle(entry, 0, argv), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: invalid reply Error: no register 0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Error: missing parameters\n"), std::string::npos) << err;
  // A single read in the log shows that the call without parameters failed before sending.
  EXPECT_EQ(fake_.commands(), std::vector<std::string>{"reg_rd 0"});
}

TEST(CommandTables, InternalEntriesSendTheirLidarWords) {
  // The "%s" must come out unchanged, which shows that parameters are not used as a format string.
  const char* argv[] = {"1b0", "%s"};
  EXPECT_EQ(internal_entry("reg_read").get_command(1, argv), "reg_rd 1b0");
  EXPECT_EQ(internal_entry("get_internal_config_changed").get_command(0, argv),
            "get_i_config_changed");
  EXPECT_EQ(internal_entry("sat_filter").get_command(2, argv), "sat_filter 1b0 %s");
  // stream_mode is the one entry with a handler; giving another entry one means changing this
  // line.
  for (const CommandData& c : g_internal_command) EXPECT_EQ(c.handler != nullptr, c.name == "stream_mode");
}
