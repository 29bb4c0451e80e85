#include "stage_client_deliver.h"

#include "lidar_client.h"

namespace quorvane {

StageClientDeliver::StageClientDeliver(QuorLidarClient* l) : lidar_(l) {}

StageClientDeliver::~StageClientDeliver() {}

int StageClientDeliver::process(void* job, void* ctx, bool) {
  StageClientDeliver* stage = static_cast<StageClientDeliver*>(ctx);
  if (job) stage->lidar_->free_buffer_(job);
  return 0;
}

StageClientDeliver2::StageClientDeliver2(QuorLidarClient* l) : lidar_(l) {}

int StageClientDeliver2::process(void* job, void* ctx, bool) {
  StageClientDeliver2* stage = static_cast<StageClientDeliver2*>(ctx);
  if (job) stage->lidar_->free_buffer_(job);
  return 0;
}

}  // namespace quorvane
