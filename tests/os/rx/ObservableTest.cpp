/*
 * Checks the observable core: the rules of a subscription, the operators, replay by kind of
 * source, and scheduling on the main thread. The operators run through a table in which a script
 * of steps drives two subjects and the resulting events are compared as text. A second table sends
 * one value before and one after subscribing, to show what each kind of source replays. The
 * scheduling tests use virtual time, so intervals advance without waiting, and they start real
 * threads to see when delivery is immediate and when it is queued.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/rx/BehaviorSubject.h"
#include "os/rx/DisposeBag.h"
#include "os/rx/Observable.h"
#include "os/rx/PublishSubject.h"
#include "os/rx/Relay.h"
#include "os/rx/Variable.h"

namespace os::rx {
namespace {

using Log = std::vector<std::string>;

// Subscribes and records every event as text: the element, "completed",
// "error:<what>".
Disposable record(const Observable<std::string>& o, Log& log) {
  // The callbacks keep a reference to log, so the caller's log has to outlive the subscription.
  return o.subscribe([&log](const std::string& v) { log.push_back(v); },
                     [&log](std::exception_ptr e) {
                       try {
                         // An exception_ptr cannot be inspected directly. Rethrowing it is how the
                         // message is reached.
                         std::rethrow_exception(e);
                       } catch (const std::exception& err) {
                         log.push_back(std::string("error:") + err.what());
                       }
                     },
                     [&log] { log.push_back("completed"); });
}

// A plain function with one signature can be passed to map() by name, which the overloaded
// std::to_string cannot.
std::string str(int v) {
  return std::to_string(v);
}

TEST(ObservableTest, CreateKeepsTheGrammarAndEndsUpstream) {
  // A misbehaving source: events after completion must not get through, and
  // the source's own disposable runs once the subscription has ended.
  bool upstreamDisposed = false;
  auto source = Observable<int>::create([&](const Observer<int>& o) {
    o.onNext(1);
    o.onCompleted();
    o.onNext(2);
    o.onError(std::make_exception_ptr(std::runtime_error("late")));
    // This disposable is returned after the stream has already completed. The subscription must
    // therefore dispose it on receipt, since no later event would trigger that.
    return Disposable::create([&] { upstreamDisposed = true; });
  });
  Log log;
  bool onDisposed = false;
  // The empty second argument leaves out the error handler. The late error must be dropped before
  // it could count as unhandled.
  Disposable d = source.subscribe([&](int v) { log.push_back(str(v)); }, {},
                                  [&] { log.push_back("completed"); }, [&] { onDisposed = true; });
  EXPECT_EQ(log, (Log{"1", "completed"}));
  EXPECT_TRUE(upstreamDisposed);
  EXPECT_TRUE(onDisposed);
  EXPECT_TRUE(d.isDisposed());
}

TEST(ObservableTest, EachSubscriptionIsIndependent) {
  int subscriptions = 0;
  auto source = Observable<int>::create([&](const Observer<int>& o) {
    // The function given to create() runs again for each subscriber, so the first sees 1 and the
    // second 2.
    o.onNext(++subscriptions);
    return Disposable();
  });
  // skip(0) drops nothing. It puts an operator into the chain to show that operators share no
  // state between subscriptions either.
  auto counted = source.skip(0);
  Log a, b;
  auto da = counted.subscribe([&](int v) { a.push_back(str(v)); });
  auto db = counted.subscribe([&](int v) { b.push_back(str(v)); });
  EXPECT_EQ(a, (Log{"1"}));
  EXPECT_EQ(b, (Log{"2"}));
  da.dispose();
  db.dispose();
}

TEST(ObservableTest, DefaultObservableNeverSends) {
  Observable<int> never;
  bool any = false;
  Disposable d = never.subscribe([&](int) { any = true; }, [&](std::exception_ptr) { any = true; },
                                 [&] { any = true; });
  EXPECT_FALSE(any);
  // A stream that never ends leaves its subscription open until the subscriber disposes it.
  EXPECT_FALSE(d.isDisposed());
  d.dispose();
}

TEST(ObservableTest, UnhandledErrorIsReportedNotThrown) {
  PublishSubject<int> subject;
  // No error handler is given here, so the failure goes to stderr and onError() returns normally
  // to the sender.
  auto d = subject.subscribe([](int) {});
  testing::internal::CaptureStderr();
  subject.onError(std::make_exception_ptr(std::runtime_error("nobody listens")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nobody listens"), std::string::npos);
}

// ---- Operators ---------------------------------------------------------------

// Steps of a script: 'a'/'b' send the value on that source, 'A'/'B' complete
// it, 'E' fails source a.
struct Step {
  char op;
  // Used by the sending steps 'a' and 'b' alone, so the other steps can leave it out.
  int value = 0;
};

struct OperatorCase {
  const char* name;
  // Each builder ends in a stream of strings, so operators with different element types can share
  // one expected log.
  std::function<Observable<std::string>(const PublishSubject<int>&, const PublishSubject<int>&)>
      build;
  std::vector<Step> steps;
  Log expected;
};

class OperatorTable : public testing::TestWithParam<OperatorCase> {};

TEST_P(OperatorTable, Produces) {
  const OperatorCase& c = GetParam();
  PublishSubject<int> a, b;
  Log log;
  // Subscribing comes before the first step because the two subjects do not replay.
  Disposable d = record(c.build(a, b), log);
  for (const Step& s : c.steps) {
    switch (s.op) {
      case 'a':
        a.onNext(s.value);
        break;
      case 'b':
        b.onNext(s.value);
        break;
      case 'A':
        a.onCompleted();
        break;
      case 'B':
        b.onCompleted();
        break;
      case 'E':
        // The message shows up in the log as "error:boom".
        a.onError(std::make_exception_ptr(std::runtime_error("boom")));
        break;
    }
  }
  EXPECT_EQ(log, c.expected);
  d.dispose();
  // Whether the stream completed, failed or was still open, neither source may keep an observer.
  // After a failure of a this also covers b, which never ended itself.
  EXPECT_FALSE(a.hasObservers());
  EXPECT_FALSE(b.hasObservers());
}

// Shared by the combining cases: 2 and 20 become "2,20".
auto pairText = [](int x, int y) { return str(x) + "," + str(y); };

// In the combineLatest case a's 1 alone sends nothing, b's 10 gives "1,10", and after a completes
// its last 2 still pairs with b's 30. If a source ends without a value, no pair can ever form, so
// the result completes at once. In the first withLatestFrom case a's 1 is dropped because b has
// sent nothing, and after b completes its last 30 still serves a's 4. The closing lambda names
// each test after its case, so the names must be unique and made of characters GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(
    Rx, OperatorTable,
    testing::Values(
        OperatorCase{"map",
                     [](auto& a, auto&) { return a.map([](int v) { return str(v * 10); }); },
                     {{'a', 1}, {'a', 2}, {'A'}},
                     {"10", "20", "completed"}},
        OperatorCase{"mapError",
                     [](auto& a, auto&) { return a.map(str); },
                     {{'a', 1}, {'E'}, {'a', 2}},
                     {"1", "error:boom"}},
        OperatorCase{
            "filter",
            [](auto& a, auto&) { return a.filter([](int v) { return v % 2 == 0; }).map(str); },
            {{'a', 1}, {'a', 2}, {'a', 3}, {'a', 4}},
            {"2", "4"}},
        OperatorCase{"skip",
                     [](auto& a, auto&) { return a.skip(2).map(str); },
                     {{'a', 1}, {'a', 2}, {'a', 3}, {'a', 4}, {'A'}},
                     {"3", "4", "completed"}},
        OperatorCase{"mergeCompletesWhenAllDo",
                     [](auto& a, auto& b) { return Observable<int>::merge(a, b).map(str); },
                     {{'a', 1}, {'b', 2}, {'A'}, {'b', 3}, {'B'}},
                     {"1", "2", "3", "completed"}},
        OperatorCase{"mergeFailsWithFirstError",
                     [](auto& a, auto& b) {
                       // The list form needs elements of one observable type, hence
                       // asObservable(), while the form in the case above takes the subjects as
                       // they are.
                       return Observable<int>::merge({a.asObservable(), b.asObservable()}).map(str);
                     },
                     {{'a', 1}, {'E'}, {'b', 2}},
                     {"1", "error:boom"}},
        OperatorCase{"combineLatest",
                     [](auto& a, auto& b) { return combineLatest(a, b, pairText); },
                     {{'a', 1}, {'b', 10}, {'a', 2}, {'b', 20}, {'A'}, {'b', 30}, {'B'}},
                     {"1,10", "2,10", "2,20", "2,30", "completed"}},
        OperatorCase{"combineLatestEndsWhenOneEndsEmpty",
                     [](auto& a, auto& b) { return combineLatest(a, b, pairText); },
                     {{'b', 1}, {'A'}, {'b', 2}},
                     {"completed"}},
        OperatorCase{"combineLatestPair",
                     [](auto& a, auto& b) {
                       // Without a combining function the operator sends pairs, which are turned
                       // into text here for the comparison.
                       return combineLatest(a, b).map([](const std::pair<int, int>& p) {
                         return pairText(p.first, p.second);
                       });
                     },
                     {{'a', 1}, {'b', 2}},
                     {"1,2"}},
        OperatorCase{
            "withLatestFromTakesSecondsLatest",
            [](auto& a, auto& b) { return a.withLatestFrom(b).map(str); },
            {{'a', 1}, {'b', 10}, {'a', 2}, {'b', 20}, {'b', 30}, {'a', 3}, {'B'}, {'a', 4}, {'A'}},
            {"10", "30", "30", "completed"}},
        OperatorCase{"withLatestFromCombined",
                     [](auto& a, auto& b) { return a.withLatestFrom(b, pairText); },
                     {{'b', 5}, {'a', 1}, {'E'}},
                     {"1,5", "error:boom"}}),
    [](const testing::TestParamInfo<OperatorCase>& info) { return info.param.name; });

TEST(ObservableTest, TapTakesLatestPairOfTwoTextStreams) {
  // A tap before both texts exist is dropped; edits after a tap wait for the
  // next tap.
  BehaviorSubject<std::string> user("");
  PublishSubject<std::string> password;
  PublishSubject<Unit> tap;
  std::vector<std::pair<std::string, std::string>> sent;
  DisposeBag bag;
  tap.withLatestFrom(combineLatest(user, password))
      .subscribe([&](const std::pair<std::string, std::string>& p) { sent.push_back(p); })
      .disposed(bag);
  // The user text holds "" from the start, but the password has sent nothing, so there is no pair
  // to take yet.
  tap.onNext(Unit{});
  password.onNext("pw");
  // This replaces the pair of "" and "pw" before the next tap, so the earlier one is never sent.
  user.onNext("me@example.com");
  tap.onNext(Unit{});
  user.onNext("other@example.com");
  // Changing the user text updates the latest pair without sending it. The stream sends on taps
  // alone.
  EXPECT_EQ(sent.size(), 1u);
  tap.onNext(Unit{});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"me@example.com", "pw"}));
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"other@example.com", "pw"}));
}

TEST(ObservableTest, BindToABinderThatTakesTheWholeStream) {
  // A table's items binding: it subscribes itself and reloads its rows.
  std::vector<size_t> rowCounts;
  // bind() hands the whole stream to this callable, and the subscription it returns is the one
  // that ends the binding.
  auto items = [&rowCounts](const Observable<std::vector<std::string>>& rows) {
    return rows.subscribe(
        [&rowCounts](const std::vector<std::string>& r) { rowCounts.push_back(r.size()); });
  };
  BehaviorSubject<std::vector<std::string>> alarms({"Home"});
  Disposable d = alarms.debug("alarms").bind(items);
  alarms.onNext({"Home", "Office"});
  // The binding gets the held list of one row while it is being made, then the list of two.
  EXPECT_EQ(rowCounts, (std::vector<size_t>{1, 2}));
  d.dispose();
  // Disposing the result of bind() must reach through debug() to the subject.
  EXPECT_FALSE(alarms.hasObservers());
}

TEST(ObservableTest, DisposedChainStopsRunningUpstreamOperators) {
  PublishSubject<int> subject;
  int mapped = 0;
  std::vector<int> got;
  // Declared separately because the callback disposes it. That works since a PublishSubject sends
  // nothing during subscribe, so d is assigned before the first value arrives.
  Disposable d;
  d = subject
          .map([&](int v) {
            ++mapped;
            return v;
          })
          .filter([](int) { return true; })
          .subscribe([&](int v) {
            got.push_back(v);
            d.dispose();
          });
  subject.onNext(1);
  subject.onNext(2);
  EXPECT_EQ(got, (std::vector<int>{1}));
  // The callback ended the chain on 1, so the 2 must not even enter the map.
  EXPECT_EQ(mapped, 1);
  EXPECT_FALSE(subject.hasObservers());
}

TEST(ObservableTest, DebugTracesEventsAndPassesThem) {
  PublishSubject<int> subject;
  std::vector<int> got;
  // The capture has to start before the subscription, which prints the first of the expected
  // lines.
  testing::internal::CaptureStdout();
  Disposable d = subject.debug("alarms").subscribe([&](int v) { got.push_back(v); });
  subject.onNext(3);
  d.dispose();
  std::string out = testing::internal::GetCapturedStdout();
  // Ending by disposal prints "isDisposed" and no completion event, because the source never
  // completed.
  EXPECT_EQ(out, "alarms -> subscribed\nalarms -> Event next(3)\nalarms -> isDisposed\n");
  EXPECT_EQ(got, (std::vector<int>{3}));
}

// ---- Replay by kind ----------------------------------------------------------

struct ReplayCase {
  const char* name;
  // Makes a stream that already holds 0, and the way to send into it.
  std::function<std::pair<Observable<int>, std::function<void(int)>>()> make;
  std::vector<int> expected;  // after send(1), subscribe, send(2)
};

class ReplayTable : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTable, LateSubscriberSees) {
  // Both parts stay local to the test: send feeds the source and stream is what gets subscribed
  // to.
  auto [stream, send] = GetParam().make();
  send(1);
  std::vector<int> got;
  Disposable d = stream.subscribe([&](int v) { got.push_back(v); });
  send(2);
  EXPECT_EQ(got, GetParam().expected);
  d.dispose();
}

// Sources that hold a value replay the 1 that has replaced their initial 0, so they give {1, 2}
// and not {0, 1, 2}. Those that hold nothing give just the 2 sent after subscribing.
INSTANTIATE_TEST_SUITE_P(
    Rx, ReplayTable,
    testing::Values(
        ReplayCase{"PublishSubject",
                   [] {
                     PublishSubject<int> s;
                     // The local s ends with this function, so the stream and the copy captured
                     // for sending must both refer to the same underlying subject. The other
                     // factories below rely on this too.
                     return std::make_pair(Observable<int>(s),
                                           std::function<void(int)>([s](int v) { s.onNext(v); }));
                   },
                   {2}},
        ReplayCase{"PublishRelay",
                   [] {
                     PublishRelay<int> s;
                     return std::make_pair(Observable<int>(s),
                                           std::function<void(int)>([s](int v) { s.accept(v); }));
                   },
                   {2}},
        ReplayCase{"BehaviorSubject",
                   [] {
                     BehaviorSubject<int> s(0);
                     return std::make_pair(Observable<int>(s),
                                           std::function<void(int)>([s](int v) { s.onNext(v); }));
                   },
                   {1, 2}},
        ReplayCase{"BehaviorRelay",
                   [] {
                     BehaviorRelay<int> s(0);
                     return std::make_pair(Observable<int>(s),
                                           std::function<void(int)>([s](int v) { s.accept(v); }));
                   },
                   {1, 2}},
        ReplayCase{"Variable",
                   [] {
                     Variable<int> s(0);
                     return std::make_pair(Observable<int>(s),
                                           std::function<void(int)>([s](int v) { s.setValue(v); }));
                   },
                   {1, 2}}),
    [](const testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

// ---- Scheduling: interval and observeOn in virtual time -----------------------

TEST(ObservableSchedulingTest, IntervalTicksOnMainInVirtualTime) {
  dispatch::VirtualTime time;
  std::vector<int64_t> ticks;
  bool allOnMain = true;
  Disposable d =
      Observable<int64_t>::interval(0.01, MainScheduler::instance).subscribe([&](int64_t n) {
        ticks.push_back(n);
        allOnMain = allOnMain && dispatch::isMainThread();
      });
  time.advance(0.005);
  // The first tick comes after a full period and not at the start. Two steps of 0.005 s reach 0.01
  // s, and that tick is numbered 0.
  EXPECT_TRUE(ticks.empty());
  time.advance(0.005);
  EXPECT_EQ(ticks, (std::vector<int64_t>{0}));
  // 0.01 s steps summed in floating point would drift; a full second is
  // exactly 100 ticks.
  time.advance(1.0);
  // One tick from before plus 100 from the full second makes 101, and as numbering starts at 0 the
  // last is 100.
  EXPECT_EQ(ticks.size(), 101u);
  EXPECT_EQ(ticks.back(), 100);
  EXPECT_TRUE(allOnMain);
  d.dispose();
  time.advance(1.0);
  // Another second passes after the disposal without adding a tick.
  EXPECT_EQ(ticks.size(), 101u);
}

TEST(ObservableSchedulingTest, IntervalDisposedFromItsOwnTickStopsAndReleases) {
  // The countdown pattern: the tick ends its own subscription on the last
  // step, and the owner it holds weakly can go.
  dispatch::VirtualTime time;
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> weakOwner = owner;
  // The callback needs the handle that subscribe() has yet to return, so it captures this shared
  // slot and finds it filled by the first tick. The capture forms a cycle that is broken when the
  // disposal releases the callback.
  auto trigger = std::make_shared<Disposable>();
  int ticks = 0;
  *trigger = Observable<int64_t>::interval(0.01, MainScheduler::instance)
                 .subscribe([&ticks, trigger, owner](int64_t) {
                   // The 126th tick falls at 1.26 s, long before the 10 s that are advanced below.
                   // A timer that kept running after its own disposal would show up as a higher
                   // count.
                   if (++ticks == 126) trigger->dispose();
                 });
  // The copy captured by the callback is now the last owner, so an expired weakOwner proves that
  // the callback has been released.
  owner.reset();
  time.advance(10.0);
  EXPECT_EQ(ticks, 126);
  EXPECT_TRUE(weakOwner.expired());
}

TEST(ObservableSchedulingTest, IntervalRejectsNonPositivePeriod) {
  // The exception comes from interval() itself, before a subscription exists, and zero is refused
  // as well as negative periods.
  EXPECT_THROW(Observable<int64_t>::interval(0, MainScheduler::instance), std::invalid_argument);
  EXPECT_THROW(Observable<int64_t>::interval(-1, MainScheduler::instance), std::invalid_argument);
}

TEST(ObservableSchedulingTest, ObserveOnMainIsImmediateOnMainThread) {
  dispatch::VirtualTime time;
  BehaviorSubject<int> subject(1);
  std::vector<int> got;
  Disposable d =
      subject.observeOn(MainScheduler::instance).subscribe([&](int v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<int>{1}));  // during subscribe, as on the phone
  subject.onNext(2);
  // The send is on the main thread with nothing queued, so no draining is needed before this
  // check.
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  d.dispose();
}

TEST(ObservableSchedulingTest, ObserveOnMainQueuesFromOtherThreadsInOrder) {
  dispatch::VirtualTime time;
  PublishSubject<int> subject;
  std::vector<int> got;
  bool onMain = true;
  Disposable d = subject.observeOn(MainScheduler::instance).subscribe([&](int v) {
    got.push_back(v);
    onMain = onMain && dispatch::isMainThread();
  });
  std::thread worker([&] {
    subject.onNext(1);
    subject.onNext(2);
  });
  // After the join both sends are finished, so an empty got means that the values wait in the main
  // queue.
  worker.join();
  EXPECT_TRUE(got.empty());
  // Queued events keep their place ahead of one sent on the main thread.
  subject.onNext(3);
  EXPECT_TRUE(got.empty());
  dispatch::drainMain();
  // Delivering the 3 at once would have given {3, 1, 2}.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onMain);
  subject.onNext(4);  // nothing pending any more: immediate again
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  d.dispose();
}

TEST(ObservableSchedulingTest, ObserveOnMainDropsQueuedEventsAfterDispose) {
  dispatch::VirtualTime time;
  PublishSubject<int> subject;
  std::vector<int> got;
  Disposable d =
      subject.observeOn(MainScheduler::instance).subscribe([&](int v) { got.push_back(v); });
  std::thread worker([&] { subject.onNext(1); });
  worker.join();
  // The value is already queued at this point. The subscription must therefore be checked again on
  // delivery, since checking when the value is sent would not stop it.
  d.dispose();
  dispatch::drainMain();
  EXPECT_TRUE(got.empty());
}

TEST(ObservableSchedulingTest, ObserveOnMainReentrantSendIsQueuedAfterCurrent) {
  dispatch::VirtualTime time;
  PublishSubject<int> subject;
  std::vector<std::string> log;
  Disposable d = subject.observeOn(MainScheduler::instance).subscribe([&](int v) {
    log.push_back("begin" + str(v));
    // Already on the main thread, yet inside a delivery. Immediate delivery would nest and log
    // begin1, begin2, end2, end1.
    if (v == 1) subject.onNext(2);
    log.push_back("end" + str(v));
  });
  subject.onNext(1);
  // The nested 2 waits for the main queue, even though the send of 1 has already returned.
  EXPECT_EQ(log, (Log{"begin1", "end1"}));
  dispatch::drainMain();
  EXPECT_EQ(log, (Log{"begin1", "end1", "begin2", "end2"}));
  d.dispose();
}

}  // namespace
}  // namespace os::rx
