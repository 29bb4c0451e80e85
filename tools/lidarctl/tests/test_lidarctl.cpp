// test-labels: threaded
// The lidarctl program run as a child process against the fake maintenance service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_maintenance.h"
#include "free_port.h"
#include "run_program.h"

using lidarctl_test::RunResult;
using quortest::FakeMaintenance;

namespace {

// Each test scripts replies on a FakeMaintenance, runs the real lidarctl binary against its port,
// and compares exit status, standard output, standard error and the command log kept by the fake.
// The log grows over the runs of a test, so table-driven tests note its size before a run and look
// at what was added after it. A run that gets as far as connecting logs get_server_info first,
// which is why expected logs begin with that entry or step over it. Expected statuses from 245 to
// 255 are negative return codes reduced to eight bits, so 255 stands for -1.
const char* const kUsage =
    "\nUsage: \n  lidarctl <ip of LIDAR> <command> [parameters]\n  lidarctl <ip of LIDAR> help "
    "<command>\n"
    "\ncommand: \n"
    "  raw_raw_capture <unit> <channel> <capture_size> [<0|1>]\n"
    "  get_version \n"
    "  start <file_name> <capture_size_in_MB>\n"
    "  stop \n"
    "  get_error_code \n"
    "  set_ip_address <ip>\n"
    "  set_network <ip> <netmask> [gateway]\n"
    "  get_network \n"
    "  get_uptime \n"
    "  set_framerate <frame_rate>\n"
    "  get_framerate \n"
    "  soft_reboot \n"
    "  get_registers \n"
    "  get_temperature \n"
    "  get_detector_temps \n"
    "  get_motor_speeds \n"
    "  get_log [size]\n"
    "  get_log_file <filename>\n"
    "  get_sn \n"
    "  get_model \n"
    "  get_state \n"
    "  get_status \n"
    "  set_vertical_roi <degree>\n"
    "  upload_cal_file <file_id> <filename>\n"
    "  upload_internal_file <file_id> <filename>\n"
    "  download_cal_file <file_id> <filename>\n"
    "  set_config <section> <key> <value> <...>\n"
    "  get_config [section [key]]\n"
    "  get_config_changed [section [key]]\n"
    "  ptp_diag [<status> | <trace> <period> <interval> | <stop> | <show>]\n"
    "  download_internal_file <file_id> <filename>\n";

// LIDARCTL_PATH is a macro that the build has to define. The default 60-second deadline applies. A
// child that does not exit normally comes back as status -1, which differs from the 255 that a
// return code of -1 gives, so a crash cannot pass for an expected error.
RunResult run(const std::vector<std::string>& args) {
  return lidarctl_test::run_program(LIDARCTL_PATH, args);
}

// The port belongs to the instance, so a test with several fakes picks the one that lidarctl
// contacts first by the fake it passes here.
std::string addr(const FakeMaintenance& fake) {
  return "127.0.0.1:" + std::to_string(fake.port());
}

// Stops just before the build time because that text changes from build to build; compare it as a
// prefix, not as the whole output.
std::string version_lines() {
  return "version: 3.102.10-public \nbuild time: ";
}

using quortest::RefusingPort;

// GoogleTest constructs a new fixture for each TEST_F, so scripted replies and the command log do
// not carry over from one test to the next.
class Lidarctl : public ::testing::Test {
 protected:
  // Commands that reached the fake after the server-information exchange.
  std::vector<std::string> sent() const {
    // Drops just the first log entry, so it suits a test that has made a single run. After a
    // second run, that run's get_server_info would remain in the middle of the result. The checks
    // are EXPECT because ASSERT macros need a function returning void; the explicit return keeps
    // all[0] and begin() + 1 off an empty vector.
    std::vector<std::string> all = fake_.commands();
    EXPECT_FALSE(all.empty());
    if (all.empty()) return all;
    EXPECT_EQ(all[0], "get_server_info");
    return std::vector<std::string>(all.begin() + 1, all.end());
  }
  // Takes the words by value, so putting the address in front changes a copy and the caller's
  // table row stays as written.
  RunResult cmd(std::vector<std::string> words) {
    words.insert(words.begin(), addr(fake_));
    return run(words);
  }

  FakeMaintenance fake_;
};

}  // namespace

