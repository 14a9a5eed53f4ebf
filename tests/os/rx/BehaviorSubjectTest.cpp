/*
 * Checks a subject that holds a latest value, replays it during subscribe and then passes on later
 * ones. The cases go through its whole life: sending from inside a callback, completion, failure
 * and disposal, and what value() answers in each state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/rx/BehaviorSubject.h"
#include "os/rx/DisposeBag.h"

namespace os::rx {
namespace {

TEST(BehaviorSubjectTest, NewSubscriberGetsLatestThenLaterValues) {
  BehaviorSubject<std::string> subject("initial");
  DisposeBag bag;
  std::vector<std::string> first;
  subject.subscribe([&](const std::string& v) { first.push_back(v); }).disposed(bag);
  subject.onNext("one");
  subject.onNext("two");
  std::vector<std::string> second;
  // The latest value is "two" by now, so this subscriber never sees "initial" or "one".
  subject.subscribe([&](const std::string& v) { second.push_back(v); }).disposed(bag);
  subject.onNext("three");
  EXPECT_EQ(first, (std::vector<std::string>{"initial", "one", "two", "three"}));
  EXPECT_EQ(second, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(subject.value(), "three");
}

TEST(BehaviorSubjectTest, SendFromInsideReplayReachesEveryoneInOrder) {
  BehaviorSubject<int> subject(1);
  std::vector<std::string> log;
  DisposeBag bag;
  subject.subscribe([&](int v) { log.push_back("a" + std::to_string(v)); }).disposed(bag);
  subject
      .subscribe([&](int v) {
        log.push_back("b" + std::to_string(v));
        // The send happens while subscribe() is still replaying 1 to b. Both subscribers must
        // receive 2, and the condition keeps b from sending again when it does.
        if (v == 1) subject.onNext(2);
      })
      .disposed(bag);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  EXPECT_EQ(subject.value(), 2);
}

TEST(BehaviorSubjectTest, AfterCompletionLateSubscriberGetsOnlyCompletion) {
  BehaviorSubject<int> subject(5);
  subject.onCompleted();
  subject.onNext(6);  // dropped
  // Completion ends the stream but keeps the held value readable, and the dropped 6 must not
  // replace it.
  EXPECT_EQ(subject.value(), 5);
  bool completed = false;
  subject.subscribe([](int) { ADD_FAILURE() << "replayed after completion"; }, {},
                    [&] { completed = true; });
  EXPECT_TRUE(completed);
}

TEST(BehaviorSubjectTest, ValueRethrowsErrorAndFailsWhenDisposed) {
  BehaviorSubject<int> failed(1);
  failed.onError(std::make_exception_ptr(std::runtime_error("sensor")));
  // The stored exception is thrown instead of returning the earlier 1.
  EXPECT_THROW(failed.value(), std::runtime_error);

  BehaviorSubject<int> disposed(1);
  disposed.dispose();
  EXPECT_THROW(disposed.value(), DisposedError);
  disposed.onNext(2);  // ignored, no crash
}

TEST(BehaviorSubjectTest, ValueIsUpdatedBeforeSubscribersRun) {
  BehaviorSubject<int> subject(0);
  std::vector<int> seen;
  auto d = subject.subscribe([&](int) { seen.push_back(subject.value()); });
  subject.onNext(4);
  // The callback reads the subject and not its argument. Were the value stored after notifying,
  // the second entry would be 0 again.
  EXPECT_EQ(seen, (std::vector<int>{0, 4}));
  d.dispose();
}

}  // namespace
}  // namespace os::rx
