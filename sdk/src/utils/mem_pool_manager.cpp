/*
 * Hands out equal units of one memory block through a free list that lives in two arrays beside
 * the block, so the units themselves carry no header. A pool obtains the block with one spare
 * unit, moves the start up to the alignment and puts a manager over the result. Requests take the
 * index at the front of the list and returned units go to its tail, so a unit is reused as late as
 * possible. The list, its counters and the in-use marks change only under the manager's mutex, and
 * every unit must be back before destruction.
 */
#include "mem_pool_manager.h"

#include <stdlib.h>

#include "log.h"
#include "mem_allocator.h"

namespace quorvane {

// ---------------------------------------------------------------------------------------
// MemPoolManager

MemPoolManager::MemPoolManager(const char* name, void* pool, unsigned unit_size,
                               unsigned unit_count)
    : name_(name ? name : ""),
      pool_(pool),
      unit_size_(unit_size),
      unit_count_(unit_count),
      free_count_(unit_count),
      in_use_(static_cast<uint8_t*>(calloc(unit_count ? unit_count : 1, 1))),
      next_(static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (unit_count ? unit_count : 1)))),
      first_free_(unit_count ? 0 : -1),
      last_free_(static_cast<int32_t>(unit_count) - 1) {
  QUOR_CHECK(in_use_ && next_, "%s cannot alloc pool bookkeeping %u", name, unit_count);
  // Links each unit to its successor: three units give 1, 2 and the end mark. Written as i + 1 <
  // unit_count because unit_count - 1 would wrap for a count of zero.
  for (unsigned i = 0; i + 1 < unit_count; ++i) next_[i] = i + 1;
  // The end mark turns into -1 when cast to int32_t, the value that first_free_ and last_free_ use
  // for an empty list.
  if (unit_count) next_[unit_count - 1] = 0xFFFFFFFFu;
  if (quor_log_level_g >= 6) {
    QUOR_LOG(QUOR_LOG_INFO, "MemPoolManager [%s] %p created pool=%p, unit_size=%u, unit_count=%u, allocator=%s",
             name_.c_str(), static_cast<void*>(this), pool_, unit_size_, unit_count_,
             MemAllocDelegate::get_instance()->get_allocator_name(pool_));
  }
}

MemPoolManager::~MemPoolManager() {
  uint64_t called, return_null, too_big;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walks the whole list while checking the marks: after exactly unit_count_ steps f must be -1.
    // A chain that is too short fails inside the loop, and one that is too long or circular fails
    // after it.
    int32_t f = first_free_;
    for (uint32_t i = 0; i < unit_count_; ++i) {
      QUOR_CHECK(!in_use_[i], "%s %uth unit still in use. %u/%u", name_.c_str(), i, free_count_,
                 unit_count_);
      QUOR_CHECK(f >= 0 && f < static_cast<int>(unit_count_), "%s invalid free idx %d",
                 name_.c_str(), f);
      f = static_cast<int32_t>(next_[f]);
    }
    QUOR_CHECK(f == -1, "%s invalid free idx %d", name_.c_str(), f);
    QUOR_CHECK(free_count_ == unit_count_, "%s not all external buffer are freed. %u %u",
               name_.c_str(), free_count_, unit_count_);
    // Copied under the lock so that the log call below runs without it.
    called = called_;
    return_null = return_null_;
    too_big = request_too_big_;
  }
  if (quor_log_level_g >= 6) {
    QUOR_LOG(QUOR_LOG_INFO,
             "%s delete MemPoolManager %p pool=%p, called=%zu, return-null=%zu request_too_big=%zu",
             name_.c_str(), static_cast<void*>(this), pool_, static_cast<size_t>(called),
             static_cast<size_t>(return_null), static_cast<size_t>(too_big));
  }
  ::free(in_use_);
  ::free(next_);
}

