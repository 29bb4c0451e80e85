// A live client on loopback fed by the fake lidar's UDP streamer: type-1 datagrams of about
// 1.4 KB and 8 KB at a set rate, for a fixed count, delivered as received, as xyz packets or
// as xyz frames (16 packets each). Each run reports what was sent, what reached the deliver
// stage's data path, what the application received, the drops by stage and by the kernel
// (the data socket's drop counter in /proc/net/udp), the latency from a packet's
// ts_start_us (stamped at send time) to its data callback, the library's CPU time per packet
// (process CPU less the sending and the main thread), the library's context switches per
// packet (thread wake-ups, counted the same way) and the rate the sender achieved. A
// summary at the end gives, per delivery kind and size, the highest rate held with zero
// loss. BENCH_LIVE_COUNT sets the count per run (default 100000).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_lidar_http.h"
#include "fake_lidar_udp.h"
#include "free_port.h"
#include "lidar_client.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "stage_client_deliver.h"
#include "udp_drops.h"

using quortest::free_udp_port;
using quortest::kernel_drops;

namespace {

constexpr uint32_t kPacketsPerFrame = 16;
const char* const kKindNames[] = {"received", "", "xyz", "frames"};

uint64_t run_count() {
  const char* v = getenv("BENCH_LIVE_COUNT");
  const long n = v ? atol(v) : 0;
  return n > 0 ? static_cast<uint64_t>(n) : 100000;
}

double realtime_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double cpu_s(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Context switches (voluntary and involuntary) of the process or of the calling thread.
double switches(int who) {
  rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

bool socket_bound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char want[8];
  snprintf(want, sizeof want, ":%04X ", port);
  return all.find(want) != std::string::npos;
}

// A type-1 packet of `blocks` blocks whose blocks carry ts_10us 0, so that the points of an
// assembled frame keep each packet's start time as their offset.
std::vector<uint8_t> packet_template(uint32_t blocks) {
  quortest::PacketBuilder b = quortest::PacketBuilder::data(1);
  b.return_mode(1);
  for (uint32_t k = 0; k < blocks; ++k) {
    quortest::Block blk;
    blk.h_angle = static_cast<int16_t>(k * 37 - 3000);
    blk.v_angle = static_cast<int16_t>(100 - static_cast<int>(k % 40) * 5);
    blk.scan_id = k % 128;
    blk.scan_idx = k;
    for (uint32_t c = 0; c < 4; ++c) blk.points.push_back({1000 + 10 * c + k % 500, 7, 0, 1, 2});
    b.add_block(blk);
  }
  return b.seal().bytes();
}

struct Collector {
  std::vector<float> latency_us;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> calls{0};
  int kind = 0;
};

int32_t on_data(int32_t, void* ctx, const QuorDataPacket* pkt) {
  Collector* c = static_cast<Collector*>(ctx);
  const double now = realtime_us();
  double sent = pkt->common.ts_start_us;
  if (c->kind == 3 && pkt->item_number() > 0) {
    // The last point's offset is its packet's start time after the frame's, in 10 us.
    const QuorXyzPoint* p = reinterpret_cast<const QuorXyzPoint*>(pkt->payload());
    sent += 10.0 * p[pkt->item_number() - 1].ts_10us;
  }
  const uint64_t i = c->next.fetch_add(1, std::memory_order_relaxed);
  if (i < c->latency_us.size()) c->latency_us[i] = static_cast<float>(now - sent);
  c->calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

struct Result {
  int kind;
  size_t bytes;
  double rate;
  double achieved;
  uint64_t lost;
};
std::vector<Result>& results() {
  static std::vector<Result> r;
  return r;
}

void BM_LiveUdp(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const uint32_t blocks = static_cast<uint32_t>(state.range(1));
  const double rate = static_cast<double>(state.range(2));
  const uint64_t count = run_count();
  const std::vector<uint8_t> tpl = packet_template(blocks);

  quor_lidar_set_log_level(static_cast<QuorLogLevel>(2));
  quortest::FakeLidarHttp http;
  http.set_start_attributes();
  const uint16_t port = free_udp_port();
  const std::string ports = std::to_string(port) + "," + std::to_string(port) + "," +
                            std::to_string(port) + ",127.0.0.1";
  http.set_attribute("udp_ports_ip", ports);
  // One streamer carries up to 50k datagrams/s; above that several share the stream,
  // datagram i going to streamer i % senders (all from 127.0.0.1).
  const int senders = std::min(4, std::max(1, static_cast<int>((rate + 49999) / 50000)));
  std::vector<std::unique_ptr<quortest::FakeLidarUdp>> lidars;
  for (int j = 0; j < senders; ++j) {
    lidars.emplace_back(new quortest::FakeLidarUdp());
    lidars.back()->set_ports(port, port, port);
    lidars.back()->set_rate(rate / senders);
  }

  Collector collector;
  collector.kind = kind;
  collector.latency_us.assign(count, 0.0f);
  const int h = quor_lidar_open_live("bench", "127.0.0.1", http.port(), 4, 0);
  if (h <= 0) {
    state.SkipWithError("open failed");
    return;
  }
  quor_lidar_set_callbacks(h, nullptr, on_data, nullptr, nullptr, &collector);
  quor_lidar_set_callbacks_data_type(h, kind);
  if (quor_lidar_start(h) != 0) {
    state.SkipWithError("start failed");
    quor_lidar_close(h);
    return;
  }
  quorvane::QuorLidarClient* client =
      static_cast<quorvane::QuorLidarClient*>(quorvane::QuorLidarBase::find_lidar(h));
  // The reader is up once its socket shows in /proc/net/udp.
  for (int i = 0; i < 1000 && !socket_bound(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint64_t kernel_before = kernel_drops(port);

  std::vector<double> sender_cpu_first(senders, 0.0), sender_cpu_last(senders, 0.0);
  std::vector<double> sender_sw_first(senders, 0.0), sender_sw_last(senders, 0.0);
  for (auto _ : state) {
    const double proc0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    const double proc_sw0 = switches(RUSAGE_SELF);
    const double main_sw0 = switches(RUSAGE_THREAD);
    const auto t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < senders; ++j) {
      const uint64_t share = count / senders + (static_cast<uint64_t>(j) < count % senders ? 1 : 0);
      lidars[j]->start(share, [&, j, share](uint64_t k, quortest::ScriptedDatagram* d) {
        if (k == 0) {
          sender_cpu_first[j] = cpu_s(CLOCK_THREAD_CPUTIME_ID);
          sender_sw_first[j] = switches(RUSAGE_THREAD);
        }
        const uint64_t i = k * senders + j;
        d->bytes = tpl;
        uint8_t* p = d->bytes.data();
        const uint64_t idx = i / kPacketsPerFrame;
        const uint16_t sub_idx = static_cast<uint16_t>(i % kPacketsPerFrame);
        const uint16_t sub_seq = static_cast<uint16_t>(i);
        memcpy(p + 26, &idx, 8);
        memcpy(p + 34, &sub_idx, 2);
        memcpy(p + 36, &sub_seq, 2);
        if (sub_idx == kPacketsPerFrame - 1 || i == count - 1) p[48] |= 0x80;
        d->stamp_time = true;
        if (k == share - 1) {
          sender_cpu_last[j] = cpu_s(CLOCK_THREAD_CPUTIME_ID);
          sender_sw_last[j] = switches(RUSAGE_THREAD);
        }
      });
    }
    for (auto& l : lidars) l->wait_done(3600);
    const double send_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Let the pipeline drain: done when the counts stop moving.
    quorvane::StageClientDeliver* stage = client->stage_deliver_;
    uint64_t last = ~0ull;
    for (int still = 0; still < 25;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      const uint64_t now = stage->data() + stage->total_dropped();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    const double proc1 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const double main1 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    const double proc_sw1 = switches(RUSAGE_SELF);
    const double main_sw1 = switches(RUSAGE_THREAD);
    const uint64_t reached = stage->data();
    const uint64_t stage_drops = stage->total_dropped();
    const uint64_t kernel = kernel_drops(port) - kernel_before;
    uint64_t sent = 0;
    double sender_cpu = 0, sender_sw = 0;
    for (int j = 0; j < senders; ++j) {
      sent += lidars[j]->sent();
      sender_cpu += sender_cpu_last[j] - sender_cpu_first[j];
      sender_sw += sender_sw_last[j] - sender_sw_first[j];
    }
    const uint64_t lost = sent - std::min(sent, reached);
    const double library_cpu =
        (proc1 - proc0) - (main1 - main0) - sender_cpu;
    const uint64_t n = std::min<uint64_t>(collector.next.load(), count);
    std::vector<float> lat(collector.latency_us.begin(), collector.latency_us.begin() + n);
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[std::min(n - 1, static_cast<uint64_t>(q * n))]; };
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["reached"] = static_cast<double>(reached);
    state.counters["callbacks"] = static_cast<double>(collector.calls.load());
    state.counters["stage_drop"] = static_cast<double>(stage_drops);
    state.counters["kernel_drop"] = static_cast<double>(kernel);
    state.counters["other_loss"] = static_cast<double>(lost - std::min(lost, stage_drops + kernel));
    state.counters["sent_per_s"] = sent / send_s;
    state.counters["lat_p50_us"] = pct(0.5);
    state.counters["lat_p99_us"] = pct(0.99);
    state.counters["lat_max_us"] = lat.empty() ? 0.0 : lat.back();
    state.counters["cpu_us_per_pkt"] = sent ? library_cpu * 1e6 / sent : 0.0;
    const double library_sw = (proc_sw1 - proc_sw0) - (main_sw1 - main_sw0) - sender_sw;
    state.counters["switches_per_pkt"] = sent ? library_sw / sent : 0.0;
    results().push_back({kind, tpl.size(), rate, sent / send_s, lost});
  }
  quor_lidar_stop(h);
  quor_lidar_close(h);
}

void arguments(benchmark::internal::Benchmark* b) {
  // Blocks: 40 make a 1390-byte datagram, 240 a 7990-byte one.
  for (int kind : {0, 2, 3})
    for (int blocks : {40, 240})
      for (int rate : {10000, 25000, 50000, 100000, 150000, 200000, 300000})
        b->Args({kind, blocks, rate});
}
BENCHMARK(BM_LiveUdp)->Apply(arguments)->ArgNames({"kind", "blocks", "rate"})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Highest rate held with zero loss: no packet lost and the sender within 5% of the rate.
  std::map<std::pair<int, size_t>, double> best;
  std::map<std::pair<int, size_t>, double> sender_max;
  for (const Result& r : results()) {
    auto key = std::make_pair(r.kind, r.bytes);
    sender_max[key] = std::max(sender_max[key], r.achieved);
    if (r.lost == 0 && r.achieved >= 0.95 * r.rate) best[key] = std::max(best[key], r.rate);
  }
  printf("\nprocessors: %u\n", std::thread::hardware_concurrency());
  for (const auto& kv : sender_max) {
    printf("%-8s %5zu bytes: highest zero-loss rate %.0f/s (sender reached up to %.0f/s)\n",
           kKindNames[kv.first.first], kv.first.second, best[kv.first], kv.second);
  }
  return 0;
}
