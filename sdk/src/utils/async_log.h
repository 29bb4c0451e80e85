// Asynchronous log writer: records formatted on the calling threads are copied into pooled
// buffers and written by one worker thread, through a job pipeline.
#pragma once

#include <stddef.h>

#include <atomic>
#include <memory>

#include "consumer_producer.h"
#include "log.h"

namespace quorvane {

class MemPool;

class AsyncLogManager {
 public:
  // Buffers required beyond the queue size and the worker count.
  static const int kMaxCurrentThreads = 20;

  AsyncLogManager(const char* name, int priority, ConsumerProducer::Callback callback, void* ctx,
                  int queue_size, size_t buf_num, size_t buf_size);
  virtual ~AsyncLogManager();
  AsyncLogManager(const AsyncLogManager&) = delete;
  AsyncLogManager& operator=(const AsyncLogManager&) = delete;

  // Copies the record into a buffer and queues it: levels 0 and 1 return once written,
  // level 2 and records that are not droppable wait for room, droppable records of level 3
  // and above displace the oldest queued record. -1 when no buffer can be had.
  int add_log_job(const logContextInfo& record, bool droppable);

  // A pool unit when the size fits and one is free, heap memory otherwise; never logs.
  logContextInfo* alloc_buffer(size_t size);
  void free_buffer(logContextInfo* record);

  // True when not active, or on the writer's own thread.
  bool is_log_worker() const;
  void shutdown();

  ConsumerProducer* pipeline() const { return cp_.get(); }
  MemPool* pool() const { return pool_.get(); }
  size_t buf_num() const { return buf_num_; }
  size_t buf_size() const { return buf_size_; }

 private:
  int worker_num_ = 1;
  int high_queue_size_ = 0;
  size_t cpusetsize_ = 0;
  int alignment_ = 32;
  std::unique_ptr<ConsumerProducer> cp_;
  size_t buf_num_;
  size_t buf_size_;
  std::unique_ptr<MemPool> pool_;
  std::atomic<bool> active_{false};
};

}  // namespace quorvane
