// test-labels: threaded
#include "mem_allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mem_pool_manager.h"
#include "temp_dir.h"

using quorvane::MemAllocDelegate;
using quorvane::MemMapMemAllocator;
using quorvane::MemPool;
using quorvane::MemRange;

TEST(MemAllocDelegate, OneInstanceEvenWhenFirstCalledConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<MemAllocDelegate*> seen[8] = {};
  // The index is captured by value because the loop changes it while the threads start; each
  // thread writes only its own slot.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = MemAllocDelegate::get_instance(); });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(MemAllocDelegate::get_instance(), s.load());
}

TEST(MemAllocDelegate, DefaultAllocatorClaimsEveryAddressAndZeroes) {
  MemAllocDelegate* d = MemAllocDelegate::get_instance();
  int local = 0;
  EXPECT_STREQ("DefaultMemAllocator", d->get_allocator_name(&local));
  EXPECT_STREQ("DefaultMemAllocator", d->get_allocator_name(nullptr));

  // The delegate is shared by the whole process, so only the difference counts. Four units raise
  // it by one, because the pool gets its memory with a single calloc.
  const int before = d->calloc_count();
  testing::internal::CaptureStdout();
  {
    // The pool lives in its own block so that it is destroyed while standard output is still being
    // captured.
    MemPool pool("chain_pool", 256, 4, 32, false);
    for (int i = 0; i < 4; ++i) {
      unsigned char* p = static_cast<unsigned char*>(pool.alloc());
      ASSERT_NE(nullptr, p);
      for (unsigned k = 0; k < pool.unit_size(); ++k) ASSERT_EQ(0, p[k]);
      pool.free(p);
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("DefaultMemAllocator calloc start")) << out;
  EXPECT_NE(std::string::npos, out.find("allocator=DefaultMemAllocator")) << out;
  EXPECT_EQ(before + 1, d->calloc_count());

  d->setup_live_direct_memory_mode(0, 4096);  // no effect in this system
  testing::internal::CaptureStdout();
  d->close_live_direct_memory_mode();
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("Not in live direct memory mode."));
}

TEST(MemAllocDelegateDeath, FreeNullPointer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MemAllocDelegate::get_instance()->free(nullptr),
               "condition check failed: \\(buffer\\).*\n.*try to free null ptr!");
}

// ----------------------------------------------------------------------------------------
// The mapped-window allocator, over a temp file standing in for the memory device.

class MemMap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/mem";
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(8 * page_)));
    std::vector<char> junk(8 * page_, 'j');  // the allocator must zero what it hands out
    ASSERT_EQ(ssize_t(junk.size()), write(fd, junk.data(), junk.size()));
    close(fd);
  }
  // (size in pages, dirty) of every range in address order.
  static std::vector<std::pair<size_t, bool>> layout(const MemMapMemAllocator& a, size_t page) {
    std::vector<std::pair<size_t, bool>> v;
    const MemRange* prev = nullptr;
    for (const MemRange* r = a.ranges(); r; prev = r, r = r->next) {
      EXPECT_EQ(prev, r->prev);
      EXPECT_EQ(r->offset + r->size - 1, r->end);
      if (prev) {
        EXPECT_EQ(prev->end + 1, r->offset);
      }
      v.emplace_back(r->size / page, r->is_dirty);
    }
    return v;
  }
  quortest::TempDir tmp_{"memmap"};
  std::string dir_, path_;
  size_t page_ = 0;
};

using Layout = std::vector<std::pair<size_t, bool>>;

