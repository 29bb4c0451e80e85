// The HTTP command channel against the test kit's fake lidar HTTP service.
// test-labels: threaded
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "communication_test_seam.h"
#include "fake_lidar_http.h"
#include "lidar_client_communication.h"
#include "log_capture.h"
#include "quor_lidar_api.h"

using quorvane::LidarClientCommunication;
using quorvane::communication_seam;
using quortest::FakeLidarHttp;
using quortest::HttpReply;
using quortest::capture_log;
using quortest::clear_log;
using quortest::logged;
using quortest::logged_prefix;

namespace {

// Fields not set here keep the HttpReply defaults, so a test that needs a broken reply changes the
// returned copy, as the checksum case below does.
HttpReply reply(const std::string& body, int status = 200) {
  HttpReply r;
  r.status = status;
  r.body = body;
  return r;
}

// Each test gets a new fixture, so queued replies, attributes and recorded targets never carry
// over from one test to the next. The fake must stay declared before the channel, because members
// are built in declaration order and comm_ takes its port from fake_.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured log outlives a fixture, so lines left by an earlier test could satisfy a
    // logged() check here.
    clear_log();
    quor_lidar_log_callback(capture_log, nullptr);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a fake that
    // did not come up.
    ASSERT_TRUE(fake_.ok());
  }
  void TearDown() override { quor_lidar_log_callback(nullptr, nullptr); }

  FakeLidarHttp fake_;
  LidarClientCommunication comm_{"127.0.0.1", fake_.port(), 0.5};
};

// The same 404 gives -2 for a setting and -3 for a query. A pushed reply is used for one request
// only, and later requests are answered from the fake's attribute table.
TEST_F(ChannelTest, StatusOtherThan200FailsSettingsAndQueriesDifferently) {
  fake_.push_reply(reply("no such mode", 404));
  EXPECT_EQ(comm_.set_mode(QuorLidarMode(3)), -2);
  EXPECT_TRUE(logged_prefix(4, "/command/?set_mode=3 unsuccessful (HTML code 404) -- returned HTTP/1.1 404"));
  EXPECT_EQ(comm_.set_mode(QuorLidarMode(3)), 0);  // the fake's table takes every setting
  char buf[64];
  // Nothing is queued and no "sn" attribute was set, so the fake itself answers 404.
  EXPECT_EQ(comm_.get_sn(buf, sizeof buf), -3);
  EXPECT_TRUE(logged_prefix(4, "/command/?get_sn unsuccessful (HTML code 404) -- returned HTTP/1.1 404"));
  double d;
  EXPECT_EQ(comm_.get_attribute("frame_rate", &d), -3);

  // A transfer failure is passed on unchanged (here a wrong checksum), and the port query
  // turns every failure into -1.
  HttpReply bad = reply("10");
  // The body "10" is a valid number and the status is 200, so only the checksum can cause the -9.
  bad.crc = HttpReply::Crc::kWrong;
  fake_.push_reply(bad);
  EXPECT_EQ(comm_.get_attribute("frame_rate", &d), -9);
  fake_.push_reply(bad);
  int p1, p2, p3;
  char ip[40], ip2[40];
  EXPECT_EQ(comm_.get_server_udp_ports_ip(&p1, &p2, &p3, ip, sizeof ip, ip2, sizeof ip2), -1);
}

