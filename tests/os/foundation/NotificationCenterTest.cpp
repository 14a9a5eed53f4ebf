/*
 * Exercises a notification center from registration through posting to removal. Each test builds
 * its own center, registers callbacks that record into locals captured by reference, posts, and
 * compares the record with what the filters should let through. Those locals must outlive every
 * delivery, so the threaded and queued cases synchronise before the test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/foundation/NotificationCenter.h"

namespace os {
namespace {

TEST(NotificationCenterTest, FiltersByNameAndSender) {
  NotificationCenter center;
  // Only the addresses of these serve, as sender identities; their values are not read.
  int a = 0, b = 0;
  std::vector<std::string> seen;
  auto record = [&](const char* who) {
    return [&seen, who](const Notification& n) { seen.push_back(std::string(who) + ":" + n.name); };
  };
  center.addObserver("ping", nullptr, nullptr, record("ping-any"));
  center.addObserver("ping", &a, nullptr, record("ping-a"));
  // An empty name matches every name, as a null sender matches every sender.
  center.addObserver("", &b, nullptr, record("all-b"));
  center.addObserver("", nullptr, nullptr, record("all"));

  center.post("ping", &a);
  center.post("ping", &b);
  center.post("pong", nullptr, {{"k", 1}});
  // The order checked is registration order within each post: "ping" from b skips ping-a, and
  // "pong" without a sender reaches only "all".
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ping-any:ping", "ping-a:ping", "all:ping", "ping-any:ping",
                                      "all-b:ping", "all:ping", "all:pong"}));
}

struct Owner {
  int calls = 0;
  void onPing(const Notification&) { ++calls; }
};

TEST(NotificationCenterTest, TargetObserversRemovedByOwner) {
  NotificationCenter center;
  Owner one, two;
  center.addObserver(&one, &Owner::onPing, "ping");
  center.addObserver(&one, &Owner::onPing, "other");
  center.addObserver(&two, &Owner::onPing, "ping");
  center.post("ping");
  // Drops just the "ping" registration, so one counts the first ping and the first "other", making
  // 2.
  center.removeObserver(&one, "ping", nullptr);
  center.post("ping");
  center.post("other");
  center.removeObserver(&one);
  center.post("other");
  EXPECT_EQ(one.calls, 2);
  EXPECT_EQ(two.calls, 2);
  EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, RemovalAndAdditionDuringPost) {
  NotificationCenter center;
  std::vector<int> calls;
  // Declared ahead of the first callback, which captures it by reference; it is filled in before
  // the post.
  ObserverToken second;
  ObserverToken first = center.addObserver("n", nullptr, nullptr, [&](const Notification&) {
    calls.push_back(1);
    center.removeObserver(first);   // itself
    center.removeObserver(second);  // one not yet called in this post
    center.addObserver("n", nullptr, nullptr, [&](const Notification&) { calls.push_back(4); });
  });
  second =
      center.addObserver("n", nullptr, nullptr, [&](const Notification&) { calls.push_back(2); });
  center.addObserver("n", nullptr, nullptr, [&](const Notification&) { calls.push_back(3); });
  center.post("n");
  // 2 was removed before its turn, and 4, added mid-post, waits for the next one.
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  calls.clear();
  center.post("n");
  EXPECT_EQ(calls, (std::vector<int>{3, 4}));
}

TEST(NotificationCenterTest, RemoveWaitsForADeliveryOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> inside{false}, release{false}, finished{false};
  ObserverToken token = center.addObserver("slow", nullptr, nullptr, [&](const Notification&) {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post("slow"); });
  while (!inside) std::this_thread::yield();
  // A separate thread has to release the callback, because this one blocks in removeObserver.
  std::thread releaser([&] {
    // Let the remover start waiting, then let the callback finish.
    std::this_thread::yield();
    release = true;
  });
  center.removeObserver(token);
  EXPECT_TRUE(finished);  // removeObserver returned only after the callback ended
  poster.join();
  releaser.join();
}

TEST(NotificationCenterTest, QueueObserversGetItAsynchronously) {
  NotificationCenter center;
  auto queue = dispatch::Queue::serial("observer");
  std::atomic<int> calls{0};
  std::atomic<bool> onQueue{false};
  center.addObserver("q", nullptr, queue, [&](const Notification& n) {
    onQueue = queue->isCurrent();
    calls += n.userInfo.at("v").asInt64();
  });
  center.post("q", nullptr, {{"v", 5}});
  // The queue is serial, so this empty block runs after the delivery already queued.
  queue->sync([] {});
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(onQueue);
}

}  // namespace
}  // namespace os
