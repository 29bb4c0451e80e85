// CRC-32C throughput: the hardware update against a plain byte-table CRC-32C.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <array>
#include <vector>

#include "utils.h"

namespace {

std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  // Each entry is the CRC of one byte value after eight shifts. The term 0u - (c & 1u) is all ones
  // when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t[i] = c;
  }
  return t;
}

const std::array<uint32_t, 256> kTable = make_table();

// Applies no inversion of its own: the caller passes the start value 0xFFFFFFFF, and a length of 0
// returns crc unchanged.
uint32_t crc32c_table(uint32_t crc, const uint8_t* p, size_t len) {
  while (len--) crc = kTable[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::vector<uint8_t> buffer(size_t len) {
  std::vector<uint8_t> b(len);
  for (size_t i = 0; i < len; ++i) b[i] = (uint8_t)(i * 131 + 17);
  return b;
}

void BM_crc32_do(benchmark::State& state) {
  const auto buf = buffer((size_t)state.range(0));
  for (auto _ : state) {
    uint32_t c = quorvane::QuorUtils::crc32_do(0xFFFFFFFFu, buf.data(), buf.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_crc32c_table(benchmark::State& state) {
  const auto buf = buffer((size_t)state.range(0));
  // Both routines must agree on this very buffer before anything is timed, otherwise the two
  // throughput figures would compare different work. The check runs once, outside the measured
  // loop.
  if (crc32c_table(0xFFFFFFFFu, buf.data(), buf.size()) !=
      quorvane::QuorUtils::crc32_do(0xFFFFFFFFu, buf.data(), buf.size())) {
    state.SkipWithError("table CRC disagrees with crc32_do");
    return;
  }
  for (auto _ : state) {
    uint32_t c = crc32c_table(0xFFFFFFFFu, buf.data(), buf.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

BENCHMARK(BM_crc32_do)->Arg(64 * 1024)->Arg(20540)->Arg(1536);
BENCHMARK(BM_crc32c_table)->Arg(64 * 1024)->Arg(1536);

}  // namespace

BENCHMARK_MAIN();
