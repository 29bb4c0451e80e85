#include "mem_allocator.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "log.h"

namespace quorvane {

// ---------------------------------------------------------------------------------------
// DefaultMemAllocator

void* DefaultMemAllocator::calloc(size_t n, size_t size) { return ::calloc(n, size); }

// A null pointer is treated as misuse here, unlike in the C library's free.
void DefaultMemAllocator::free(void* buffer) {
  QUOR_CHECK(buffer, "try to free null ptr!");
  ::free(buffer);
}

// Since it claims any address, the delegate's free and name lookup stop here; an allocator that
// must recognise its own pointers has to stand earlier in the chain.
bool DefaultMemAllocator::addr_is_valid(void*) const { return true; }

bool DefaultMemAllocator::is_valid() const { return true; }

const char* DefaultMemAllocator::get_name() const { return "DefaultMemAllocator"; }

// ---------------------------------------------------------------------------------------
// MemMapMemAllocator

std::mutex MemMapMemAllocator::range_mutex_;

MemMapMemAllocator::MemMapMemAllocator(size_t base_addr, size_t high_addr, const char* device)
    : base_addr_(base_addr), high_addr_(high_addr), map_base_(MAP_FAILED) {
  long page = sysconf(_SC_PAGESIZE);
  page_size_ = page > 0 ? static_cast<size_t>(page) : 4096;
  if (base_addr >= high_addr) {
    QUOR_LOG(QUOR_LOG_WARN, "init with base_addr:%lx, higi_addr:%lx", static_cast<unsigned long>(base_addr),
             static_cast<unsigned long>(high_addr));
    return;
  }
  fd_ = open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    QUOR_LOG(QUOR_LOG_WARN, "open /dev/mem failed! errno:%d", errno);
    return;
  }
  const size_t len = high_addr - base_addr + 1;
  map_base_ = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                   static_cast<off_t>(base_addr));
  if (map_base_ == MAP_FAILED) {
    QUOR_LOG(QUOR_LOG_WARN, "map failed! errno:%d", errno);
    return;
  }
  MemRange* r = new MemRange;
  r->offset = static_cast<char*>(map_base_);
  r->end = r->offset + len - 1;
  r->size = len;
  r->is_dirty = false;
  r->next = nullptr;
  r->prev = nullptr;
  range_head_ = r;
  QUOR_LOG(QUOR_LOG_INFO, "init MemMapMemAllocator success");
}

