// vantor_node end to end, as a user runs it: the node as its own program against a real
// master (started by rostest), the real library, the test kit's fake lidar on loopback and
// the real rosbag tools; this process subscribes to the node's clouds. Each group of tests
// runs under its own rostest (see the .test files beside this one).
#include <gtest/gtest.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <xmlrpcpp/XmlRpc.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "pcap_capture.h"
#include "node_e2e_support.h"

using namespace nodetest;
using sensor_msgs::PointCloud2;

namespace {

const std::string kNode = VANTOR_NODE_PATH;

// The caller ids of the subscribers of `topic` known to the master.
std::vector<std::string> subscribers_of(const std::string& topic) {
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  std::vector<std::string> out;
  if (!ros::master::execute("getSystemState", args, result, payload, false)) return out;
  XmlRpc::XmlRpcValue& subs = payload[1];
  for (int i = 0; i < subs.size(); ++i) {
    if (static_cast<std::string>(subs[i][0]) != topic) continue;
    for (int j = 0; j < subs[i][1].size(); ++j) out.push_back(subs[i][1][j]);
  }
  return out;
}

// Connections that node `publisher` has open to `subscriber` on `topic` (its bus info).
int connections(const std::string& publisher, const std::string& subscriber,
                const std::string& topic) {
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  args[1] = publisher;
  if (!ros::master::execute("lookupNode", args, result, payload, false)) return 0;
  std::string uri = payload;
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(uri, host, port)) return 0;
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue call, reply;
  call[0] = ros::this_node::getName();
  if (!client.execute("getBusInfo", call, reply) || reply.getType() != XmlRpc::XmlRpcValue::TypeArray ||
      reply.size() < 3)
    return 0;
  XmlRpc::XmlRpcValue& info = reply[2];
  int n = 0;
  for (int i = 0; i < info.size(); ++i) {
    if (info[i].size() < 5) continue;
    const std::string dest = info[i][1], dir = info[i][2], t = info[i][4];
    if (t == topic && dir == "o" && dest == subscriber) ++n;
  }
  return n;
}

// The clouds against what the frame plan must give.
void expect_clouds(const std::vector<boost::shared_ptr<const PointCloud2>>& got,
                   const FramePlan& plan, const std::string& frame_id) {
  const auto want = plan.clouds();
  std::ostringstream shapes;
  shapes << "got (points@stamp_us):";
  for (const auto& c : got) shapes << " " << c->width << "@" << std::fixed << c->header.stamp.toSec() * 1e6;
  shapes << "; want:";
  for (const auto& c : want) shapes << " " << c.points << "@" << c.stamp_us;
  SCOPED_TRACE(shapes.str());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("cloud " + std::to_string(i));
    const PointCloud2& c = *got[i];
    EXPECT_EQ(c.header.frame_id, frame_id);
    EXPECT_EQ(c.width, want[i].points);
    EXPECT_EQ(c.height, 1u);
    EXPECT_EQ(c.point_step, 48u);
    EXPECT_EQ(c.row_step, 48u * want[i].points);
    EXPECT_EQ(c.data.size(), 48u * want[i].points);
    EXPECT_NEAR(c.header.stamp.toSec() * 1e6, want[i].stamp_us, 2.0);
  }
}

std::vector<uint32_t> widths(const std::vector<boost::shared_ptr<const PointCloud2>>& clouds) {
  std::vector<uint32_t> w;
  for (const auto& c : clouds) w.push_back(c->width);
  return w;
}

std::vector<std::string> live_keys(const FakeLiveLidar& lidar, const std::string& ns,
                                   const std::vector<std::string>& more = {}) {
  std::vector<std::string> k = {"lidar_ip: 127.0.0.1",
                                "port: " + std::to_string(lidar.http.port()),
                                "udp_port: " + std::to_string(lidar.udp_port),
                                "frame_id: " + ns + "_frame",
                                "frame_topic: /" + ns + "/points",
                                "packet_topic: /" + ns + "/packets"};
  k.insert(k.end(), more.begin(), more.end());
  return k;
}

