#include "stage_client_recorder.h"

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
  const auto own = stage->lidar_.own_thread_scope();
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
    lidar_.free_buffer(pkt);
    return;
  }
  // The callback is shared with the read stage and the interface: ClientServices reads it
  // under its mutex and calls it outside.
  lidar_.call_recorder(kRecorderType, pkt, static_cast<int32_t>(pkt->size));
  lidar_.free_buffer(pkt);
}

}  // namespace quorvane
