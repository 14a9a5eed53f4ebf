/*
 * Wraps a button's callback registry as a stream of taps. Each subscription adds one handler under
 * its own token and its disposal removes it, while weak references keep the stream from owning the
 * button.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "os/rx/ControlEvent.h"
#include "os/rx/DisposeBag.h"

namespace os::rx {
namespace {

// A control with a plain callback registry, as the view layer has them.
struct FakeButton : std::enable_shared_from_this<FakeButton> {
  std::map<int, std::function<void()>> handlers;
  int nextToken = 0;

  void tap() {
    // Iterating a copy lets a handler end its own subscription, which erases from the original map
    // during the loop.
    auto copy = handlers;
    for (auto& [token, h] : copy) h();
  }
  ControlEvent<Unit> rxTap() {
    // This needs a button owned by a shared_ptr. Otherwise the weak pointer is empty and
    // subscribers just get completion.
    std::weak_ptr<FakeButton> weak = weak_from_this();
    return ControlEvent<Unit>(Observable<Unit>::create([weak](const Observer<Unit>& o) {
      auto self = weak.lock();
      if (!self) {
        o.onCompleted();
        return Disposable();
      }
      // Tokens are not reused, so a disposal cannot remove a handler registered later.
      int token = self->nextToken++;
      self->handlers[token] = [o] { o.onNext(Unit{}); };
      return Disposable::create([weak, token] {
        if (auto s = weak.lock()) s->handlers.erase(token);
      });
    }));
  }
};

TEST(ControlEventTest, WrapsCallbackSourceAndUnregistersOnDispose) {
  auto button = std::make_shared<FakeButton>();
  int taps = 0;
  int mapped = 0;
  {
    DisposeBag bag;
    ControlEvent<Unit> tap = button->rxTap();
    tap.subscribe([&](Unit) { ++taps; }).disposed(bag);
    tap.map([](Unit) { return 1; }).subscribe([&](int v) { mapped += v; }).disposed(bag);
    EXPECT_EQ(button->handlers.size(), 2u);
    button->tap();
    button->tap();
  }
  EXPECT_TRUE(button->handlers.empty());
  button->tap();
  EXPECT_EQ(taps, 2);
  // Two taps add 1 each, and the third comes after the bag has ended both subscriptions.
  EXPECT_EQ(mapped, 2);
}

TEST(ControlEventTest, ControlCanGoBeforeItsSubscription) {
  auto button = std::make_shared<FakeButton>();
  std::weak_ptr<FakeButton> weak = button;
  Disposable d = button->rxTap().subscribe([](Unit) {});
  button.reset();
  EXPECT_TRUE(weak.expired());
  // The weak lock fails here, so there is no registry left to erase from.
  d.dispose();
}

}  // namespace
}  // namespace os::rx