// SIGINT ends the node with status 0 and the watchdog of its lidar (replay runs none) stopped.
void stop_node(ChildProcess& node, const std::string& lidar_name, bool watchdog = true) {
  ASSERT_TRUE(node.signal_process(SIGINT));
  EXPECT_EQ(node.wait_exit(15.0), 0) << node.output();
  if (watchdog) {
    EXPECT_NE(node.output().find(lidar_name + " is stopped"), std::string::npos) << node.output();
  }
}

}  // namespace

// ---- Live lidar over UDP, point mode ------------------------------------------------------

// About twelve seconds of frames at 10 Hz: every frame but the last comes out as one cloud
// with its points and the stamp of the packet that closed it, and the watchdog, which looks
// every ten seconds, sees the lidar alive.
TEST(NodeLive, PointModeUdp) {
  const TempDir tmp;
  const std::string& dir = tmp.path;
  FakeLiveLidar lidar;
  ASSERT_TRUE(lidar.ok());
  write_file(dir + "/live.yaml", lidar_yaml("udp_lidar", live_keys(lidar, "live")));
  ros::NodeHandle nh;
  Collector<PointCloud2> clouds;
  ros::Subscriber sub = nh.subscribe("/live/points", 1000, &Collector<PointCloud2>::on, &clouds);

  ChildProcess node(dir + "/node.out", node_argv(kNode, "vantor_live", dir + "/live.yaml"));
  // The node's UDP reader is bound and this process is connected to its cloud topic.
  ASSERT_TRUE(node.wait_output("recvfrom UDP " + std::to_string(lidar.udp_port), 30.0))
      << node.output();
  ASSERT_TRUE(wait_until([&] { return sub.getNumPublishers() > 0; }, 30.0)) << node.output();

  FramePlan plan;
  plan.frames = 120;
  const auto packets = plan.packets_in_order();
  // Frames of three packets on average: ten frames a second.
  lidar.udp.set_rate(30.0);
  lidar.udp.start(udp_script(packets));
  ASSERT_TRUE(lidar.udp.wait_done(60.0));
  const size_t want = plan.clouds().size();
  ASSERT_TRUE(wait_until([&] { return clouds.size() >= want; }, 20.0))
      << clouds.size() << " clouds of " << want << "\n" << node.output();
  ASSERT_TRUE(node.wait_output("udp_lidar is alive", 10.0)) << node.output();
  // Nothing more arrives: the last frame stays open.
  ros::Duration(0.3).sleep();
  expect_clouds(clouds.all(), plan, "live_frame");
  stop_node(node, "udp_lidar");
}

// ---- Packet mode, rosbag record and play ----------------------------------------------------