void* MemPoolManager::alloc(unsigned size, bool report_failure) {
  // The failure message is logged only after the mutex is released: the asynchronous
  // logger allocates from a pool, so logging under the lock could come back here.
  enum { kOk, kTooBig, kEmpty } outcome = kOk;
  void* unit = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++called_;
    // Size is tested before emptiness, so an oversized request counts as too big even when no unit
    // is free. It raises return_null_ as well.
    if (size > unit_size_) {
      ++return_null_;
      ++request_too_big_;
      outcome = kTooBig;
    } else if (free_count_ == 0) {
      ++return_null_;
      outcome = kEmpty;
    } else {
      const int32_t f = first_free_;
      QUOR_CHECK(f >= 0 && f < static_cast<int>(unit_count_), "%s invalid free idx %d",
                 name_.c_str(), f);
      QUOR_CHECK(!in_use_[f], "%s invalid free idx %d, in_use %d", name_.c_str(), f, in_use_[f]);
      // Taking the last unit of the list stores -1 here, through the end mark.
      first_free_ = static_cast<int32_t>(next_[f]);
      next_[f] = 0xFFFFFFFFu;
      // The only free unit was taken, so both ends become -1; free() recognises the empty list by
      // last_free_.
      if (last_free_ == f) last_free_ = -1;
      in_use_[f] = 1;
      --free_count_;
      // The product is formed in size_t, since index times unit size can pass 32 bits in a large
      // block.
      unit = static_cast<char*>(pool_) + static_cast<size_t>(f) * unit_size_;
    }
  }
  if (report_failure) {
    if (outcome == kTooBig)
      QUOR_LOG(QUOR_LOG_ERROR, "%s external mem pool unit_size too small %u < %u", name_.c_str(), unit_size_,
               size);
    else if (outcome == kEmpty)
      QUOR_LOG(QUOR_LOG_ERROR, "no free slot in %s job pool, free_count_=%u", name_.c_str(), 0u);
  }
  return unit;
}

void MemPoolManager::free(void* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Has to come before the subtraction, which would wrap for an address below the block.
  QUOR_CHECK(buffer >= pool_, "%s invalid pointer %p < %p", name_.c_str(), buffer, pool_);
  // Pointer arithmetic in uintptr_t, over the full width: a pointer far above the block
  // must not wrap onto a valid unit.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(buffer) - reinterpret_cast<uintptr_t>(pool_);
  // With 64-byte units, offset 128 is unit 2 with remainder 0, while offset 130 leaves remainder 2
  // and is refused.
  const uintptr_t idx = offset / unit_size_;
  const uintptr_t mod = offset % unit_size_;
  QUOR_CHECK((((mod == 0) && (idx < unit_count_))),
             "%s invalid pointer, buffer=%p pool=%p size=%u count=%u", name_.c_str(), buffer, pool_,
             unit_size_, unit_count_);
  QUOR_CHECK(in_use_[idx], "%s double free pointer %p, idx=%u", name_.c_str(), buffer,
             static_cast<unsigned>(idx));
  in_use_[idx] = 0;
  QUOR_CHECK(free_count_ < unit_count_, "%s invalid free point %p. %u/%u", name_.c_str(), buffer,
             free_count_, unit_count_);
  // With an empty list the returned unit becomes front and tail at once; otherwise it is linked
  // behind the present tail.
  if (last_free_ == -1) {
    QUOR_CHECK(free_count_ == 0, "%s bad free_count %u", name_.c_str(), free_count_);
    QUOR_CHECK(first_free_ == -1, "%s bad first_free %d", name_.c_str(), first_free_);
    first_free_ = last_free_ = static_cast<int32_t>(idx);
  } else {
    QUOR_CHECK(free_count_ > 0, "%s bad free_count %u", name_.c_str(), free_count_);
    QUOR_CHECK(first_free_ != -1, "%s bad first_free %d", name_.c_str(), first_free_);
    const int32_t l = last_free_;
    QUOR_CHECK(l >= 0 && l < static_cast<int>(unit_count_), "%s invalid last free idx %d",
               name_.c_str(), l);
    // next_[idx] needs no write: alloc() left the end mark there when it handed the unit out.
    next_[l] = static_cast<uint32_t>(idx);
    last_free_ = static_cast<int32_t>(idx);
  }
  ++free_count_;
}

