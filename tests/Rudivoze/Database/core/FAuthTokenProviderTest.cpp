/*
 * Checks which answers the token providers give and on which queue. With an auth client, the
 * answer travels from the client's own queue to the worker queue; without one, it comes back
 * before the fetch returns. Token changes arrive as notifications, are filtered by sender and
 * reach the listeners on the worker queue. Tests with asynchronous answers collect them under a
 * mutex or in an atomic and wait before they compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Rudivoze/Database/core/FAuthTokenProvider.h"

namespace {

// Stands in for the authentication client (not part of this library): it
// answers on a queue of its own, as the real one may.
class AuthStandIn : public FIRAuthInterop {
 public:
  std::atomic<int> forcedCalls{0}, plainCalls{0};
  os::dispatch::QueuePtr own = os::dispatch::Queue::serial("auth.own");
  void getTokenForcingRefresh(bool force, TokenCallback callback) override {
    (force ? forcedCalls : plainCalls)++;
    // The callback and flag are captured by value because this method returns before the block has
    // to run.
    own->async([callback, force] { callback(force ? "fresh-token" : "cached-token", nullptr); });
  }
};

TEST(FAuthTokenProviderTest, WithoutAuthAnswersAtOnceWithNothing) {
  auto worker = os::dispatch::Queue::serial("RudivozeWorker");
  auto provider = FAuthTokenProvider::authTokenProviderWithAuth(nullptr, worker);
  bool called = false;
  provider->fetchTokenForcingRefresh(
      true, [&](const std::optional<std::string>& token, const os::ErrorPtr& error) {
        called = true;
        EXPECT_FALSE(token);
        EXPECT_FALSE(error);
      });
  EXPECT_TRUE(called);  // synchronously, on the calling thread
}

TEST(FAuthTokenProviderTest, FetchPassesForceFlagAndAnswersOnWorkerQueue) {
  auto worker = os::dispatch::Queue::serial("RudivozeWorker");
  auto auth = std::make_shared<AuthStandIn>();
  auto provider = FAuthTokenProvider::authTokenProviderWithAuth(auth, worker);
  std::mutex mu;
  std::vector<std::string> got;
  // The forced fetch goes first. The client's queue and the worker are both serial, so the answers
  // keep that order and got can be compared as a sequence.
  for (bool force : {true, false}) {
    provider->fetchTokenForcingRefresh(
        force, [&](const std::optional<std::string>& token, const os::ErrorPtr&) {
          EXPECT_TRUE(worker->isCurrent());
          std::lock_guard<std::mutex> g(mu);
          got.push_back(token.value_or("none"));
        });
  }
  // The callbacks write to mu and got by reference, so both must have arrived before these locals
  // go out of scope.
  ASSERT_TRUE(os::dispatch::waitUntil([&] {
    std::lock_guard<std::mutex> g(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(auth->forcedCalls, 1);
  EXPECT_EQ(auth->plainCalls, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"fresh-token", "cached-token"}));
}

TEST(FAuthTokenProviderTest, TokenChangesOfItsOwnAuthReachEveryListener) {
  auto worker = os::dispatch::Queue::serial("RudivozeWorker");
  auto auth = std::make_shared<AuthStandIn>();
  auto other = std::make_shared<AuthStandIn>();
  auto provider = FAuthTokenProvider::authTokenProviderWithAuth(auth, worker);
  std::mutex mu;
  std::vector<std::string> heard;
  for (const char* name : {"a", "b"}) {
    // name is copied into the listener, which runs after the loop variable is gone.
    provider->listenForTokenChanges([&, name](const std::optional<std::string>& token) {
      EXPECT_TRUE(worker->isCurrent());
      std::lock_guard<std::mutex> g(mu);
      heard.push_back(std::string(name) + "=" + token.value_or("nil"));
    });
  }
  auto post = [](const void* sender, os::Dictionary info) {
    os::NotificationCenter::defaultCenter().post(
        {kFIRAuthStateDidChangeInternalNotification, sender, std::move(info)});
  };
  // Posted first, so if another client's change got through, it would appear at the front of
  // heard.
  post(other.get(), {{kFIRAuthStateDidChangeInternalNotificationTokenKey, "not-ours"}});
  post(auth.get(), {{kFIRAuthStateDidChangeInternalNotificationTokenKey, "t2"}});
  post(auth.get(), {});  // signed out: no token key
  ASSERT_TRUE(os::dispatch::waitUntil([&] {
    std::lock_guard<std::mutex> g(mu);
    // Two changes from the provider's own client times two listeners make four messages.
    return heard.size() == 4;
  }));
  // An empty block on the serial worker returns after the work queued before it, so a surplus
  // message already waiting there would show up in the comparison.
  worker->sync([] {});
  EXPECT_EQ(heard, (std::vector<std::string>{"a=t2", "b=t2", "a=nil", "b=nil"}));
}

TEST(FAuthTokenProviderTest, NoopProviderAnswersNothingOnWorkerQueue) {
  auto worker = os::dispatch::Queue::serial("RudivozeWorker");
  FIRNoopAuthTokenProvider provider(worker);
  std::atomic<bool> called{false};
  provider.fetchTokenForcingRefresh(
      true, [&](const std::optional<std::string>& token, const os::ErrorPtr& error) {
        EXPECT_TRUE(worker->isCurrent());
        EXPECT_FALSE(token);
        EXPECT_FALSE(error);
        // Set last, so the expectations above have run by the time the wait below ends.
        called = true;
      });
  EXPECT_TRUE(os::dispatch::waitUntil([&] { return called.load(); }));
}

}  // namespace
