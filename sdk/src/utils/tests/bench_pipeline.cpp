// Throughput of the job pipeline (one producer, one worker, trivial callback) and of
// pool alloc/free pairs.
#include <benchmark/benchmark.h>

#include <atomic>

#include "consumer_producer.h"
#include "log.h"
#include "mem_pool_manager.h"

using quorvane::ConsumerProducer;
using quorvane::MemPool;

namespace {

int count_job(void*, void* ctx, bool) {
  static_cast<std::atomic<uint64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Arg 0: queue size; arg 1: process threshold (0: the producer waits when the queue is full).
void BM_PipelineJobs(benchmark::State& state) {
  const int saved = quor_log_level_g;
  quor_log_level_g = 4;  // no start and statistics lines in the figures
  std::atomic<uint64_t> done{0};
  ConsumerProducer cp("bench", 0, 1, &count_job, &done, static_cast<int>(state.range(0)),
                      static_cast<int>(state.range(1)), 0, 0, nullptr, true);
  cp.start();
  uintptr_t id = 1;
  for (auto _ : state) cp.add_job_do_(reinterpret_cast<void*>(id++));
  cp.flush_and_pause();  // every added job has been run or dropped
  cp.resume();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["dropped"] = static_cast<double>(cp.dropped_job_total_());
  cp.shutdown();
  quor_log_level_g = saved;
}
BENCHMARK(BM_PipelineJobs)->Args({400, 0})->Args({4096, 0})->Args({400, 400})->UseRealTime();

void BM_PoolAllocFree(benchmark::State& state) {
  const int saved = quor_log_level_g;
  quor_log_level_g = 4;
  static MemPool* pool = nullptr;
  if (state.thread_index() == 0) pool = new MemPool("bench_pool", 4096, 90, 32, true);
  for (auto _ : state) {
    void* p = pool->alloc(false);
    benchmark::DoNotOptimize(p);
    if (p) pool->free(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    delete pool;
    pool = nullptr;
  }
  quor_log_level_g = saved;
}
BENCHMARK(BM_PoolAllocFree)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
