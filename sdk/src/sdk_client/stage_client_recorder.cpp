#include "stage_client_recorder.h"

#include "lidar_client.h"

namespace quorvane {

StageClientRecorder::StageClientRecorder(QuorLidarClient* l) : lidar_(l) {}

int StageClientRecorder::process(void* job, void* ctx, bool) {
  StageClientRecorder* stage = static_cast<StageClientRecorder*>(ctx);
  if (job) stage->lidar_->free_buffer_(job);
  return 0;
}

}  // namespace quorvane
