// node_bench: vantor_node in point mode fed by the test kit's fake lidar over loopback UDP,
// with a small subscriber in this process (the node runs as its own program). Run by
// scripts/bench_node, which starts the master.
//
//   node_bench <vantor_node> <work dir> <rate factor> <seconds> [points per frame]
//
// Frames of type-1 block packets (30 blocks of four points each, about 1 kB) at 10 frames a
// second times the rate factor; the streamer writes each packet's send time
// (CLOCK_REALTIME) into its ts_start_us. Prints per rate:
//   cpu     node CPU time (user + system) per second of data, % of one core
//   rss     the node's resident memory at the end of the data / its peak (VmHWM)
//   latency from the send time of a frame's last packet (the time stamp of the cloud's last
//           point: its blocks have no time offset) to three points here, p50, p99, max: the
//           cloud's bytes read whole by roscpp's receiving thread (the node's road and
//           TCPROS), the subscriber's callback with the bytes in hand (roscpp's callback
//           queue on top), and a sensor_msgs::PointCloud2 deserialised from them (what an
//           ordinary subscriber of the topic pays on top: a zero-filled 5.7 MB vector and a
//           copy, the subscriber's cost, not the node's)
//   lost    frames sent that gave no cloud (the last frame, which no packet closes, is not
//           counted), and clouds with fewer points than the frame had
//   dropped the packets the node's deliver stage dropped, and its longest data callback (a
//           cloud's publication runs in it), from the node's closing statistics
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ros/callback_queue.h>
#include <ros/callback_queue_interface.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "node_e2e_support.h"

using namespace nodetest;

namespace {

double realtime_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// CPU seconds of each thread of a process, by thread id.
std::map<long, double> thread_cpu(pid_t pid) {
  std::map<long, double> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = read_file(base + "/" + e->d_name + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    out[atol(e->d_name)] = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  closedir(d);
  return out;
}

// Names of the library's threads from the node's log: "thread <name> starts. pid=<tid>",
// and the UDP reader by the thread id of its "recvfrom UDP" line; the rest are roscpp's and
// the node's main thread.
std::map<long, std::string> thread_names(const std::string& log) {
  std::map<long, std::string> names;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("thread ");
    const size_t starts = line.find(" starts. pid=");
    if (at != std::string::npos && starts != std::string::npos && starts > at) {
      names[atol(line.c_str() + starts + strlen(" starts. pid="))] = line.substr(at + 7, starts - at - 7);
      continue;
    }
    at = line.find("recvfrom UDP ");
    if (at != std::string::npos) {
      // The header: "[ INFO] [stamp]:  <tid> file:line text".
      const size_t colon = line.find("]: ");
      if (colon != std::string::npos) names[atol(line.c_str() + colon + 3)] = "udp reader";
    }
  }
  return names;
}

// A "VmRSS"-style line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return -1;
}

// The cloud as this subscriber takes it: its bytes are looked at where roscpp read them
// (the last point's time stamp, the width), and then deserialised into a PointCloud2 as an
// ordinary subscriber would, so that the subscriber's own cost is timed apart from the road
// to it.
struct BenchCloud {
  double taken_us = 0;         // deserialisation begun: the spinner thread has the bytes
  double deserialised_us = 0;  // a sensor_msgs::PointCloud2 made of them
  double last_ts_s = 0;        // the time stamp of the last point
  uint32_t points = 0;
};

// Times when roscpp's receiving thread has read a whole cloud and queues its callback,
// in order, then hands the callback to the spinner's queue.
class StampingQueue : public ros::CallbackQueueInterface {
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t owner_id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      read_us_.push_back(realtime_us());
    }
    queue_.addCallback(callback, owner_id);
  }
  void removeByID(uint64_t owner_id) override { queue_.removeByID(owner_id); }
  ros::CallbackQueue* queue() { return &queue_; }
  std::vector<double> read_times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_us_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> read_us_;
  ros::CallbackQueue queue_;
};

struct Received {
  double taken_us;
  double deserialised_us;
  double last_ts_s;
  uint32_t points;
};

