// Live UDP receive on loopback, the library against a bare recvmmsg loop, in one run and
// with the same packets and sender.
//
// The sender: several threads (BENCH_LIVE_SENDERS, default 4) share one paced stream of
// valid 1390-byte type-1 data packets (40 blocks): a thread claims the next run of
// consecutive packets, sleeps until the run's time at the set rate and sends it with one
// sendmmsg from 127.0.0.1. The packets come from a ring of 65536 sealed ones (sub_seq 0 to
// 65535), built once with the test kit's packet builder, so that sending costs no checksum;
// the send time of every packet is kept, and a receiver finds it from the packet's sub_seq.
//
// The receivers, each bound to its own free port:
//   bare     one thread: recvmmsg of up to 16 datagrams (waiting for the first) on a socket
//            with the library's options (SO_REUSEADDR, SO_RCVTIMEO 0.5 s, SO_RCVBUF 1 MiB),
//            one clock read per batch for the latency.
//   library  a started live client of the library (data as received, or the kind set by
//            BENCH_LIVE_KIND: 2 xyz packets, 3 frames), its data callback reading the clock.
//
// Each rate runs BENCH_LIVE_REPS times (default 5) per receiver, bare and library in turn,
// BENCH_LIVE_SECONDS long (default 1). Per run: sent, received, lost (kernel drops apart),
// the rate the sender reached, latency send -> receive (bare) or send -> data callback
// (library) p50/p99/max, and CPU per packet (the receiving threads' CPU time: the bare
// receiver's thread, or the process less the sender threads and the main thread). The
// summary gives per rate the runs with loss and the medians, the highest rate held with
// zero loss in every run (sender within 5% of the rate) by each receiver, and the
// library-to-bare ratios of these figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_lidar_http.h"
#include "free_port.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "udp_drops.h"

using quortest::free_udp_port;
using quortest::kernel_drops;

namespace {

constexpr size_t kRing = 65536;
constexpr uint32_t kPacketsPerFrame = 16;
constexpr int kBareBatch = 16;

long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  const long n = v ? atol(v) : 0;
  return n > 0 ? n : fallback;
}

double env_double(const char* name, double fallback) {
  const char* v = getenv(name);
  const double d = v ? atof(v) : 0.0;
  return d > 0 ? d : fallback;
}

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double cpu_s(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool socket_bound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char want[8];
  snprintf(want, sizeof want, ":%04X ", port);
  return all.find(want) != std::string::npos;
}

// The ring of sealed packets: packet i has sub_seq i, frame i / 16, sub-frame i % 16.
const std::vector<std::vector<uint8_t>>& ring() {
  static std::vector<std::vector<uint8_t>> packets = [] {
    quortest::PacketBuilder base = quortest::PacketBuilder::data(1);
    base.return_mode(1);
    for (uint32_t k = 0; k < 40; ++k) {
      quortest::Block blk;
      blk.h_angle = static_cast<int16_t>(k * 37 - 3000);
      blk.v_angle = static_cast<int16_t>(100 - static_cast<int>(k % 40) * 5);
      blk.scan_id = k % 128;
      blk.scan_idx = k;
      for (uint32_t c = 0; c < 4; ++c) blk.points.push_back({1000 + 10 * c + k, 7, 0, 1, 2});
      base.add_block(blk);
    }
    base.ts_start_us(1e6).seal();
    std::vector<std::vector<uint8_t>> out(kRing);
    for (size_t i = 0; i < kRing; ++i) {
      quortest::PacketBuilder b = base;
      b.idx(i / kPacketsPerFrame)
          .sub_idx(static_cast<uint16_t>(i % kPacketsPerFrame))
          .sub_seq(static_cast<uint16_t>(i))
          .last_sub_frame(i % kPacketsPerFrame == kPacketsPerFrame - 1)
          .seal_crc();
      out[i] = b.bytes();
    }
    return out;
  }();
  return packets;
}