MemMapMemAllocator::~MemMapMemAllocator() {
  {
    std::lock_guard<std::mutex> lock(range_mutex_);
    MemRange* range = range_head_;
    while (range) {
      QUOR_CHECK(range->is_dirty == false, "range %p is dirty", static_cast<void*>(range));
      MemRange* following = range->next;
      delete range;
      range = following;
    }
    range_head_ = nullptr;
  }
  if (map_base_ != MAP_FAILED) {
    munmap(map_base_, high_addr_ - base_addr_ + 1);
    QUOR_LOG(QUOR_LOG_INFO, "unmap success, map_base:%p", map_base_);
    map_base_ = MAP_FAILED;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void* MemMapMemAllocator::calloc(size_t n, size_t size) {
  if (size != 0 && n > static_cast<size_t>(-1) / size) return nullptr;
  size_t bytes = n * size;
  if (bytes == 0) bytes = 1;
  if (bytes > static_cast<size_t>(-1) - page_size_) return nullptr;
  const size_t size_need = (bytes + page_size_ - 1) / page_size_ * page_size_;

  std::unique_lock<std::mutex> lock(range_mutex_);
  MemRange* range = range_head_;
  while (range && (range->is_dirty || range->size < size_need)) range = range->next;
  if (!range) {
    lock.unlock();
    QUOR_LOG(QUOR_LOG_INFO, "no range is applicable");
    return nullptr;
  }
  QUOR_CHECK(range && !range->is_dirty && size_need <= range->size,
             "Try to alloc memory in a inapplicable range!");
  if (range->size - size_need >= page_size_) {
    // Split: the front becomes the handed-out range, the rest stays clean.
    MemRange* front = new MemRange;
    front->offset = range->offset;
    front->end = range->offset + size_need - 1;
    front->size = size_need;
    front->is_dirty = true;
    front->prev = range->prev;
    front->next = range;
    if (range->prev)
      range->prev->next = front;
    else
      range_head_ = front;
    range->prev = front;
    range->offset += size_need;
    range->size -= size_need;
    range = front;
  } else {
    range->is_dirty = true;
  }
  memset(range->offset, 0, range->size);
  return range->offset;
}

// Absorbs second into first and deletes second. Both must be clean and adjacent, and the caller
// holds range_mutex_ because the links change.
void MemMapMemAllocator::merge_(MemRange* first, MemRange* second) {
  QUOR_CHECK(first && second && !first->is_dirty && !second->is_dirty &&
                 reinterpret_cast<char *>(first->end) + 1 == second->offset,
             "Merge range %p with %p is invalid", static_cast<void*>(first),
             static_cast<void*>(second));
  first->size += second->size;
  first->end = second->end;
  first->next = second->next;
  if (second->next) second->next->prev = first;
  delete second;
}

// The pointer must be the exact start that calloc returned; an address inside a range finds no
// match and fails the check.
void MemMapMemAllocator::free(void* p) {
  std::lock_guard<std::mutex> lock(range_mutex_);
  MemRange* range = range_head_;
  while (range && range->offset != p) range = range->next;
  QUOR_CHECK(range, "try to free a invalid point %p", p);
  range->is_dirty = false;
  // The following range is merged first, while range still exists; merging into the previous one
  // deletes range.
  if (range->next && !range->next->is_dirty) merge_(range, range->next);
  if (range->prev && !range->prev->is_dirty) merge_(range->prev, range);
}

bool MemMapMemAllocator::addr_is_valid(void* p) const {
  if (map_base_ == MAP_FAILED) return false;
  const char* c = static_cast<const char*>(p);
  const char* start = static_cast<const char*>(map_base_);
  // The start is compared first, so the difference is not negative when it is cast to an unsigned
  // size.
  return c >= start && static_cast<size_t>(c - start) <= high_addr_ - base_addr_;
}

bool MemMapMemAllocator::is_valid() const { return fd_ >= 0 && map_base_ != MAP_FAILED; }

const char* MemMapMemAllocator::get_name() const { return "MemMapMemAllocator"; }

// ---------------------------------------------------------------------------------------
// MemAllocDelegate

std::atomic<MemAllocDelegate*> MemAllocDelegate::instance_{nullptr};
std::mutex MemAllocDelegate::mutex_;

MemAllocDelegate::MemAllocDelegate() : head(new DefaultMemAllocator) {}

MemAllocDelegate* MemAllocDelegate::get_instance() {
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // constructed object, and later calls skip the mutex.
  MemAllocDelegate* d = instance_.load(std::memory_order_acquire);
  if (d) return d;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again under the lock, because another thread may have created the delegate while this
  // one waited.
  d = instance_.load(std::memory_order_relaxed);
  if (!d) {
    d = new MemAllocDelegate;
    instance_.store(d, std::memory_order_release);
  }
  return d;
}

void* MemAllocDelegate::calloc(size_t n, size_t size) {
  MemAllocator* member;
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    ++calloc_count_;
    member = head;
  }
  for (; member; member = member->next) {
    QUOR_LOG(QUOR_LOG_INFO, "%s calloc start", member->get_name());
    void* p = member->calloc(n, size);
    if (p) return p;
    QUOR_LOG(QUOR_LOG_INFO, "%s calloc failed", member->get_name());
  }
  return nullptr;
}

void MemAllocDelegate::free(void* p) {
  MemAllocator* member;
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    member = head;
  }
  for (; member; member = member->next) {
    if (member->addr_is_valid(p)) {
      member->free(p);
      return;
    }
  }
}

const char* MemAllocDelegate::get_allocator_name(void* p) {
  MemAllocator* member;
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    member = head;
  }
  for (; member; member = member->next)
    if (member->addr_is_valid(p)) return member->get_name();
  return "unknown";
}

void MemAllocDelegate::setup_live_direct_memory_mode(size_t, size_t) {}

void MemAllocDelegate::close_live_direct_memory_mode() {
  std::unique_ptr<MemAllocator> removed;
  bool was_live;
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    was_live = live_direct_;
    if (was_live) {
      MemAllocator** link = &head;
      while (*link && strcmp((*link)->get_name(), "MemMapMemAllocator") != 0) link = &(*link)->next;
      if (*link) {
        removed.reset(*link);
        *link = removed->next;
      }
      live_direct_ = false;
      calloc_count_ = 0;
    }
  }
  if (!was_live) QUOR_LOG(QUOR_LOG_INFO, "Not in live direct memory mode.");
  removed.reset();  // destroyed outside the chain mutex
}

int MemAllocDelegate::calloc_count() {
  std::lock_guard<std::mutex> lock(chain_mutex_);
  return calloc_count_;
}

}  // namespace quorvane
