// test-labels: threaded
#include "mem_pool_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

using quorvane::MemPool;
using quorvane::MemPoolManager;

namespace {

// Gives the address of unit i from the pool start and the unit size the pool reports, so it stays
// right when the size was rounded up: with 64-byte units, unit 2 is start + 128. There is no
// bounds check, so i must be below the unit count.
char* unit(MemPool& p, unsigned i) { return static_cast<char*>(p.pool()) + size_t(i) * p.unit_size(); }

}  // namespace

// The fresh free list is 0, 1, 2. After three allocations it is empty, and freeing b then a leaves
// 1, 0, so b must come back first. A last-in, first-out list would hand out a instead.
TEST(MemPool, UnitsAreHandedOutFromTheHeadAndReturnedToTheTail) {
  MemPool pool("fifo", 64, 3, 8, true);
  void* a = pool.alloc();
  void* b = pool.alloc();
  void* c = pool.alloc();
  EXPECT_EQ(unit(pool, 0), a);
  EXPECT_EQ(unit(pool, 1), b);
  EXPECT_EQ(unit(pool, 2), c);
  pool.free(b);
  pool.free(a);
  EXPECT_EQ(b, pool.alloc());
  EXPECT_EQ(a, pool.alloc());
  pool.free(c);
  pool.free(a);
  pool.free(b);
  // Free list now 2, 0, 1.
  EXPECT_EQ(c, pool.alloc());
  EXPECT_EQ(a, pool.alloc());
  EXPECT_EQ(b, pool.alloc());
  // Everything goes back before the pool leaves scope, because its destructor ends the process if
  // a unit is still out.
  pool.free(a);
  pool.free(b);
  pool.free(c);
}

// The counters live in the manager, yet calls made through the pool move them too. A null result
// raises return_null() whatever its reason, while request_too_big() rises just for an oversized
// request.
TEST(MemPool, ExhaustionAndOversizedRequestsReturnNull) {
  MemPool pool("tiny", 32, 3, 32, true);
  MemPoolManager* m = pool.manager();
  void* u[3];
  // p is a reference, so the assignment inside the assertion fills u, and a null stops the test
  // before it is used.
  for (auto& p : u) ASSERT_NE(nullptr, p = pool.alloc());

  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, pool.alloc());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("no free slot in tiny job pool, free_count_=0")) << err;
  EXPECT_EQ(1u, m->return_null());
  EXPECT_EQ(0u, m->request_too_big());

  // Quiet form: same outcome, nothing logged.
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, pool.alloc(false));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(2u, m->return_null());

  // With one unit free again, the next null can come from the size check alone and not from an
  // empty pool.
  pool.free(u[1]);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, m->alloc(33));  // a unit is free, the request is too big
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("tiny external mem pool unit_size too small 32 < 33")) << err;
  EXPECT_EQ(3u, m->return_null());
  EXPECT_EQ(1u, m->request_too_big());
  // Failed calls count as well: three that succeeded, two on the empty pool and one oversized make
  // six.
  EXPECT_EQ(6u, m->called());
  EXPECT_EQ(1u, m->free_count());
  // A request equal to the unit size is accepted. It takes the one free unit, so u again lists
  // three units in use and the loop below frees each of them once.
  EXPECT_EQ(u[1], m->alloc(32));
  for (auto* p : u) pool.free(p);
  EXPECT_EQ(3u, m->free_count());
}

// expect_unit is unit_sz rounded up to a multiple of alignment: 100 with 32 gives 128, 33 with 64
// gives 64, and 7 with 1 stays 7.
struct AlignCase {
  unsigned unit_sz;
  size_t alignment;
  unsigned expect_unit;
  bool use_libc;
};

class MemPoolAlign : public ::testing::TestWithParam<AlignCase> {};

TEST_P(MemPoolAlign, UnitSizeRoundedAndStartAligned) {
  const AlignCase& c = GetParam();
  constexpr unsigned kUnits = 5;
  MemPool pool("align", c.unit_sz, kUnits, c.alignment, c.use_libc);
  EXPECT_EQ(c.expect_unit, pool.unit_size());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pool.pool()) % c.alignment);
  std::vector<char*> units;
  for (unsigned i = 0; i < kUnits; ++i) {
    char* p = static_cast<char*>(pool.alloc());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % c.alignment);
    // This has to run before the memset. It covers a unit's first handout and says nothing about
    // units that are reused.
    for (unsigned k = 0; k < pool.unit_size(); ++k) ASSERT_EQ(0, p[k]);  // zeroed
    memset(p, 0xAB, pool.unit_size());  // the whole unit is ours (ASan checks the bounds)
    units.push_back(p);
  }
  // A fresh pool hands out units in address order, so the last one collected also ends the pool.
  // Its final byte is inside and the next byte is outside.
  EXPECT_TRUE(pool.contains(units.back() + pool.unit_size() - 1));
  EXPECT_FALSE(pool.contains(units.back() + pool.unit_size()));
  EXPECT_FALSE(pool.contains(static_cast<char*>(pool.pool()) - 1));
  EXPECT_FALSE(pool.contains(&pool));
  for (char* p : units) pool.free(p);
}

INSTANTIATE_TEST_SUITE_P(Table, MemPoolAlign,
                         ::testing::Values(AlignCase{100, 32, 128, true},
                                           AlignCase{65536, 32, 65536, false},
                                           AlignCase{1, 8, 8, true}, AlignCase{33, 64, 64, false},
                                           AlignCase{4096, 4096, 4096, true},
                                           AlignCase{7, 1, 7, true}),
                         [](const ::testing::TestParamInfo<AlignCase>& i) {
                           // The name joins all three inputs so that each row gets a distinct one,
                           // built from letters, digits and underscores as googletest requires.
                           return "unit" + std::to_string(i.param.unit_sz) + "_align" +
                                  std::to_string(i.param.alignment) +
                                  (i.param.use_libc ? "_libc" : "_chain");
                         });

