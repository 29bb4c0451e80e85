// The example program run against the fake lidar, each run with its own loopback address
// (the program fixes the lidar's HTTP port at 8010).
// test-labels: threaded
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_lidar.h"
#include "subprocess.h"

namespace {

using xyztest::FakeLidar;
using xyztest::FakeLidarOptions;
using xyztest::RunResult;

const std::string kProgram = XYZ_EXAMPLE_PATH;

// A fake lidar on the first free 127.0.0.N, N from a random start.
std::unique_ptr<FakeLidar> start_fake(FakeLidarOptions options) {
  std::random_device rd;
  const int start = (int)(rd() % 253);
  for (int i = 0; i < 253; ++i) {
    options.address = "127.0.0." + std::to_string(2 + (start + i) % 253);
    auto fake = std::make_unique<FakeLidar>(options);
    if (fake->ok()) return fake;
  }
  return nullptr;
}

// The parts of the lines of `text` from `part` on.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(part);
    if (at != std::string::npos) r.push_back(line.substr(at));
  }
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

RunResult run(const std::vector<std::string>& args) {
  std::vector<std::string> all{kProgram};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = xyztest::run_program(all, 120);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  return r;
}

TEST(Run, EndsOnTheEndOfInputMessage) {
  FakeLidarOptions options;
  options.frames = 3;
  options.compact_frames = 1;
  auto fake = start_fake(options);
  ASSERT_TRUE(fake) << "no free loopback address";
  const uint16_t udp_port = xyztest::free_udp_port();
  ASSERT_NE(udp_port, 0);

  const RunResult r = run({"--lidar-ip", fake->address(), "-u", std::to_string(udp_port)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(fake->ended());
  EXPECT_FALSE(has(r.err, "condition check failed")) << r.err;

  // Frames: the first line is the empty frame before the first packet; type-1 frames 0-2
  // and the compact frame 3 (converted with the lidar's angle table) are closed by the
  // packets that follow them.
  const auto frames = lines_with(r.out, "frame idx: ");
  ASSERT_GE(frames.size(), 5u) << r.out;
  EXPECT_EQ(frames[0], "frame idx: -1, total point: 0");
  for (int f = 0; f <= 3; ++f) {
    SCOPED_TRACE(f);
    const std::string prefix = "frame idx: " + std::to_string(f) + ", total point: ";
    auto it = std::find_if(frames.begin(), frames.end(),
                           [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    ASSERT_NE(it, frames.end()) << r.out;
    EXPECT_GT(std::stoul(it->substr(prefix.size())), 0u) << *it;
  }

  // Every hundredth status packet from the second on is printed.
  EXPECT_EQ(lines_with(r.out, "Received status packet #").size(), 1u) << r.out;
  EXPECT_TRUE(has(r.out, "Received status packet #2: ")) << r.out;

  // The end of input, as the lidar sent it.
  EXPECT_TRUE(has(r.out, "level = 6 code = 7")) << r.out;
  EXPECT_TRUE(has(r.out, "content = end of input")) << r.out;

  const auto targets = fake->targets();
  const std::string p = std::to_string(udp_port);
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "/command/?set_udp_ports_ip=" + p + "," + p + "," + p),
            targets.end());
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/command/?get_anglehv_table"), 1);
}

// The UDP port option, seen in the port the program asks the lidar to send to. The fake
// keeps its streams off, so each run ends with "cannot read from the lidar": a failure.
TEST(Run, UdpPortOptionAndUnreadableLidar) {
  struct Case {
    std::string arg;
    int port;  // 0: no port is set
  };
  const Case cases[] = {{"0x1F4A", 8010}, {"0x11F4A", 8010}, {"017", 15}, {"abc", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    FakeLidarOptions options;
    options.udp_off = true;
    auto fake = start_fake(options);
    ASSERT_TRUE(fake) << "no free loopback address";
    const RunResult r = run({"-n", fake->address(), "--lidar-udp-port", c.arg});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "level = 1 code = 3")) << r.out;
    EXPECT_FALSE(has(r.err, "condition check failed")) << r.err;
    const auto targets = fake->targets();
    const auto set = std::find_if(targets.begin(), targets.end(), [](const std::string& t) {
      return t.rfind("/command/?set_udp_ports_ip=", 0) == 0;
    });
    if (c.port == 0) {
      EXPECT_EQ(set, targets.end());
    } else {
      const std::string p = std::to_string(c.port);
      ASSERT_NE(set, targets.end());
      EXPECT_EQ(*set, "/command/?set_udp_ports_ip=" + p + "," + p + "," + p);
    }
  }
}

}  // namespace