// The same stream into a point-mode node and a packet-mode node (two fake lidars with one
// script); the packet messages are recorded with rosbag record and played with rosbag play
// into a third node that replays them. All three give the same clouds.
TEST(NodeBag, PacketModeRecordAndReplay) {
  const TempDir tmp;
  const std::string& dir = tmp.path;
  FakeLiveLidar point_lidar, packet_lidar;
  ASSERT_TRUE(point_lidar.ok() && packet_lidar.ok());
  write_file(dir + "/point.yaml", lidar_yaml("point_lidar", live_keys(point_lidar, "bag_pt")));
  write_file(dir + "/packet.yaml",
             lidar_yaml("packet_lidar",
                        live_keys(packet_lidar, "bag_pm", {"packet_mode: true", "aggregate_num: 2"})));
  write_file(dir + "/replay.yaml",
             lidar_yaml("replay_lidar", {"replay_rosbag: true", "packet_mode: true",
                                         "frame_id: bag_pm_frame", "frame_topic: /bag_rp/points",
                                         "packet_topic: /bag_pm/packets"}));
  ros::NodeHandle nh;
  Collector<PointCloud2> point_clouds, packet_clouds, replay_clouds;
  ros::Subscriber s1 =
      nh.subscribe("/bag_pt/points", 1000, &Collector<PointCloud2>::on, &point_clouds);
  ros::Subscriber s2 =
      nh.subscribe("/bag_pm/points", 1000, &Collector<PointCloud2>::on, &packet_clouds);
  ros::Subscriber s3 =
      nh.subscribe("/bag_rp/points", 1000, &Collector<PointCloud2>::on, &replay_clouds);

  const std::string bag = dir + "/packets.bag";
  auto recorder = std::make_unique<ChildProcess>(
      dir + "/record.out",
      std::vector<std::string>{"rosbag", "record", "__name:=bag_recorder", "-O", bag,
                               "/bag_pm/packets"});
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& s : subscribers_of("/bag_pm/packets"))
          if (s == "/bag_recorder") return true;
        return false;
      },
      30.0))
      << recorder->output();

  ChildProcess point_node(dir + "/point.out", node_argv(kNode, "vantor_point", dir + "/point.yaml"));
  ChildProcess packet_node(dir + "/packet.out",
                           node_argv(kNode, "vantor_packet", dir + "/packet.yaml"));
  ASSERT_TRUE(point_node.wait_output("recvfrom UDP " + std::to_string(point_lidar.udp_port), 30.0))
      << point_node.output();
  ASSERT_TRUE(
      packet_node.wait_output("recvfrom UDP " + std::to_string(packet_lidar.udp_port), 30.0))
      << packet_node.output();
  ASSERT_TRUE(wait_until([&] { return s1.getNumPublishers() > 0 && s2.getNumPublishers() > 0; },
                         30.0));
  ASSERT_TRUE(wait_until(
      [&] { return connections("/vantor_packet", "/bag_recorder", "/bag_pm/packets") > 0; },
      30.0))
      << recorder->output();

  FramePlan plan;
  plan.frames = 8;
  const auto packets = plan.packets_in_order();
  point_lidar.udp.set_rate(300.0);
  packet_lidar.udp.set_rate(300.0);
  point_lidar.udp.start(udp_script(packets));
  packet_lidar.udp.start(udp_script(packets));
  ASSERT_TRUE(point_lidar.udp.wait_done(30.0));
  ASSERT_TRUE(packet_lidar.udp.wait_done(30.0));
  const size_t want = plan.clouds().size();
  ASSERT_TRUE(wait_until(
      [&] { return point_clouds.size() >= want && packet_clouds.size() >= want; }, 20.0))
      << point_clouds.size() << " and " << packet_clouds.size() << " clouds of " << want;
  ros::Duration(0.3).sleep();
  expect_clouds(point_clouds.all(), plan, "bag_pt_frame");
  expect_clouds(packet_clouds.all(), plan, "bag_pm_frame");

  // The recorder writes a whole bag when it is stopped with SIGINT; its own program may
  // still be closing the bag when the rosbag wrapper has ended.
  ASSERT_TRUE(recorder->signal_group(SIGINT));
  EXPECT_NE(recorder->wait_exit(20.0), -1) << recorder->output();
  ASSERT_TRUE(wait_until(
      [&] {
        return access(bag.c_str(), R_OK) == 0 && access((bag + ".active").c_str(), F_OK) != 0;
      },
      20.0))
      << recorder->output();
  stop_node(point_node, "point_lidar");
  stop_node(packet_node, "packet_lidar");

  ChildProcess replay_node(dir + "/replay.out",
                           node_argv(kNode, "vantor_replay", dir + "/replay.yaml"));
  ASSERT_TRUE(replay_node.wait_output("waiting for rosbag to replay", 30.0))
      << replay_node.output();
  ASSERT_TRUE(wait_until([&] { return s3.getNumPublishers() > 0; }, 30.0));
  ChildProcess player(dir + "/play.out",
                      {"rosbag", "play", "-q", "--wait-for-subscribers", bag});
  EXPECT_EQ(player.wait_exit(60.0), 0) << player.output();
  ASSERT_TRUE(wait_until([&] { return replay_clouds.size() >= want; }, 20.0))
      << replay_clouds.size() << " clouds of " << want << "\n" << replay_node.output();
  ros::Duration(0.3).sleep();
  expect_clouds(replay_clouds.all(), plan, "bag_pm_frame");
  EXPECT_EQ(widths(replay_clouds.all()), widths(point_clouds.all()));
  stop_node(replay_node, "replay_lidar", false);
}

// ---- Shutdown against a lidar that does not answer ---------------------------------------------

