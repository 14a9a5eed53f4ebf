/*
 * Exercises the crash context and its low-level helpers inside the test process. Tests that need a
 * context have crash_test::startContext set up the global _clsContext on a temporary folder. That
 * leaves it uninitialized, so the tests of the crash mark set the initialized flag by hand. The
 * other tests cover guarded memory reads, hex conversion, unlinking, symbol names, delays and
 * tracer detection, the last by running this same program again under gdb.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "crash/CLSContext.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"

// The call answers whether a crash was already marked, so false after initialization means the
// caller came first. Before initialization it also answers false but must leave the mark at 0, or
// the first real crash would look like a second one.
TEST(CLSContextTest, CrashedIsMarkedOnceAndOnlyAfterInitialization) {
  morvi_test::ScopedTempDir dir("crash-context");
  crash_test::startContext(dir.path().string());
  EXPECT_FALSE(CLSContextIsInitialized());
  EXPECT_FALSE(CLSContextMarkAndCheckIfCrashed());
  EXPECT_EQ(0, _clsContext.writable->crashed.load());
  _clsContext.readonly->initialized.store(1);
  EXPECT_TRUE(CLSContextIsInitialized());
  EXPECT_FALSE(CLSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(CLSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(CLSContextMarkAndCheckIfCrashed());
}

// Threads that fault together: exactly one of them gets to record.
TEST(CLSContextTest, OneOfManyThreadsMarkingTogetherWins) {
  morvi_test::ScopedTempDir dir("crash-context-race");
  for (int round = 0; round < 50; ++round) {
    // Each round needs a fresh context, because a mark once set makes every later call answer
    // true.
    crash_test::startContext(dir.path().string());
    _clsContext.readonly->initialized.store(1);
    std::atomic<int> ready{0}, winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        // Spinning until all four have arrived releases the threads almost together, which makes a
        // race on the mark likely.
        while (ready.load() < 4) {
        }
        if (!CLSContextMarkAndCheckIfCrashed()) winners.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(1, winners.load()) << round;
  }
}

TEST(CLSContextTest, ContextLayoutAndStacks) {
  morvi_test::ScopedTempDir dir("crash-context-layout");
  crash_test::startContext(dir.path().string());
  CLSAllocator* a = _clsContext.allocator;
  ASSERT_NE(nullptr, a);
  // The end is exclusive: an object that finishes exactly at start + capacity still counts as
  // inside.
  auto in = [](const CLSAllocatorRegion& r, const void* p, size_t size) {
    auto at = reinterpret_cast<uintptr_t>(p);
    return at >= r.start && at + size <= r.start + r.capacity;
  };
  EXPECT_TRUE(in(a->readOnly, _clsContext.readonly, sizeof(CLSReadOnlyContext)));
  EXPECT_TRUE(in(a->writable, _clsContext.readonly->signalStack, kCLSStackSize));
  EXPECT_TRUE(in(a->writable, _clsContext.readonly->machServerStack, kCLSStackSize));
  EXPECT_TRUE(in(a->writable, _clsContext.writable, sizeof(CLSWritableContext)));
  EXPECT_EQ(-1, _clsContext.writable->sdkLogFd);
  EXPECT_EQ(1u, _clsContext.writable->sdkLogMinimumLevel);
  EXPECT_FALSE(_clsContext.readonly->debuggerAttached);
  const char* copy = CLSDuplicateString("path/one");
  EXPECT_STREQ("path/one", copy);
  // Nine bytes are eight characters and the terminating NUL, so the terminator must lie in the
  // region too.
  EXPECT_TRUE(in(a->readOnly, copy, 9));
  EXPECT_EQ(nullptr, CLSDuplicateString(nullptr));
}

TEST(CLSContextTest, FaultTolerantReadsAnswerFalseForUnmappedMemory) {
  CLSReadMemoryPrepare();
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Two adjacent pages give a known boundary: the second loses all access below, so a read one
  // byte too long must fail.
  auto* mapped = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, mapped);
  // The five letters and their NUL fill the last six bytes of the first page. Reading 6 bytes
  // therefore succeeds and reading 7 crosses over.
  memcpy(mapped + page - 6, "hello", 6);
  mprotect(mapped + page, page, PROT_NONE);
  char out[16] = {};
  EXPECT_TRUE(CLSReadMemory(mapped + page - 6, out, 6));
  EXPECT_STREQ("hello", out);
  EXPECT_FALSE(CLSReadMemory(mapped + page - 6, out, 7));  // runs into the no-access page
  EXPECT_FALSE(CLSReadMemory(mapped + page, out, 1));
  EXPECT_FALSE(CLSReadMemory(reinterpret_cast<void*>(8), out, 1));
  const char* s = nullptr;
  EXPECT_TRUE(CLSReadStringSafely(mapped + page - 6, &s, 100));
  // The string is not copied: the answer points into the memory that was checked.
  EXPECT_EQ(reinterpret_cast<const char*>(mapped + page - 6), s);
  mapped[page - 1] = 'x';  // no NUL before the no-access page
  // Cleared so that the check after the failed call shows the output was left untouched.
  s = nullptr;
  EXPECT_FALSE(CLSReadStringSafely(mapped + page - 6, &s, 100));
  EXPECT_EQ(nullptr, s);
  EXPECT_TRUE(CLSReadStringSafely(mapped + page - 6, &s, 3));  // stops at the maximum
  EXPECT_FALSE(CLSReadStringSafely(reinterpret_cast<void*>(100), &s, 3));
  munmap(mapped, 2 * page);
}

TEST(CLSContextTest, HexHelpersAndUnlink) {
  // Two digits for each of the four bytes, plus the NUL.
  char out[9];
  const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0x10};
  CLSHexEncode(bytes, 4, out);
  EXPECT_STREQ("00ab7f10", out);
  // 255 marks a character that is no hex digit, which cannot clash with the real values 0 to 15.
  // Both letter cases are accepted.
  struct Case {
    char c;
    uint8_t value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 255}, {' ', 255}};
  for (const auto& c : cases) EXPECT_EQ(c.value, CLSHexDigitValue(c.c)) << c.c;
  morvi_test::ScopedTempDir dir("crash-context-unlink");
  std::string p = dir.path().string() + "/f";
  { std::ofstream(p) << "x"; }
  // True means the file is gone afterwards, whether or not this call removed it.
  EXPECT_TRUE(CLSUnlinkIfExists(nullptr, p.c_str()));
  EXPECT_TRUE(CLSUnlinkIfExists(nullptr, p.c_str()));                     // already gone
  EXPECT_FALSE(CLSUnlinkIfExists(nullptr, dir.path().string().c_str()));  // a folder
  EXPECT_FALSE(CLSUnlinkIfExists(nullptr, nullptr));
}

// The debugger test reads the tracer from the kernel: the same test program
// run under gdb sees itself traced.
TEST(CLSContextTest, DebuggerAttachedFollowsTheTracer) {
  if (getenv("MORVI_TRACED_CHILD")) {
    // Run by the test below, under gdb.
    if (!CLSProcessDebuggerAttached()) _exit(3);
    return;
  }
  EXPECT_FALSE(CLSProcessDebuggerAttached());
  // The link is resolved here because inside gdb /proc/self/exe would name gdb itself.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto result = morvi_test::runTool(
      {"gdb", "-batch", "-nx", "-ex", "set environment MORVI_TRACED_CHILD=1",
       // The leak checker cannot run under a tracer.
       "-ex", "set environment ASAN_OPTIONS=detect_leaks=0", "-ex", "run", "--args", self,
       "--gtest_filter=CLSContextTest.DebuggerAttachedFollowsTheTracer"});
  EXPECT_NE(std::string::npos, result.output.find("exited normally")) << result.output;
}

// The callback must run once per call even when nothing is found, so three lookups give three
// entries. The lambda turns null names into "(none)" because a std::string cannot be built from
// null.
TEST(CLSContextTest, DladdrNames) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto record = [&](const char* symbol, const char* path) {
    seen.emplace_back(symbol ? symbol : "(none)", path ? path : "(none)");
  };
  CLSDladdrNames(reinterpret_cast<const void*>(&dladdr), record);
  int local = 0;
  CLSDladdrNames(&local, record);  // a stack address lies in no image
  CLSDladdrNames(nullptr, record);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("dladdr", seen[0].first);
  EXPECT_NE(std::string::npos, seen[0].second.find("libc.so"));
  EXPECT_EQ("(none)", seen[1].first);
  EXPECT_EQ("(none)", seen[2].second);
}

// Time moves only through advance, so the steps stand at 1.0, 1.6 and 2.1 seconds. The 1.5 second
// block is due at the second step and the 2.0 second operation at the third.
TEST(CLSContextTest, DelaysRunOnTheDispatchClock) {
  os::dispatch::VirtualTime time;
  auto queue = os::dispatch::Queue::serial("com.morvi.test.delay");
  auto operations = std::make_shared<os::dispatch::OperationQueue>("delays");
  std::atomic<int> ran{0}, added{0};
  CLSDispatchAfter(
      queue, [&] { ran.fetch_add(1); }, 1.5f);
  CLSDispatchAfterOnGlobalQueue(
      operations, [&] { added.fetch_add(1); }, 2.0f);
  time.advance(1.0);
  EXPECT_EQ(0, ran.load());
  time.advance(0.6);
  EXPECT_EQ(1, ran.load());
  EXPECT_EQ(0, added.load());
  time.advance(0.5);
  // Lets the operation finish before its count is read.
  operations->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(1, added.load());
}