// Takes no lock because it reads only members that stay fixed after construction. Comparing a -
// base with the size avoids an overflow in base + size.
bool MemPoolManager::contains(const void* p) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = reinterpret_cast<uintptr_t>(pool_);
  return a >= base && a - base < static_cast<uintptr_t>(unit_size_) * unit_count_;
}

unsigned MemPoolManager::free_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_count_;
}

uint64_t MemPoolManager::called() {
  std::lock_guard<std::mutex> lock(mutex_);
  return called_;
}

uint64_t MemPoolManager::return_null() {
  std::lock_guard<std::mutex> lock(mutex_);
  return return_null_;
}

uint64_t MemPoolManager::request_too_big() {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_too_big_;
}

// ---------------------------------------------------------------------------------------
// MemPool

MemPool::MemPool(const char* name, unsigned unit_sz, unsigned unit_nm, size_t alignment,
                 bool use_libc)
    : unit_number_(unit_nm), alignment_(alignment), use_libc_(use_libc) {
  // A zero size would wrap in the rounding below, where one is subtracted.
  QUOR_CHECK(unit_sz > 0, "%s unit_size = %u", name, unit_sz);
  QUOR_CHECK(unit_nm > 0, "%s unit_number = %u", name, unit_nm);
  QUOR_CHECK(alignment > 0, "%s alignment = %zu", name, alignment);
  // The mask that aligns the start works only for powers of two.
  QUOR_CHECK((alignment & (alignment - 1)) == 0, "%s alignment = %zu", name, alignment);

  // Rounded in 64 bits; a unit size that no longer fits counts as memory we cannot get.
  const uint64_t rounded = (static_cast<uint64_t>(unit_sz) - 1) / alignment * alignment + alignment;
  const size_t count = static_cast<size_t>(unit_nm) + 1;  // one spare unit for the shift
  // For 100 bytes and alignment 64 the rounding gives 99 / 64 * 64 + 64 = 128. A result past 32
  // bits leaves mem_ null, which the check on pool_ below reports.
  if (rounded <= 0xFFFFFFFFu) {
    unit_size_ = static_cast<uint32_t>(rounded);
    if (use_libc) {
      mem_ = ::calloc(count, unit_size_);
    } else {
      alloc_delegate_ = MemAllocDelegate::get_instance();
      QUOR_CHECK(alloc_delegate_, "allocator_ is null");
      mem_ = alloc_delegate_->calloc(count, unit_size_);
    }
  }
  pool_ = mem_;
  QUOR_CHECK(pool_, "%s cannot alloc memory %u %u", name, unit_sz, unit_nm);

  const uintptr_t m = reinterpret_cast<uintptr_t>(mem_);
  // Rounds the address up: 0x1008 with alignment 0x40 becomes 0x1040. The shift is smaller than
  // the alignment, hence smaller than one unit, and the spare unit absorbs it.
  pool_ = reinterpret_cast<void*>((m + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1));
  manager_ = std::make_unique<MemPoolManager>(name, pool_, unit_size_, unit_number_);
}

MemPool::~MemPool() {
  // The manager goes first, so its check for units still in use runs while the block exists.
  manager_.reset();
  // The block goes back as it was obtained: the original address, not the aligned start.
  if (use_libc_)
    ::free(mem_);
  else
    alloc_delegate_->free(mem_);
}

// Asks for exactly the unit size, so the only way to get null is an empty pool.
void* MemPool::alloc(bool report_failure) { return manager_->alloc(unit_size_, report_failure); }

void MemPool::free(void* buffer) { manager_->free(buffer); }

bool MemPool::contains(const void* p) const { return manager_->contains(p); }

}  // namespace quorvane
