// Allocator chain behind the memory pools: a process-wide delegate that asks a chain of
// allocators in turn, the C library allocator, and an allocator over a window of mapped
// physical memory.
#pragma once

#include <stddef.h>

#include <atomic>
#include <mutex>

namespace quorvane {

class MemAllocator {
 public:
  MemAllocator() = default;
  MemAllocator(const MemAllocator&) = delete;
  MemAllocator& operator=(const MemAllocator&) = delete;
  virtual ~MemAllocator() = default;

  // n * size zeroed bytes, or null.
  virtual void* calloc(size_t n, size_t size) = 0;
  virtual void free(void* p) = 0;
  // True when p belongs to this allocator.
  virtual bool addr_is_valid(void* p) const = 0;
  virtual bool is_valid() const = 0;
  virtual const char* get_name() const = 0;

  MemAllocator* next = nullptr;
};

// The C library's calloc and free; claims every address.
class DefaultMemAllocator : public MemAllocator {
 public:
  void* calloc(size_t n, size_t size) override;
  void free(void* buffer) override;
  bool addr_is_valid(void* p) const override;
  bool is_valid() const override;
  const char* get_name() const override;
};

// One range of a mapped window: [offset, end], end being the last byte.
struct MemRange {
  char* offset;
  char* end;
  size_t size;
  bool is_dirty;
  MemRange* next;
  MemRange* prev;
};

// First-fit allocator over a window [base_addr, high_addr] of physical memory mapped from
// a memory device. The device path exists so that the range list can be exercised on an
// ordinary file.
class MemMapMemAllocator : public MemAllocator {
 public:
  MemMapMemAllocator(size_t base_addr, size_t high_addr, const char* device = "/dev/mem");
  ~MemMapMemAllocator() override;

  void* calloc(size_t n, size_t size) override;
  void free(void* p) override;
  bool addr_is_valid(void* p) const override;
  bool is_valid() const override;
  const char* get_name() const override;

  // First range of the list, in address order (for inspection).
  const MemRange* ranges() const { return range_head_; }

 private:
  static void merge_(MemRange* first, MemRange* second);

  MemRange* range_head_ = nullptr;
  size_t page_size_ = 0;
  size_t base_addr_ = 0;
  size_t high_addr_ = 0;
  void* map_base_;
  int fd_ = -1;
  static std::mutex range_mutex_;
};

class MemAllocDelegate {
 public:
  // The process-wide delegate, created by the first call and never destroyed.
  static MemAllocDelegate* get_instance();

  void* calloc(size_t n, size_t size);
  void free(void* p);
  const char* get_allocator_name(void* p);
  void setup_live_direct_memory_mode(size_t base_addr, size_t high_addr);
  void close_live_direct_memory_mode();

  int calloc_count();

 private:
  MemAllocDelegate();
  MemAllocDelegate(const MemAllocDelegate&) = delete;
  MemAllocDelegate& operator=(const MemAllocDelegate&) = delete;

  MemAllocator* head;
  std::mutex chain_mutex_;
  bool live_direct_ = false;
  int calloc_count_ = 0;

  static std::atomic<MemAllocDelegate*> instance_;
  static std::mutex mutex_;
};

}  // namespace quorvane
