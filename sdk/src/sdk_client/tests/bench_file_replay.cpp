// Unpaced replay of a 200 MB raw packet file to no-op callbacks: packets/s and MB/s of
// the library, and beside it `cat file > /dev/null` on the same file as the ceiling of
// reading it; the end prints both rates and their ratio. The file is generated in a
// temporary directory when the benchmark runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cat_rate.h"
#include "log.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "raw_packet_file.h"

namespace {

constexpr uint64_t kFileBytes = 200ull * 1000 * 1000;

struct ReplayFile {
  quortest::TempDir dir;
  std::string path;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  ReplayFile() {
    path = dir.file("replay.quor_pc");
    std::vector<std::vector<uint8_t>> kinds;
    // The 1000 packets are built and sealed once, so the write loop below only appends finished
    // bytes. Entry 999 is never written, because a status packet takes its place.
    for (uint64_t i = 0; i < 1000; ++i)
      kinds.push_back(quortest::PacketBuilder::data(1).idx(i).sub_seq((uint16_t)i).ts_start_us(1e6 + i).add_blocks(50).seal().bytes());
    const auto status = quortest::PacketBuilder::status().seal().bytes();
    quortest::RawPacketFile f(path);
    // The size is tested before each packet is added, so the total ends at or just past
    // 200,000,000, by less than one packet.
    while (bytes < kFileBytes) {
      // Packet 998 is kinds[998], packet 999 is the status packet and packet 1000 starts again at
      // kinds[0], with the same idx and sub_seq as packet 0.
      const auto& p = packets % 1000 == 999 ? status : kinds[packets % 1000];
      f.add(p);
      bytes += p.size();
      ++packets;
    }
    f.close();
  }
};

ReplayFile& replay_file() {
  // Removed with its directory when the program ends.
  static ReplayFile f;
  // Built on the first call; both benchmarks make that call before their timed loop, so generating
  // the file does not count in their rates.
  return f;
}

std::atomic<int> file_end{0};
// One entry per completed iteration, in seconds; main compares the two lists after the benchmarks
// have run.
std::vector<double> library_seconds, cat_seconds;

void on_message(int32_t, void*, uint32_t from_remote, QuorMessageLevel, QuorMessageCode code, const char*) {
  if (from_remote == 0 && code == 7) file_end.store(1);
}
int32_t on_data(int32_t, void*, const QuorDataPacket*) { return 0; }
int32_t on_status(int32_t, void*, const QuorStatusPacket*) { return 0; }

void BM_FileReplayUnpaced(benchmark::State& state) {
  quor_log_level_g = 2;
  ReplayFile& f = replay_file();
  for (auto _ : state) {
    // Cleared before each round: a 1 left from the previous round would end the wait below at
    // once.
    file_end = 0;
    const int h = quor_lidar_open_file("bench", f.path.c_str(), false, 0, 0, 0);
    if (h <= 0) {
      state.SkipWithError("open failed");
      return;
    }
    quor_lidar_set_callbacks(h, on_message, on_data, on_status, nullptr, nullptr);
    // Opening, stopping and closing stay out of library_seconds, while the counters below are
    // rates over the whole loop body. The 1 ms poll can add about a millisecond to each round.
    const auto t0 = std::chrono::steady_clock::now();
    quor_lidar_start(h);
    while (!file_end.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    library_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    quor_lidar_stop(h);
    quor_lidar_close(h);
  }
  state.counters["packets/s"] = benchmark::Counter((double)f.packets * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter((double)f.bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_CatToDevNull(benchmark::State& state) {
  ReplayFile& f = replay_file();
  for (auto _ : state) {
    const double s = benchcat::cat_seconds(f.path);
    if (s < 0) {
      state.SkipWithError("cat failed");
      return;
    }
    cat_seconds.push_back(s);
  }
  state.counters["MB/s"] = benchmark::Counter((double)f.bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileReplayUnpaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter skips both benchmarks, this call is the one that generates the file, and both
  // lists are empty.
  benchcat::print_ratio("raw file replay", (double)replay_file().bytes, library_seconds, cat_seconds);
  return 0;
}