// Covers the order of decisions: no arguments, -v or a lone address end without a connection,
// while an unknown command word is rejected only after the server information was fetched.
TEST_F(Lidarctl, CommandLineForms) {
  fake_.set_reply("help set_framerate", "lidar help for set_framerate");
  fake_.set_reply("help get_temperature", "lidar help for get_temperature");
  const std::string a = addr(fake_);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output ("*" + text: must begin with the text)
    std::string err;  // exact standard error
    std::vector<std::string> sent;  // after get_server_info; "-" : no connection at all
  };
  // {"-"} and {} differ: the first means no connection at all, the second a connection that
  // carried get_server_info and nothing more. The rows also fix that command words are
  // case-sensitive (Get_Version is unknown) and that words after the help topic are dropped, so
  // "ignored" does not show up in the line sent.
  const Case cases[] = {
      {{}, 0, "*" + version_lines(), "", {"-"}},
      {{"-v", a, "get_version"}, 0, "*" + version_lines(), "", {"-"}},
      {{a}, 1, kUsage, "", {"-"}},
      {{a, "help"}, 255, "incorrect parameters.\nusage: help <command>\n", "", {}},
      {{a, "help", "set_framerate", "ignored"},
       0,
       "lidar help for set_framerate\nset_framerate <frame_rate>\n    frame_rate: [5 ~ 20]\n\n",
       "",
       {"help set_framerate"}},
      {{a, "help", "get_temperature"},
       0,
       "lidar help for get_temperature\nget_temperature \n",
       "",
       {"help get_temperature"}},
      {{a, "help", "no_such"}, 255, "", "Error: Unknown command\n", {}},
      {{a, "help", "stream_mode"}, 255, "", "Error: Unknown command\n", {}},
      {{a, "Get_Version"}, 255, "", "Error: Unknown command\n", {}},
      {{a, "no_such"}, 255, "", "Error: Unknown command\n", {}},
      {{a, "reg_read", "0"}, 255, "", "Error: Unknown command\n", {}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& w : c.args) label += w + " ";
    SCOPED_TRACE(label);
    // The log is not cleared between rows; entries from this index on belong to the current run.
    size_t before = fake_.commands().size();
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // rfind(text, 0) can match at position 0 alone, so comparing it with 0 is a starts-with test;
    // substr(1) first removes the "*" marker.
    if (c.out.size() && c.out[0] == '*') {
      EXPECT_EQ(r.out.rfind(c.out.substr(1), 0), 0u) << r.out;
      // The version lines, then the usage text.
      EXPECT_EQ(r.out.substr(r.out.size() - strlen(kUsage)), kUsage);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> all = fake_.commands();
    std::vector<std::string> now(all.begin() + before, all.end());
    // The marker row must see no new entries. The other rows are compared with get_server_info
    // followed by c.sent, so an empty c.sent still demands exactly one entry.
    if (c.sent == std::vector<std::string>{"-"}) {
      EXPECT_TRUE(now.empty());
    } else {
      std::vector<std::string> expected{"get_server_info"};
      expected.insert(expected.end(), c.sent.begin(), c.sent.end());
      EXPECT_EQ(now, expected);
    }
  }
}

// A failed connection gives status 1, unlike the 255 of a rejected command, and even get_version
// must not print its local version block before the connection stands.
TEST_F(Lidarctl, UnreachableServiceEndsWithStatusOne) {
  RefusingPort refusing;
  // Port 0 would mean that no refusing port was obtained, and the run would then prove nothing, so
  // the test stops here.
  ASSERT_NE(refusing.port(), 0);
  RunResult r = run({"127.0.0.1:" + std::to_string(refusing.port()), "get_version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Software Version"), std::string::npos);
  EXPECT_NE(r.err.find("Error opening tcp connection"), std::string::npos) << r.err;
}

