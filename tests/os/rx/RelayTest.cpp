/*
 * Compares the two relays as seen by a subscriber: PublishRelay passes on only later values, while
 * BehaviorRelay first hands over its current one. A source bound to either forwards its elements
 * but not its end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "os/rx/DisposeBag.h"
#include "os/rx/PublishSubject.h"
#include "os/rx/Relay.h"

namespace os::rx {
namespace {

TEST(RelayTest, PublishRelayDoesNotReplay) {
  PublishRelay<int> relay;
  relay.accept(1);
  std::vector<int> got;
  DisposeBag bag;
  relay.subscribe([&](int v) { got.push_back(v); }).disposed(bag);
  relay.accept(2);
  EXPECT_EQ(got, (std::vector<int>{2}));
}

TEST(RelayTest, BehaviorRelayReplaysAndKeepsValue) {
  BehaviorRelay<int> relay(1);
  relay.accept(2);
  std::vector<int> got;
  DisposeBag bag;
  relay.subscribe([&](int v) { got.push_back(v); }).disposed(bag);
  relay.accept(3);
  // Subscribing delivers the current 2 at once and accept then adds 3; the initial 1 was already
  // replaced.
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  EXPECT_EQ(relay.value(), 3);
}

TEST(RelayTest, BoundSourceCannotEndARelay) {
  PublishSubject<int> source;
  PublishRelay<int> publish;
  BehaviorRelay<int> behavior(0);
  DisposeBag bag;
  std::vector<int> got;
  bool ended = false;
  publish
      .subscribe([&](int v) { got.push_back(v); }, [&](std::exception_ptr) { ended = true; },
                 [&] { ended = true; })
      .disposed(bag);
  source.bind(publish).disposed(bag);
  source.bind(behavior).disposed(bag);
  source.onNext(1);
  // The error must stop at the bindings: both relays go on accepting, so got still gains 2 and
  // ended stays false.
  source.onError(std::make_exception_ptr(std::runtime_error("x")));
  publish.accept(2);
  behavior.accept(5);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ended);
  EXPECT_EQ(behavior.value(), 5);
}

}  // namespace
}  // namespace os::rx