// One paced stream of `count` packets to 127.0.0.1:port by `threads` sender threads.
class Sender {
 public:
  Sender(uint16_t port, double rate, uint64_t count, int threads)
      : port_(port), rate_(rate), count_(count), send_ns_(count), cpu_(threads, 0.0) {
    // Runs of about 50 us of packets: one packet at 10k/s, 30 at 600k/s.
    run_ = std::max<uint64_t>(1, std::min<uint64_t>(32, static_cast<uint64_t>(rate / 20000)));
    start_ns_ = mono_ns() + 2000000;
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { loop_(t); });
  }
  void join() {
    for (auto& t : threads_) t.join();
    end_ns_ = mono_ns();
  }
  uint64_t sent() const { return sent_.load(); }
  double seconds() const { return (end_ns_ - start_ns_) / 1e9; }
  double cpu() const {
    double s = 0;
    for (double c : cpu_) s += c;
    return s;
  }
  // Send time of the packet with this sub_seq, for a receiver that tracks the stream
  // position (`*last`, the highest position seen) across the 16-bit wrap.
  uint64_t send_ns_of(uint16_t sub_seq, uint64_t* last) const {
    uint64_t pos = (*last & ~0xFFFFull) | sub_seq;
    const int64_t d = static_cast<int64_t>(pos) - static_cast<int64_t>(*last);
    if (d < -32768) pos += 0x10000;
    else if (d > 32768 && pos >= 0x10000) pos -= 0x10000;
    if (pos > *last) *last = pos;
    return pos < count_ ? send_ns_[pos].load(std::memory_order_relaxed) : 0;
  }

 private:
  void loop_(int t) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto& packets = ring();
    std::vector<mmsghdr> msgs(run_);
    std::vector<iovec> iov(run_);
    for (;;) {
      const uint64_t first = next_.fetch_add(run_);
      if (first >= count_) break;
      const uint64_t n = std::min(run_, count_ - first);
      const uint64_t due = start_ns_ + static_cast<uint64_t>(first * 1e9 / rate_);
      const timespec until = {static_cast<time_t>(due / 1000000000ull),
                              static_cast<long>(due % 1000000000ull)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      for (uint64_t k = 0; k < n; ++k) {
        const std::vector<uint8_t>& p = packets[(first + k) % kRing];
        iov[k].iov_base = const_cast<uint8_t*>(p.data());
        iov[k].iov_len = p.size();
        memset(&msgs[k], 0, sizeof msgs[k]);
        msgs[k].msg_hdr.msg_name = &to;
        msgs[k].msg_hdr.msg_namelen = sizeof to;
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const uint64_t now = mono_ns();
      for (uint64_t k = 0; k < n; ++k) send_ns_[first + k].store(now, std::memory_order_relaxed);
      uint64_t done = 0;
      while (done < n) {
        const int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == ENOBUFS || errno == EAGAIN) {
            std::this_thread::yield();
            continue;
          }
          break;
        }
        done += static_cast<uint64_t>(r);
      }
      sent_.fetch_add(done);
    }
    close(fd);
    cpu_[t] = cpu_s(CLOCK_THREAD_CPUTIME_ID);
  }

  uint16_t port_;
  double rate_;
  uint64_t count_;
  uint64_t run_ = 1;
  uint64_t start_ns_ = 0, end_ns_ = 0;
  std::vector<std::atomic<uint64_t>> send_ns_;
  std::vector<double> cpu_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// What a receiver saw in one run.
struct Seen {
  std::atomic<uint64_t> received{0};
  std::vector<float> latency_us;
  uint64_t last = 0;
  const Sender* sender = nullptr;

  void add(uint16_t sub_seq, uint64_t now) {
    const uint64_t sent = sender->send_ns_of(sub_seq, &last);
    if (sent && now > sent && latency_us.size() < latency_us.capacity())
      latency_us.push_back(static_cast<float>((now - sent) / 1000.0));
    received.fetch_add(1, std::memory_order_relaxed);
  }
};

// The bare loop.
class BareReceiver {
 public:
  BareReceiver() : port_(free_udp_port()) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval timeout{0, 500000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int rcvbuf = 1048576;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
    buffers_.assign(kBareBatch, std::vector<char>(65536));
  }
  ~BareReceiver() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  void start(Seen* seen) {
    stop_ = false;
    thread_ = std::thread([this, seen] { loop_(seen); });
  }
  // Ends the loop and returns its thread's CPU time.
  double stop() {
    stop_ = true;
    thread_.join();
    return cpu_;
  }

 private:
  void loop_(Seen* seen) {
    const double cpu0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    mmsghdr msgs[kBareBatch];
    iovec iov[kBareBatch];
    sockaddr_in from[kBareBatch];
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBareBatch; ++i) {
        iov[i].iov_base = buffers_[i].data();
        iov[i].iov_len = buffers_[i].size();
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(fd_, msgs, kBareBatch, MSG_WAITFORONE, nullptr);
      if (got <= 0) continue;
      const uint64_t now = mono_ns();
      for (int i = 0; i < got; ++i) {
        if (msgs[i].msg_len < 38) continue;
        uint16_t sub_seq;
        memcpy(&sub_seq, buffers_[i].data() + 36, 2);
        seen->add(sub_seq, now);
      }
    }
    cpu_ = cpu_s(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  }