// Two fakes show the redirection: fake_ is asked for the server information and nothing else, and
// the command goes to the port named by lidar_port.
TEST_F(Lidarctl, ControlPortFromServerInfoCarriesTheCommand) {
  FakeMaintenance control;
  control.set_reply("get_version", "fw 7.1");
  // "junk" has no equals sign and "other" is an unused key; neither may disturb the pairs around
  // them.
  fake_.set_server_info("lidar_port=" + std::to_string(control.port()) +
                        ",junk,sdk=1.2.3,other=x,sdk_build_tag=tag-9");
  RunResult r = run({addr(fake_), "get_version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake_.commands(), std::vector<std::string>{"get_server_info"});
  EXPECT_EQ(control.commands(), std::vector<std::string>{"get_version"});
  const std::string head =
      "Software Version: 3.102.10-public\n  build_tag: release-client-3.102.10\n  build_time: ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // The build tag was the last pair and still carries the reply's closing line feeds.
  const std::string tail = "\nRemote VSR SDK: 1.2.3 build_tag: tag-9\n\n\n\nfw 7.1\n";
  // The sizes are unsigned, so an output shorter than the tail would wrap the subtraction below;
  // ASSERT ends the test before that.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

// Three kinds of server information: a port of 0, a port that is not a number, and no port. Only
// the first stops the command from being delivered.
TEST_F(Lidarctl, ServerInfoPortsThatCannotBeUsed) {
  // Port 0: the lidar reads from a file; every later command fails to connect.
  fake_.set_server_info("lidar_port=0");
  // The log check after this run shows that get_uptime did not fall back to the port of the
  // address.
  RunResult r = run({addr(fake_), "get_uptime"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("Remote VSR uses file.\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fake_.commands(), std::vector<std::string>{"get_server_info"});

  // Not a number: the port of the address stays.
  FakeMaintenance other;
  // A separate fake starts with an empty log, so the whole log can be compared without an offset.
  // The bad port costs a line on standard error but not the exit status.
  other.set_server_info("lidar_port=abc,sdk=7.7");
  other.set_reply("get_version", "fw 1");
  r = run({addr(other), "get_version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Remote VSR sends bad control port abc\n");
  EXPECT_EQ(other.commands(), (std::vector<std::string>{"get_server_info", "get_version"}));
  // Here sdk is the last pair, so its value is "7.7" plus two line feeds, which pushes "
  // build_tag: " onto a line of its own. The empty tag is then followed by the two line feeds that
  // precede the version text.
  EXPECT_NE(r.out.find("\nRemote VSR SDK: 7.7\n\n build_tag: \n\nfw 1\n"), std::string::npos)
      << r.out;

  // No pairs at all: same port, and no remote line.
  FakeMaintenance plain;
  plain.set_reply("get_version", "fw 2");
  r = run({addr(plain), "get_version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Remote VSR"), std::string::npos) << r.out;
  EXPECT_EQ(plain.commands(), (std::vector<std::string>{"get_server_info", "get_version"}));
}

// Commands without a special handler: the first word may be translated, the arguments are joined
// by single spaces, and the reply is printed with one line feed added.
TEST_F(Lidarctl, DefaultHandlerSendsTheLidarWordAndTheArgumentsVerbatim) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Left is what the user types, right the exact line the lidar must receive. soft_reboot becomes
  // "reboot 1" and get_temperature becomes get_temps, while stop stays as it is. The rows with %s
  // and %n%x%p would come out changed, or crash the program, if an argument were ever used as a
  // printf format.
  const Case cases[] = {
      {{"soft_reboot"}, "reboot 1"},
      {{"get_temperature"}, "get_temps"},
      {{"get_detector_temps"}, "get_det_temps"},
      {{"stop"}, "stop"},
      {{"get_config"}, "get_config"},
      {{"get_config_changed", "motor"}, "get_config_changed motor"},
      {{"set_vertical_roi", "12.5"}, "set_vertical_roi 12.5"},
      {{"set_config", "a", "b", "c", "d"}, "set_config a b c d"},
      {{"set_config", "sec", "key", "50%s"}, "set_config sec key 50%s"},
      {{"set_config", "sec", "key", "%n%x%p"}, "set_config sec key %n%x%p"},
      // Bytes above 0x7f (UTF-8 text) are not control characters.
      {{"set_config", "sec", "name", "caf\xc3\xa9"}, "set_config sec name caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The reply is registered under the expected line and repeats it, so a line that differs in
    // one character does not get the answer checked below.
    fake_.set_reply(c.line, "answer to " + c.line);
    size_t before = fake_.commands().size();
    RunResult r = cmd(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "answer to " + c.line + "\n");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> all = fake_.commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              (std::vector<std::string>{"get_server_info", c.line}));
  }
}

// A line break in an argument would end the command line and start another command: any
// control character is refused before a connection is made.
TEST_F(Lidarctl, ControlCharactersInArgumentsAreRefusedBeforeConnecting) {
  // Arguments are counted from 1 with the address as the first, so in {a, "set_config", "a",
  // "b\nreboot 1"} the offending word is argument 4.
  const std::string a = addr(fake_);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows place the character in the address, the command word, a help topic, a file name and
  // plain values, since the check must cover each of these positions. 0x7f counts as a control
  // character as well as those below 0x20.
  const Case cases[] = {
      {{a, "set_config", "a", "b\nreboot 1"}, "Error: argument 4 contains the control character 0x0a\n"},
      {{a, "set_config", "a\rreboot 1"}, "Error: argument 3 contains the control character 0x0d\n"},
      {{a, "soft_reboot\n"}, "Error: argument 2 contains the control character 0x0a\n"},
      {{a, "help", "get_sn\nreboot 1"}, "Error: argument 3 contains the control character 0x0a\n"},
      {{a, "get_log", "1\t2"}, "Error: argument 3 contains the control character 0x09\n"},
      {{a, "set_config", "a", std::string("b\x01", 2)}, "Error: argument 4 contains the control character 0x01\n"},
      {{a, "set_config", "a", "b\x7f"}, "Error: argument 4 contains the control character 0x7f\n"},
      {{a, "get_log_file", "log\n.txt"}, "Error: argument 3 contains the control character 0x0a\n"},
      {{a + "\n", "get_uptime"}, "Error: argument 1 contains the control character 0x0a\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& w : c.args) label += w + " ";
    SCOPED_TRACE(label);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Not even the server-information exchange took place.
  EXPECT_TRUE(fake_.commands().empty());
}

// A reply of this size can reach the client in several pieces, so it has to be gathered until its
// end before it is printed.
TEST_F(Lidarctl, LongReplyIsPrintedWhole) {
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "[section_" + std::to_string(i) + "]\nkey = 1\n";
  // The last line feed is removed because lidarctl adds one itself; the expected output is
  // therefore exactly one byte longer than the text.
  text.pop_back();
  fake_.set_reply("get_config", text);
  RunResult r = cmd({"get_config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), text.size() + 1);
  // EXPECT_TRUE on the comparison keeps a failure from printing 20,000 bytes twice.
  EXPECT_TRUE(r.out == text + "\n");
}

TEST_F(Lidarctl, ReplyNotClosedByABlankLineFails) {
  // The queue must be filled in the order of the exchanges: first a properly closed answer to
  // get_server_info, then one answer for each of the two attempts. With one half reply fewer, the
  // second attempt would not see an unclosed reply.
  quortest::TextReply info;
  info.bytes = "x=y\n\n";
  fake_.text().push_reply(info);
  // Both attempts of the command get a reply without the closing blank line.
  fake_.text().push_reply(quortest::text_reply("half a reply\n"));
  fake_.text().push_reply(quortest::text_reply("half a reply\n"));
  RunResult r = cmd({"get_uptime"});
  EXPECT_EQ(r.status, 255);
  // The text received before the failure must not be printed as if it were the answer.
  EXPECT_EQ(r.out, "");
}

TEST_F(Lidarctl, VersionReport) {
  // The single line feed inside the reply must not be taken for its end; only a blank line closes
  // a reply.
  fake_.set_reply("get_version", "fw 3.4\nfpga 9");
  RunResult r = cmd({"get_version"});
  EXPECT_EQ(r.status, 0);
  const std::string head =
      "Software Version: 3.102.10-public\n  build_tag: release-client-3.102.10\n  build_time: ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // The build time between head and tail varies, so the two ends are compared separately.
  const std::string tail = "\n\nfw 3.4\nfpga 9\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(sent(), std::vector<std::string>{"get_version"});
}

// Each kind of bad address has its own exit status, and the rejected settings must not reach the
// lidar, since wrong ones could make it unreachable.
TEST_F(Lidarctl, SetNetworkChecks) {
  const std::string ip = "192.168.1.10", mask = "255.255.255.0";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"1.2.3", mask}, 253, "Error: invalid IP: 1.2.3\n"},
      {{ip, "255.255.255"}, 254, "Error: invalid netmask: 255.255.255\n"},
      {{ip, mask, "192.168.1.x"}, 255, "Error: invalid gateway: 192.168.1.x\n"},
      {{"0.1.2.3", "255.0.0.0"}, 252, "Error: IP cannot start with 0: 0.1.2.3\n"},
      {{"255.1.2.3", "255.0.0.0"}, 251, "Error: IP cannot start with 255: 255.1.2.3\n"},
      {{"192.168.1.0", mask}, 250, "Error: invalid IP/netmask : 192.168.1.0 255.255.255.0\n"},
      {{"192.168.1.255", mask}, 250, "Error: invalid IP/netmask : 192.168.1.255 255.255.255.0\n"},
      {{ip, "255.0.255.0"}, 249, "Error: invalid netmask: 255.0.255.0\n"},
      {{ip, "0.0.0.0"}, 248, "Error: netmask cannot be all 0: 0.0.0.0\n"},
      {{ip, mask, "192.168.1.0"}, 247, "Error: invalid netmask/gateway: 255.255.255.0 192.168.1.0\n"},
      {{ip, mask, "192.168.1.255"}, 247,
       "Error: invalid netmask/gateway: 255.255.255.0 192.168.1.255\n"},
      {{ip, mask, "192.168.2.1"}, 246,
       "Error: IP/netmask/gateway mismatch: 192.168.1.10 255.255.255.0 192.168.2.1\n"},
      {{ip, mask, ip}, 245, "Error: IP and gateway cannot be the same: 192.168.1.10 192.168.1.10\n"},
      {{ip}, 255, "Error: missing parameters\n"},
      {{}, 255, "Error: missing parameters\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& w : c.args) label += w + " ";
    SCOPED_TRACE(label);
    size_t before = fake_.commands().size();
    std::vector<std::string> words{"set_network"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    RunResult r = cmd(words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Nothing but the server information went to the lidar.
    EXPECT_EQ(fake_.commands().size(), before + 1);
  }

  const std::pair<std::vector<std::string>, std::string> good[] = {
      {{ip, mask}, "set_network 192 168 1 10 255 255 255 0 0 0 0 0"},
      {{ip, mask, "0.0.0.0"}, "set_network 192 168 1 10 255 255 255 0 0 0 0 0"},
      {{ip, mask, "192.168.1.1"}, "set_network 192 168 1 10 255 255 255 0 192 168 1 1"},
      {{"10.1.2.3", "255.255.0.0", "10.1.0.1", "extra"}, "set_network 10 1 2 3 255 255 0 0 10 1 0 1"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.second);
    fake_.set_reply(g.second, "network set");
    size_t before = fake_.commands().size();
    std::vector<std::string> words{"set_network"};
    words.insert(words.end(), g.first.begin(), g.first.end());
    RunResult r = cmd(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "network set\n");
    // Two new entries: get_server_info and the command. It is an ASSERT so that back() below is
    // read only when the command was really logged.
    ASSERT_EQ(fake_.commands().size(), before + 2);
    EXPECT_EQ(fake_.commands().back(), g.second);
  }
}

TEST_F(Lidarctl, FrameRateBounds) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // sent, or empty
    std::string err;
  };
  // Both bounds are inclusive. The number may have a blank before it and text after it, so "
  // 12.5fps" is sent as 12.500000. "nan" needs its own refusal because comparing it with 5 and
  // with 20 is false both ways; "inf" is caught by the upper bound.
  const Case cases[] = {
      {{"5"}, 0, "set_i_config motor galvo_framerate 5.000000", ""},
      {{"20"}, 0, "set_i_config motor galvo_framerate 20.000000", ""},
      {{" 12.5fps"}, 0, "set_i_config motor galvo_framerate 12.500000", ""},
      {{"4.99"}, 255, "", "Error: frame rate is smaller than 5\n"},
      {{"20.5"}, 255, "", "Error: frame rate is bigger than 20\n"},
      {{"ten"}, 255, "", "Error: invalid frame rate ten\n"},
      {{"nan"}, 255, "", "Error: invalid frame rate nan\n"},
      {{"inf"}, 255, "", "Error: frame rate is bigger than 20\n"},
      {{}, 255, "", "Error: missing parameters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    size_t before = fake_.commands().size();
    std::vector<std::string> words{"set_framerate"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    if (!c.line.empty()) fake_.set_reply(c.line, "OK");
    RunResult r = cmd(words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> all = fake_.commands();
    // The extra 1 steps over get_server_info, which is logged for rejected rates too; what is left
    // is the command, if one was sent.
    std::vector<std::string> now(all.begin() + before + 1, all.end());
    if (c.line.empty()) {
      EXPECT_TRUE(now.empty());
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(now, std::vector<std::string>{c.line});
      EXPECT_EQ(r.out, "OK\n");
    }
  }
}

TEST_F(Lidarctl, GetFrameRate) {
  // The lidar cannot name its model: the rate is unknown, and that is not a failure.
  RunResult r = cmd({"get_framerate"});
  EXPECT_EQ(r.status, 0);
  // The nine characters are "-1.00000" and its line feed. Comparing the end alone allows for other
  // output before the rate.
  EXPECT_EQ(r.out.substr(r.out.size() - 9), "-1.00000\n") << r.out;

  // The rate is asked for only to good effect once get_model is answered, so both replies are
  // needed; 12.5 is then printed with five decimals.
  fake_.set_reply("get_model", "model: v");
  fake_.set_reply("get_frame_rate", "12.5");
  r = cmd({"get_framerate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "12.50000\n");
}

TEST_F(Lidarctl, SetIpAddress) {
  RunResult r = cmd({"set_ip_address", "10.0.0.300"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: invalid IP adress 10.0.0.300\n");
  // sent() fits here because just one run has been made; the later checks look at the last log
  // entry instead.
  EXPECT_TRUE(sent().empty());

  r = cmd({"set_ip_address"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: missing parameters\n");

  // The command goes out under another word, ip_addr, with the four numbers separated by blanks.
  fake_.set_reply("ip_addr 10 0 0 30", "address set");
  r = cmd({"set_ip_address", "10.0.0.30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "address set\n");
  EXPECT_EQ(fake_.commands().back(), "ip_addr 10 0 0 30");
}

// One unreadable register must cost its own row and an error line, not the rest of the dump or the
// exit status.
TEST_F(Lidarctl, RegisterDumpWithOneMalformedRow) {
  // Listed in the order in which the rows are printed, which is not the numeric order.
  const uint32_t addresses[] = {0x1B0, 0x1F0, 0x1A4, 0x094, 0x098, 0x09C, 0x1F4,
                                0x200, 0x204, 0x140, 0x110, 0x208, 0x190, 0x160};
  // Each value contains its own address, for example 0xa0000094 for 0x094, so a row that read the
  // wrong register would show it.
  for (uint32_t a : addresses) fake_.set_register(a, 0xA0000000u + a);
  // This reply takes the place of the value set above for 0x1a4; "zz" is not a hexadecimal number,
  // so the third row prints dashes.
  fake_.set_reply("reg_rd 1a4", "reg_rd: zz");
  RunResult r = cmd({"get_registers"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "HW/FW Version              0xa00001b0\n"
            "Error Codes                0xa00001f0\n"
            "Board Temperature & Alarms ----\n"
            "Laser Control & Status     0xa0000094\n"
            "Laser Parameters           0xa0000098\n"
            "Laser Temperature          0xa000009c\n"
            "Laser Current              0xa00001f4\n"
            "Scan Head Control & Status 0xa0000200\n"
            "Setting_1                  0xa0000204\n"
            "Time_1                     0xa0000140\n"
            "Lock_1                     0xa0000110\n"
            "Setting_2                  0xa0000208\n"
            "Time_2                     0xa0000190\n"
            "Lock_2                     0xa0000160\n");
  EXPECT_EQ(r.err, "Error: invalid reply reg_rd: zz\n");
  std::vector<std::string> s = sent();
  // Fourteen commands for fourteen rows also shows that the malformed reply was not asked for
  // again. Addresses are sent in lower-case hexadecimal without prefix or leading zeros, so 0x094
  // goes out as 94.
  ASSERT_EQ(s.size(), 14u);
  EXPECT_EQ(s[0], "reg_rd 1b0");
  EXPECT_EQ(s[3], "reg_rd 94");
}

TEST_F(Lidarctl, ErrorCode) {
  // Register 0x1f0 has no value yet, so the fake answers with an error text. Unlike in the
  // register dump, an unreadable reply makes this command fail, with one line for the reply and
  // one for the command.
  RunResult r = cmd({"get_error_code"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: invalid reply Error: no register 1f0\nError: cannot get error code\n");

  fake_.set_register(0x1F0, 0x2b);
  r = cmd({"get_error_code"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error Code: 0x2b\n");
  EXPECT_EQ(fake_.commands().back(), "reg_rd 1f0");
}
