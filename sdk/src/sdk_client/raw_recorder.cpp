#include "raw_recorder.h"

#include <utility>

#include "log.h"

namespace quorvane {

RawReceiver::RawReceiver(QuorLidarClient* lidar, int port, std::string save_path,
                         uint32_t save_num)
    : lidar_(lidar), port_(port), save_path_(std::move(save_path)), save_num_(save_num) {
  QUOR_CHECK(lidar_, "lidar client is null!");
}

RawReceiver::~RawReceiver() {}

void* RawReceiver::start(void* ctx) {
  QUOR_CHECK(ctx, "ctx of RawReceiver is not set");
  return nullptr;
}

}  // namespace quorvane
