/*
 * Checks the handle that ends a subscription and the bag that ends several together. Copies of a
 * handle share one state, so its action runs once whichever copy is disposed. A bag disposes its
 * contents in insertion order when it is destroyed or assigned over, and moving hands them on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/rx/Disposable.h"
#include "os/rx/DisposeBag.h"

namespace os::rx {
namespace {

TEST(DisposableTest, ActionRunsOnceAndIsReleased) {
  int runs = 0;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weakToken = token;
  Disposable d = Disposable::create([&runs, token] { ++runs; });
  // From here the action's capture is the last owner of the int, so weakToken shows whether the
  // action has been released.
  token.reset();
  EXPECT_FALSE(d.isDisposed());
  Disposable copy = d;
  copy.dispose();
  d.dispose();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(d.isDisposed());
  // What the action captured is let go once it has run.
  EXPECT_TRUE(weakToken.expired());
}

TEST(DisposableTest, EmptyDisposableEndsNothing) {
  Disposable d;
  EXPECT_TRUE(d.isDisposed());
  d.dispose();  // harmless
}

TEST(DisposableTest, ActionMayDisposeItselfAgain) {
  int runs = 0;
  auto holder = std::make_shared<Disposable>();
  *holder = Disposable::create([&runs, holder] {
    ++runs;
    // This nested call must find the handle already ended, or the action would recurse without
    // end.
    holder->dispose();
  });
  // The action owns holder and holder owns the action. Disposing through a separate copy keeps the
  // state alive while the finished action is released, which breaks that cycle.
  Disposable d = *holder;
  d.dispose();
  EXPECT_EQ(runs, 1);
}

TEST(DisposeBagTest, DestructionDisposesInInsertionOrder) {
  std::vector<std::string> order;
  {
    DisposeBag bag;
    Disposable::create([&] { order.push_back("a"); }).disposed(bag);
    bag.insert(Disposable::create([&] { order.push_back("b"); }));
    Disposable::create([&] { order.push_back("c"); }).disposed(bag);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DisposeBagTest, MoveAssignmentEndsTheOldContents) {
  std::vector<std::string> order;
  DisposeBag bag;
  Disposable::create([&] { order.push_back("old"); }).disposed(bag);
  DisposeBag fresh;
  Disposable::create([&] { order.push_back("new"); }).disposed(fresh);
  bag = std::move(fresh);
  EXPECT_EQ(order, (std::vector<std::string>{"old"}));
  // The moved-from bag still works.
  Disposable::create([&] { order.push_back("moved-from"); }).disposed(fresh);
  { DisposeBag sink = std::move(bag); }
  // The sink took over "new" and ended it at the closing brace, while "moved-from" still waits in
  // fresh.
  EXPECT_EQ(order, (std::vector<std::string>{"old", "new"}));
  fresh = DisposeBag();
  EXPECT_EQ(order, (std::vector<std::string>{"old", "new", "moved-from"}));
}

TEST(DisposeBagTest, InsertWhileEndingIsDisposedAtOnce) {
  // A disposal that adds to its own, ending bag (say, an on-disposed handler
  // that subscribes again) must not leave a live subscription behind.
  auto bag = std::make_unique<DisposeBag>();
  bool lateDisposed = false;
  // A raw pointer is needed because unique_ptr::reset() clears bag before it runs the destructor,
  // so the action could not reach the ending bag through it.
  DisposeBag* raw = bag.get();
  Disposable::create([raw, &lateDisposed] {
    Disposable::create([&lateDisposed] { lateDisposed = true; }).disposed(*raw);
  }).disposed(*bag);
  bag.reset();
  EXPECT_TRUE(lateDisposed);
}

}  // namespace
}  // namespace os::rx