struct Subscriber {
  std::mutex mutex;
  std::vector<Received> got;
  void on(const boost::shared_ptr<const BenchCloud>& c) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back({c->taken_us, c->deserialised_us, c->last_ts_s, c->points});
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

namespace ros {
namespace message_traits {
template <>
struct MD5Sum<BenchCloud> {
  static const char* value() { return MD5Sum<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const BenchCloud&) { return value(); }
};
template <>
struct DataType<BenchCloud> {
  static const char* value() { return DataType<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const BenchCloud&) { return value(); }
};
template <>
struct Definition<BenchCloud> {
  static const char* value() { return Definition<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const BenchCloud&) { return value(); }
};
}  // namespace message_traits

namespace serialization {
template <>
struct Serializer<BenchCloud> {
  template <typename Stream>
  static void read(Stream& stream, BenchCloud& m) {
    m.taken_us = realtime_us();
    IStream whole(stream.getData(), stream.getLength());
    std_msgs::Header header;
    uint32_t height = 0, width = 0, point_step = 0, row_step = 0, data_bytes = 0;
    std::vector<sensor_msgs::PointField> fields;
    uint8_t big_endian = 0;
    stream.next(header);
    stream.next(height);
    stream.next(width);
    stream.next(fields);
    stream.next(big_endian);
    stream.next(point_step);
    stream.next(row_step);
    stream.next(data_bytes);
    const uint64_t n = static_cast<uint64_t>(width) * height;
    const uint8_t* data = stream.advance(data_bytes);
    m.points = static_cast<uint32_t>(n);
    if (n > 0 && point_step >= 24 && n * point_step <= data_bytes)
      memcpy(&m.last_ts_s, data + (n - 1) * point_step + 16, sizeof m.last_ts_s);
    // What an ordinary subscriber of sensor_msgs/PointCloud2 pays on top.
    sensor_msgs::PointCloud2 cloud;
    deserialize(whole, cloud);
    m.deserialised_us = realtime_us();
  }
};
}  // namespace serialization
}  // namespace ros

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s <vantor_node> <work dir> <rate factor> <seconds> [points]\n", argv[0]);
    return 2;
  }
  const std::string node_path = argv[1], dir = argv[2];
  const double factor = atof(argv[3]), seconds = atof(argv[4]);
  const int points_per_frame = argc > 5 ? atoi(argv[5]) : 120000;
  const int kBlocks = 30, kPointsPerPacket = 4 * kBlocks;
  const int packets_per_frame = std::max(1, points_per_frame / kPointsPerPacket);
  const double frame_rate = 10.0 * factor;
  const int frames = std::max(3, static_cast<int>(seconds * frame_rate + 0.5));
  // Pacing of the streamer thread (made below, inheriting it) to the microsecond.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  ros::init(argc, argv, "node_bench", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(1);
  spinner.start();

  FakeLiveLidar lidar;
  if (!lidar.ok()) {
    fprintf(stderr, "node_bench: the fake lidar cannot listen\n");
    return 1;
  }
  const std::string yaml = dir + "/bench.yaml";
  write_file(yaml, lidar_yaml("bench_lidar", {"lidar_ip: 127.0.0.1",
                                              "port: " + std::to_string(lidar.http.port()),
                                              "udp_port: " + std::to_string(lidar.udp_port),
                                              "frame_id: bench", "frame_topic: /bench/points"}));
  Subscriber sink;
  // The clouds' callbacks go to a queue of their own, served by a spinner of their own.
  StampingQueue stamping;
  ros::SubscribeOptions options;
  options.init<BenchCloud>("/bench/points", 1000,
                           [&sink](const boost::shared_ptr<const BenchCloud>& c) { sink.on(c); });
  options.callback_queue = &stamping;
  options.transport_hints = ros::TransportHints().tcpNoDelay();
  ros::Subscriber sub = nh.subscribe(options);
  ros::AsyncSpinner cloud_spinner(1, stamping.queue());
  cloud_spinner.start();
  ChildProcess node(dir + "/node.out", node_argv(node_path, "vantor_bench", yaml));
  if (!node.wait_output("recvfrom UDP " + std::to_string(lidar.udp_port), 30.0) ||
      !wait_until([&] { return sub.getNumPublishers() > 0; }, 30.0)) {
    fprintf(stderr, "node_bench: the node did not come up:\n%s\n", node.output().c_str());
    return 1;
  }

  // One frame's packets; the maker sets the frame index and the sequence counter, the
  // streamer the send time and the checksum.
  std::vector<Bytes> frame;
  for (int i = 0; i < packets_per_frame; ++i) {
    quortest::PacketBuilder b = quortest::PacketBuilder::data(1);
    b.return_mode(1).sub_idx(static_cast<uint16_t>(i)).last_sub_frame(i == packets_per_frame - 1);
    for (int k = 0; k < kBlocks; ++k) {
      quortest::Block blk;
      blk.h_angle = static_cast<int16_t>(-8000 + (i * kBlocks + k) % 16000);
      blk.v_angle = static_cast<int16_t>(-2000 + 40 * k);
      blk.ts_10us = 0;
      blk.scan_id = static_cast<uint32_t>(k);
      blk.scan_idx = static_cast<uint32_t>(i);
      for (int c = 0; c < 4; ++c) blk.points.push_back({static_cast<uint32_t>(2000 + 37 * c + k), 50, 0, 1, 0});
      b.add_block(blk);
    }
    frame.push_back(b.seal().bytes());
  }
  const uint64_t total = static_cast<uint64_t>(frames) * packets_per_frame;
  lidar.udp.set_rate(frame_rate * packets_per_frame);

  const double cpu0 = cpu_seconds(node.pid());
  const auto threads0 = thread_cpu(node.pid());
  const auto t0 = Clock::now();
  lidar.udp.start(total, [&](uint64_t n, quortest::ScriptedDatagram* out) {
    const uint64_t f = n / packets_per_frame;
    out->bytes = frame[n % packets_per_frame];
    const uint64_t idx = 1000 + f;
    memcpy(out->bytes.data() + 26, &idx, sizeof idx);
    const uint16_t seq = static_cast<uint16_t>(n + 1);
    memcpy(out->bytes.data() + 36, &seq, sizeof seq);
    out->stamp_time = true;
  });
  double rss_max = 0;
  while (!lidar.udp.wait_done(0.1)) rss_max = std::max(rss_max, status_mib(node.pid(), "VmRSS"));
  const double sent_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The clouds still on their way (each is published when the next frame's first packet
  // has arrived).
  const size_t want = static_cast<size_t>(frames - 1);
  wait_until([&] { return sink.size() >= want; }, 5.0);
  const double cpu1 = cpu_seconds(node.pid());
  const auto threads1 = thread_cpu(node.pid());
  rss_max = std::max(rss_max, status_mib(node.pid(), "VmRSS"));
  const double hwm = status_mib(node.pid(), "VmHWM");
  const double data_seconds = frames / frame_rate;

  std::vector<Received> got;
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    got = sink.got;
  }
  // The n-th read time is the n-th cloud's (one subscriber, callbacks in order).
  const std::vector<double> read_us = stamping.read_times();
  std::vector<double> lat, lat_read, lat_taken;
  size_t short_clouds = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The first cloud lacks the start's first packet; later ones must be whole.
    if (i > 0 && got[i].points < static_cast<uint32_t>(packets_per_frame * kPointsPerPacket))
      ++short_clouds;
    if (i == 0) continue;
    const double sent_us = got[i].last_ts_s * 1e6;
    lat.push_back(got[i].deserialised_us - sent_us);
    lat_taken.push_back(got[i].taken_us - sent_us);
    if (i < read_us.size()) lat_read.push_back(read_us[i] - sent_us);
  }
  const long lost = static_cast<long>(want) - static_cast<long>(got.size());
  printf("rate x%-4g %6.0f pkt/s %5.1f MB/s  frames %d of %d points  data %.1f s (sent in %.1f s)\n",
         factor, frame_rate * packets_per_frame,
         frame_rate * packets_per_frame * frame[0].size() / 1e6, frames,
         packets_per_frame * kPointsPerPacket, data_seconds, sent_seconds);
  printf("  node cpu %.1f %% of one core   rss %.1f MiB (peak %.1f MiB)\n",
         100.0 * (cpu1 - cpu0) / data_seconds, rss_max, hwm);
  {
    std::map<std::string, double> by_name;
    const auto names = thread_names(node.output());
    for (const auto& t : threads1) {
      auto before = threads0.find(t.first);
      const double used = t.second - (before == threads0.end() ? 0.0 : before->second);
      auto name = names.find(t.first);
      by_name[name == names.end() ? "other (roscpp, main)" : name->second] += used;
    }
    printf("  by thread:");
    for (const auto& t : by_name)
      if (t.second / data_seconds >= 0.005) printf("  %s %.1f%%", t.first.c_str(), 100.0 * t.second / data_seconds);
    printf("\n");
  }
  auto print_latency = [](const char* what, const std::vector<double>& v) {
    printf("  latency last packet -> %s: p50 %.2f ms  p99 %.2f ms  max %.2f ms (%zu clouds)\n", what,
           percentile(v, 50) / 1e3, percentile(v, 99) / 1e3,
           v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) / 1e3, v.size());
  };
  print_latency("cloud read by the subscriber's roscpp", lat_read);
  print_latency("subscriber's callback, bytes in hand", lat_taken);
  print_latency("subscriber, PointCloud2 deserialised", lat);
  node.signal_process(SIGINT);
  if (node.wait_exit(20.0) != 0) fprintf(stderr, "node_bench: the node did not stop cleanly\n");
  // The deliver stage's closing count of packets it dropped (a full queue drops its oldest).
  const std::string out = node.output();
  size_t at = out.rfind("StageClientDeliever: ");
  if (at != std::string::npos) at = out.find("total_dropped=", at);
  const long dropped = at == std::string::npos ? -1 : atol(out.c_str() + at + strlen("total_dropped="));
  // Its longest data callback (a cloud's publication included): "callback mean/std/max/total=
  // <mean>ms/<std>/<max>/<count>".
  double callback_max_ms = -1;
  at = out.rfind("StageClientDeliever: ");
  if (at != std::string::npos) at = out.find("callback mean/std/max/total=", at);
  if (at != std::string::npos) {
    double mean = 0, sd = 0;
    if (sscanf(out.c_str() + at, "callback mean/std/max/total=%lfms/%lf/%lf", &mean, &sd, &callback_max_ms) != 3)
      callback_max_ms = -1;
  }
  printf("  frames lost %ld of %zu, clouds short of points %zu, packets dropped in the node %ld\n",
         lost, want, short_clouds, dropped);
  printf("  longest data callback on the deliver thread %.2f ms\n", callback_max_ms);
  fflush(stdout);
  cloud_spinner.stop();
  spinner.stop();
  ros::shutdown();
  return 0;
}
