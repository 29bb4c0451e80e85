// Cost of the fusion of five lidars of 100k points each, and the latency of the fused cloud
// to a subscriber in another process.
//
// Runs on its own: it starts a master on a free loopback port (rosmaster --core) and a
// subscriber process (this program with --sink), and stops both at the end.
//   BM_FusionCallback/0  inputs in the adapters' layout (one copy into the fused cloud)
//   BM_FusionCallback/1  inputs in another layout (read and written through PCL)
//   BM_PclPathOnAdapterLayout  the PCL path on the adapters' layout, for comparison
//   BM_FusedLatency/<layout>   last input published -> fused cloud received in the other process
//   BM_TransportOnly           a cloud of the fused size published -> received, no fusion
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <signal.h>
#include <spawn.h>
#include <std_msgs/Header.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "point_types.h"
#include "ros1_multi_fusion.h"

// Measures the fusion callback alone by calling it directly, and end-to-end delay by sending
// clouds over real topics between two processes. The main process starts the master, waits for it,
// and starts itself again as the sink before any benchmark runs. In the latency runs the main
// thread publishes and waits in Acks, while a single spinner thread runs the fusion and receives
// the acks. Each cloud's header stamp is its identity: the sink sends it back with the receipt
// time, and a wait ends only on the stamp it asked for.
extern char** environ;

namespace {

constexpr int kLidars = 5;
constexpr int kPoints = 100000;
const char* const kFusedTopic = "/bench/latency/fused";
const char* const kAckTopic = "/bench/latency/ack";

// Puts the lidar number in x and the point index in y, so each point of a set is distinct.
// scan_idx is cut to 16 bits and wraps: point 65536 gets 0 and the last one, 99999, gets 34463.
sensor_msgs::PointCloud2Ptr makeCloud(int lidar, bool adapter_layout) {
  pcl::PointCloud<vantor::PointXYZIT> cloud;
  cloud.resize(kPoints);
  for (int j = 0; j < kPoints; ++j) {
    vantor::PointXYZIT& p = cloud[j];
    p.x = float(lidar);
    p.y = float(j);
    p.z = 1.0f;
    p.timestamp = 1.7e9 + j * 1e-7;
    p.intensity = float(j % 255);
    p.scan_idx = uint16_t(j);
  }
  auto msg = boost::make_shared<sensor_msgs::PointCloud2>();
  pcl::toROSMsg(cloud, *msg);
  // The fusion compares field lists position by position, so a list a, b, c, d turned into d, a,
  // b, c no longer matches and fuse takes its PCL branch. Offsets move along with their fields, so
  // the data still reads correctly.
  if (!adapter_layout) {
    // Same fields, the last field moved to the front of the list: another layout to the
    // fusion, same bytes.
    std::rotate(msg->fields.begin(), msg->fields.end() - 1, msg->fields.end());
  }
  msg->header.frame_id = "lidar" + std::to_string(lidar);
  return msg;
}

std::vector<sensor_msgs::PointCloud2ConstPtr> makeSet(bool adapter_layout) {
  std::vector<sensor_msgs::PointCloud2ConstPtr> set;
  for (int l = 0; l < kLidars; ++l) set.push_back(makeCloud(l + 1, adapter_layout));
  return set;
}

// Sets only frame_topic because the MultiFusion constructor uses nothing else of a configuration.
// `ns` keeps the input topics of different benchmarks apart. Needs ros::init to have run, since it
// creates a NodeHandle.
std::unique_ptr<vantor::MultiFusion> makeFusion(const std::string& ns, const std::string& fused) {
  vantor::CommonConfig common;
  common.fusion_enable = true;
  common.fusion_topic = fused;
  std::vector<vantor::LidarConfig> configs(kLidars);
  for (int l = 0; l < kLidars; ++l) configs[l].frame_topic = ns + "/lidar" + std::to_string(l + 1);
  return std::make_unique<vantor::MultiFusion>(std::make_shared<ros::NodeHandle>(), configs,
                                               common);
}

// Time in the fusion callback; nobody subscribes to the fused topic, so publishing costs
// nothing.
void BM_FusionCallback(benchmark::State& state) {
  const auto set = makeSet(state.range(0) == 0);
  // The fused topic differs from kFusedTopic, so the sink does not receive these clouds.
  auto fusion = makeFusion("/bench/cost" + std::to_string(state.range(0)), "/bench/cost/fused");
  for (auto _ : state) {
    // Calls the callback directly, so the synchronizer and its queues stay out of the measured
    // time.
    fusion->callback_5(set[0], set[1], set[2], set[3], set[4]);
  }
  state.SetItemsProcessed(state.iterations() * kLidars * kPoints);
  // Taken as 48 bytes per point: 5 x 100000 x 48 = 24,000,000 bytes per iteration. The size is
  // written out here, so it has to follow a change of the point layout.
  state.SetBytesProcessed(state.iterations() * kLidars * kPoints * 48);
}
BENCHMARK(BM_FusionCallback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PclPathOnAdapterLayout(benchmark::State& state) {
  const auto set = makeSet(true);
  for (auto _ : state) {
    // Created anew in each iteration, as fuse does, so the cost of growing the buffers is part of
    // the result.
    pcl::PointCloud<vantor::PointXYZIT> fused, cloud;
    for (const auto& m : set) {
      pcl::fromROSMsg(*m, cloud);
      fused += cloud;
    }
    auto out = boost::make_shared<sensor_msgs::PointCloud2>();
    pcl::toROSMsg(fused, *out);
    out->header = set[0]->header;
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetItemsProcessed(state.iterations() * kLidars * kPoints);
}
BENCHMARK(BM_PclPathOnAdapterLayout)->Unit(benchmark::kMillisecond);

// Receipt times reported by the subscriber process, by fused stamp.
class Acks {
 public:
  explicit Acks(ros::NodeHandle& nh) : sub_(nh.subscribe(kAckTopic, 100, &Acks::onAck, this)) {}
  // Blocks until the newest ack carries exactly `stamp_ns`; acks of earlier clouds wake it but do
  // not end the wait. On a timeout it returns false, and `received` then belongs to another ack or
  // is still zero. onAck must run on another thread, so a spinner has to be started first.
  bool wait(uint64_t stamp_ns, double seconds, ros::WallTime& received) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool got = cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return last_stamp_ns_ == stamp_ns;
    });
    received = received_;
    return got;
  }