// A lidar whose HTTP service accepts and reads every request but never answers: SIGINT
// during the start-up's set-up (each query waits for the command channel's time-out, 5 s,
// and is tried twice) ends the node once the query in flight has timed out, without the
// queries that follow.
TEST(NodeStop, SigintDuringSetUpOfASilentLidar) {
  const TempDir tmp;
  const std::string& dir = tmp.path;
  quortest::FakeLidarHttp http;
  ASSERT_TRUE(http.ok());
  make_silent(http);
  write_file(dir + "/silent.yaml",
             lidar_yaml("silent_lidar", {"lidar_ip: 127.0.0.1", "port: " + std::to_string(http.port()),
                                         "udp_port: -1", "frame_topic: /silent/points"}));
  ChildProcess node(dir + "/node.out", node_argv(kNode, "vantor_silent", dir + "/silent.yaml"));
  ASSERT_TRUE(wait_until([&] { return !http.requests().empty(); }, 30.0)) << node.output();
  const auto sigint = Clock::now();
  ASSERT_TRUE(node.signal_process(SIGINT));
  EXPECT_EQ(node.wait_exit(40.0), 0) << node.output();
  const double stop_seconds = std::chrono::duration<double>(Clock::now() - sigint).count();
  EXPECT_LT(stop_seconds, 12.5) << node.output();
  EXPECT_NE(node.output().find("silent_lidar, set-up given up"), std::string::npos)
      << node.output();
  // Only the query in flight was made (twice).
  for (const std::string& t : http.targets()) EXPECT_EQ(t, "/command/?get_enabled");
  printf("SIGINT during the set-up took %.2f s\n", stop_seconds);
}

// ---- Live lidar over TCP, reconnection ------------------------------------------------------

namespace {

// A fake live lidar that streams over TCP: its HTTP service answers the start's queries and
// serves the packet stream on "/start/": every connection gets the whole script, then the
// stream pauses, which ends it for the client. A stream waits until the gate is opened (the
// test's subscribers are connected; the node starts its lidars right after advertising).
struct FakeTcpLidar {
  quortest::FakeLidarHttp http;
  std::string bytes;
  std::atomic<bool> gate{false};
  std::atomic<size_t> started{0};

  explicit FakeTcpLidar(const std::vector<Bytes>& packets) {
    http.set_start_attributes();
    http.set_attribute("enabled", "1");
    for (const Bytes& p : packets) bytes.append(p.begin(), p.end());
    http.set_stream_handler([this](quortest::Conn& conn) {
      while (!gate.load())
        if (!conn.pause_ms(5)) return;
      ++started;
      if (conn.write_all(bytes)) conn.wait_peer_close();
    });
  }
  void go_silent() { make_silent(http); }
};

std::vector<std::string> tcp_keys(const FakeTcpLidar& lidar, const std::string& ns) {
  return {"lidar_ip: 127.0.0.1", "port: " + std::to_string(lidar.http.port()), "udp_port: -1",
          "continue_live: true", "frame_id: " + ns + "_frame", "frame_topic: /" + ns + "/points"};
}

}  // namespace

