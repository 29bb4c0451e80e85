// The example program's command line, run as a child process.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace {

using xyztest::RunResult;
using xyztest::run_program;

// Starts the example program as a child process with various argument lists and compares its exit
// status, standard output and standard error with what the command line should give. Each test
// goes through run(), which puts the program path in front of the arguments and checks that the
// child started and ended within the time limit. The expected usage text contains that same path,
// because the program prints its argv[0] there.
const std::string kProgram = XYZ_EXAMPLE_PATH;

// Has to match the program's usage() character for character: two tests compare the whole of
// standard error with it, so one extra line of output there fails them as well.
std::string usage_text() {
  return "\nExamples:\n record frames from live LIDAR via UDP.\n   " + kProgram +
         " --lidar-ip 192.168.1.10 --lidar-udp-port 8010 \n\n";
}

RunResult run(const std::vector<std::string>& args) {
  std::vector<std::string> all{kProgram};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = run_program(all, 60);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Cli, NoArgumentsPrintsUsageOnly) {
  const RunResult r = run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, usage_text());
  EXPECT_EQ(r.out, "");
}

TEST(Cli, HelpLogsVersionsThenUsage) {
  // The second case puts a long option with its value joined by "=" ahead of -h, so parsing has to
  // accept it and go on to the help.
  const std::vector<std::vector<std::string>> cases = {{"-h"}, {"--lidar-udp-port=9000", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, usage_text());
    const size_t v = r.out.find("quor_api_version 3.102.10.");
    const size_t t = r.out.find("quor_api_build_tag ");
    const size_t b = r.out.find("quor_api_build_time ");
    ASSERT_NE(v, std::string::npos) << r.out;
    ASSERT_NE(t, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    EXPECT_LT(v, t);
    EXPECT_LT(t, b);
    EXPECT_FALSE(has(r.out, "live uses live lidar"));  // nothing was opened
  }
}

TEST(Cli, RejectedOptionsPrintUsageAndFail) {
  struct Case {
    std::vector<std::string> args;
    bool unknown_line;        // our own "unknown options" record
    std::string diagnostic;   // getopt_long's, when it rejects the option itself
  };
  // The option string lists i with an argument, but the program has no case for it, so getopt_long
  // accepts -i and the program itself reports it. The remaining cases are refused by getopt_long,
  // which prints its own diagnostic.
  const Case cases[] = {
      {{"-i", "foo"}, true, ""},
      {{"-n", "127.0.0.1", "-i", "foo"}, true, ""},
      {{"-x"}, false, "invalid option -- 'x'"},
      {{"--lidar-port", "1"}, false, "unrecognized option"},
      {{"-n"}, false, "option requires an argument -- 'n'"},
      {{"--lidar-udp-port"}, false, "requires an argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args[0] << " (" << c.args.size() << " arguments)");
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, usage_text())) << r.err;
    EXPECT_EQ(has(r.err, "unknown options i\n"), c.unknown_line) << r.err;
    if (c.unknown_line) {
      EXPECT_TRUE(has(r.err, "[ERROR]")) << r.err;
      EXPECT_LT(r.err.find("unknown options i"), r.err.find(usage_text()));
    } else {
      EXPECT_FALSE(has(r.err, "unknown options")) << r.err;
      EXPECT_TRUE(has(r.err, c.diagnostic)) << r.err;
    }
    EXPECT_FALSE(has(r.out, "live uses live lidar"));
  }
}

// The UDP port option as the program opens the lidar with it. Nothing answers at the
// lidar's address (the test holds 127.0.0.N:8010 without listening), so the start fails and
// the program ends with status 1 after the condition-check lines.
TEST(Cli, UdpPortOptionAndFailedStart) {
  struct Case {
    std::vector<std::string> args;
    int port;
  };
  // The value is read with base detection and cut to 16 bits: 0x11F4A is 73546, less 65536 leaves
  // 8010; 017 is octal 15; abc has no digits and gives 0. Of two -u options the last one counts,
  // and with none the default 8010 stays.
  const Case cases[] = {
      {{"-u", "0x1F4A"}, 8010},        {{"--lidar-udp-port", "abc"}, 0},
      {{"-u", "0x11F4A"}, 8010},       {{"-u", "017"}, 15},
      {{"-u", "1", "-u", "2368"}, 2368}, {{}, 8010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args.size() << " arguments, port " << c.port);
    std::string address;
    // Kept open until the child has ended, so that the address stays taken by this test while the
    // program tries to connect.
    const int hold = xyztest::reserve_loopback(8010, &address);
    ASSERT_GE(hold, 0);
    std::vector<std::string> args{"-n", address};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    close(hold);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.out, "live uses live lidar at " + address + " port=8010 udp_port=" +
                               std::to_string(c.port) + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.err, "@@@@@@@!!!!@@@@@@@ condition check failed: (ret == 0)")) << r.err;
    EXPECT_TRUE(has(r.err, "start failed -1")) << r.err;
  }
}

}  // namespace
