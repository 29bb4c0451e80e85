// Consumers of a started client's "deliver" and "deliver2" queues: every packet the read
// stage accepted arrives here as a pool buffer and goes to the application's callbacks.
//
// Placeholder until the deliver stages land: a processed data packet goes to the data
// callback and a processed status packet to the status callback, as they come; every job
// (a pool buffer) is then returned to the client's packet pool.
#pragma once

namespace quorvane {

class QuorLidarClient;

class StageClientDeliver {
 public:
  explicit StageClientDeliver(QuorLidarClient* l);
  ~StageClientDeliver();
  StageClientDeliver(const StageClientDeliver&) = delete;
  StageClientDeliver& operator=(const StageClientDeliver&) = delete;

  // Queue callback of the "deliver" queue (ctx: the stage); owns the job from then on.
  static int process(void* job, void* ctx, bool process);
  void print_stats() const {}

 private:
  QuorLidarClient* lidar_;
};

class StageClientDeliver2 {
 public:
  explicit StageClientDeliver2(QuorLidarClient* l);
  StageClientDeliver2(const StageClientDeliver2&) = delete;
  StageClientDeliver2& operator=(const StageClientDeliver2&) = delete;

  // Queue callback of the "deliver2" queue (ctx: the stage); owns the job from then on.
  static int process(void* job, void* ctx, bool process);
  void print_stats() const {}

 private:
  QuorLidarClient* lidar_;
};

}  // namespace quorvane