// Three lidars over TCP with continue_live, two in point mode and one in packet mode. Each
// streams its frames (clouds as over UDP), then pauses: the client ends the stream ("cannot
// read from lidar", code 3) and the watchdog reconnects at its next look, within about
// 11 s. The streams of the first and the third come again and their frames resume, the
// first cloud of the new start without the points of the frame the pause left open; the
// second lidar's HTTP service has gone silent, so its reconnect waits on a query that is
// never answered. SIGINT still ends the node within a few seconds.
TEST(NodeReconnect, TcpStreamEndsAndResumes) {
  const TempDir tmp;
  const std::string& dir = tmp.path;
  FramePlan plan;
  plan.frames = 6;
  const auto packets = plan.packets_in_order();
  FakeTcpLidar lidar(packets), silent(packets), packet_lidar(packets);
  ASSERT_TRUE(lidar.http.ok() && silent.http.ok() && packet_lidar.http.ok());
  std::ostringstream y;
  y << "common:\n  log_level: info\nlidars:\n";
  const std::vector<std::pair<FakeTcpLidar*, std::string>> lidars = {
      {&lidar, "tcp_a"}, {&silent, "tcp_b"}, {&packet_lidar, "tcp_c"}};
  for (const auto& l : lidars) {
    y << "  - lidar:\n      lidar_name: " << l.second << "\n";
    for (const std::string& k : tcp_keys(*l.first, l.second)) y << "      " << k << "\n";
  }
  y << "      packet_mode: true\n      aggregate_num: 2\n      packet_topic: /tcp_c/packets\n";
  write_file(dir + "/tcp.yaml", y.str());
  ros::NodeHandle nh;
  Collector<PointCloud2> clouds, silent_clouds, packet_clouds;
  ros::Subscriber sub = nh.subscribe("/tcp_a/points", 1000, &Collector<PointCloud2>::on, &clouds);
  ros::Subscriber sub_b =
      nh.subscribe("/tcp_b/points", 1000, &Collector<PointCloud2>::on, &silent_clouds);
  ros::Subscriber sub_c =
      nh.subscribe("/tcp_c/points", 1000, &Collector<PointCloud2>::on, &packet_clouds);

  ChildProcess node(dir + "/node.out", node_argv(kNode, "vantor_tcp", dir + "/tcp.yaml"));
  const auto start = Clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        return sub.getNumPublishers() > 0 && sub_b.getNumPublishers() > 0 &&
               sub_c.getNumPublishers() > 0;
      },
      30.0))
      << node.output();
  for (const auto& l : lidars) l.first->gate = true;
  const size_t want = plan.clouds().size();
  ASSERT_TRUE(wait_until(
      [&] {
        return clouds.size() >= want && silent_clouds.size() >= want &&
               packet_clouds.size() >= want;
      },
      30.0))
      << clouds.size() << ", " << silent_clouds.size() << " and " << packet_clouds.size()
      << " clouds of " << want << "\n"
      << node.output();
  expect_clouds(clouds.all(), plan, "tcp_a_frame");
  expect_clouds(silent_clouds.all(), plan, "tcp_b_frame");
  expect_clouds(packet_clouds.all(), plan, "tcp_c_frame");
  silent.go_silent();
  const size_t silent_requests = silent.http.requests().size();

  // The pause ends each stream with code 3; the watchdogs reconnect.
  ASSERT_TRUE(node.wait_output("code=3", 10.0, 3)) << node.output();
  ASSERT_TRUE(wait_until(
      [&] { return clouds.size() >= 2 * want && packet_clouds.size() >= 2 * want; }, 25.0))
      << clouds.size() << " and " << packet_clouds.size() << " clouds\n"
      << node.output();
  const double resumed_after = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(resumed_after, 25.0);
  EXPECT_EQ(lidar.started.load(), 2u);
  EXPECT_EQ(packet_lidar.started.load(), 2u);
  ros::Duration(0.3).sleep();
  for (auto* c : {&clouds, &packet_clouds}) {
    const std::string frame = c == &clouds ? "tcp_a_frame" : "tcp_c_frame";
    SCOPED_TRACE(frame);
    std::vector<boost::shared_ptr<const PointCloud2>> all = c->all(), again;
    ASSERT_EQ(all.size(), 2 * want);
    again.assign(all.begin() + want, all.end());
    expect_clouds(again, plan, frame);
  }
  EXPECT_EQ(silent_clouds.size(), want);

  // The silent lidar's reconnect waits on an unanswered query; SIGINT ends the node anyway,
  // once that query has timed out: the command channel's receive time-out (5 s, set by the
  // driver) and one retry, about 10 s.
  ASSERT_TRUE(wait_until([&] { return silent.http.requests().size() > silent_requests; }, 15.0))
      << node.output();
  const auto sigint = Clock::now();
  ASSERT_TRUE(node.signal_process(SIGINT));
  EXPECT_EQ(node.wait_exit(30.0), 0) << node.output();
  const double stop_seconds = std::chrono::duration<double>(Clock::now() - sigint).count();
  EXPECT_LT(stop_seconds, 12.5) << node.output();
  for (const auto& l : lidars)
    EXPECT_NE(node.output().find(l.second + " is stopped"), std::string::npos) << node.output();
  printf("streams resumed %.1f s after the node started; SIGINT took %.2f s\n", resumed_after,
         stop_seconds);
}

