#include <atomic>
#include <thread>

#include "CoreTestSupport.h"
#include "app/core/SharedInstance.h"

namespace app {
namespace {

// Starts `count` threads that wait for each other, then run `body` at once.
template <class Body>
void race(int count, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(SharedInstanceTest, RacingFirstCallsMakeOneObject) {
  SharedInstance<int> slot;
  std::atomic<int> made{0};
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<int>> got(kThreads);
  race(kThreads, [&](int i) {
    got[i] = slot.get([&] {
      made.fetch_add(1);
      return std::make_shared<int>(7);
    });
  });
  EXPECT_EQ(made.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);

  slot.reset();
  auto fresh = slot.get([] { return std::make_shared<int>(8); });
  EXPECT_NE(fresh, got[0]);
  EXPECT_EQ(*fresh, 8);
}

class SharedAlarmCoreTest : public testing::CoreTest {};

TEST_F(SharedAlarmCoreTest, RacingThreadsShareOneOfEach) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<AlarmManager>> managers(kThreads);
  std::vector<std::shared_ptr<AlarmsData>> stores(kThreads);
  std::vector<std::shared_ptr<EventManager>> events(kThreads);
  std::vector<std::shared_ptr<MotionManager>> motions(kThreads);
  // Half the threads ask for the manager first, which makes the store and
  // the motion manager on the way; the others ask for those directly.
  race(kThreads, [&](int i) {
    if (i % 2 == 0) {
      managers[i] = AlarmManager::shared();
      stores[i] = AlarmsData::shared();
      motions[i] = MotionManager::shared();
    } else {
      motions[i] = MotionManager::shared();
      stores[i] = AlarmsData::shared();
      managers[i] = AlarmManager::shared();
    }
    events[i] = EventManager::shared();
  });
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(managers[i], managers[0]);
    EXPECT_EQ(stores[i], stores[0]);
    EXPECT_EQ(events[i], events[0]);
    EXPECT_EQ(motions[i], motions[0]);
  }
  EXPECT_EQ(managers[0]->data, stores[0]);
  EXPECT_EQ(managers[0]->motionManager, motions[0]);

  // Tests start over with fresh shared objects.
  AlarmsData::resetShared();
  EventManager::resetShared();
  EXPECT_NE(AlarmsData::shared(), stores[0]);
  EXPECT_NE(EventManager::shared(), events[0]);
}

}  // namespace
}  // namespace app
