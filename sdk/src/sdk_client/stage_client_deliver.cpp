#include "stage_client_deliver.h"

#include "lidar_client.h"
#include "quor_lidar_packet.h"

namespace quorvane {

StageClientDeliver::StageClientDeliver(QuorLidarClient* l) : lidar_(l) {}

StageClientDeliver::~StageClientDeliver() {}

int StageClientDeliver::process(void* job, void* ctx, bool process) {
  StageClientDeliver* stage = static_cast<StageClientDeliver*>(ctx);
  if (!job) return 0;
  QuorLidarClient* l = stage->lidar_;
  if (process) {
    const QuorCommonHeader* h = static_cast<const QuorCommonHeader*>(job);
    if (h->magic == kQuorDataPacketMagic && l->data_packet_callback_) {
      l->data_packet_callback_(l->handle_, l->callback_ctx_, static_cast<const QuorDataPacket*>(job));
    } else if (h->magic == kQuorStatusPacketMagic && l->status_packet_callback_) {
      l->status_packet_callback_(l->handle_, l->callback_ctx_, static_cast<const QuorStatusPacket*>(job));
    }
  }
  l->free_buffer_(job);
  return 0;
}

StageClientDeliver2::StageClientDeliver2(QuorLidarClient* l) : lidar_(l) {}

int StageClientDeliver2::process(void* job, void* ctx, bool) {
  StageClientDeliver2* stage = static_cast<StageClientDeliver2*>(ctx);
  if (job) stage->lidar_->free_buffer_(job);
  return 0;
}

}  // namespace quorvane