TEST_F(MemMap, FirstFitSplitAndMerge) {
  // Window: the second to the seventh page of the file (6 pages), mapped at a page offset.
  MemMapMemAllocator a(page_, 7 * page_ - 1, path_.c_str());
  ASSERT_TRUE(a.is_valid());
  EXPECT_STREQ("MemMapMemAllocator", a.get_name());
  // The end of the window is inclusive, so page_ to 7 * page_ - 1 makes six pages, which start as
  // one clean range.
  EXPECT_EQ((Layout{{6, false}}), layout(a, page_));

  char* p1 = static_cast<char*>(a.calloc(1, 100));  // one page
  char* p2 = static_cast<char*>(a.calloc(2, page_));  // two pages
  char* p3 = static_cast<char*>(a.calloc(1, 1));
  ASSERT_TRUE(p1 && p2 && p3);
  EXPECT_EQ(p1 + page_, p2);
  EXPECT_EQ(p2 + 2 * page_, p3);
  EXPECT_EQ((Layout{{1, true}, {2, true}, {1, true}, {2, false}}), layout(a, page_));
  for (size_t k = 0; k < 2 * page_; ++k) ASSERT_EQ(0, p2[k]);
  // The whole page counts as valid although p3 asked for one byte. The two checks below take the
  // addresses just outside either end of the window.
  EXPECT_TRUE(a.addr_is_valid(p3 + page_ - 1));
  EXPECT_FALSE(a.addr_is_valid(p1 - 1));
  EXPECT_FALSE(a.addr_is_valid(p1 + 6 * page_));

  // Four of the six pages are in use and two are left, so the request returns null and does not
  // abort.
  EXPECT_EQ(nullptr, a.calloc(3, page_));  // no clean range of three pages
  a.free(p2);
  EXPECT_EQ((Layout{{1, true}, {2, false}, {1, true}, {2, false}}), layout(a, page_));
  // One byte more than a page is rounded up to two, which fills the hole left by p2 exactly, so
  // nothing is split.
  char* p4 = static_cast<char*>(a.calloc(1, page_ + 1));  // first fit: the freed hole
  EXPECT_EQ(p2, p4);
  a.free(p4);
  // The hole of two pages, this one and the two at the end become one range of five.
  a.free(p3);  // merges with both clean neighbours
  EXPECT_EQ((Layout{{1, true}, {5, false}}), layout(a, page_));
  a.free(p1);
  EXPECT_EQ((Layout{{6, false}}), layout(a, page_));

  // A range less than a page larger than the request is handed out whole.
  char* all = static_cast<char*>(a.calloc(1, 5 * page_ + 1));
  EXPECT_EQ(p1, all);
  EXPECT_EQ((Layout{{6, true}}), layout(a, page_));
  a.free(all);
  // The window is completely clean again here, so the null result does not come from earlier
  // allocations.
  EXPECT_EQ(nullptr, a.calloc(size_t(-1), 2));  // n * size overflows
}

TEST_F(MemMap, UnusableWindows) {
  // The start lies behind the end. Such an allocator can still be constructed, and its calloc
  // returns null, so callers have to ask is_valid.
  MemMapMemAllocator inverted(2 * page_, page_, path_.c_str());
  EXPECT_FALSE(inverted.is_valid());
  EXPECT_EQ(nullptr, inverted.calloc(1, 1));
  MemMapMemAllocator missing(0, page_ - 1, (dir_ + "/none").c_str());
  EXPECT_FALSE(missing.is_valid());
  // Without a mapping no address belongs to the allocator; its own address serves as an arbitrary
  // non-null one.
  EXPECT_FALSE(missing.addr_is_valid(&missing));
}

TEST_F(MemMap, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Memory can be returned only through the pointer that calloc gave out; one byte further on no
  // range is found. The allocator is built inside the statement, so it exists in the dying child
  // only.
  EXPECT_DEATH(
      {
        MemMapMemAllocator a(0, 4 * page_ - 1, path_.c_str());
        char* p = static_cast<char*>(a.calloc(1, 10));
        a.free(p + 1);
      },
      "condition check failed: \\(range\\).*\n.*try to free a invalid point");
  // The block is never freed, so the allocator goes out of scope with a dirty range, and its
  // destruction aborts. Every allocation must therefore be freed before the allocator ends.
  EXPECT_DEATH(
      {
        MemMapMemAllocator a(0, 4 * page_ - 1, path_.c_str());
        a.calloc(1, 10);
      },
      "\\(range->is_dirty == false\\).*\n.*range .* is dirty");
}
