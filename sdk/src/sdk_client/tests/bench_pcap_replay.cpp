// Unpaced replay of a 200 MB pcap capture to no-op callbacks, and beside it, in the same
// run, the unpaced replay of a raw packet file that holds the same packets: packets/s and
// MB/s (bytes of the lidar packets) of each, and for the capture also the file's own MB/s.
// The capture holds the packets as Ethernet/IPv4/UDP frames of one record each (point data
// of 1390 bytes, so no fragments at an MTU of 1500, and every 1000th a status packet), a
// datagram to another port every 100 packets; both files are generated in a temporary
// directory when the benchmark runs. Beside them `cat file > /dev/null` reads each file
// from the page cache, and the end prints each replay's rate against cat's of its file.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cat_rate.h"
#include "log.h"
#include "packet_builder.h"
#include "pcap_writer.h"
#include "quor_lidar_api.h"
#include "raw_packet_file.h"

namespace {

constexpr uint64_t kCaptureBytes = 200ull * 1000 * 1000;
constexpr uint16_t kData = 2368, kMessage = 2369, kStatus = 2370, kOther = 9999;

struct Files {
  quortest::TempDir dir;
  std::string capture, raw;
  uint64_t capture_bytes = 0;
  uint64_t packet_bytes = 0;
  uint64_t packets = 0;
  bool ok = false;

  Files() {
    capture = dir.file("replay.pcap");
    raw = dir.file("replay.quor_pc");
    std::vector<quortest::Bytes> packets_of_kind, frames;
    for (uint64_t i = 0; i < 1000; ++i) {
      quortest::Bytes p = i == 999 ? quortest::PacketBuilder::status().seal().bytes()
                                   : quortest::PacketBuilder::data(1).idx(i).sub_seq((uint16_t)i)
                                         .ts_start_us(1e6 + i).add_blocks(40).seal().bytes();
      frames.push_back(quortest::ethernet(
          quortest::udp_ipv4(i == 999 ? kStatus : kData, p, (uint16_t)i)[0]));
      packets_of_kind.push_back(std::move(p));
    }
    const quortest::Bytes other = quortest::ethernet(quortest::udp_ipv4(kOther, packets_of_kind[0])[0]);
    FILE* f = fopen(capture.c_str(), "wb");
    if (!f) return;
    const quortest::Bytes header = quortest::PcapWriter(1).bytes();
    fwrite(header.data(), 1, header.size(), f);
    capture_bytes = header.size();
    quortest::RawPacketFile r(raw);
    if (!r.ok()) return;
    auto record = [&](const quortest::Bytes& frame) {
      const uint32_t h[4] = {(uint32_t)(capture_bytes / 1000000), 0, (uint32_t)frame.size(),
                             (uint32_t)frame.size()};
      fwrite(h, 1, sizeof h, f);
      fwrite(frame.data(), 1, frame.size(), f);
      capture_bytes += sizeof h + frame.size();
    };
    while (capture_bytes < kCaptureBytes) {
      const size_t k = packets % 1000;
      record(frames[k]);
      r.add(packets_of_kind[k]);
      packet_bytes += packets_of_kind[k].size();
      ++packets;
      if (packets % 100 == 0) record(other);
    }
    ok = fclose(f) == 0 && r.close();
  }
};

Files& files() {
  // Removed with their directory when the program ends.
  static Files f;
  return f;
}

std::atomic<int> file_end{0};

void on_message(int32_t, void*, uint32_t from_remote, QuorMessageLevel, QuorMessageCode code, const char*) {
  if (from_remote == 0 && code == 7) file_end.store(1);
}
std::atomic<uint64_t> delivered{0};
int32_t on_data(int32_t, void*, const QuorDataPacket*) {
  delivered.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
int32_t on_status(int32_t, void*, const QuorStatusPacket*) {
  delivered.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Opens, plays one round to its end and closes; false when something failed.
std::vector<double> capture_seconds, raw_seconds, cat_capture_seconds, cat_raw_seconds;

bool play(int handle, benchmark::State& state, std::vector<double>* seconds) {
  if (handle <= 0) {
    state.SkipWithError("open failed");
    return false;
  }
  file_end = 0;
  quor_lidar_set_callbacks(handle, on_message, on_data, on_status, nullptr, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  quor_lidar_start(handle);
  while (!file_end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  seconds->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  quor_lidar_stop(handle);
  quor_lidar_close(handle);
  return true;
}

void counters(benchmark::State& state, const Files& f) {
  state.counters["packets/s"] =
      benchmark::Counter((double)f.packets * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter((double)f.packet_bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void check_delivered(benchmark::State& state, const Files& f) {
  // Every packet reached a callback (the deliver queue waits for room in an unpaced replay).
  if (delivered.load() != f.packets * state.iterations()) state.SkipWithError("packets lost");
}

void BM_PcapReplayUnpaced(benchmark::State& state) {
  quor_log_level_g = 2;
  Files& f = files();
  if (!f.ok) {
    state.SkipWithError("cannot write the capture");
    return;
  }
  delivered = 0;
  for (auto _ : state) {
    QuorLidarSourceCtx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.source_type = SOURCE_PCAP;
    snprintf(ctx.filename, sizeof ctx.filename, "%s", f.capture.c_str());
    ctx.data_port = kData;
    ctx.message_port = kMessage;
    ctx.status_port = kStatus;
    if (!play(quor_lidar_open_ctx("bench", &ctx), state, &capture_seconds)) return;
  }
  counters(state, f);
  state.counters["capture MB/s"] =
      benchmark::Counter((double)f.capture_bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  check_delivered(state, f);
}

void BM_RawFileReplayOfTheSamePackets(benchmark::State& state) {
  quor_log_level_g = 2;
  Files& f = files();
  if (!f.ok) {
    state.SkipWithError("cannot write the raw file");
    return;
  }
  delivered = 0;
  for (auto _ : state) {
    if (!play(quor_lidar_open_file("bench", f.raw.c_str(), false, 0, 0, 0), state, &raw_seconds)) return;
  }
  counters(state, f);
  check_delivered(state, f);
}

// `cat` of the capture (`which` 0) or of the raw file (1).
void BM_CatToDevNull(benchmark::State& state) {
  Files& f = files();
  const bool raw = state.range(0) == 1;
  for (auto _ : state) {
    const double s = benchcat::cat_seconds(raw ? f.raw : f.capture);
    if (s < 0) {
      state.SkipWithError("cat failed");
      return;
    }
    (raw ? cat_raw_seconds : cat_capture_seconds).push_back(s);
  }
  state.counters["MB/s"] = benchmark::Counter(
      (double)(raw ? f.packet_bytes : f.capture_bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CatToDevNull)->ArgName("raw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawFileReplayOfTheSamePackets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PcapReplayUnpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchcat::print_ratio("pcap replay", (double)files().capture_bytes, capture_seconds, cat_capture_seconds);
  benchcat::print_ratio("raw file replay", (double)files().packet_bytes, raw_seconds, cat_raw_seconds);
  return 0;
}
