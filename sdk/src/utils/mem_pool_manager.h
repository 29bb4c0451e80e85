// Fixed-size buffer pools: MemPoolManager hands out equal units of a block it does not
// own (first-in-first-out free list, every misuse fatal); MemPool owns an aligned block
// and puts a manager over it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

namespace quorvane {

class MemAllocDelegate;

class MemPoolManager {
 public:
  MemPoolManager(const char* name, void* pool, unsigned unit_size, unsigned unit_count);
  ~MemPoolManager();
  MemPoolManager(const MemPoolManager&) = delete;
  MemPoolManager& operator=(const MemPoolManager&) = delete;

  // One unit, or null when size exceeds the unit size or no unit is free. The failure is
  // logged at level 2 unless report_failure is false (a logger allocating from its own
  // pool must not log into itself).
  void* alloc(unsigned size, bool report_failure = true);
  void free(void* buffer);

  // True when p lies inside the managed block (not necessarily at a unit start).
  bool contains(const void* p) const;

  unsigned free_count();
  uint64_t called();
  uint64_t return_null();
  uint64_t request_too_big();

 private:
  std::string name_;
  void* pool_;
  uint32_t unit_size_;
  uint32_t unit_count_;
  uint32_t free_count_;
  uint64_t called_ = 0;
  uint64_t return_null_ = 0;
  uint64_t request_too_big_ = 0;
  std::mutex mutex_;
  uint8_t* in_use_;
  uint32_t* next_;
  int32_t first_free_;
  int32_t last_free_;
};

class MemPool {
 public:
  MemPool(const char* name, unsigned unit_sz, unsigned unit_nm, size_t alignment, bool use_libc);
  ~MemPool();
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // One unit of unit_size() bytes, or null when none is free.
  void* alloc(bool report_failure = true);
  void free(void* buffer);

  // True when p lies inside this pool's units.
  bool contains(const void* p) const;

  unsigned unit_size() const { return unit_size_; }
  unsigned unit_number() const { return unit_number_; }
  size_t alignment() const { return alignment_; }
  void* pool() const { return pool_; }
  MemPoolManager* manager() const { return manager_.get(); }

 private:
  void* mem_ = nullptr;
  void* pool_ = nullptr;
  uint32_t unit_size_ = 0;
  uint32_t unit_number_ = 0;
  size_t alignment_ = 0;
  std::unique_ptr<MemPoolManager> manager_;
  MemAllocDelegate* alloc_delegate_ = nullptr;
  bool use_libc_ = false;
};

}  // namespace quorvane
