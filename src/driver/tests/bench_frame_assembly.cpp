// Frame assembly per point: xyz packets (as the conversion writes them, or as the lidar sends
// them) through the driver's data handler into a 200k-point frame, the frame handed on and the
// cloud emptied, for both record kinds and with the mounting transform off and on. The cloud
// keeps its storage across frames; heap allocations inside the timed loop are counted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "driver_lidar.h"
#include "packet_builder.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on both sides; the
// compiler cannot tell once they are inlined).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(n ? n : 1)) return p;
  abort();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

using quortest::PacketBuilder;

constexpr int kPointsPerFrame = 200000;
constexpr int kPointsPerPacket = 50;
constexpr int kPacketsPerFrame = kPointsPerFrame / kPointsPerPacket;

// One frame of packets with frame index `idx`.
std::vector<PacketBuilder> frame_packets(uint8_t type, uint64_t idx) {
  std::vector<PacketBuilder> out;
  out.reserve(kPacketsPerFrame);
  for (int k = 0; k < kPacketsPerFrame; ++k) {
    PacketBuilder b = PacketBuilder::data(type);
    b.idx(idx).sub_idx(static_cast<uint16_t>(k)).ts_start_us(1.7e15 + k * 100.0);
    b.use_reflectance(true);
    for (int i = 0; i < kPointsPerPacket; ++i) {
      const float x = 1.0f + 0.01f * i, y = -2.0f + 0.003f * k, z = 0.5f;
      const float r = 5.0f + 0.1f * (i % 20);
      if (type == 4) {
        quortest::XyzPoint p;
        p.x = x, p.y = y, p.z = z, p.radius = r;
        p.ts_10us = static_cast<uint16_t>(i);
        p.scan_id = static_cast<uint32_t>(k % 192);
        p.scan_idx = static_cast<uint32_t>(i);
        p.refl = static_cast<uint32_t>(i * 3);
        p.facet = static_cast<uint32_t>(k % 6);
        p.channel = static_cast<uint32_t>(i % 4);
        p.in_roi = 3;
        b.add_xyz_point(p);
      } else {
        quortest::EnXyzPoint p;
        p.x = x, p.y = y, p.z = z, p.radius = r;
        p.ts_10us = static_cast<uint16_t>(i);
        p.scan_id = static_cast<uint16_t>(k % 192);
        p.scan_idx = static_cast<uint16_t>(i);
        p.reflectance = static_cast<uint16_t>(i * 3);
        p.intensity = static_cast<uint16_t>(i * 5);
        p.facet = static_cast<uint8_t>(k % 6);
        p.channel = static_cast<uint8_t>(i % 8);
        p.in_roi = 3;
        b.add_en_xyz_point(p);
      }
    }
    b.seal();
    out.push_back(std::move(b));
  }
  return out;
}

// Args: item type (4: 26-byte records, 6: 40-byte records), transform (0 off, 1 on).
void BM_FrameAssembly(benchmark::State& state) {
  const uint8_t type = static_cast<uint8_t>(state.range(0));
  vantor::LidarConfig cfg;
  cfg.lidar_name = "bench";
  cfg.max_range = 2000.0;
  cfg.min_range = 0.4;
  cfg.coordinate_mode = 3;
  cfg.transform_enable = state.range(1) != 0;
  cfg.yaw = 30;
  cfg.pitch = 2;
  cfg.roll = -1;
  cfg.x = 0.5;
  cfg.z = 1.8;
  std::unique_ptr<vantor::DriverLidar> d(new vantor::DriverLidar(cfg));
  size_t published = 0;
  d->frame_cb_ = [&](pcl::PointCloud<vantor::PointXYZIT>& cloud, double) {
    published += cloud.size();
  };
  const std::vector<PacketBuilder> frames[2] = {frame_packets(type, 1), frame_packets(type, 2)};

  // Warm-up: the first packet only gives the frame index; one whole frame sizes the storage.
  int which = 0;
  for (const PacketBuilder& p : frames[which]) d->lidar_data_callback(&p.as<QuorDataPacket>());
  which ^= 1;

  const uint64_t allocations_before = g_allocations.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const PacketBuilder& p : frames[which]) d->lidar_data_callback(&p.as<QuorDataPacket>());
    which ^= 1;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t allocations = g_allocations.load() - allocations_before;
  benchmark::DoNotOptimize(published);

  state.SetItemsProcessed(state.iterations() * kPointsPerFrame);
  state.counters["ns_per_point"] =
      ns / (static_cast<double>(state.iterations()) * kPointsPerFrame);
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["frame_points"] = static_cast<double>(d->cloud_->size());
}

BENCHMARK(BM_FrameAssembly)
    ->ArgNames({"type", "transform"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({6, 0})
    ->Args({6, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