// ---- Pcap playback ---------------------------------------------------------------------------

// A capture made with tcpdump of the fake lidar's UDP stream, replayed unpaced (packet_rate
// 0): the clouds of the live run. An unpaced replay would be over before this process's
// subscription is up, so the capture reaches the node through a named pipe that is filled
// once the subscriber is connected.
TEST(NodePcap, TcpdumpCaptureUnpaced) {
  if (!quortest::tcpdump_available()) GTEST_SKIP() << "tcpdump is not installed";
  const TempDir tmp;
  const std::string& dir = tmp.path;
  const uint16_t port = free_udp_port();
  FramePlan plan;
  plan.frames = 7;
  const auto packets = plan.packets_in_order();
  const std::string capture = dir + "/lidar.pcap";
  {
    quortest::TcpdumpCapture cap;
    if (!cap.start("lo", "udp and dst port " + std::to_string(port), capture))
      GTEST_SKIP() << "cannot capture on lo: " << cap.why();
    quortest::FakeLidarUdp udp("127.0.0.1");
    ASSERT_TRUE(udp.ok());
    udp.set_ports(port, port, port);
    udp.set_rate(2000.0);
    udp.send_all(udp_script(packets));
    ASSERT_TRUE(cap.finish(packets.size())) << cap.why();
  }
  quortest::PcapFile recorded;
  ASSERT_TRUE(quortest::read_pcap(capture, &recorded));
  ASSERT_EQ(recorded.records.size(), packets.size());

  const std::string pipe = dir + "/replay.pcap";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  write_file(dir + "/pcap.yaml",
             lidar_yaml("pcap_lidar", {"lidar_ip: 127.0.0.1", "pcap_file: " + pipe,
                                       "udp_port: " + std::to_string(port), "packet_rate: 0",
                                       "frame_id: pcap_frame", "frame_topic: /pcap/points"}));
  ros::NodeHandle nh;
  Collector<PointCloud2> clouds;
  ros::Subscriber sub = nh.subscribe("/pcap/points", 1000, &Collector<PointCloud2>::on, &clouds);
  ChildProcess node(dir + "/node.out", node_argv(kNode, "vantor_pcap", dir + "/pcap.yaml"));
  ASSERT_TRUE(wait_until([&] { return sub.getNumPublishers() > 0; }, 30.0)) << node.output();
  // The replay opens the pipe for reading when it starts.
  int fd = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
      },
      30.0))
      << node.output();
  fcntl(fd, F_SETFL, 0);
  const std::string bytes = read_file(capture);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);

  const size_t want = plan.clouds().size();
  ASSERT_TRUE(wait_until([&] { return clouds.size() >= want; }, 20.0))
      << clouds.size() << " clouds of " << want << "\n" << node.output();
  ASSERT_TRUE(node.wait_output("reach file end", 10.0)) << node.output();
  ros::Duration(0.3).sleep();
  expect_clouds(clouds.all(), plan, "pcap_frame");
  stop_node(node, "pcap_lidar");
}

// Pcap playback needs the port of the lidar's datagrams in the capture: without one the
// lidar is not set up, and the node runs on until SIGINT.
TEST(NodePcap, PcapWithoutUdpPort) {
  const TempDir tmp;
  const std::string& dir = tmp.path;
  write_file(dir + "/lidar.pcap", "");
  write_file(dir + "/pcap.yaml",
             lidar_yaml("pcap_lidar", {"lidar_ip: 127.0.0.1", "pcap_file: " + dir + "/lidar.pcap",
                                       "udp_port: -1", "frame_topic: /pcap_none/points"}));
  ChildProcess node(dir + "/node.out", node_argv(kNode, "vantor_pcap_none", dir + "/pcap.yaml"));
  ASSERT_TRUE(node.wait_output("pcap playback mode, udp_port should be set!", 30.0))
      << node.output();
  ASSERT_TRUE(node.wait_output("pcap_lidar, setup_lidar failed!", 10.0)) << node.output();
  EXPECT_TRUE(node.running());
  ASSERT_TRUE(node.signal_process(SIGINT));
  EXPECT_EQ(node.wait_exit(15.0), 0) << node.output();
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "node_e2e_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int r = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return r;
}
