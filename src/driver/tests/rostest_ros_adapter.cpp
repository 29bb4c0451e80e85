// The adapter and the node against a real master (run by rostest): packet messages built
// from a lidar's packets, frames rebuilt from packet messages published by another process,
// refused messages, the start-up's configuration errors, the log bridge's levels on /rosout
// and the shutdown on SIGINT. The node runs as its own program, started here with a
// configuration file in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Log.h>
#include <sensor_msgs/PointCloud2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_lidar_http.h"
#include "packet_builder.h"
#include "ros1_driver_adapter.h"
#include "temp_dir.h"
#include "vantor/VantorScan.h"

using quortest::PacketBuilder;

namespace {

using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

quortest::XyzPoint xyz(float x, float radius) {
  quortest::XyzPoint p;
  p.x = x;
  p.radius = radius;
  return p;
}

// A type-4 packet of `n` points at 5 m.
PacketBuilder xyz_packet(uint64_t idx, double ts_us, int n) {
  PacketBuilder b = PacketBuilder::data(4);
  b.idx(idx).ts_start_us(ts_us);
  for (int i = 0; i < n; ++i) b.add_xyz_point(xyz(static_cast<float>(i + 1), 5.0f));
  b.seal();
  return b;
}

PacketBuilder angle_table() {
  PacketBuilder t = PacketBuilder::anglehv_table(100);
  const quortest::AnglePair pairs[8] = {};
  for (int i = 0; i < 8; ++i) t.add_anglehv_record(pairs);
  t.seal();
  return t;
}

vantor::VantorPacket packet_msg(const std::vector<uint8_t>& data) {
  vantor::VantorPacket p;
  p.has_table = false;
  p.data = data;
  return p;
}

template <typename M>
struct Collector {
  std::mutex mutex;
  std::vector<boost::shared_ptr<const M>> got;
  void on(const boost::shared_ptr<const M>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(m);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
  boost::shared_ptr<const M> at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return got.at(i);
  }
};

vantor::LidarConfig packet_config(const std::string& tag, int32_t aggregate) {
  vantor::LidarConfig c;
  c.packet_mode = true;
  c.aggregate_num = aggregate;
  c.frame_id = "f_" + tag;
  c.packet_topic = "/agg_" + tag + "/packets";
  c.frame_topic = "/agg_" + tag + "/points";
  c.lidar_name = "lidar_" + tag;
  c.max_range = 2000.0;
  c.min_range = 0.4;
  c.coordinate_mode = 3;
  return c;
}

struct ScanShape {
  uint32_t size;
  bool last;
  double timestamp;
};

}  // namespace

// ---- Packet messages from the adapter ------------------------------------------------------

// Frames of 100 packets (frame k starts at k seconds) through publishPacket, then the first
// packet of one more frame.
TEST(RosAdapterTest, AggregateNum) {
  const int kPackets = 100;
  struct Case {
    const char* tag;
    int32_t aggregate;
    int frames;
    std::function<std::vector<ScanShape>(int frames)> expect;
  };
  const std::vector<Case> cases = {
      // Four partial scans of 20, then the frame's last 20 stamped with the next frame.
      {"twenty", 20, 3,
       [](int frames) {
         std::vector<ScanShape> e = {{0, true, 0.0}};
         for (int k = 0; k < frames; ++k) {
           for (int i = 0; i < 4; ++i) e.push_back({20, false, 0.0});
           e.push_back({20, true, (k + 1) * 1e6});
         }
         return e;
       }},
      // Every packet that does not start a frame first sends what came before it.
      {"zero", 0, 2,
       [](int frames) {
         std::vector<ScanShape> e = {{0, true, 0.0}};
         for (int k = 0; k < frames; ++k) {
           for (int i = 0; i < 99; ++i) e.push_back({1, false, 0.0});
           e.push_back({1, true, (k + 1) * 1e6});
         }
         return e;
       }},
      // A negative number never closes a scan within a frame.
      {"negative", -1, 3,
       [](int frames) {
         std::vector<ScanShape> e = {{0, true, 0.0}};
         for (int k = 0; k < frames; ++k) e.push_back({100, true, (k + 1) * 1e6});
         return e;
       }},
  };
  ros::NodeHandle nh;
  auto handle = std::make_shared<ros::NodeHandle>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const vantor::LidarConfig config = packet_config(c.tag, c.aggregate);
    Collector<vantor::VantorScan> scans;
    ros::Subscriber sub = nh.subscribe(config.packet_topic, 100000,
                                       &Collector<vantor::VantorScan>::on, &scans);
    ROSAdapter adapter(config, handle, handle);
    ASSERT_TRUE(adapter.init());
    for (int k = 0; k <= c.frames; ++k) {
      for (int i = 0; i < (k == c.frames ? 1 : kPackets); ++i) {
        PacketBuilder b = xyz_packet(k, k * 1e6 + i, 1);
        adapter.publishPacket(reinterpret_cast<const int8_t*>(b.data()), b.size(), k * 1e6 + i,
                              i == 0);
      }
    }
    const std::vector<ScanShape> expect = c.expect(c.frames);
    ASSERT_TRUE(wait_until([&] { return scans.size() >= expect.size(); }, 20.0))
        << scans.size() << " of " << expect.size();
    ros::Duration(0.1).sleep();
    ASSERT_EQ(scans.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
      SCOPED_TRACE(i);
      const auto s = scans.at(i);
      EXPECT_EQ(s->size, expect[i].size);
      EXPECT_EQ(s->packets.size(), expect[i].size);
      EXPECT_EQ(s->is_last_scan, expect[i].last);
      EXPECT_EQ(s->timestamp, expect[i].timestamp);
      for (const auto& p : s->packets) EXPECT_FALSE(p.has_table);
    }
    // Packets go into the messages as they came, in order.
    PacketBuilder second = xyz_packet(0, 1, 1);
    const auto& first_scan = scans.at(1)->packets;
    ASSERT_GE(first_scan.size(), 1u);
    EXPECT_EQ(first_scan[first_scan.size() > 1 ? 1 : 0].data.size(), second.size());
  }
}

