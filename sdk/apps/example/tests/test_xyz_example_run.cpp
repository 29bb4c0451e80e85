// The example program run against the fake lidar, each run with its own loopback address
// (the program fixes the lidar's HTTP port at 8010).
// test-labels: threaded
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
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