 private:
  void onAck(const std_msgs::Header::ConstPtr& ack) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stamp travels as decimal text in frame_id because the header's own stamp field carries
    // the receipt time.
    last_stamp_ns_ = std::strtoull(ack->frame_id.c_str(), nullptr, 10);
    received_ = ros::WallTime(ack->stamp.sec, ack->stamp.nsec);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t last_stamp_ns_ = 0;
  ros::WallTime received_;
  // Declared last, so the mutex and the condition variable exist before the first ack can arrive
  // and outlive the subscription.
  ros::Subscriber sub_;
};

void BM_FusedLatency(benchmark::State& state) {
  const bool adapter_layout = state.range(0) == 0;
  const auto templates = makeSet(adapter_layout);
  ros::NodeHandle nh;
  const std::string ns = "/bench/latency" + std::to_string(state.range(0));
  std::vector<ros::Publisher> pubs;
  for (int l = 0; l < kLidars; ++l) {
    pubs.push_back(nh.advertise<sensor_msgs::PointCloud2>(ns + "/lidar" + std::to_string(l + 1), 20));
  }
  Acks acks(nh);
  auto fusion = makeFusion(ns, kFusedTopic);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  ros::Time stamp(1700000000, 0);
  auto sendSet = [&](ros::WallTime& last_publish) {
    // All five clouds share one stamp, so they match as a set, and the fused cloud inherits it
    // from the first. The first set carries 1700000000.1 s, which is returned as
    // 1700000000100000000 ns.
    stamp += ros::Duration(0.1);
    std::vector<sensor_msgs::PointCloud2Ptr> set;
    for (const auto& t : templates) {
      // A fresh copy per set, because a message published by shared pointer must not be changed
      // afterwards: subscribers in this process may still hold it.
      auto m = boost::make_shared<sensor_msgs::PointCloud2>(*t);
      m->header.stamp = stamp;
      set.push_back(m);
    }
    for (int l = 0; l < kLidars - 1; ++l) pubs[l].publish(set[l]);
    // Read after four clouds are out and just before the fifth, which completes the set, so the
    // latency excludes sending the first four.
    last_publish = ros::WallTime::now();
    pubs[kLidars - 1].publish(set[kLidars - 1]);
    return stamp.toNSec();
  };
  // Until the subscriber process is connected to the fused topic and the acks come back.
  bool up = false;
  // Up to 200 tries of 0.1 s, about 20 s in all. Every try sends a new set, since those published
  // before the connections exist are lost.
  for (int i = 0; i < 200 && !up; ++i) {
    ros::WallTime sent, received;
    up = acks.wait(sendSet(sent), 0.1, received);
  }
  if (!up) {
    state.SkipWithError("the subscriber process did not answer");
    return;
  }
  for (auto _ : state) {
    ros::WallTime sent, received;
    if (!acks.wait(sendSet(sent), 5.0, received)) {
      state.SkipWithError("fused cloud not received within 5 s");
      break;
    }
    // Both times are wall clock readings on the same machine, so they can be subtracted across
    // processes. The ack's way back is not counted.
    state.SetIterationTime((received - sent).toSec());
  }
  spinner.stop();
}
BENCHMARK(BM_FusedLatency)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// For comparison: a cloud of the fused size published straight to the other process, without
// fusion.
void BM_TransportOnly(benchmark::State& state) {
  auto set = makeSet(true);
  auto cloud = boost::make_shared<sensor_msgs::PointCloud2>(*set[0]);
  for (int l = 1; l < kLidars; ++l) {
    cloud->data.insert(cloud->data.end(), set[l]->data.begin(), set[l]->data.end());
  }
  // The shape must follow the joined data: one row of 5 x 100000 = 500000 points, with row_step
  // recomputed from it.
  cloud->width = kLidars * kPoints;
  cloud->row_step = cloud->width * cloud->point_step;
  set.clear();
  ros::NodeHandle nh;
  ros::Publisher pub = nh.advertise<sensor_msgs::PointCloud2>(kFusedTopic, 20);
  Acks acks(nh);
  ros::AsyncSpinner spinner(1);
  spinner.start();
  ros::Time stamp(1800000000, 0);
  auto send = [&](ros::WallTime& sent) {
    stamp += ros::Duration(0.1);
    // The copy is made before the clock is read, so it does not count as transport time.
    auto m = boost::make_shared<sensor_msgs::PointCloud2>(*cloud);
    m->header.stamp = stamp;
    sent = ros::WallTime::now();
    pub.publish(m);
    return stamp.toNSec();
  };
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    ros::WallTime sent, received;
    up = acks.wait(send(sent), 0.1, received);
  }
  if (!up) {
    state.SkipWithError("the subscriber process did not answer");
    return;
  }
  for (auto _ : state) {
    ros::WallTime sent, received;
    if (!acks.wait(send(sent), 5.0, received)) {
      state.SkipWithError("cloud not received within 5 s");
      break;
    }
    state.SetIterationTime((received - sent).toSec());
  }
  spinner.stop();
}
BENCHMARK(BM_TransportOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

// The subscriber process: answers each fused cloud with its receipt time.
int runSink(int argc, char** argv) {
  ros::init(argc, argv, "fusion_bench_sink");
  ros::NodeHandle nh;
  ros::Publisher ack = nh.advertise<std_msgs::Header>(kAckTopic, 100);
  boost::function<void(const sensor_msgs::PointCloud2::ConstPtr&)> on_cloud =
      [&](const sensor_msgs::PointCloud2::ConstPtr& cloud) {
        // Taken first, so that building and sending the ack adds nothing to the measured latency.
        const ros::WallTime now = ros::WallTime::now();
        std_msgs::Header h;
        h.stamp = ros::Time(now.sec, now.nsec);
        h.frame_id = std::to_string(cloud->header.stamp.toNSec());
        ack.publish(h);
      };
  ros::Subscriber sub = nh.subscribe<sensor_msgs::PointCloud2>(kFusedTopic, 4, on_cloud,
                                                               ros::VoidConstPtr(),
                                                               ros::TransportHints().tcpNoDelay());
  ros::spin();
  return 0;
}

// Binds to port 0, left by the zeroed address, so the kernel picks a free port, and getsockname
// reads it back. The socket is closed again so that the master can bind that port. Gives -1 when a
// step fails.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// `args` is taken by value because argv needs writable strings that live through the call. The
// child inherits the current environment, so variables must be set before. Returns -1 on failure.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  // A failed spawn gives -1, and kill with -1 would signal every process this user may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Waits for the exit, so no zombie is left behind.
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--sink") == 0) return runSink(argc, argv);

  const int port = freePort();
  if (port <= 0) {
    std::fprintf(stderr, "no free port for the master\n");
    return 1;
  }
  const std::string uri = "http://127.0.0.1:" + std::to_string(port);
  // Set before the master, the sink and ros::init, which all take their addresses from the
  // environment.
  setenv("ROS_MASTER_URI", uri.c_str(), 1);
  setenv("ROS_IP", "127.0.0.1", 1);
  // ROS_HOSTNAME would take precedence over ROS_IP.
  unsetenv("ROS_HOSTNAME");
  const pid_t master = spawn({"/usr/bin/rosmaster", "--core", "-p", std::to_string(port)});
  if (master < 0) {
    std::fprintf(stderr, "cannot start rosmaster\n");
    return 1;
  }
  ros::init(argc, argv, "fusion_bench", ros::init_options::NoSigintHandler);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ros::master::check()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "master not up on %s\n", uri.c_str());
      stop(master);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Started only once the master answers. The path leads to this same binary whatever the working
  // directory.
  const pid_t sink = spawn({"/proc/self/exe", "--sink"});

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // The node shuts down while the master is still running, so it can unregister there.
  ros::shutdown();
  stop(sink);
  stop(master);
  return 0;
}