// The angle table rides on the first packet of the 20th frame change, and again 20 frame
// changes later; a driver without a table attaches none and the count runs on.
TEST(RosAdapterTest, TableEveryTwentyFrames) {
  const quortest::TempDir tmp_dir("vantor_node_test.");
  const std::string dir = tmp_dir.path();
  PacketBuilder table = angle_table();
  write_file(dir + "/table.bin", std::string(table.bytes().begin(), table.bytes().end()));
  struct Case {
    const char* tag;
    bool with_table;
    std::vector<int> frames_with_table;
  };
  const std::vector<Case> cases = {{"table", true, {19, 39}}, {"no_table", false, {}}};
  ros::NodeHandle nh;
  auto handle = std::make_shared<ros::NodeHandle>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    vantor::LidarConfig config = packet_config(c.tag, -1);
    if (c.with_table) config.hv_table_file = dir + "/table.bin";
    Collector<vantor::VantorScan> scans;
    ros::Subscriber sub = nh.subscribe(config.packet_topic, 100000,
                                       &Collector<vantor::VantorScan>::on, &scans);
    ROSAdapter adapter(config, handle, handle);
    ASSERT_TRUE(adapter.init());
    ASSERT_EQ(adapter.driver().has_hv_table_.load(), c.with_table);
    const int kFrames = 45;
    for (int k = 0; k <= kFrames; ++k) {
      for (int i = 0; i < (k == kFrames ? 1 : 3); ++i) {
        PacketBuilder b = xyz_packet(k, k * 1e6 + i, 1);
        adapter.publishPacket(reinterpret_cast<const int8_t*>(b.data()), b.size(), k * 1e6 + i,
                              i == 0);
      }
    }
    // Scan k + 1 holds frame k.
    ASSERT_TRUE(wait_until([&] { return scans.size() >= kFrames + 1; }, 20.0));
    std::vector<int> seen;
    for (int k = 0; k < kFrames; ++k) {
      const auto s = scans.at(k + 1);
      ASSERT_EQ(s->packets.size(), 3u);
      for (size_t i = 0; i < s->packets.size(); ++i) {
        if (!s->packets[i].has_table) {
          EXPECT_TRUE(s->packets[i].table.empty());
          continue;
        }
        EXPECT_EQ(i, 0u);
        EXPECT_EQ(s->packets[i].table, table.bytes());
        seen.push_back(k);
      }
    }
    EXPECT_EQ(seen, c.frames_with_table);
  }
}

// ---- The node as its own program ------------------------------------------------------------

