/*
 * Records what handlers receive in local logs and flags, then compares the record with the exact
 * sequence expected. Handlers are expected to run inside the send or subscribe call itself, so
 * nothing here waits or synchronises. Subscriptions are ended through a DisposeBag, a Disposable
 * or the subject's own terminal event, and several cases do this from within a handler, while an
 * element is still being sent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/rx/DisposeBag.h"
#include "os/rx/PublishSubject.h"

namespace os::rx {
namespace {

TEST(PublishSubjectTest, DeliversOnlyLaterElementsInSubscriptionOrder) {
  PublishSubject<int> subject;
  std::vector<std::string> log;
  subject.onNext(0);  // before anyone subscribed: lost
  // Declared after log, so it is destroyed first and the subscriptions end before the vector their
  // handlers refer to.
  DisposeBag bag;
  subject.subscribe([&](int v) { log.push_back("a" + std::to_string(v)); }).disposed(bag);
  subject.onNext(1);
  subject.subscribe([&](int v) { log.push_back("b" + std::to_string(v)); }).disposed(bag);
  subject.onNext(2);
  // The second handler joined after 1 was sent, so there is no b1; for 2, the earlier subscriber
  // runs first.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2", "b2"}));
}

TEST(PublishSubjectTest, CompletionAndErrorReachLateSubscribers) {
  PublishSubject<int> completed;
  completed.onCompleted();
  completed.onNext(1);  // dropped
  bool gotCompleted = false;
  // The subject has already ended, so subscribing must itself call the completion handler; the 1
  // sent after completion must not show up.
  completed.subscribe([](int) { ADD_FAILURE(); }, {}, [&] { gotCompleted = true; });
  EXPECT_TRUE(gotCompleted);

  PublishSubject<int> failed;
  failed.onError(std::make_exception_ptr(std::runtime_error("boom")));
  failed.onCompleted();  // no second terminal event
  std::string message;
  failed.subscribe([](int) {},
                   [&](std::exception_ptr e) {
                     try {
                       // An exception_ptr gives no direct access to what it holds, so rethrowing
                       // it is how the handler reaches the type and text.
                       std::rethrow_exception(e);
                     } catch (const std::runtime_error& err) {
                       message = err.what();
                     }
                   },
                   [] { ADD_FAILURE() << "completed after error"; });
  EXPECT_EQ(message, "boom");
}

TEST(PublishSubjectTest, SubjectDisposedDuringDeliveryFinishesThatElementOnly) {
  // The owner's own handler disposes the subject; the element being sent
  // still reaches the later subscriber, but nothing sent afterwards does.
  PublishSubject<bool> subject;
  std::vector<std::string> log;
  DisposeBag bag;
  subject
      .subscribe([&](bool) {
        log.push_back("owner");
        subject.dispose();
      })
      .disposed(bag);
  subject.subscribe([&](bool v) { log.push_back(v ? "screen:true" : "screen:false"); })
      .disposed(bag);
  subject.onNext(true);
  subject.onNext(false);
  subject.onCompleted();
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "screen:true"}));
  EXPECT_TRUE(subject.isDisposed());
  EXPECT_FALSE(subject.hasObservers());

  bool disposedError = false;
  // Subscribing to a disposed subject does not throw to the caller: the error handler receives a
  // DisposedError before subscribe returns.
  subject.subscribe([](bool) {},
                    [&](std::exception_ptr e) {
                      try {
                        std::rethrow_exception(e);
                      } catch (const DisposedError&) {
                        disposedError = true;
                      }
                    });
  EXPECT_TRUE(disposedError);
}

TEST(PublishSubjectTest, DisposingOwnSubscriptionInsideHandlerStopsAtOnce) {
  PublishSubject<int> subject;
  std::vector<int> got;
  bool disposedCalled = false;
  // Declared ahead of the subscription because the handler captures it by reference. The subject
  // replays no elements, so the handler first runs after the assignment below is done.
  Disposable self;
  self = subject.subscribe(
      [&](int v) {
        got.push_back(v);
        self.dispose();
        // A nested send from inside the handler must not come back here.
        subject.onNext(v + 100);
      },
      {}, {}, [&] { disposedCalled = true; });
  subject.onNext(1);
  subject.onNext(2);
  // The handler records 1 and disposes itself, so neither the nested 101 nor the later 2 is added.
  // If disposal took effect only after the current send, the nested sends would recurse with 101,
  // 201 and so on.
  EXPECT_EQ(got, (std::vector<int>{1}));
  EXPECT_TRUE(disposedCalled);
  EXPECT_FALSE(subject.hasObservers());
}

TEST(PublishSubjectTest, DisposingALaterSubscriberDuringDeliverySkipsIt) {
  PublishSubject<int> subject;
  std::vector<std::string> log;
  Disposable second;
  auto first = subject.subscribe([&](int v) {
    log.push_back("first" + std::to_string(v));
    second.dispose();
  });
  second = subject.subscribe([&](int v) { log.push_back("second" + std::to_string(v)); });
  subject.onNext(1);
  // The second subscription was live when the send began, so disposal has to be honoured for each
  // subscriber during delivery. Disposing the whole subject differs: there the element in progress
  // still reaches later subscribers.
  EXPECT_EQ(log, (std::vector<std::string>{"first1"}));
  first.dispose();
}

TEST(PublishSubjectTest, ReentrantSendAndSubscribeDuringDelivery) {
  PublishSubject<int> subject;
  std::vector<std::string> log;
  DisposeBag bag;
  subject
      .subscribe([&](int v) {
        log.push_back("a" + std::to_string(v));
        // Without this guard the nested 2 would subscribe and send again, without end.
        if (v == 1) {
          // Subscribed during delivery: gets only what is sent afterwards.
          subject.subscribe([&](int w) { log.push_back("late" + std::to_string(w)); })
              .disposed(bag);
          subject.onNext(2);
        }
      })
      .disposed(bag);
  subject.onNext(1);
  // The nested send of 2 runs to its end inside the handling of 1, reaching a and then the new
  // subscriber. When the outer send resumes, it must not pick up that subscriber, so there is no
  // late1.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2", "late2"}));
}

TEST(PublishSubjectTest, BagDestructionEndsSubscriptionsAndReleasesHandlers) {
  PublishSubject<int> subject;
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> weakOwner = owner;
  int calls = 0;
  {
    DisposeBag bag;
    subject.subscribe([owner, &calls](int) { ++calls; }).disposed(bag);
    // The copy captured by the handler is now the last strong reference, so weakOwner shows
    // whether the handler still exists.
    owner.reset();
    subject.onNext(1);
    EXPECT_FALSE(weakOwner.expired());  // the live subscription holds its handler
  }
  subject.onNext(2);
  EXPECT_EQ(calls, 1);
  // The subject is still alive here, so ending a subscription must destroy its handler and not
  // merely stop calling it.
  EXPECT_TRUE(weakOwner.expired());
  EXPECT_FALSE(subject.hasObservers());
}

TEST(PublishSubjectTest, CompletionEndsSubscriptionAndRunsOnDisposed) {
  PublishSubject<int> subject;
  std::vector<std::string> log;
  Disposable d =
      subject.subscribe([&](int) { log.push_back("next"); }, {},
                        [&] { log.push_back("completed"); }, [&] { log.push_back("disposed"); });
  subject.onNext(1);
  subject.onCompleted();
  d.dispose();  // already ended: nothing more
  // The disposal handler runs after the completion handler, and just once, although dispose is
  // also called by hand.
  EXPECT_EQ(log, (std::vector<std::string>{"next", "completed", "disposed"}));
  EXPECT_TRUE(d.isDisposed());
}

TEST(PublishSubjectTest, BindForwardsAllEventsToAnotherSubject) {
  PublishSubject<int> source;
  PublishSubject<int> target;
  std::vector<int> got;
  bool completed = false;
  DisposeBag bag;
  target.subscribe([&](int v) { got.push_back(v); }, {}, [&] { completed = true; }).disposed(bag);
  // The target is subscribed to the source, so 7 passes through both subjects into got, and
  // completing the source completes the target too.
  source.bind(target).disposed(bag);
  source.onNext(7);
  source.onCompleted();
  EXPECT_EQ(got, (std::vector<int>{7}));
  EXPECT_TRUE(completed);
}

TEST(PublishSubjectTest, HandlerHoldingOwnerWeaklyLetsOwnerGo) {
  // The screen pattern: an owner keeps a subject and a bag, and its
  // subscription holds it weakly. Releasing the owner frees everything.
  struct Owner {
    PublishSubject<Unit> tapped;
    DisposeBag bag;
    int taps = 0;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  owner->tapped
      .subscribe([weak](Unit) {
        if (auto o = weak.lock()) ++o->taps;
      })
      .disposed(owner->bag);
  owner->tapped.onNext(Unit{});
  EXPECT_EQ(owner->taps, 1);
  PublishSubject<Unit> keep = owner->tapped;  // the subject may outlive its owner
  owner.reset();
  EXPECT_TRUE(weak.expired());
  // Releasing the owner destroyed its bag, which ended the subscription; the send below finds no
  // one and simply returns.
  EXPECT_FALSE(keep.hasObservers());
  keep.onNext(Unit{});
}

}  // namespace
}  // namespace os::rx
