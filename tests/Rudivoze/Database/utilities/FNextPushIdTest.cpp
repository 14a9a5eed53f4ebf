/*
 * Checks that push ids are 20 characters long, 8 for the time and 12 for random digits, and that a
 * later id sorts after an earlier one even when the clock stands still or goes back. The generator
 * remembers its last id between calls, so the fixture resets it before each test and scripted
 * random digits make the results exact. The final test covers the offset clock and the atomic
 * counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "Rudivoze/Database/utilities/FAtomicNumber.h"
#include "Rudivoze/Database/utilities/FClock.h"
#include "Rudivoze/Database/utilities/FNextPushId.h"
#include "os/dispatch/Dispatch.h"

namespace {

class FNextPushIdTest : public ::testing::Test {
 protected:
  void SetUp() override { FNextPushId::resetForTesting(); }
  os::dispatch::VirtualTime time_;
};

std::vector<uint64_t> digits(std::initializer_list<uint64_t> twelve) {
  return twelve;
}

TEST_F(FNextPushIdTest, TimeZeroAndTimeCharacters) {
  std::string id = FNextPushId::get(0);
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 8), "--------");
  // 64 ms is "10" in base 64: the second-to-last time character is '0'.
  FNextPushId::resetForTesting();
  EXPECT_EQ(FNextPushId::get(0.064).substr(0, 8), "------0-");
  // Before 1970 counts as time 0.
  FNextPushId::resetForTesting();
  EXPECT_EQ(FNextPushId::get(-5).substr(0, 8), "--------");
}

TEST_F(FNextPushIdTest, SameMillisecondIncrementsLastDigit) {
  // Digit 0 is written '-', 1 to 10 are '0' to '9', and 11 onwards are capital letters. The last
  // digit 12 is therefore 'B', and the second id raises it to 13, 'C'.
  time_.scriptRandom(digits({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  std::string a = FNextPushId::get(1000.0);
  std::string b = FNextPushId::get(1000.0);
  EXPECT_EQ(a.substr(8), "0123456789AB");
  EXPECT_EQ(a.substr(0, 19), b.substr(0, 19));
  EXPECT_EQ(b.substr(8), "0123456789AC");
  EXPECT_LT(a, b);
}

TEST_F(FNextPushIdTest, CarryMovesLeft) {
  // 5 and 63 are written "4z". Adding one wraps 63 to 0 ('-') and carries into the 5, which gives
  // "5-".
  time_.scriptRandom(digits({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 63}));
  std::string a = FNextPushId::get(1000.0);
  std::string b = FNextPushId::get(1000.0);
  EXPECT_EQ(a.substr(18), "4z");
  EXPECT_EQ(b.substr(18), "5-");
  EXPECT_LT(a, b);
}

TEST_F(FNextPushIdTest, AllDigitsMaxedMovesTimeOn) {
  time_.scriptRandom(digits({63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63}));
  std::string a = FNextPushId::get(1000.0);
  EXPECT_EQ(a.substr(8), "zzzzzzzzzzzz");
  // No digit can be raised any more, so the next id takes the following millisecond and draws new
  // digits, which are scripted here before the call.
  time_.scriptRandom(digits({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  std::string b = FNextPushId::get(1000.0);
  EXPECT_LT(a, b);
  EXPECT_EQ(b.substr(0, 8), FNextPushId::get(1000.001).substr(0, 8));
  EXPECT_EQ(b.substr(8), "-----------0");
  // The next id in that (real) millisecond still sorts after both.
  std::string c = FNextPushId::get(1000.0);
  EXPECT_LT(b, c);
}

TEST_F(FNextPushIdTest, ClockGoingBackKeepsOrder) {
  std::string a = FNextPushId::get(2000.0);
  std::string b = FNextPushId::get(1000.0);
  EXPECT_LT(a, b);
}

TEST_F(FNextPushIdTest, IdsFromManyThreadsAreUniqueAndOrderedPerThread) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, and the outer one has its full size already, so
    // the generator is all they share. t is copied because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(FNextPushId::get(1234.5));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    // is_sorted accepts equal neighbours, so the next check is needed to rule out repeats.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(FClockTest, OffsetClockAndAtomicNumber) {
  os::dispatch::VirtualTime time(1000.0);
  auto system = FSystemClock::clock();
  EXPECT_DOUBLE_EQ(system->currentTime(), 1000.0);
  FOffsetClock offset(system, -2.5);
  EXPECT_DOUBLE_EQ(offset.currentTime(), 997.5);
  time.setWall(2000.0);
  // The offset is applied to the underlying clock at each call, not fixed at construction: 2000 -
  // 2.5 = 1997.5.
  EXPECT_DOUBLE_EQ(offset.currentTime(), 1997.5);

  FAtomicNumber n;
  EXPECT_EQ(n.getAndIncrement(), 1u);
  EXPECT_EQ(n.getAndIncrement(), 2u);
}

}  // namespace