namespace {

// vantor_node run under a name of its own with `config_path` = `yaml` (none when empty);
// its standard output and error go to one file.
class NodeProcess {
 public:
  NodeProcess(const std::string& dir, const std::string& name, const std::string& yaml_path) {
    out_path_ = dir + "/" + name + ".out";
    pid_ = fork();
    if (pid_ == 0) {
      // A test program that dies (a failed sanitizer check) takes the node with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      const std::string name_arg = "__name:=" + name;
      const std::string config_arg = "_config_path:=" + yaml_path;
      std::vector<const char*> argv = {VANTOR_NODE_PATH, name_arg.c_str()};
      if (!yaml_path.empty()) argv.push_back(config_arg.c_str());
      argv.push_back(nullptr);
      execv(VANTOR_NODE_PATH, const_cast<char* const*>(argv.data()));
      _exit(127);
    }
  }
  ~NodeProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status within `seconds`, or -1 (still running) / -2 (killed by a signal).
  int wait_exit(double seconds) {
    int status = 0;
    const bool done = wait_until(
        [&] {
          const pid_t r = waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        seconds);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  std::string output() const { return read_file(out_path_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_path_;
};

std::string replay_yaml(const std::string& log_level, const std::string& ns, bool packet_mode,
                        double max_range) {
  std::ostringstream y;
  y << "common:\n  log_level: " << log_level << "\n  fusion_enable: false\n"
    << "lidars:\n  - lidar:\n      lidar_name: replay_" << ns << "\n      frame_id: frame_" << ns
    << "\n      replay_rosbag: true\n      packet_mode: " << (packet_mode ? "true" : "false")
    << "\n      packet_topic: /" << ns << "/packets\n      frame_topic: /" << ns
    << "/points\n      max_range: " << max_range << "\n";
  return y.str();
}

struct RosoutCollector {
  std::mutex mutex;
  std::vector<rosgraph_msgs::Log> got;
  void on(const rosgraph_msgs::Log::ConstPtr& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(*m);
  }
  // Level of the first record of `node` whose text contains `text`, or 0.
  int level_of(const std::string& node, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& m : got)
      if (m.name == node && m.msg.find(text) != std::string::npos) return m.level;
    return 0;
  }
};

}  // namespace

// Start-ups that cannot go on end with status 1 and say why: a configuration that cannot be
// read, and a topic name that roscpp refuses (for the second lidar, after the first one's
// adapter was built).
TEST(VantorNodeTest, StartUpFailures) {
  const quortest::TempDir tmp_dir("vantor_node_test.");
  const std::string dir = tmp_dir.path();
  write_file(dir + "/bad.yaml", "common: [unclosed\n  lidars: {\n");
  write_file(dir + "/scalar.yaml", "just text\n");
  const std::string lidar =
      "  - lidar:\n      replay_rosbag: true\n      packet_mode: true\n";
  write_file(dir + "/bad_frame_topic.yaml",
             "lidars:\n" + lidar + "      frame_topic: /ok/points\n      packet_topic: /ok/p\n" +
                 lidar + "      frame_topic: \"bad topic!\"\n");
  write_file(dir + "/bad_packet_topic.yaml",
             "lidars:\n" + lidar + "      packet_topic: \"2bad\"\n");
  struct Case {
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {{"missing.yaml", "Parse config file failed"},
                                   {"bad.yaml", "Parse config file failed"},
                                   {"scalar.yaml", "Parse config file failed"},
                                   {"bad_frame_topic.yaml", "topic refused"},
                                   {"bad_packet_topic.yaml", "topic refused"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    NodeProcess node(dir, "start_" + std::to_string(n++), dir + "/" + c.file);
    EXPECT_EQ(node.wait_exit(30.0), 1);
    const std::string out = node.output();
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

// Hand-built packet messages from another process come out as clouds with the frame's
// points; refused messages leave the node alive; SIGINT ends it with status 0.
TEST(VantorNodeTest, ReplayRebuildsFramesAndStopsOnSigint) {
  const quortest::TempDir tmp_dir("vantor_node_test.");
  const std::string dir = tmp_dir.path();
  write_file(dir + "/replay.yaml", replay_yaml("info", "replay", true, 2000.0));
  ros::NodeHandle nh;
  Collector<sensor_msgs::PointCloud2> clouds;
  ros::Subscriber sub =
      nh.subscribe("/replay/points", 100, &Collector<sensor_msgs::PointCloud2>::on, &clouds);
  ros::Publisher pub = nh.advertise<vantor::VantorScan>("/replay/packets", 100);

  NodeProcess node(dir, "vantor_replay", dir + "/replay.yaml");
  ASSERT_TRUE(wait_until([&] { return pub.getNumSubscribers() > 0 && sub.getNumPublishers() > 0; },
                         30.0))
      << node.output();

  // One frame: two packets of 3 and 2 points, the second in a message that closes the frame.
  auto send_frame = [&](double stamp_us, int first_points, int second_points) {
    vantor::VantorScan a;
    a.packets.push_back(packet_msg(xyz_packet(7, 5e5, first_points).bytes()));
    a.size = 1;
    pub.publish(a);
    vantor::VantorScan b;
    b.packets.push_back(packet_msg(xyz_packet(7, 6e5, second_points).bytes()));
    b.size = 1;
    b.is_last_scan = true;
    b.timestamp = stamp_us;
    pub.publish(b);
  };
  send_frame(1.5e6, 3, 2);
  ASSERT_TRUE(wait_until([&] { return clouds.size() >= 1; }, 10.0)) << node.output();
  {
    const auto c = clouds.at(0);
    EXPECT_EQ(c->header.frame_id, "frame_replay");
    EXPECT_EQ(c->header.stamp, ros::Time(1.5));
    EXPECT_EQ(c->width, 5u);
    EXPECT_EQ(c->height, 1u);
    EXPECT_EQ(c->point_step, 48u);
    EXPECT_EQ(c->row_step, 48u * 5);
    EXPECT_EQ(c->data.size(), 48u * 5);
    EXPECT_FALSE(c->is_bigendian);
    struct Field {
      const char* name;
      uint32_t offset;
      uint8_t type;
    };
    using F = sensor_msgs::PointField;
    const std::vector<Field> fields = {
        {"x", 0, F::FLOAT32},          {"y", 4, F::FLOAT32},
        {"z", 8, F::FLOAT32},          {"timestamp", 16, F::FLOAT64},
        {"intensity", 24, F::FLOAT32}, {"flags", 28, F::UINT8},
        {"elongation", 29, F::UINT8},  {"scan_id", 30, F::UINT16},
        {"scan_idx", 32, F::UINT16},   {"is_2nd_return", 34, F::UINT8}};
    ASSERT_EQ(c->fields.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(c->fields[i].name, fields[i].name);
      EXPECT_EQ(c->fields[i].offset, fields[i].offset) << fields[i].name;
      EXPECT_EQ(c->fields[i].datatype, fields[i].type) << fields[i].name;
      EXPECT_EQ(c->fields[i].count, 1u);
    }
  }

  // Refused messages: short data, a wrong item size, a short table, stamps out of range.
  {
    vantor::VantorScan bad;
    bad.packets.push_back(packet_msg(std::vector<uint8_t>(10, 0)));
    PacketBuilder wrong = xyz_packet(8, 1e6, 2);
    wrong.item_size(25).seal();
    bad.packets.push_back(packet_msg(wrong.bytes()));
    PacketBuilder cut = xyz_packet(8, 1e6, 3);
    std::vector<uint8_t> truncated(cut.bytes().begin(), cut.bytes().end() - 10);
    bad.packets.push_back(packet_msg(truncated));
    vantor::VantorPacket short_table = packet_msg(xyz_packet(8, 1e6, 1).bytes());
    short_table.has_table = true;
    PacketBuilder table = angle_table();
    short_table.table.assign(table.bytes().begin(), table.bytes().begin() + 80);
    bad.packets.push_back(short_table);
    bad.size = bad.packets.size();
    bad.is_last_scan = true;
    bad.timestamp = -1.0;
    pub.publish(bad);
    vantor::VantorScan huge;
    huge.packets.push_back(packet_msg(xyz_packet(9, 1e6, 1).bytes()));
    huge.size = 1;
    huge.is_last_scan = true;
    huge.timestamp = 1e20;
    pub.publish(huge);
    vantor::VantorScan nan_stamp = huge;
    nan_stamp.timestamp = std::numeric_limits<double>::quiet_NaN();
    pub.publish(nan_stamp);
  }
  // An empty frame goes out with width 0 and height 0; the next good frame as usual.
  {
    vantor::VantorScan empty;
    empty.is_last_scan = true;
    empty.timestamp = 2e6;
    pub.publish(empty);
  }
  send_frame(3e6, 4, 4);
  ASSERT_TRUE(wait_until([&] { return clouds.size() >= 3; }, 10.0)) << node.output();
  ros::Duration(0.2).sleep();
  ASSERT_EQ(clouds.size(), 3u) << node.output();
  EXPECT_EQ(clouds.at(1)->header.stamp, ros::Time(2.0));
  EXPECT_EQ(clouds.at(1)->width, 0u);
  EXPECT_EQ(clouds.at(1)->height, 0u);
  EXPECT_TRUE(clouds.at(1)->data.empty());
  EXPECT_EQ(clouds.at(2)->header.stamp, ros::Time(3.0));
  EXPECT_EQ(clouds.at(2)->width, 8u);

  ASSERT_EQ(kill(node.pid(), SIGINT), 0);
  EXPECT_EQ(node.wait_exit(10.0), 0) << node.output();
  const std::string out = node.output();
  EXPECT_NE(out.find("time stamp"), std::string::npos) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

// Two live lidars (fake HTTP services on loopback): SIGINT stops and closes both, and the
// teardown's records still reach the output after roscpp has shut down.
TEST(VantorNodeTest, SigintStopsEveryLidar) {
  const quortest::TempDir tmp_dir("vantor_node_test.");
  const std::string dir = tmp_dir.path();
  quortest::FakeLidarHttp http[2];
  std::ostringstream y;
  y << "common:\n  log_level: info\nlidars:\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(http[i].ok());
    http[i].set_start_attributes();
    y << "  - lidar:\n      lidar_name: live_" << i << "\n      lidar_ip: 127.0.0.1\n"
      << "      port: " << http[i].port() << "\n      udp_port: -1\n"
      << "      frame_topic: /live_" << i << "/points\n";
  }
  write_file(dir + "/live.yaml", y.str());
  NodeProcess node(dir, "vantor_live", dir + "/live.yaml");
  // Both lidars started: each service has answered the start's queries.
  const size_t queries = quortest::FakeLidarHttp::start_queries().size();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http[i].wait_handled(queries, 30.0)) << node.output();
  ASSERT_EQ(kill(node.pid(), SIGINT), 0);
  EXPECT_EQ(node.wait_exit(10.0), 0) << node.output();
  const std::string out = node.output();
  EXPECT_NE(out.find("live_0 is stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("live_1 is stopped"), std::string::npos) << out;
}

// A lidar whose settings cannot be used (a UDP port out of range) is refused with an ERROR
// and never opened; the other lidar of the file is started. A file without lidars is said at
// WARN; the node runs on until SIGINT.
TEST(VantorNodeTest, RefusedLidarIsNotStartedTheOthersAre) {
  const quortest::TempDir tmp_dir("vantor_node_test.");
  const std::string dir = tmp_dir.path();
  quortest::FakeLidarHttp http[2];
  std::ostringstream y;
  y << "lidars:\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(http[i].ok());
    http[i].set_start_attributes();
    y << "  - lidar:\n      lidar_name: cfg_" << i << "\n      lidar_ip: 127.0.0.1\n"
      << "      port: " << http[i].port() << "\n      udp_port: " << (i == 0 ? "70000" : "-1")
      << "\n      frame_topic: /cfg_" << i << "/points\n";
  }
  write_file(dir + "/refused.yaml", y.str());
  {
    NodeProcess node(dir, "vantor_refused", dir + "/refused.yaml");
    const size_t queries = quortest::FakeLidarHttp::start_queries().size();
    ASSERT_TRUE(http[1].wait_handled(queries, 30.0)) << node.output();
    ASSERT_EQ(kill(node.pid(), SIGINT), 0);
    EXPECT_EQ(node.wait_exit(10.0), 0) << node.output();
    const std::string out = node.output();
    EXPECT_NE(out.find("lidars[0] udp_port: '70000' is not a port (0 to 65535, or negative for "
                       "TCP), the lidar is not started"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("cfg_1 is stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("cfg_0"), std::string::npos) << out;
    EXPECT_EQ(http[0].handled(), 0u);
  }

  write_file(dir + "/none.yaml", "common:\n  log_level: info\nlidars: []\n");
  NodeProcess node(dir, "vantor_none", dir + "/none.yaml");
  ASSERT_TRUE(wait_until(
      [&] {
        return node.output().find("no lidar in the configuration: the node runs without lidars") !=
               std::string::npos;
      },
      30.0))
      << node.output();
  EXPECT_NE(node.output().find("[ WARN]"), std::string::npos) << node.output();
  ASSERT_EQ(kill(node.pid(), SIGINT), 0);
  EXPECT_EQ(node.wait_exit(10.0), 0) << node.output();
}

// The library's records reach /rosout with the mapped levels (a packet of a newer protocol is
// a level-2 record, a packet cut short a level-4 one); log_level warn keeps the configuration
// dump and the library's INFO records out.
TEST(VantorNodeTest, LogLevelsOnRosout) {
  const quortest::TempDir tmp_dir("vantor_node_test.");
  const std::string dir = tmp_dir.path();
  ros::NodeHandle nh;
  RosoutCollector rosout;
  ros::Subscriber sub = nh.subscribe("/rosout", 10000, &RosoutCollector::on, &rosout);
  struct Case {
    const char* level;
    bool info_seen;
  };
  for (const Case& c : {Case{"info", true}, Case{"warn", false}}) {
    SCOPED_TRACE(c.level);
    const std::string ns = std::string("log_") + c.level;
    write_file(dir + "/" + ns + ".yaml", replay_yaml(c.level, ns, true, 2000.0));
    ros::Publisher pub = nh.advertise<vantor::VantorScan>("/" + ns + "/packets", 100);
    NodeProcess node(dir, ns, dir + "/" + ns + ".yaml");
    ASSERT_TRUE(wait_until([&] { return pub.getNumSubscribers() > 0; }, 30.0)) << node.output();
    vantor::VantorScan scan;
    PacketBuilder newer = xyz_packet(1, 1e6, 1);
    newer.version(9, 0).seal();
    scan.packets.push_back(packet_msg(newer.bytes()));
    PacketBuilder cut = xyz_packet(1, 1e6, 3);
    scan.packets.push_back(
        packet_msg(std::vector<uint8_t>(cut.bytes().begin(), cut.bytes().end() - 10)));
    scan.size = 2;
    const std::string name = "/" + ns;
    // Records sent before this process's /rosout link to the node is up are not seen here:
    // send until both have come through.
    ASSERT_TRUE(wait_until(
        [&] {
          pub.publish(scan);
          ros::Duration(0.05).sleep();
          return rosout.level_of(name, "please upgrade client sdk") != 0 &&
                 rosout.level_of(name, "bad size") != 0;
        },
        30.0))
        << node.output();
    EXPECT_EQ(rosout.level_of(name, "please upgrade client sdk"), rosgraph_msgs::Log::ERROR);
    EXPECT_EQ(rosout.level_of(name, "bad size"), rosgraph_msgs::Log::WARN);
    ASSERT_EQ(kill(node.pid(), SIGINT), 0);
    EXPECT_EQ(node.wait_exit(10.0), 0);
    const std::string out = node.output();
    EXPECT_EQ(out.find("aggregate_num:") != std::string::npos, c.info_seen) << out;
    EXPECT_EQ(out.find("waiting for rosbag to replay") != std::string::npos, c.info_seen) << out;
  }
}

// Every library level maps onto one rosconsole level of the logger "ros.vantor".
TEST(LogBridgeTest, LevelMapping) {
  ros::console::set_logger_level("ros.vantor", ros::console::levels::Debug);
  ros::console::notifyLoggerLevelsChanged();
  ros::NodeHandle nh;
  RosoutCollector rosout;
  ros::Subscriber sub = nh.subscribe("/rosout", 1000, &RosoutCollector::on, &rosout);
  ASSERT_TRUE(wait_until([&] { return sub.getNumPublishers() > 0; }, 10.0));
  using L = rosgraph_msgs::Log;
  const std::vector<std::pair<int, int>> table = {{0, L::FATAL}, {1, L::FATAL}, {2, L::ERROR},
                                                  {3, L::ERROR}, {4, L::WARN},  {5, L::WARN},
                                                  {6, L::INFO},  {7, L::DEBUG}, {8, L::DEBUG},
                                                  {-1, L::DEBUG}, {9, L::DEBUG}};
  const std::string me = ros::this_node::getName();
  for (const auto& row : table) {
    const std::string text = "bridge level " + std::to_string(row.first) + " %d %s";
    ROSNode::rosLogCallback(row.first, "123 file.cpp:7", text.c_str());
  }
  for (const auto& row : table) {
    SCOPED_TRACE(row.first);
    // The library's text is printed as it is, never read as a format.
    const std::string text = "123 file.cpp:7 bridge level " + std::to_string(row.first) + " %d %s";
    ASSERT_TRUE(wait_until([&] { return rosout.level_of(me, text) != 0; }, 10.0));
    EXPECT_EQ(rosout.level_of(me, text), row.second);
  }
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "ros_adapter_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int r = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return r;
}
