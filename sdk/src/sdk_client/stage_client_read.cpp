#include "stage_client_read.h"

#include <string.h>

#include "lidar_base.h"
#include "lidar_client.h"
#include "log.h"

namespace quorvane {

StageClientRead::StageClientRead(QuorLidarClient* lidar, LidarClientCommunication* comm,
                                 const void* source)
    : lidar_(lidar), lidar_comm_(comm), state_(QuorLidarBase::STATE_INIT) {
  QUOR_CHECK(source, "NULL source");
  memcpy(&ctx_, source, sizeof ctx_);
  source_ = ctx_.source_type;
}

StageClientRead::~StageClientRead() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  QUOR_CHECK(state_ == QuorLidarBase::STATE_INIT, "invalid state=%d", state_);
}

int StageClientRead::process(void* job, void* ctx, bool) {
  return static_cast<StageClientRead*>(ctx)->process_job_(job);
}

int StageClientRead::process_job_(void*) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  QUOR_CHECK(state_ == QuorLidarBase::STATE_INIT, "%s state=%d", lidar_->get_name(), state_);
  state_ = QuorLidarBase::STATE_READING;
  state_cond_.notify_all();
  while (state_ == QuorLidarBase::STATE_READING) state_cond_.wait(lock);
  QUOR_CHECK(state_ == QuorLidarBase::STATE_STOPPING, "%s state=%d", lidar_->get_name(), state_);
  state_ = QuorLidarBase::STATE_STOPPED;
  QUOR_LOG(6, "%s reader new state %d", lidar_->get_name(), state_);
  lock.unlock();
  state_cond_.notify_all();
  return 0;
}

void StageClientRead::stop() {
  QUOR_LOG(6, "%s stop", lidar_->get_name());
  std::unique_lock<std::mutex> lock(state_mutex_);
  while (state_ == QuorLidarBase::STATE_INIT) {
    QUOR_LOG(6, "%s wait for state %d", lidar_->get_name(), state_);
    state_cond_.wait(lock);
  }
  QUOR_CHECK(state_ == QuorLidarBase::STATE_READING || state_ == QuorLidarBase::STATE_STOPPING ||
                 state_ == QuorLidarBase::STATE_STOPPED,
             "%s state=%d, forget to call start before stop?", lidar_->get_name(), state_);
  if (state_ == QuorLidarBase::STATE_READING) state_ = QuorLidarBase::STATE_STOPPING;
  state_cond_.notify_all();
  while (state_ == QuorLidarBase::STATE_STOPPING) {
    QUOR_LOG(6, "%s wait for state %d", lidar_->get_name(), state_);
    state_cond_.wait(lock);
  }
}

void StageClientRead::final_cleanup() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = QuorLidarBase::STATE_INIT;
  }
  state_cond_.notify_all();
}

int StageClientRead::get_state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

}  // namespace quorvane
