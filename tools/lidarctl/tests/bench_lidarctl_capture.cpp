// Capture throughput of lidarctl: `start` of 256 MiB from the fake maintenance service
// streaming as fast as loopback carries it, beside dd writing 256 MiB of zeros into the
// same directory in the same run.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fake_maintenance.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

constexpr int kCaptureMiB = 256;

void BM_LidarctlCapture256MiB(benchmark::State& state) {
  lidarctl_test::TempDir dir;
  quortest::FakeMaintenance fake;
  // `start` puts a calibration header before the stream, so the fake gets a short YAML file to
  // serve.
  fake.set_download("download_cal_file 0", quortest::Download("lidar:\n  model: bench\n"));
  // One block of the capture's own read size.
  std::string block(262144, 0);
  for (size_t i = 0; i < block.size(); ++i) block[i] = (char)(i * 7 + 1);
  fake.set_endless_stream(block);
  const std::string address = "127.0.0.1:" + std::to_string(fake.port());
  for (auto _ : state) {
    // The time covers the whole run of the program, including its start and the header.
    lidarctl_test::RunResult r = lidarctl_test::run_program(
        LIDARCTL_PATH, {address, "start", dir.file("cap"), std::to_string(kCaptureMiB)});
    if (r.status != 0) {
      state.SkipWithError(("lidarctl failed: " + r.err).c_str());
      break;
    }
    state.PauseTiming();
    // The capture's file name contains the time, so the directory is listed instead of removing a
    // fixed name.
    for (const std::string& name : dir.entries()) remove(dir.file(name).c_str());
    state.ResumeTiming();
  }
  // Counts stream data only; the header is written but not included.
  state.SetBytesProcessed(state.iterations() * (int64_t)kCaptureMiB * 1048576);
}
// Wall time is used because the work happens in a child process, outside this process's own CPU
// time.
BENCHMARK(BM_LidarctlCapture256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DdZero256MiB(benchmark::State& state) {
  lidarctl_test::TempDir dir;
  const std::string out = "of=" + dir.file("dd.bin");
  for (auto _ : state) {
    // 1024 blocks of 262144 bytes make the same 256 MiB, in the block size the capture writes.
    lidarctl_test::RunResult r = lidarctl_test::run_program(
        "/bin/dd", {"if=/dev/zero", out, "bs=262144", "count=" + std::to_string(kCaptureMiB * 4)});
    if (r.status != 0) {
      state.SkipWithError(("dd failed: " + r.err).c_str());
      break;
    }
    // Removal is untimed, and makes each run create a new file.
    state.PauseTiming();
    remove(dir.file("dd.bin").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kCaptureMiB * 1048576);
}
BENCHMARK(BM_DdZero256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
