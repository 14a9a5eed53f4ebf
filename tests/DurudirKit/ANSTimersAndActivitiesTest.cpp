// The flush timer, activities, the back-off timer and the kit's start.
#include <gtest/gtest.h>

#include "DurudirKit/ANSActivity.h"
#include "DurudirKit/ANSActivityOperation.h"
#include "DurudirKit/ANSBackoffTimer.h"
#include "DurudirKit/ANSNetworkRetryHandler.h"
#include "DurudirKit/ANSTimer.h"
#include "tests/DurudirKit/DurudirTestSupport.h"

using namespace durudir_test;

namespace {

// Drives the kit's time-dependent parts on a virtual clock, so minutes and days pass without
// waiting. Advancing the clock makes timers due, but the flush timer only adds its block to an
// operation queue, so the queue is drained before each count is read. The activity test compares
// the number of running activities with the number at its start, and the back-off test checks
// waits against bounds because jitter makes them random. The start test goes through the runtime's
// class registry, as the kit framework does, and removes its class at the end.
TEST(ANSTimerTest, AddsItsBlockToTheQueueEveryIntervalUntilReleased) {
  os::dispatch::VirtualTime time;
  auto queue = std::make_shared<os::dispatch::OperationQueue>("timer", 1);
  std::atomic<int> fired{0};
  auto timer = ANSTimer::make(60, queue, "flush", [&] { ++fired; });
  EXPECT_EQ(timer->tolerance(), 6.0);
  time.advance(59);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(fired.load(), 0);
  time.advance(1);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(fired.load(), 1);
  // Takes the clock from 60 to 180, past the firings due at 120 and 180, so the count goes from 1
  // to 3.
  time.advance(120);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(fired.load(), 3);
  timer->setTimeInterval(1);  // does not reschedule
  // The clock is now at 210 and the next firing of the old interval is due at 240. Had the new
  // interval of one second taken effect, some thirty firings would have shown here.
  time.advance(30);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(fired.load(), 3);
  timer.reset();
  time.advance(600);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(fired.load(), 3) << "a released timer stops";
}

// An activity is counted by the process, and some also hold a background task of the application.
// Ending must give back both, whether it comes from end, from release or from an operation that
// runs.
TEST(ANSActivityTest, TerminationOptionsAlsoHoldABackgroundTaskAndEndingEndsBoth) {
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  auto app = os::Application::sharedApplication();
  // The count covers the whole process, so the checks compare with this starting value and not
  // with zero.
  const size_t activities = os::ProcessActivities::activeCount();
  struct Case {
    uint64_t options;
    bool task;
  };
  // Either of the bits 0x4000 and 0x8000 is enough for a background task. 0xFF has neither, so
  // that activity runs without one.
  for (const auto& c :
       std::vector<Case>{{0xC000, true}, {0x4000, true}, {0x8000, true}, {0xFF, false}}) {
    auto activity = ANSActivity::beginActivity("work", c.options);
    EXPECT_EQ(os::ProcessActivities::activeCount(), activities + 1);
    EXPECT_EQ(app->backgroundTaskCount(), c.task ? 1u : 0u) << c.options;
    EXPECT_EQ(activity->backgroundTaskIdentifier() != os::kInvalidBackgroundTask, c.task);
    activity->end();
    activity->end();  // twice does nothing more
    EXPECT_EQ(os::ProcessActivities::activeCount(), activities);
    EXPECT_EQ(app->backgroundTaskCount(), 0u);
  }
  // Released: ended. Expired: the handler runs, then the task ends.
  { auto released = ANSActivity::beginActivity("released", 0xC000); }
  EXPECT_EQ(os::ProcessActivities::activeCount(), activities);
  bool expired = false;
  // The activity has to be held in a variable: released at once, it would end itself and leave no
  // task to expire.
  auto kept = ANSActivity::beginActivity("kept", 0xC000, [&] { expired = true; });
  app->expireBackgroundTasks();
  EXPECT_TRUE(expired);
  EXPECT_EQ(app->backgroundTaskCount(), 0u);
  // The checks of the operation below count from the starting value again, so this activity must
  // be over before them.
  kept->end();
  // An activity operation ends its activity when it runs.
  auto op = ANSActivityOperation::operationByStartingActivityName("op", 0xC000);
  EXPECT_EQ(os::ProcessActivities::activeCount(), activities + 1);
  op->start();
  EXPECT_EQ(os::ProcessActivities::activeCount(), activities);
}

// The expected base is the larger of the initial value and 2, raised to the count: 0 with count 1
// gives 2, 2 with count 3 gives 8, 30 with count 2 gives 900, and count 0 gives 1. The delay may
// differ from the base by the jitter's share either way, and 1e-9 allows for rounding.
TEST(ANSBackoffTimerTest, WaitsGrowFromABaseOfAtLeastTwoAndBadJitterIsRefused) {
  os::dispatch::VirtualTime time;
  struct Case {
    double initial;
    uint64_t count;
    double base;
  };
  for (const auto& c :
       std::vector<Case>{{0, 1, 2}, {1, 1, 2}, {2, 3, 8}, {30, 2, 900}, {30, 0, 1}}) {
    ANSBackoffTimer timer(c.initial);
    const double delay = timer.computeDelayForInitialValue(c.initial, c.count);
    EXPECT_GE(delay, c.base * (1 - ANSBackoffTimer::kDefaultJitter) - 1e-9) << c.initial;
    EXPECT_LT(delay, c.base * (1 + ANSBackoffTimer::kDefaultJitter) + 1e-9) << c.initial;
  }
  // A jitter of 1 would let the shortest wait, base * (1 - jitter), fall to 0, and a larger one
  // would make it negative.
  for (double bad : {-0.1, 1.0, 2.0}) {
    EXPECT_THROW(ANSBackoffTimer(2, bad), os::Exception) << bad;
  }
  // A huge base waits at most a day.
  ANSBackoffTimer huge(1e300);
  bool ran = false;
  huge.executeBlockAfterNextInterval([&] { ran = true; });
  EXPECT_LE(time.nextDeadline(), ANSBackoffTimer::kMaximumWait * 1.0000001);
  time.advance(ANSBackoffTimer::kMaximumWait);
  EXPECT_TRUE(ran);
  // "Retry-After" 0 and 1 still give a base of 2 (the timer's floor); a
  // missing or non-finite one counts as absent.
  auto response = [](std::optional<std::string> value) {
    auto r = std::make_shared<os::net::HTTPURLResponse>();
    r->statusCode = 503;
    if (value) r->allHeaderFields.push_back({"Retry-After", *value});
    return os::net::HTTPURLResponsePtr(r);
  };
  EXPECT_EQ(ANSNetworkRetryHandler::retryValueForResponse(response("30")), 30.0);
  EXPECT_EQ(ANSNetworkRetryHandler::retryValueForResponse(response(std::nullopt)), 2.0);
  // 1e400 is beyond the range of a double, so it cannot be read as a finite number and the default
  // of 2 is used, as for a missing header.
  EXPECT_EQ(ANSNetworkRetryHandler::retryValueForResponse(response("1e400")), 2.0);
  EXPECT_EQ(ANSNetworkRetryHandler::retryValueForResponse(response("nan")), 2.0);
}

TEST(DurudirStartTest, StartsOnceAndAsAKitOfTheKitFramework) {
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  Durudir::registerRuntimeClasses();
  auto cls = os::runtime::lookUpClass("Durudir");
  ASSERT_TRUE(cls);
  EXPECT_TRUE(os::runtime::conformsTo(cls, kRUDUdoProtocol));
  EXPECT_EQ(os::runtime::classMethod<KitStringOperation>(cls, "kitDisplayVersion")(), "1.4.0");
  EXPECT_EQ(os::runtime::classMethod<KitStringOperation>(cls, "kitBuildVersion")(), "31");
  // Without a crash reporter class, the kit framework's call starts it.
  os::runtime::unregisterClass("Dozedudezar");
  EXPECT_FALSE(Durudir::sharedInstance()->durudirController());
  os::runtime::classMethod<KitOperation>(cls, "initializeIfNeeded")();
  auto first = Durudir::sharedInstance()->durudirController();
  ASSERT_TRUE(first);
  Durudir::startWithBetaToken("2:other");
  EXPECT_EQ(Durudir::sharedInstance()->durudirController(), first)
      << "a second start changes nothing";
  // Lets the work of the start finish before the token is looked at. That the token is absent
  // shows the one given to the second start was ignored.
  first->eventQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(first->metadata()->betaToken());
  os::runtime::unregisterClass("Durudir");
}

}  // namespace