// Eight threads share 16 units and each holds at most one at a time. The test does not assume that
// nulls stay at zero; it compares the threads' own tally with the pool's, so a lost counter update
// shows up in either final check.
TEST(MemPool, ConcurrentAllocFree) {
  MemPool pool("shared", 64, 16, 32, true);
  std::atomic<int> nulls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        char* p = static_cast<char*>(pool.alloc(false));
        if (!p) {
          nulls.fetch_add(1);
          continue;
        }
        // Writing to the unit makes it a data race, visible to a thread sanitizer, if two threads
        // ever hold the same one.
        p[0] = static_cast<char>(t);
        pool.free(p);
      }
    });
  }
  // The counters are read after the join, when no thread can still change them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(16u, pool.manager()->free_count());
  EXPECT_EQ(uint64_t(nulls.load()), pool.manager()->return_null());
}

// ----------------------------------------------------------------------------------------
// Misuse ends the process with the check that names it.

struct MisuseCase {
  // pattern is a regular expression matched against what the dying process writes to stderr. run
  // is a plain function pointer, so the lambdas in the table cannot capture anything.
  const char* name;
  void (*run)();
  const char* pattern;
};

class MemPoolMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(MemPoolMisuse, Aborts) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork, which matters in a program that has run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().pattern);
}

// The last four rows fail in the constructor. An alignment must be a power of two: 24 & 23 is 16,
// not 0, so 24 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MemPoolMisuse,
    ::testing::Values(
        MisuseCase{"inside_a_unit",
                   [] {
                     MemPool pool("bad", 64, 3, 32, true);
                     char* p = static_cast<char*>(pool.alloc());
                     // The address lies inside the pool, but 8 % 64 is not 0, so it does not start
                     // a unit.
                     pool.free(p + 8);
                   },
                   "\\(\\(\\(mod == 0\\) && \\(idx < unit_count_\\)\\)\\).*\n.*bad invalid "
                   "pointer, buffer=.* size=64 count=3"},
        MisuseCase{"below_the_pool",
                   [] {
                     MemPool pool("bad", 64, 3, 32, true);
                     // The distance is a whole unit, so a remainder test would not notice it; the
                     // comparison with the pool start has to.
                     pool.free(static_cast<char*>(pool.pool()) - 64);
                   },
                   "\\(buffer >= pool_\\).*\n.*bad invalid pointer .* < "},
        MisuseCase{"just_past_the_end",
                   [] {
                     MemPool pool("bad", 64, 3, 32, true);
                     // Offset 192 divides evenly by 64 and gives index 3, which is the first index
                     // outside a count of 3.
                     pool.free(static_cast<char*>(pool.pool()) + 3 * 64);
                   },
                   "\\(\\(\\(mod == 0\\) && \\(idx < unit_count_\\)\\)\\)"},
        MisuseCase{"far_above_aliasing_unit_0",
                   [] {
                     // 2^32 bytes above the start: a 32-bit index would wrap onto unit 0.
                     MemPool pool("bad", 64, 3, 32, true);
                     // Unit 0 is taken first so that an offset cut to 32 bits would look like a
                     // valid free. At full width the index is 2^32 / 64 = 67108864, far above 3.
                     void* u0 = pool.alloc();
                     (void)u0;
                     pool.free(static_cast<char*>(pool.pool()) + (uint64_t(1) << 32));
                   },
                   "\\(\\(\\(mod == 0\\) && \\(idx < unit_count_\\)\\)\\)"},
        MisuseCase{"double_free",
                   [] {
                     MemPool pool("bad", 64, 3, 32, true);
                     void* p = pool.alloc();
                     void* q = pool.alloc();
                     (void)q;
                     pool.free(p);
                     // The first free cleared the in-use mark of unit 0, so this one passes the
                     // address checks and fails on the mark.
                     pool.free(p);
                   },
                   "\\(in_use_\\[idx\\]\\).*\n.*bad double free pointer .*, idx=0"},
        MisuseCase{"free_never_allocated",
                   [] {
                     MemPool pool("bad", 64, 3, 32, true);
                     // Unit 2 has a valid address but was never handed out, so its in-use mark is
                     // not set.
                     pool.free(unit(pool, 2));
                   },
                   "\\(in_use_\\[idx\\]\\)"},
        MisuseCase{"destroyed_with_a_unit_out",
                   [] {
                     MemPool pool("bad", 64, 3, 32, true);
                     // Units 0 and 1 stay out when the pool is destroyed at the end of the scope.
                     // The check stops at unit 0 and reports one free unit of three.
                     pool.alloc();
                     pool.alloc();
                   },
                   "\\(!in_use_\\[i\\]\\).*\n.*bad 0th unit still in use. 1/3"},
        MisuseCase{"zero_units", [] { MemPool pool("bad", 64, 0, 32, true); },
                   "\\(unit_nm > 0\\).*\n.*bad unit_number = 0"},
        MisuseCase{"zero_unit_size", [] { MemPool pool("bad", 0, 3, 32, true); },
                   "\\(unit_sz > 0\\).*\n.*bad unit_size = 0"},
        MisuseCase{"zero_alignment", [] { MemPool pool("bad", 64, 3, 0, true); },
                   "\\(alignment > 0\\).*\n.*bad alignment = 0"},
        MisuseCase{"alignment_24", [] { MemPool pool("bad", 64, 3, 24, true); },
                   "\\(\\(alignment & \\(alignment - 1\\)\\) == 0\\).*\n.*bad alignment = 24"}),
    [](const ::testing::TestParamInfo<MisuseCase>& i) { return std::string(i.param.name); });