// A text reply needs its length plus one byte: seven characters fill the 8-byte buffer exactly,
// eight are refused.
TEST_F(ChannelTest, RepliesMustFitWithTheirNul) {
  char buf[8];
  fake_.set_attribute("sn", "1234567");
  EXPECT_EQ(comm_.get_sn(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");

  fake_.set_attribute("sn", "12345678");
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(comm_.get_sn(buf, sizeof buf), -2);
  // The first number counts the NUL (8 characters + 1), the second is the buffer size.
  EXPECT_TRUE(logged(2, "get_command sn return too big 9 8"));

  // The attribute query copies from its own buffer and needs room for the NUL as well.
  fake_.set_attribute("lidar_id", "abcd");
  char small[4];
  EXPECT_EQ(comm_.get_attribute("lidar_id", small, sizeof small), -1);
  // Here the reply length is logged without its NUL, so two equal numbers still mean a refusal.
  EXPECT_TRUE(logged(4, "buffer too small 4 4"));
  char five[5];
  EXPECT_EQ(comm_.get_attribute("lidar_id", five, sizeof five), 0);
  EXPECT_STREQ(five, "abcd");
}

TEST_F(ChannelTest, UdpPortsReplyHasFourOrSixFields) {
  // 32 characters is the longest address accepted. The caller's buffers hold 40, so the refusal of
  // 33 comes from the parser's own limit and not from lack of room.
  const std::string f33(33, 'a');
  const std::string f32(32, 'b');
  // Failing rows give only the reply and -1; their other fields keep the defaults and are never
  // compared.
  struct Row {
    std::string reply;
    int result;
    int data = 0, message = 0, status = 0;
    std::string ip = "", ip2 = "";
  };
  // The fifth field may hold other text but must not be empty, a trailing newline is tolerated,
  // and a port above 65535 such as 70000 fails the whole reply.
  const std::vector<Row> rows = {
      {"8010,8011,8012,10.0.0.2", 0, 8010, 8011, 8012, "10.0.0.2", ""},
      {"8010,8011,8012,10.0.0.2\n", 0, 8010, 8011, 8012, "10.0.0.2", ""},
      {"1,2,3,10.0.0.2,x,239.1.1.1", 0, 1, 2, 3, "10.0.0.2", "239.1.1.1"},
      {"1,2,3," + f32 + ",x," + f32, 0, 1, 2, 3, f32, f32},
      // Five fields: scanf rules would take "10.0.0.2,x" as the address.
      {"8010,8011,8012,10.0.0.2,x", -1},
      {"8010,8011,8012,,x,239.1.1.1", -1},
      {"8010,8011,8012,", -1},
      {"8010,8011,8012,10.0.0.2,,239.1.1.1", -1},
      {"8010,8011,8012," + f33, -1},
      {"8010,8011,8012,a,b,c,d", -1},
      {"8010,8011,8012", -1},
      {"80x0,8011,8012,10.0.0.2", -1},
      {"8010,8011,70000,10.0.0.2", -1},
      {"", -1},
  };
  for (const Row& row : rows) {
    fake_.set_attribute("udp_ports_ip", row.reply);
    int data = -5, message = -5, status = -5;
    char ip[40], ip2[40];
    // Filled with non-NUL bytes so that the empty second address expected for a four-field reply
    // has to be written by the call and cannot be left over.
    memset(ip, 'z', sizeof ip);
    memset(ip2, 'z', sizeof ip2);
    ASSERT_EQ(comm_.get_server_udp_ports_ip(&data, &message, &status, ip, sizeof ip, ip2,
                                            sizeof ip2),
              row.result)
        << row.reply;
    if (row.result != 0) continue;
    EXPECT_EQ(data, row.data) << row.reply;
    EXPECT_EQ(message, row.message) << row.reply;
    EXPECT_EQ(status, row.status) << row.reply;
    EXPECT_EQ(std::string(ip), row.ip) << row.reply;
    EXPECT_EQ(std::string(ip2), row.ip2) << row.reply;
  }
}

// Blanks around the number are allowed, anything else after it is not: a prefix parse would read
// "3.102.10" as 3.102 and "1 2" as 1.
TEST_F(ChannelTest, NumericAttributeMustBeTheWholeReply) {
  struct Row {
    const char* reply;
    int result;
    double value;
  };
  const Row rows[] = {
      {"10", 0, 10.0},     {" 10.5 \n", 0, 10.5}, {"-3e2", 0, -300.0},
      {"3.102.10", -1, 0}, {"12abc", -1, 0},      {"", -1, 0},
      {"   ", -1, 0},      {"1 2", -1, 0},
  };
  for (const Row& row : rows) {
    fake_.set_attribute("frame_rate", row.reply);
    double value = -1;
    EXPECT_EQ(comm_.get_attribute("frame_rate", &value), row.result) << "'" << row.reply << "'";
    if (row.result == 0) {
      // Exact comparison is fine because 10, 10.5 and -300 have exact binary representations.
      EXPECT_EQ(value, row.value) << row.reply;
    }
  }
}

TEST_F(ChannelTest, ParsedQueries) {
  double h = 0, v = 0;
  fake_.set_attribute("roi", "1.5,-2.25");
  EXPECT_EQ(comm_.get_roi(&h, &v), 0);
  EXPECT_EQ(h, 1.5);
  EXPECT_EQ(v, -2.25);
  fake_.set_attribute("roi", "wide");
  // An unparsable reply gives a positive 1 here, unlike the -1 of the mode query below, so a
  // caller testing only for negative results would miss it.
  EXPECT_EQ(comm_.get_roi(&h, &v), 1);
  EXPECT_TRUE(logged(2, "get_roi return wide"));

  QuorLidarMode mode, pre_mode;
  QuorLidarStatus status;
  uint64_t ms = 0;
  fake_.set_attribute("mode_status", "3,5,2,1500");
  EXPECT_EQ(comm_.get_mode_status(&mode, &pre_mode, &status, &ms), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(pre_mode, 5);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(ms, 1500u);
  fake_.set_attribute("mode_status", "3,5");
  // All four fields are required; two of them are not a partial success.
  EXPECT_EQ(comm_.get_mode_status(&mode, &pre_mode, &status, &ms), -1);

  fake_.set_attribute("udp_raw_port", "9000,10.0.0.7");
  int port = 0;
  char ip[40];
  EXPECT_EQ(comm_.get_server_udp_raw_port(&port, ip, sizeof ip), 0);
  EXPECT_EQ(port, 9000);
  EXPECT_STREQ(ip, "10.0.0.7");
}

TEST_F(ChannelTest, AngleTableIsBinaryAndMustFit) {
  std::string body(1000, '\0');
  // The factor 7 is odd, so any 256 consecutive bytes differ and a shifted or repeated piece would
  // show in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 1);
  // A copy that treated the body as a string would stop after five bytes.
  body[5] = 0;  // binary: NULs inside
  std::vector<char> dst(1000, 'q');
  // Starts nonzero, and holds 1000 before the oversized reply, so the later 0 proves that a
  // refusal resets it.
  size_t received = 1;

  fake_.push_reply(reply(body));
  EXPECT_EQ(comm_.get_anglehv_table(dst.data(), dst.size(), &received), 0);
  EXPECT_EQ(received, 1000u);
  EXPECT_EQ(std::string(dst.data(), dst.size()), body);
  EXPECT_EQ(fake_.targets().back(), "/command/?get_anglehv_table");

  // One byte over. Unlike the text queries, no room for a NUL is needed: 1000 bytes fit in 1000.
  fake_.push_reply(reply(body + "x"));
  EXPECT_EQ(comm_.get_anglehv_table(dst.data(), dst.size(), &received), -2);
  EXPECT_TRUE(logged(2, "size mismatch 1001 1000"));
  EXPECT_EQ(received, 0u);

  fake_.push_reply(reply("", 404));
  EXPECT_EQ(comm_.get_anglehv_table(dst.data(), dst.size(), &received), -3);
  EXPECT_TRUE(logged(4, "/command/?get_anglehv_table unsuccessful (HTML code 404)"));
}

// One port is sent three times, and the roi values go out with six decimals. The two
// set_faults_save_raw rows pick different overloads: the string goes out as written, so "0x1f"
// does not become 31, and the size_t is printed in decimal.
TEST_F(ChannelTest, SettingsSendTheirCommandText) {
  struct Row {
    std::function<int()> call;
    std::string target;
  };
  const std::vector<Row> rows = {
      {[&] { return comm_.set_server_udp_ports_ip(8010); }, "/command/?set_udp_ports_ip=8010,8010,8010"},
      {[&] { return comm_.set_server_udp_raw_port(65535); }, "/command/?set_udp_raw_port=65535"},
      {[&] { return comm_.set_roi(1.5, -2); }, "/command/?set_roi=1.500000,-2.000000"},
      {[&] { return comm_.set_reflectance_mode(QuorReflectanceMode(2)); }, "/command/?set_reflectance_mode=2"},
      {[&] { return comm_.set_return_mode(QuorMultipleReturnMode(3)); }, "/command/?set_return_mode=3"},
      {[&] { return comm_.set_mode(QuorLidarMode(5)); }, "/command/?set_mode=5"},
      {[&] { return comm_.set_faults_save_raw(std::string("0x1f")); }, "/command/?set_faults_save_raw=0x1f"},
      {[&] { return comm_.set_faults_save_raw(static_cast<size_t>(12)); }, "/command/?set_faults_save_raw=12"},
      {[&] { return comm_.set_attribute_string("ring_id_table", "1"); }, "/command/?set_ring_id_table=1"},
      {[&] { return comm_.set_debug(QuorLogLevel(6)); }, "/command/?set_debug=6"},
      {[&] { return comm_.set_reboot(1); }, "/command/?set_reboot=1"},
  };
  // The calls run here, one by one, so the last recorded target belongs to the current row.
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), 0) << row.target;
    EXPECT_EQ(fake_.targets().back(), row.target);
  }
  // The whole request, headers and checksum included.
  EXPECT_EQ(fake_.requests()[0],
            FakeLidarHttp::expected_request("/command/?set_udp_ports_ip=8010,8010,8010"));
  // The fake stores a setting under its name without "set_", which lets a later query read it
  // back.
  EXPECT_EQ(fake_.attribute("udp_ports_ip"), std::optional<std::string>("8010,8010,8010"));
}

