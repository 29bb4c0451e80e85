// First stage of a client's pipeline: owns the packet input chosen by the source
// descriptor, runs its read loop as the one long job of the client's "read" queue, and keeps
// the lidar state reported by quor_lidar_get_state.
//
// Placeholder until the read stage with its inputs lands: it keeps the source type and the
// state handshake with the client (the read job goes from STATE_INIT to STATE_READING and
// holds the "read" worker until stop), and reads nothing.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "quor_lidar_api.h"

namespace quorvane {

class QuorLidarClient;
class LidarClientCommunication;

class StageClientRead {
 public:
  // `source` points to a QuorLidarSourceCtx, which is copied; `comm` is borrowed (null for
  // file and pcap sources).
  StageClientRead(QuorLidarClient* lidar, LidarClientCommunication* comm, const void* source);
  ~StageClientRead();
  StageClientRead(const StageClientRead&) = delete;
  StageClientRead& operator=(const StageClientRead&) = delete;

  // Queue callback of the client's "read" queue (ctx: the stage); runs the read job whatever
  // the process flag.
  static int process(void* job, void* ctx, bool process);
  int process_job_(void* job);

  // Ends the read job and returns once it has ended; called by the client's stop before the
  // queues are shut down.
  void stop();
  // Back to STATE_INIT; called by the client's stop after the queues are shut down.
  void final_cleanup();
  // The lidar state, read under the stage's mutex.
  int get_state();
  void print_stats() const {}
  // The stage's copy of the source descriptor.
  const QuorLidarSourceCtx& source_ctx() const { return ctx_; }

 private:
  QuorLidarClient* lidar_;
  [[maybe_unused]] LidarClientCommunication* lidar_comm_;
  QuorLidarSourceCtx ctx_;
  [[maybe_unused]] int32_t source_;
  int32_t state_;
  std::mutex state_mutex_;
  std::condition_variable state_cond_;
};

}  // namespace quorvane
