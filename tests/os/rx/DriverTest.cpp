/*
 * Checks a stream meant for driving views: it shares one upstream subscription, replays the latest
 * value while connected, delivers on the main thread and turns a failure into an ordinary
 * completion. Tests with a real source first set up a VirtualTime, and dispatch::drainMain() then
 * runs what another thread has queued. The sources are subjects, relays and variables, and the
 * same kinds also serve as targets of drive().
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/rx/DisposeBag.h"
#include "os/rx/Driver.h"
#include "os/rx/PublishSubject.h"
#include "os/rx/Relay.h"
#include "os/rx/Variable.h"

namespace os::rx {
namespace {

using Sample = std::tuple<double, double, double>;

TEST(DriverTest, VariableDriverSkipsHeldValueAndFirstTwoSamples) {
  // Movement detection: the value the variable holds at subscription is
  // stale, and so are the first two new samples.
  dispatch::VirtualTime time;
  Variable<Sample> accelerometer(Sample{0.5, 0.5, 0.5});
  std::vector<Sample> checked;
  DisposeBag bag;
  accelerometer.asDriver()
      .skip(3)
      .drive([&](const Sample& s) { checked.push_back(s); })
      .disposed(bag);
  // The held sample used up the first of the three skips. This one and the next use up the rest,
  // so -0.97 is the first value to be checked.
  accelerometer.setValue(Sample{0, 0, 0});
  accelerometer.setValue(Sample{0, -0.98, 0.1});
  EXPECT_TRUE(checked.empty());
  accelerometer.setValue(Sample{0, -0.97, 0.1});
  accelerometer.setValue(Sample{0.2, -0.97, 0.1});
  EXPECT_EQ(checked, (std::vector<Sample>{{0, -0.97, 0.1}, {0.2, -0.97, 0.1}}));
}

TEST(DriverTest, SharesOneSubscriptionAndReplaysLatestWhileConnected) {
  dispatch::VirtualTime time;
  PublishSubject<int> subject;
  int connections = 0;
  int disconnections = 0;
  // The source counts its own subscriptions and disposals, which makes the sharing visible from
  // outside the driver.
  auto source = Observable<int>::create([&](const Observer<int>& o) {
    ++connections;
    auto inner = subject.subscribe(o);
    return Disposable::create([&disconnections, inner] {
      ++disconnections;
      inner.dispose();
    });
  });
  Driver<int> driver = source.asDriver();
  std::vector<int> first, second;
  Disposable d1 = driver.drive([&](int v) { first.push_back(v); });
  subject.onNext(1);
  // The second subscriber gets 1 from the driver's replay. The subject itself keeps nothing, and
  // no second connection is opened.
  Disposable d2 = driver.drive([&](int v) { second.push_back(v); });
  subject.onNext(2);
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(first, (std::vector<int>{1, 2}));
  EXPECT_EQ(second, (std::vector<int>{1, 2}));

  d1.dispose();
  // One subscriber remains, so the upstream must stay connected. It is the last one leaving that
  // ends it.
  EXPECT_EQ(disconnections, 0);
  d2.dispose();
  EXPECT_EQ(disconnections, 1);
  EXPECT_FALSE(subject.hasObservers());

  // Reconnected from scratch: no stale replay.
  std::vector<int> third;
  Disposable d3 = driver.drive([&](int v) { third.push_back(v); });
  // With no subscriber left the driver had dropped its connection, so this drive() runs the source
  // again.
  EXPECT_EQ(connections, 2);
  EXPECT_TRUE(third.empty());
  subject.onNext(3);
  EXPECT_EQ(third, (std::vector<int>{3}));
  d3.dispose();
}

TEST(DriverTest, NeverFails) {
  dispatch::VirtualTime time;
  for (bool withFallback : {false, true}) {
    PublishSubject<int> subject;
    // Without an argument the error is replaced by completion alone. With -1 that value is sent
    // first, so the results are {1} and {1, -1}.
    Driver<int> driver = withFallback ? subject.asDriver(-1) : subject.asDriver();
    std::vector<int> got;
    bool completed = false;
    // An error without a handler is reported on stderr, so the output is captured from before the
    // subscription. Each round has to fetch it again, since captures cannot be nested.
    testing::internal::CaptureStderr();
    Disposable d = driver.drive([&](int v) { got.push_back(v); }, [&] { completed = true; });
    subject.onNext(1);
    subject.onError(std::make_exception_ptr(std::runtime_error("sensor gone")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no unhandled error
    EXPECT_EQ(got, withFallback ? (std::vector<int>{1, -1}) : (std::vector<int>{1}));
    EXPECT_TRUE(completed);
    d.dispose();
  }
}

TEST(DriverTest, DeliversOnMainThreadWhenSourceSendsElsewhere) {
  dispatch::VirtualTime time;
  PublishRelay<int> relay;
  std::vector<int> got;
  bool onMain = true;
  // The map comes after asDriver() and must keep the delivery on the main thread.
  Disposable d = relay.asDriver().map([](int v) { return v * 2; }).drive([&](int v) {
    got.push_back(v);
    // Combining with the earlier result makes a single delivery on another thread enough to fail
    // the test.
    onMain = onMain && dispatch::isMainThread();
  });
  std::thread worker([&] { relay.accept(21); });
  // After the join the send is certainly finished, so an empty got means that the value is queued
  // and not merely late.
  worker.join();
  EXPECT_TRUE(got.empty());
  dispatch::drainMain();
  EXPECT_EQ(got, (std::vector<int>{42}));
  EXPECT_TRUE(onMain);
  d.dispose();
}

TEST(DriverTest, DrivesSubjectsAndRelays) {
  dispatch::VirtualTime time;
  Variable<int> source(3);
  BehaviorRelay<int> relay(0);
  PublishSubject<int> subject;
  std::vector<int> fromSubject;
  DisposeBag bag;
  // Subscribed before the subject is driven, because a PublishSubject does not replay what it sent
  // earlier.
  subject.subscribe([&](int v) { fromSubject.push_back(v); }).disposed(bag);
  // The held 3 is odd and never reaches the targets. Of the later values 4 passes and 5 is
  // dropped, so the relay goes from 0 to 4 and stays there.
  Driver<int> evens = source.asDriver().filter([](int v) { return v % 2 == 0; });
  evens.drive(relay).disposed(bag);
  evens.drive(subject).disposed(bag);
  source.setValue(4);
  source.setValue(5);
  EXPECT_EQ(relay.value(), 4);
  EXPECT_EQ(fromSubject, (std::vector<int>{4}));
}

TEST(DriverTest, DefaultDriverNeverSends) {
  Driver<int> driver;
  bool any = false;
  // Both callbacks set the same flag, so a completion would fail the test just as a value would.
  Disposable d = driver.drive([&](int) { any = true; }, [&] { any = true; });
  EXPECT_FALSE(any);
  d.dispose();
}

}  // namespace
}  // namespace os::rx