// Every refusal returns -1 before anything is sent. The characters &, # and ? would change the
// structure of the target: "1&set_reboot=1" would add a second command to the first.
TEST_F(ChannelTest, RefusedRequestsNeverReachTheLidar) {
  // The two lengths reach different checks: 1100 characters are logged back in full as too long,
  // while 9000 end in the "exceed buf" line.
  const std::string long_value(1100, 'v');
  const std::string huge_value(9000, 'v');
  char buf[64];
  struct Row {
    std::function<int()> call;
    std::string log;  // a line the refusal logs ("" for none checked)
  };
  const std::vector<Row> rows = {
      {[&] { return comm_.set_attribute_string("a", long_value.c_str()); },
       "set_command too long a=" + long_value},
      {[&] { return comm_.set_attribute_string("a", huge_value.c_str()); }, "exceed buf"},
      {[&] { return comm_.get_attribute(long_value.c_str(), buf, sizeof buf); },
       "get_command too long " + long_value + "="},
      {[&] {
         return communication_seam(comm_).send_get_command("x", buf, sizeof buf, long_value.c_str());
       },
       "get_command too long x=" + long_value},
      {[&] { return comm_.set_attribute_string("a", "1&set_reboot=1"); }, ""},
      {[&] { return comm_.set_attribute_string("a", "1#frag"); }, ""},
      {[&] { return comm_.set_attribute_string("a", "1?b=2"); }, ""},
      {[&] { return comm_.set_attribute_string("a&b", "1"); }, ""},
      {[&] { return communication_seam(comm_).send_get_command("x", buf, sizeof buf, "1&y"); }, ""},
      {[&] { return comm_.get_attribute("sn?x", buf, sizeof buf); }, ""},
      // Blanks and control bytes are refused by the HTTP layer itself.
      {[&] { return comm_.set_attribute_string("a", "1 2"); }, ""},
      {[&] { return comm_.set_attribute_string("a", "1\r\nX-Evil: 1"); }, ""},
      {[&] { return comm_.get_attribute("a\tb", buf, sizeof buf); }, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), -1) << row.log;
    if (!row.log.empty()) {
      EXPECT_TRUE(logged(2, row.log)) << row.log;
    }
  }
  // One accepted request afterwards: it is the only one the lidar saw.
  fake_.set_attribute("sn", "s1");
  ASSERT_EQ(comm_.get_sn(buf, sizeof buf), 0);
  // Comparing the complete list, not just its last entry, shows that none of the rows above
  // produced a request.
  EXPECT_EQ(fake_.targets(), std::vector<std::string>({"/command/?get_sn"}));
}

TEST_F(ChannelTest, QueryWithAValueUsesTheLongForm) {
  fake_.push_reply(reply("ok"));
  char buf[16];
  // Called through the seam to pass a value along with the name; the target then becomes
  // get_name=value, where a plain query such as get_sn ends after the name.
  EXPECT_EQ(communication_seam(comm_).send_get_command("i_config", buf, sizeof buf, "quiet_mode"), 0);
  EXPECT_STREQ(buf, "ok");
  EXPECT_EQ(fake_.targets().back(), "/command/?get_i_config=quiet_mode");
}

}  // namespace
