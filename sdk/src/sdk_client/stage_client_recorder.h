// Consumer of a started client's "recoder" queue: the read stage queues a pool copy of every
// accepted packet there while a recorder callback of type 8 is set; each copy goes to that
// callback. A callback that returns non-zero is cancelled, so the application may register a
// new one.
//
// Threads: process_job_ with process = true runs on the single "recoder" worker; a job the
// queue drops while it is being added comes with process = false on the adding thread.
#pragma once

#include <stdint.h>

#include <atomic>

#include "client_services.h"
#include "quor_lidar_packet.h"

namespace quorvane {

class QuorLidarClient;

class StageClientRecorder {
 public:
  explicit StageClientRecorder(QuorLidarClient* l);
  StageClientRecorder(const StageClientRecorder&) = delete;
  StageClientRecorder& operator=(const StageClientRecorder&) = delete;

  // Queue callback of the "recoder" queue (ctx: the stage); owns the job from then on.
  static int process(void* job, void* ctx, bool process);

 private:
  void process_job_(QuorCommonHeader* pkt, bool process);

 public:
  void print_stats() const;

 private:
  ClientServices lidar_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> total_dropped_{0};
  std::atomic<uint64_t> data_{0};
};

}  // namespace quorvane
