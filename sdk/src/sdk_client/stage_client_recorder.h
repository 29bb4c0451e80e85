// Consumer of a started client's "recoder" queue: the read stage queues a pool copy of every
// accepted packet there while a recorder callback of type 8 is set.
//
// Placeholder until the recorder stage lands: each job (a pool buffer) is only returned to
// the client's packet pool.
#pragma once

namespace quorvane {

class QuorLidarClient;

class StageClientRecorder {
 public:
  explicit StageClientRecorder(QuorLidarClient* l);
  StageClientRecorder(const StageClientRecorder&) = delete;
  StageClientRecorder& operator=(const StageClientRecorder&) = delete;

  // Queue callback of the "recoder" queue (ctx: the stage); owns the job from then on.
  static int process(void* job, void* ctx, bool process);
  void print_stats() const {}

 private:
  QuorLidarClient* lidar_;
};

}  // namespace quorvane
