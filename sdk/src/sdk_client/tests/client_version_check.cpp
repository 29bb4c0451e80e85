// The start's version check, in a test program whose client was built against another
// interface header version (see CMakeLists.txt): each start raises the mismatch message
// once and still succeeds.
// test-labels: threaded
#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "fake_lidar_http.h"
#include "quor_lidar_api.h"

using namespace clienttest;

namespace {

TEST(ClientVersionCheck, MismatchRaisesOneMessagePerStart) {
  quortest::FakeLidarHttp fake;
  ASSERT_TRUE(fake.ok());
  fake.set_start_attributes();
  capture_log_and_messages();
  const int h = quor_lidar_open_live("versioned", "127.0.0.1", fake.port(), 4, 0);
  ASSERT_GT(h, 0);
  ASSERT_EQ(quor_lidar_set_callbacks(h, record_message, nullptr, nullptr, nullptr, nullptr), 0);

  const std::string text = std::string("Header file quor_lidar_api.h and libquorlidar.so file "
                                       "version mismatch: 0.000.00. vs ") +
                           quor_api_version() + ". ";
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(quor_lidar_start(h), 0);
    EXPECT_EQ(quor_lidar_start(h), 0);  // already started: no check
    int seen = 0;
    for (const Message& m : messages_copy()) {
      if (m.code != 1) continue;
      ++seen;
      EXPECT_EQ(m.level, 6);
      EXPECT_EQ(m.from_remote, 0u);
      EXPECT_EQ(m.handle, h);
      EXPECT_EQ(m.text, text);
    }
    EXPECT_EQ(seen, round);
    EXPECT_EQ(count_logged(6, "message_callback: name=versioned level=6, code=1, message=" + text),
              round);
    EXPECT_EQ(quor_lidar_stop(h), 0);
  }
  EXPECT_EQ(quor_lidar_close(h), 0);
  quor_lidar_log_callback(nullptr, nullptr);
}

}  // namespace