  uint16_t port_;
  int fd_ = -1;
  std::vector<std::vector<char>> buffers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  double cpu_ = 0;
};

// The library's live client, started once for the whole program.
struct Library {
  quortest::FakeLidarHttp http;
  uint16_t port = 0;
  int handle = 0;
  std::atomic<Seen*> seen{nullptr};
  int kind = 0;

  static int32_t on_data(int32_t, void* ctx, const QuorDataPacket* pkt) {
    Library* l = static_cast<Library*>(ctx);
    const uint64_t now = mono_ns();
    Seen* s = l->seen.load(std::memory_order_acquire);
    if (!s) return 0;
    uint16_t sub_seq;
    if (l->kind == 0) {
      memcpy(&sub_seq, reinterpret_cast<const uint8_t*>(pkt) + 36, 2);
      s->add(sub_seq, now);
    } else {
      // Converted packets keep the input's sub_seq; a frame stands for its 16 packets and
      // its latency is that of its last one.
      memcpy(&sub_seq, reinterpret_cast<const uint8_t*>(pkt) + 36, 2);
      if (l->kind == 3) {
        for (uint32_t k = 1; k < kPacketsPerFrame; ++k) s->received.fetch_add(1, std::memory_order_relaxed);
        sub_seq = static_cast<uint16_t>(sub_seq | (kPacketsPerFrame - 1));
      }
      s->add(sub_seq, now);
    }
    return 0;
  }

