#include "stage_client_recorder.h"

#include <mutex>

#include "lidar_client.h"
#include "log.h"

namespace quorvane {

namespace {
constexpr int kRecorderType = 8;
}  // namespace

StageClientRecorder::StageClientRecorder(QuorLidarClient* l) : lidar_(l) {}

int StageClientRecorder::process(void* job, void* ctx, bool process) {
  StageClientRecorder* stage = static_cast<StageClientRecorder*>(ctx);
  // The client's stop waits for this thread: a stop from the callback must not.
  QuorLidarBase::OwnThreadScope own(stage->lidar_);
  if (job) stage->process_job_(static_cast<QuorCommonHeader*>(job), process);
  return 0;
}

void StageClientRecorder::print_stats() const {
  QUOR_LOG(QUOR_LOG_INFO, "StageClientRecorder: total=%zu total_dropped=%zudata=%zu",
           static_cast<size_t>(total_.load(std::memory_order_relaxed)),
           static_cast<size_t>(total_dropped_.load(std::memory_order_relaxed)),
           static_cast<size_t>(data_.load(std::memory_order_relaxed)));
}

void StageClientRecorder::process_job_(QuorCommonHeader* pkt, bool process) {
  total_.fetch_add(1, std::memory_order_relaxed);
  if (!process) {
    const uint64_t old = total_dropped_.fetch_add(1, std::memory_order_relaxed);
    if (old % 10 == 0) {
      QUOR_LOG(QUOR_LOG_WARN, "drop data in recorder stage.");
      print_stats();
    }
    lidar_->free_buffer_(pkt);
    return;
  }
  // The callback is shared with the read stage and the interface: read it under its mutex,
  // call it outside.
  QuorRecorderCallback callback;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(lidar_->recorder_callback_mutexes_[kRecorderType]);
    callback = lidar_->recorder_callbacks_[kRecorderType];
    ctx = lidar_->recorder_callback_ctxs_[kRecorderType];
  }
  if (!callback) {
    lidar_->free_buffer_(pkt);
    return;
  }
  const int32_t ret = callback(lidar_->handle_, ctx, kRecorderType,
                               pkt, static_cast<int32_t>(pkt->size));
  if (ret != 0) {
    QUOR_LOG(QUOR_LOG_INFO, "recorder_callback[%d] return %d, cancel callback", kRecorderType, ret);
    std::lock_guard<std::mutex> lock(lidar_->recorder_callback_mutexes_[kRecorderType]);
    // Only the callback that answered is cancelled; one registered meanwhile stays.
    if (lidar_->recorder_callbacks_[kRecorderType] == callback &&
        lidar_->recorder_callback_ctxs_[kRecorderType] == ctx) {
      lidar_->recorder_callbacks_[kRecorderType] = nullptr;
      lidar_->recorder_set_[kRecorderType].store(false, std::memory_order_relaxed);
      lidar_->recorder_callback_ctxs_[kRecorderType] = nullptr;
    }
  }
  lidar_->free_buffer_(pkt);
}

}  // namespace quorvane
