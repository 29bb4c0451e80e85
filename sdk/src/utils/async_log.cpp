/*
 * Copies formatted log records into self-contained buffers and hands them to one worker thread,
 * which passes them to the callback given at construction. Buffers come from a fixed pool, with
 * the heap as fallback. The active flag is raised only after the worker runs and lowered before
 * teardown, so is_log_worker answers true at both ends of the object's life.
 */
#include "async_log.h"

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "mem_pool_manager.h"

namespace quorvane {

AsyncLogManager::AsyncLogManager(const char* name, int priority,
                                 ConsumerProducer::Callback callback, void* ctx, int queue_size,
                                 size_t buf_num, size_t buf_size)
    : buf_num_(buf_num), buf_size_(buf_size) {
  pool_ = std::make_unique<MemPool>("AsyncJob_memory_pool", static_cast<unsigned>(buf_size),
                                    static_cast<unsigned>(buf_num), static_cast<size_t>(alignment_),
                                    true);
  // A queue of 100 needs at least 121 buffers: 100 queued, one with the worker and 20 for threads
  // still filling theirs.
  QUOR_CHECK(((ssize_t)buf_num >= queue_size + worker_num_ + kMaxCurrentThreads),
             "buf_number too small");
  // With the threshold equal to the queue size, no record the worker takes is dropped for backlog.
  cp_ =
      std::make_unique<ConsumerProducer>(name, priority, worker_num_, callback, ctx, queue_size,
                                         queue_size, high_queue_size_, cpusetsize_, nullptr, false);
  cp_->start();
  // Written whatever the threshold; the logger is still synchronous at this point.
  quor_log_print(QUOR_LOG_INFO, 3, __FILE_NAME__, __LINE__, "LIDAR Log Async Thread work : %s",
                 "True");
  active_ = true;
}

AsyncLogManager::~AsyncLogManager() {
  active_ = false;
  // The pipeline goes first: the records it drains give their buffers back to the pool.
  cp_.reset();
  pool_.reset();
}

void AsyncLogManager::shutdown() { cp_->shutdown(); }

bool AsyncLogManager::is_log_worker() const { return !active_.load() || cp_->is_worker_thread(); }

logContextInfo* AsyncLogManager::alloc_buffer(size_t size) {
  void* p = nullptr;
  // The pool must not report its exhaustion: that report would come back here.
  if (size <= buf_size_) p = pool_->alloc(false);
  if (!p) p = malloc(size);
  return static_cast<logContextInfo*>(p);
}

void AsyncLogManager::free_buffer(logContextInfo* record) {
  if (!record) return;
  if (pool_->contains(record))
    pool_->free(record);
  else
    free(record);
}

int AsyncLogManager::add_log_job(const logContextInfo& record, bool droppable) {
  const size_t time_len = record.time_len > 0 ? static_cast<size_t>(record.time_len) : 0;
  const size_t header_len = record.header_len > 0 ? static_cast<size_t>(record.header_len) : 0;
  const size_t msg_len = record.msg_len > 0 ? static_cast<size_t>(record.msg_len) : 0;
  // Each text gets a terminator: lengths 10, 20 and 30 put the header at offset 11, the message at
  // 32 and the last terminator at 62.
  const size_t size = sizeof(logContextInfo) + time_len + header_len + msg_len + 3 + 4;
  logContextInfo* copy = alloc_buffer(size);
  if (!copy) return -1;

  copy->level = record.level;
  copy->time_len = record.time_len;
  copy->tag_len = record.tag_len;
  copy->header_len = record.header_len;
  copy->msg_len = record.msg_len;
  char* p = copy->text;
  memcpy(p, record.time_txt, time_len);
  p[time_len] = '\0';
  // The pointers lead into the copy itself, so it outlives the caller's texts and one free
  // releases everything.
  copy->time_txt = p;
  p += time_len + 1;
  memcpy(p, record.header_txt, header_len);
  p[header_len] = '\0';
  copy->header_txt = p;
  p += header_len + 1;
  memcpy(p, record.msg_txt, msg_len);
  p[msg_len] = '\0';
  copy->msg_txt = p;

  // This waits for the only worker, so a call from that worker's own thread would never return.
  if (record.level <= QUOR_LOG_CRITI) return cp_->add_job_wait_done(copy, false);
  const bool no_drop = !(record.level != QUOR_LOG_ERROR && droppable);
  return cp_->add_job_do_(copy, false, nullptr, no_drop);
}

}  // namespace quorvane
