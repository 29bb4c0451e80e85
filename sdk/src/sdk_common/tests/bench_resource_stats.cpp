// Cost of the per-packet statistics update while no summary is due (the common path).
#include <benchmark/benchmark.h>

#include "lidar_double.h"
#include "resource_stats.h"

namespace {

class BenchStats : public quorvane::ResourceStats {
 public:
  using ResourceStats::ResourceStats;

 protected:
  void get_extra_info_(char* buf, size_t buf_size, double) override {
    if (buf_size) buf[0] = 0;
  }
};

LidarDouble g_lidar("bench");
BenchStats* g_stats = nullptr;

void BM_UpdatePacketBytes(benchmark::State& state) {
  if (state.thread_index() == 0) g_stats = new BenchStats(&g_lidar);
  const auto type = state.thread_index() == 0 ? quorvane::ResourceStats::READ
                                              : quorvane::ResourceStats::DATA;
  for (auto _ : state) g_stats->update_packet_bytes(type, 1, 1400, 0, 0);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_stats;
    g_stats = nullptr;
  }
}
// One reporting thread, and the read and deliver threads of one lidar side by side.
BENCHMARK(BM_UpdatePacketBytes)->Threads(1)->Threads(2)->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
