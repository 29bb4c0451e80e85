// Throughput of the xyz conversion on one core: points per second for every input type,
// one and two returns, full packets with every radius non-zero, converted into a reused
// output buffer. BM_memcpy copies the same number of output bytes, as the ceiling.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "packet_builder.h"
#include "quor_lidar_packet_utils.h"

namespace {

using quortest::PacketBuilder;

// 512 divides evenly by the 4 or 8 channels of a block times one or two returns, so a packet holds
// exactly this many points in each configuration: 128 or 64 blocks of 4 channels, 64 or 32 blocks
// of 8.
constexpr int kPointsPerPacket = 512;

// Owns the bytes that the benchmarks point into, so it has to outlive the packet reference and the
// table pointer taken from it.
struct Input {
  std::vector<uint8_t> packet;
  std::vector<uint8_t> table;  // angle-table packet for compact blocks
  int points = 0;
  // Bytes of one converted point, 26 for type 1 and 40 for the rest; used only to report
  // throughput.
  size_t item_size = 0;
};

// Drops the low 8 bits because they repeat with short periods in a generator modulo 2^32. Results
// are therefore below 2^24, enough for the ranges drawn here.
uint32_t lcg(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// The seed depends only on the arguments (type 13 with two returns gives 405), so both conversion
// benchmarks work on identical packets and their difference shows the checksum alone.
Input make_input(int type, int returns) {
  Input in;
  uint32_t seed = static_cast<uint32_t>(type * 31 + returns);
  PacketBuilder b = PacketBuilder::data(static_cast<uint8_t>(type));
  b.return_mode(returns == 1 ? 1 : 2).ts_start_us(1.7e15);
  if (type == 1) {
    const int blocks = kPointsPerPacket / (4 * returns);
    for (int i = 0; i < blocks; ++i) {
      quortest::Block blk;
      // With one return i reaches 127, so the angle runs from -16000 to 15750 and stays inside
      // int16_t.
      blk.h_angle = static_cast<int16_t>(-16000 + 250 * i);
      blk.v_angle = static_cast<int16_t>(-3000 + static_cast<int>(lcg(seed) % 6000));
      blk.ts_10us = static_cast<uint16_t>(i);
      blk.scan_id = lcg(seed) % 512;
      blk.h_angle_diff[0] = 10;
      blk.h_angle_diff[1] = -20;
      blk.h_angle_diff[2] = 30;
      blk.v_angle_diff[0] = 5;
      blk.v_angle_diff[1] = -6;
      blk.v_angle_diff[2] = 7;
      for (int k = 0; k < 4 * returns; ++k) {
        quortest::ChannelPoint p;
        // Adding 1 keeps the radius off zero, giving 1 to 100000; BM_convert gives up if even one
        // point is missing from the output.
        p.radius = 1 + lcg(seed) % 100000;
        p.refl = lcg(seed) % 256;
        blk.points.push_back(p);
      }
      b.add_block(blk);
    }
    in.item_size = 26;
  } else if (type == 5 || type == 7 || type == 9) {
    const int blocks = kPointsPerPacket / (4 * returns);
    for (int i = 0; i < blocks; ++i) {
      quortest::EnBlock blk;
      blk.h_angle = static_cast<int16_t>(-16000 + 250 * i);
      blk.v_angle = static_cast<int16_t>(-3000 + static_cast<int>(lcg(seed) % 6000));
      blk.ts_10us = static_cast<uint16_t>(i);
      blk.h_angle_diff[0] = 11;
      blk.h_angle_diff[1] = -22;
      blk.h_angle_diff[2] = 33;
      blk.v_angle_diff[0] = 40;
      blk.v_angle_diff[1] = -50;
      blk.v_angle_diff[2] = 60;
      blk.scan_id = lcg(seed) % 12;
      blk.facet = lcg(seed) % 4;
      for (int k = 0; k < 4 * returns; ++k) {
        quortest::EnChannelPoint p;
        p.radius = 1 + lcg(seed) % 400000;
        // Keeps the low 16 of the 24 random bits, so the whole uint16_t range occurs.
        p.reflectance = static_cast<uint16_t>(lcg(seed));
        p.intensity = static_cast<uint16_t>(lcg(seed));
        blk.points.push_back(p);
      }
      b.add_en_block(blk);
    }
    in.item_size = 40;
  } else {
    // Type 13 draws scan ids below 6 and type 16 below 12; the table below is sized by the same
    // factor.
    const int S = type == 13 ? 6 : 12;
    const int facets = 4;
    PacketBuilder t = PacketBuilder::anglehv_table(100);
    // Adds 6 * 65 * 4 = 1560 records for type 13 and 3120 for type 16, each with 8 angle pairs.
    // The blocks below draw scan_id and facet under S and facets, so changing either limit means
    // changing the table with it.
    for (int r = 0; r < S * 65 * facets; ++r) {
      quortest::AnglePair pairs[8];
      for (int k = 0; k < 8; ++k) {
        pairs[k].v_angle = static_cast<int16_t>(-9000 + static_cast<int>(lcg(seed) % 11000));
        pairs[k].h_angle = static_cast<int16_t>(-10000 + static_cast<int>(lcg(seed) % 20000));
      }
      t.add_anglehv_record(pairs);
    }
    in.table = t.seal().bytes();
    const int blocks = kPointsPerPacket / (8 * returns);
    for (int i = 0; i < blocks; ++i) {
      quortest::CompactBlock blk;
      blk.h_angle = static_cast<int16_t>(-8000 + 250 * i);
      blk.ts_10us = static_cast<uint16_t>(i);
      blk.scan_id = lcg(seed) % (type == 13 ? 6 : 12);
      blk.facet = lcg(seed) % (type == 13 ? 4 : facets);
      for (int k = 0; k < 8 * returns; ++k) {
        quortest::CompactChannelPoint p;
        p.radius = 200 + lcg(seed) % 200000;
        p.reflectance = lcg(seed) % 4096;
        p.flag = 1;
        blk.points.push_back(p);
      }
      b.add_compact_block(blk);
    }
    in.item_size = 40;
  }
  in.packet = b.seal().bytes();
  in.points = kPointsPerPacket;
  return in;
}

void BM_convert(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const int returns = static_cast<int>(state.range(1));
  const Input in = make_input(type, returns);
  const auto& pkt = *reinterpret_cast<const QuorDataPacket*>(in.packet.data());
  // The converter takes the address 80 bytes into the table packet, not the packet's start. Types
  // built without a table pass null.
  const char* table = in.table.empty() ? nullptr : reinterpret_cast<const char*>(in.table.data()) + 80;
  // Large enough for the biggest result, 70 + 512 * 40 = 20550 bytes.
  std::vector<uint8_t> out(65536);
  auto* o = reinterpret_cast<QuorDataPacket*>(out.data());
  // An untimed trial run. The rate below counts in.points per iteration, so a conversion that
  // dropped points would report too high a figure; such a run is skipped with an error instead.
  if (!QuorDataPacketUtils::convert_to_xyz_pointcloud(pkt, o, out.size(), false, nullptr, table, false) ||
      static_cast<int>(o->item_number()) != in.points) {
    state.SkipWithError("conversion did not yield every point");
    return;
  }
  for (auto _ : state) {
    // The last argument turns append mode off, so each iteration starts the output over. Appending
    // would fit only three packets of 40-byte points, 70 + 3 * 20480 = 61510 bytes.
    bool ok = QuorDataPacketUtils::convert_to_xyz_pointcloud(pkt, o, out.size(), false, nullptr, table, false);
    benchmark::DoNotOptimize(ok);
    // Makes the compiler treat the output buffer as read, so the writes into it cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * in.points, benchmark::Counter::kIsRate);
  // Counts point bytes without the 70 header bytes, which BM_memcpy does include: 13312 against
  // 13382 for 26-byte points.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.points * static_cast<int64_t>(in.item_size));
}

// Same, with the checksum left out, to show the share of sealing the output.
void BM_convert_nocrc(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const int returns = static_cast<int>(state.range(1));
  const Input in = make_input(type, returns);
  const auto& pkt = *reinterpret_cast<const QuorDataPacket*>(in.packet.data());
  const char* table = in.table.empty() ? nullptr : reinterpret_cast<const char*>(in.table.data()) + 80;
  std::vector<uint8_t> out(65536);
  auto* o = reinterpret_cast<QuorDataPacket*>(out.data());
  for (auto _ : state) {
    // Differs from the call in BM_convert only in the fourth argument, which leaves out the
    // checksum.
    bool ok = QuorDataPacketUtils::convert_to_xyz_pointcloud(pkt, o, out.size(), true, nullptr, table, false);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * in.points, benchmark::Counter::kIsRate);
}

// The ceiling: copying the bytes of the same number of output points.
void BM_memcpy(benchmark::State& state) {
  const size_t item_size = static_cast<size_t>(state.range(0));
  // The 70 header bytes plus the points, so the copy is as long as a full converted packet.
  const size_t bytes = 70 + kPointsPerPacket * item_size;
  std::vector<uint8_t> src(bytes, 0x5A), dst(65536);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPointsPerPacket, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Covers the three block layouts of make_input: type 1, types 5, 7 and 9, and the compact types 13
// and 16, each with one and two returns.
void types(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "returns"});
  for (int t : {1, 5, 7, 9, 13, 16})
    for (int r : {1, 2}) b->Args({t, r});
}

BENCHMARK(BM_convert)->Apply(types);
BENCHMARK(BM_convert_nocrc)->Apply(types);
// The arguments are the two item sizes that make_input sets, so each conversion result has a
// matching ceiling.
BENCHMARK(BM_memcpy)->ArgName("item_size")->Arg(26)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
