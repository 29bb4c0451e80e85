// Helpers of the node's end-to-end tests: child processes (the node, rosbag) with their
// output in a file, a fake live lidar on loopback (HTTP command service and UDP streams of
// the test kit), frame scripts made by the test kit's packet builder with the clouds they
// must give, and a collector of received messages.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "fake_lidar_http.h"
#include "fake_lidar_udp.h"
#include "packet_builder.h"

namespace nodetest {

using Clock = std::chrono::steady_clock;
typedef std::vector<uint8_t> Bytes;

inline bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A temporary folder, removed with everything in it when the test ends.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vantor_e2e.XXXXXX";
    const char* d = mkdtemp(tmpl);
    path = d ? d : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A UDP port of 127.0.0.1 that is free now, for the node to bind later. It is taken below
// the kernel's range of automatic ports (ip_local_port_range), so that no socket bound to
// port 0 meanwhile (the fake lidar's own, other tests') can get it; at random, and checked.
inline uint16_t free_udp_port() {
  unsigned low = 32768, high = 60999;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
  }
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                          static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  auto try_bind = [](uint16_t port) -> uint16_t {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    uint16_t got = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      got = ntohs(a.sin_port);
    }
    if (fd >= 0) close(fd);
    return got;
  };
  if (low > 12000) {
    std::uniform_int_distribution<unsigned> pick(10000, low - 1);
    for (int i = 0; i < 100; ++i)
      if (const uint16_t p = try_bind(static_cast<uint16_t>(pick(rng)))) return p;
  }
  return try_bind(0);
}

// A program run in a process group of its own, standard output and error into one file.
// rosconsole writes its lines at once (ROSCONSOLE_STDOUT_LINE_BUFFERED), so the output can
// be watched while the program runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& out_path, const std::vector<std::string>& argv)
      : out_path_(out_path) {
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test program, whatever becomes of it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      const int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
      // Signals ignored or blocked here would be inherited by the program.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Signal to the program alone, or to its whole process group.
  bool signal_process(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }
  bool signal_group(int sig) const { return pid_ > 0 && kill(-pid_, sig) == 0; }
  // The exit status within `seconds`, or -1 (still running) / -2 (ended by a signal).
  int wait_exit(double seconds) {
    if (exited_) return status_;
    int status = 0;
    const bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!done) return -1;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return status_;
  }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      return false;
    }
    return true;
  }
  std::string output() const { return read_file(out_path_); }
  // Waits until the output holds `text` `times` times; false at the deadline or when the
  // program has ended without it.
  bool wait_output(const std::string& text, double seconds, size_t times = 1) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const bool ended = !running();
      if (count_of(output(), text) >= times) return true;
      if (ended || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_path_;
};

// vantor_node under the node name `name` with the configuration file `yaml`.
inline std::vector<std::string> node_argv(const std::string& node_path, const std::string& name,
                                          const std::string& yaml) {
  return {node_path, "__name:=" + name, "_config_path:=" + yaml};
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
  std::vector<boost::shared_ptr<const M>> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }
};

// ---- Frames -----------------------------------------------------------------------------

// A frame script of type-1 block packets (return mode 1: four points per block, all within
// the node's default range). Frame k holds 2 + k % 3 packets of 4 + k % 5 blocks, so the
// clouds differ in size; packet i of frame k starts at base + k * frame_us + i * 100 us.
struct FramePlan {
  int frames = 6;
  uint64_t first_idx = 100;
  double base_us = 1.7e15;  // about 2023 in microseconds since 1970
  double frame_us = 100000;
  uint16_t first_sub_seq = 1;

  int packets(int k) const { return 2 + k % 3; }
  int blocks(int k) const { return 4 + k % 5; }
  double ts_us(int k, int i) const { return base_us + k * frame_us + i * 100.0; }
  // The datagram bytes in send order.
  std::vector<Bytes> packets_in_order() const {
    std::vector<Bytes> out;
    uint16_t seq = first_sub_seq;
    for (int k = 0; k < frames; ++k)
      for (int i = 0; i < packets(k); ++i)
        out.push_back(quortest::PacketBuilder::data(1)
                          .return_mode(1)
                          .idx(first_idx + k)
                          .sub_idx(static_cast<uint16_t>(i))
                          .sub_seq(seq++)
                          .last_sub_frame(i == packets(k) - 1)
                          .ts_start_us(ts_us(k, i))
                          .add_blocks(blocks(k))
                          .seal()
                          .bytes());
    return out;
  }
  // The clouds a start on this stream gives: one per frame but the last (no packet closes
  // it); the first lacks the start's first packet. Each is stamped with the start of the
  // packet that closed it, the next frame's first.
  struct Cloud {
    uint32_t points;
    double stamp_us;
  };
  std::vector<Cloud> clouds() const {
    std::vector<Cloud> out;
    for (int k = 0; k + 1 < frames; ++k) {
      const int sent = packets(k) - (k == 0 ? 1 : 0);
      out.push_back({static_cast<uint32_t>(4 * blocks(k) * sent), ts_us(k + 1, 0)});
    }
    return out;
  }
};

inline quortest::UdpScript udp_script(const std::vector<Bytes>& packets) {
  quortest::UdpScript s;
  for (const Bytes& p : packets) s.add(p, quortest::UdpStream::kData, false);
  return s;
}

// The fake live lidar: the HTTP service answers a start's queries and takes the UDP port
// that the client sets (switching its streams on to that port of 127.0.0.1), the streamer
// sends from 127.0.0.1.
struct FakeLiveLidar {
  quortest::FakeLidarHttp http;
  quortest::FakeLidarUdp udp{"127.0.0.1"};
  uint16_t udp_port = free_udp_port();

  FakeLiveLidar() {
    http.set_start_attributes();
    http.set_on_set([](const std::string& name, const std::string& value) {
      return name == "udp_ports_ip" ? value + ",127.0.0.1" : value;
    });
    udp.set_ports(udp_port, udp_port, udp_port);
  }
  bool ok() const { return http.ok() && udp.ok(); }
};

// From now on every connection to `http` is accepted and read, and never answered.
inline void make_silent(quortest::FakeLidarHttp& http) {
  for (int i = 0; i < 200; ++i) {
    quortest::HttpReply r;
    r.delay_ms = 600000;
    http.push_reply(r);
  }
}

// YAML of one lidar: `keys` are extra "key: value" lines of the lidar.
inline std::string lidar_yaml(const std::string& name, const std::vector<std::string>& keys,
                              const std::string& log_level = "info") {
  std::ostringstream y;
  y << "common:\n  log_level: " << log_level << "\n  fusion_enable: false\nlidars:\n"
    << "  - lidar:\n      lidar_name: " << name << "\n";
  for (const std::string& k : keys) y << "      " << k << "\n";
  return y.str();
}

}  // namespace nodetest
