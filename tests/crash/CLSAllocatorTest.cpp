/*
 * Checks an allocator that hands out blocks from a writable and a read-only region, each set
 * between guard pages, and turns to malloc when it cannot serve a request. The tests create an
 * allocator, take blocks from it, protect it, and compare the addresses with the region records
 * and cursors it exposes. The fallback test starts a crash context first, because it tells the
 * reasons for a fallback apart by the warnings in sdk.log. Writes that must fault run in child
 * processes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "crash/CLSAllocator.h"
#include "crash/CLSContext.h"
#include "tests/crash/CrashTestSupport.h"

using crash_test::readText;

namespace {

// The system's own value, without the clamping that CLSHostGetPageSize applies.
size_t hostPage() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The end is exclusive, so a region of capacity 0 contains no address.
bool inRegion(const CLSAllocatorRegion& region, const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p);
  return at >= region.start && at < region.start + region.capacity;
}

}  // namespace

// A region gets size / page + 1 pages, where the read-only size first grows by 64 bytes. A request
// of exactly one page therefore takes two, and page - 1 takes one; for read-only, page - 64 takes
// two and page - 65 takes one.
TEST(CLSAllocatorTest, RegionSizesKeepASparePageAndGuardsBetween) {
  const size_t page = CLSHostGetPageSize();
  struct Case {
    size_t writable, readOnly, writablePages, readOnlyPages;
  } cases[] = {
      {page, 0, 2, 1},
      {page - 1, page - 64, 1, 2},
      {3 * page + 5, page - 65, 4, 1},
      {kCLSWritableSize, kCLSReadOnlySize, kCLSWritableSize / page + 1,
       (kCLSReadOnlySize + 64) / page + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writable);
    CLSAllocator* a = CLSAllocatorCreate(c.writable, c.readOnly);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.writablePages * page, a->writable.capacity);
    EXPECT_EQ(c.readOnlyPages * page, a->readOnly.capacity);
    auto base = reinterpret_cast<uintptr_t>(a->base);
    // With 4096-byte pages the first case puts the writable region at base + 4096 with 8192 bytes,
    // a guard at base + 12288 and the read-only region at base + 16384.
    EXPECT_EQ(base + page, a->writable.start);
    EXPECT_EQ(a->writable.start + a->writable.capacity + page, a->readOnly.start);
    // The allocator's record lies at the start of its own read-only region, and the cursor starts
    // 64 bytes in so that no block overwrites it.
    EXPECT_EQ(a->readOnly.start, reinterpret_cast<uintptr_t>(a));
    EXPECT_EQ(a->readOnly.start + 64, a->readOnly.cursor.load());
    EXPECT_EQ(base + 3 * page + a->writable.capacity, a->readOnly.start + page);
  }
  // A read-only request whose 64 extra bytes overflow gets no region.
  CLSAllocator* a = CLSAllocatorCreate(page, SIZE_MAX - 10);
  ASSERT_NE(nullptr, a);
  // Without an overflow check the sum would wrap to 53 and pass for a small one-page request.
  EXPECT_EQ(0u, a->readOnly.capacity);
  EXPECT_FALSE(inRegion(a->readOnly, a));  // the record itself came from malloc
  free(a);
}

// Values from 4096 to 16384 pass unchanged and others move to the nearer limit. The -1 that
// sysconf returns on failure becomes 4096, which needs a signed comparison.
TEST(CLSAllocatorTest, PageSizeIsClamped) {
  struct Case {
    long reported;
    size_t page;
  } cases[] = {{65536, 16384}, {2048, 4096}, {4096, 4096},
               {16384, 16384}, {8192, 8192}, {-1, 4096}};
  for (const auto& c : cases) EXPECT_EQ(c.page, CLSHostClampPageSize(c.reported)) << c.reported;
  EXPECT_EQ(CLSHostClampPageSize(sysconf(_SC_PAGESIZE)), CLSHostGetPageSize());
}

TEST(CLSAllocatorTest, ExhaustionAndProtectionFallBackToMallocWithWarnings) {
  morvi_test::ScopedTempDir dir("crash-allocator");
  // Must precede the allocations, whose warnings are read back from this folder's log.
  crash_test::startContext(dir.path().string());
  const std::string log = dir.path().string() + "/sdk.log";
  CLSAllocator* a = CLSAllocatorCreate(hostPage(), 100);
  ASSERT_NE(nullptr, a);
  // Fill the writable region (two pages) exactly.
  void* first = CLSAllocatorSafeAllocate(a, hostPage(), kCLSAllocationTypeWritable);
  void* second = CLSAllocatorSafeAllocate(a, hostPage(), kCLSAllocationTypeWritable);
  EXPECT_TRUE(inRegion(a->writable, first));
  EXPECT_TRUE(inRegion(a->writable, second));
  memset(first, 0xab, hostPage());
  void* extra = CLSAllocatorSafeAllocate(a, 16, kCLSAllocationTypeWritable);
  // Falls outside because the two blocks above used up both pages. Such a block belongs to malloc
  // and may be freed, unlike one from a region.
  EXPECT_FALSE(inRegion(a->writable, extra));
  EXPECT_NE(std::string::npos,
            readText(log).find("Unable to allocate sufficient memory, falling back to malloc\n"));
  EXPECT_EQ(0xab, static_cast<uint8_t*>(first)[hostPage() - 1]);  // earlier blocks stay
  free(extra);
  // An unknown type yields null, with no fallback to malloc.
  EXPECT_EQ(nullptr, CLSAllocatorSafeAllocate(a, 16, 2));
  void* readOnly = CLSAllocatorSafeAllocate(a, 32, kCLSAllocationTypeReadOnly);
  EXPECT_TRUE(inRegion(a->readOnly, readOnly));
  EXPECT_EQ(a->readOnly.start + 64, reinterpret_cast<uintptr_t>(readOnly));

  EXPECT_TRUE(CLSAllocatorProtect(a));
  void* late = CLSAllocatorSafeAllocate(a, 16, kCLSAllocationTypeWritable);
  // The region was already full, so the address alone does not show why malloc was used; the log
  // line checked below does.
  EXPECT_FALSE(inRegion(a->writable, late));
  free(late);
  EXPECT_NE(std::string::npos,
            readText(log).find("Allocator already protected, falling back to malloc\n"));
  EXPECT_TRUE(CLSAllocatorProtect(a));
  EXPECT_NE(std::string::npos, readText(log).find("Write protection already enabled"));
  // Address 16 is not null but is not mapped either, so the call has to notice unreadable memory
  // and return false without crashing.
  EXPECT_FALSE(CLSAllocatorProtect(reinterpret_cast<CLSAllocator*>(16)));
  void* none = CLSAllocatorSafeAllocate(nullptr, 8, kCLSAllocationTypeWritable);
  EXPECT_NE(nullptr, none);
  free(none);
  EXPECT_NE(std::string::npos, readText(log).find("Allocator invalid, falling back to malloc\n"));
}

TEST(CLSAllocatorTest, AllocationsFromManyThreadsNeverOverlap) {
  // The 4 * 200 blocks of 48 bytes need 38400 bytes, which fit in 65536, so no block comes from
  // malloc and the final cursor check holds.
  CLSAllocator* a = CLSAllocatorCreate(64 * 1024, 0);
  ASSERT_NE(nullptr, a);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<uintptr_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, so the test needs no lock; t is captured by value
    // because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(reinterpret_cast<uintptr_t>(
            CLSAllocatorSafeAllocate(a, 48, kCLSAllocationTypeWritable)));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uintptr_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_GE(all[i] - all[i - 1], 48u);
  // An exact total shows that no cursor update was lost and that no padding went between blocks.
  EXPECT_EQ(a->writable.start + 48 * kThreads * kEach, a->writable.cursor.load());
}

using CLSAllocatorDeathTest = ::testing::Test;

TEST(CLSAllocatorDeathTest, GuardPagesAndTheProtectedRegionFault) {
  // This style runs the test binary afresh for each child instead of carrying on from a fork,
  // which suits a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<uint8_t*(CLSAllocator*)> where;
  } cases[] = {
      {"first guard", [](CLSAllocator* a) { return static_cast<uint8_t*>(a->base); }},
      {"below the writable region",
       [](CLSAllocator* a) { return reinterpret_cast<uint8_t*>(a->writable.start) - 1; }},
      {"middle guard",
       [](CLSAllocator* a) {
         return reinterpret_cast<uint8_t*>(a->writable.start + a->writable.capacity);
       }},
      {"last guard",
       [](CLSAllocator* a) {
         return reinterpret_cast<uint8_t*>(a->readOnly.start + a->readOnly.capacity);
       }},
      {"protected read-only region",
       [](CLSAllocator* a) {
         // Runs in the child, as the whole lambda does, so the protection never reaches the
         // parent. Offset 100 is past the 64-byte record but on the same page.
         CLSAllocatorProtect(a);
         return reinterpret_cast<uint8_t*>(a->readOnly.start + 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // If the write goes through, the child leaves with status 0, which does not count as a death,
    // and the check fails. The volatile pointer keeps the compiler from dropping the write.
    EXPECT_DEATH(
        {
          CLSAllocator* a = CLSAllocatorCreate(100, 100);
          volatile uint8_t* p = c.where(a);
          *p = 1;
          _exit(0);
        },
        "");  // killed by SIGSEGV, or reported by the address sanitizer
  }
}