  bool start() {
    kind = static_cast<int>(env_long("BENCH_LIVE_KIND", 0));
    if (kind != 2 && kind != 3) kind = 0;
    quor_lidar_set_log_level(static_cast<QuorLogLevel>(2));
    http.set_start_attributes();
    port = free_udp_port();
    const std::string p = std::to_string(port);
    http.set_attribute("udp_ports_ip", p + "," + p + "," + p + ",127.0.0.1");
    handle = quor_lidar_open_live("bench", "127.0.0.1", http.port(), 4, 0);
    if (handle <= 0) return false;
    quor_lidar_set_callbacks(handle, nullptr, on_data, nullptr, nullptr, this);
    quor_lidar_set_callbacks_data_type(handle, kind);
    if (quor_lidar_start(handle) != 0) return false;
    for (int i = 0; i < 1000 && !socket_bound(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return socket_bound(port);
  }
  void close() {
    if (handle > 0) {
      quor_lidar_stop(handle);
      quor_lidar_close(handle);
    }
    handle = 0;
  }
};

Library& library() {
  static Library l;
  return l;
}
BareReceiver& bare() {
  static BareReceiver b;
  return b;
}

struct Run {
  int receiver;  // 0 bare, 1 library
  double rate;
  double achieved;
  uint64_t sent, received, kernel;
  double p50, p99, max;
  double cpu_us;
};
std::vector<Run>& runs() {
  static std::vector<Run> r;
  return r;
}
const char* const kReceiverNames[] = {"bare", "library"};

void BM_LiveUdp(benchmark::State& state) {
  const int receiver = static_cast<int>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  const double seconds = env_double("BENCH_LIVE_SECONDS", 1.0);
  const uint64_t count = std::max<uint64_t>(1000, static_cast<uint64_t>(rate * seconds));
  const int threads = static_cast<int>(env_long("BENCH_LIVE_SENDERS", 4));
  ring();
  if (receiver == 1 && library().handle <= 0 && !library().start()) {
    state.SkipWithError("library client did not start");
    return;
  }
  if (receiver == 0 && !bare().ok()) {
    state.SkipWithError("bare socket failed");
    return;
  }
  const uint16_t port = receiver == 0 ? bare().port() : library().port;

  for (auto _ : state) {
    Seen seen;
    seen.latency_us.reserve(count);
    const uint64_t kernel0 = kernel_drops(port);
    const double proc0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    std::unique_ptr<Sender> sender;
    double bare_cpu = 0;
    // The sender exists before a receiver looks up send times.
    sender.reset(new Sender(port, rate, count, threads));
    seen.sender = sender.get();
    if (receiver == 0)
      bare().start(&seen);
    else
      library().seen.store(&seen, std::memory_order_release);
    sender->join();
    // Drained once the count stops moving for 100 ms.
    uint64_t last = ~0ull;
    for (int still = 0; still < 25 && seen.received.load() < sender->sent();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      const uint64_t now = seen.received.load();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    if (receiver == 0) {
      bare_cpu = bare().stop();
    } else {
      library().seen.store(nullptr, std::memory_order_release);
      // A callback that loaded the pointer before the store may still be running.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double proc1 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const double main1 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t sent = sender->sent();
    const uint64_t received = std::min(sent, seen.received.load());
    const uint64_t kernel = kernel_drops(port) - kernel0;
    const double cpu = receiver == 0 ? bare_cpu : (proc1 - proc0) - (main1 - main0) - sender->cpu();
    std::vector<float>& lat = seen.latency_us;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) {
      return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
    };
    Run r{receiver, rate, sent / sender->seconds(), sent, received, kernel, pct(0.5), pct(0.99),
          lat.empty() ? 0.0 : lat.back(), sent ? cpu * 1e6 / sent : 0.0};
    state.counters["sent"] = static_cast<double>(r.sent);
    state.counters["lost"] = static_cast<double>(r.sent - r.received);
    state.counters["kernel_drop"] = static_cast<double>(r.kernel);
    state.counters["sent_per_s"] = r.achieved;
    state.counters["lat_p50_us"] = r.p50;
    state.counters["lat_p99_us"] = r.p99;
    state.counters["lat_max_us"] = r.max;
    state.counters["cpu_us_per_pkt"] = r.cpu_us;
    runs().push_back(r);
  }
}

void arguments(benchmark::internal::Benchmark* b) {
  for (int rate : {10000, 50000, 100000, 200000, 300000, 400000, 500000, 600000, 700000})
    for (int receiver : {0, 1}) b->Args({receiver, rate});
}
BENCHMARK(BM_LiveUdp)
    ->Apply(arguments)
    ->ArgNames({"receiver", "rate"})
    ->Iterations(1)
    ->Repetitions(static_cast<int>(env_long("BENCH_LIVE_REPS", 5)))
    ->ReportAggregatesOnly(false)
    ->DisplayAggregatesOnly(false)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  library().close();

  // Per receiver and rate.
  struct Row {
    int n = 0, lossy = 0;
    std::vector<uint64_t> losses;
    std::vector<double> p50, p99, max, cpu, achieved;
  };
  std::map<std::pair<double, int>, Row> rows;
  for (const Run& r : runs()) {
    Row& row = rows[{r.rate, r.receiver}];
    ++row.n;
    if (r.received < r.sent) {
      ++row.lossy;
      row.losses.push_back(r.sent - r.received);
    }
    row.p50.push_back(r.p50);
    row.p99.push_back(r.p99);
    row.max.push_back(r.max);
    row.cpu.push_back(r.cpu_us);
    row.achieved.push_back(r.achieved);
  }
  printf("\nprocessors: %u, library data kind %d\n", std::thread::hardware_concurrency(),
         library().kind);
  printf("%-8s %8s %9s %5s %-22s %8s %8s %8s %8s\n", "receiver", "rate", "reached", "runs",
         "runs with loss (lost)", "p50 us", "p99 us", "max us", "cpu us");
  double best[2] = {0, 0};
  std::map<double, std::pair<Row*, Row*>> by_rate;
  for (auto& kv : rows) {
    Row& row = kv.second;
    std::string loss = std::to_string(row.lossy);
    if (!row.losses.empty()) {
      loss += " (";
      for (size_t k = 0; k < row.losses.size(); ++k)
        loss += (k ? "," : "") + std::to_string(row.losses[k]);
      loss += ")";
    }
    const double reached = median(row.achieved);
    printf("%-8s %8.0f %9.0f %5d %-22s %8.1f %8.1f %8.1f %8.2f\n", kReceiverNames[kv.first.second],
           kv.first.first, reached, row.n, loss.c_str(), median(row.p50), median(row.p99),
           *std::max_element(row.max.begin(), row.max.end()), median(row.cpu));
    bool held = row.lossy == 0;
    for (double a : row.achieved) held = held && a >= 0.95 * kv.first.first;
    if (held) best[kv.first.second] = std::max(best[kv.first.second], kv.first.first);
    (kv.first.second == 0 ? by_rate[kv.first.first].first : by_rate[kv.first.first].second) = &row;
  }
  printf("\nhighest rate with zero loss in every run: bare %.0f/s, library %.0f/s, ratio %.2f\n",
         best[0], best[1], best[0] > 0 ? best[1] / best[0] : 0.0);
  printf("library / bare, medians:  rate     p50     p99     cpu\n");
  for (auto& kv : by_rate) {
    if (!kv.second.first || !kv.second.second) continue;
    const Row& b = *kv.second.first;
    const Row& l = *kv.second.second;
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    printf("                        %7.0f %7.2f %7.2f %7.2f\n", kv.first,
           ratio(median(l.p50), median(b.p50)), ratio(median(l.p99), median(b.p99)),
           ratio(median(l.cpu), median(b.cpu)));
  }
  return 0;
}
