// Receiver of the raw diagnostic data that a lidar streams on request, run on the client's
// "raw_recorder" thread.
//
// Placeholder until the raw-data recorder lands: it receives nothing.
#pragma once

#include <stdint.h>

#include <string>

namespace quorvane {

class QuorLidarClient;

class RawReceiver {
 public:
  RawReceiver(QuorLidarClient* lidar, int port, std::string save_path, uint32_t save_num);
  ~RawReceiver();
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  // Thread function of the client's "raw_recorder" thread (ctx: the receiver).
  static void* start(void* ctx);

 private:
  [[maybe_unused]] QuorLidarClient* lidar_;
  [[maybe_unused]] int32_t port_;
  std::string save_path_;
  [[maybe_unused]] uint32_t save_num_;
};

}  // namespace quorvane
