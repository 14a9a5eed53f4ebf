// Set-up of the signed-in user's tests: the loopback identity service (see
// BackendTestSupport.h), a fresh keychain store, apps with the test API key
// whose auth objects come from a fresh component container each, users made
// from a real sign-up's tokens, and counters of the state notifications.
#pragma once

#include <atomic>
#include <memory>

#include "BackendTestSupport.h"
#include "auth/FIRAuth.h"
#include "auth/FIRAuthDispatcher.h"
#include "auth/FIRSignUpNewUserResponse.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"
#include "os/security/Keychain.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIROptions.h"

namespace authtest {

constexpr const char* kAppID = "1:1234:ios:ab12";

// Counts the two state notifications of one auth object.
struct NotificationCounter {
  std::atomic<int> internal{0}, external{0};
  std::mutex mu;
  std::vector<os::Dictionary> internalInfos;
  os::ObserverToken a, b;
  explicit NotificationCounter(const void* sender) {
    auto& center = os::NotificationCenter::defaultCenter();
    a = center.addObserver(kFIRAuthStateDidChangeInternalNotification, sender, nullptr,
                           [this](const os::Notification& n) {
                             std::lock_guard lock(mu);
                             internalInfos.push_back(n.userInfo);
                             ++internal;
                           });
    b = center.addObserver(kFIRAuthStateDidChangeNotification, sender, nullptr,
                           [this](const os::Notification&) { ++external; });
  }
  ~NotificationCounter() {
    os::NotificationCenter::defaultCenter().removeObserver(a);
    os::NotificationCenter::defaultCenter().removeObserver(b);
  }
  os::Dictionary lastInternal() {
    std::lock_guard lock(mu);
    return internalInfos.empty() ? os::Dictionary{} : internalInfos.back();
  }
};

class UserTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    os::security::Keychain::setStoreDirectory(root_ + "/keychain");
    FIRAuth::registerRuntimeClasses();
  }
  void TearDown() override {
    FIRAuthDispatcher::sharedInstance().setDispatchAfterImplementation(nullptr);
    settle();
    containers_.clear();
    service_->advanceClock(-serviceClockAdvance_);
    serviceClockAdvance_ = 0;
    BackendTest::TearDown();
  }

  // Moves the identity service's clock on (undone after the test). It stamps
  // the tokens it issues in whole seconds: a refresh answered within the same
  // second as the last one hands back the very token the user holds, which
  // announces nothing and schedules nothing.
  void advanceServiceClock(double seconds) {
    service_->advanceClock(seconds);
    serviceClockAdvance_ += seconds;
  }

  // Lets queued work and main-queue deliveries finish.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      FIRAuthGlobalWorkQueue()->sync([] {});
      os::dispatch::drainMain();
    }
  }

  std::shared_ptr<DUVEdo> makeApp(const std::string& name) {
    auto options = FIROptions::initWithRarivuAppID(kAppID, "1234");
    options->setAPIKey(kAPIKey);
    return DUVEdo::initInstanceWithName(name, options);
  }

  // The app's auth object from a fresh component container, started.
  std::shared_ptr<FIRAuth> authFor(const std::shared_ptr<DUVEdo>& app) {
    auto cls = os::runtime::lookUpClass(kFIRAuthClassName);
    auto container =
        std::make_shared<FIRComponentContainer>(app, FIRComponentContainer::Registrants{cls});
    containers_.push_back(container);
    auto auth = FIRComponentType<FIRAuth>::instanceForProtocol(
        FIRProtocol::of<FIRAuthInterop>(kFIRAuthInteropProtocol), *container);
    FIRAuthGlobalWorkQueue()->sync([] {});  // start-up done
    return auth;
  }

  // A user made from the tokens of a real sign-up (the RPC sent directly).
  FIRUserPtr signedUpUser(const std::shared_ptr<FIRAuth>& auth, const std::string& email,
                          const std::string& password = "sesame street") {
    auto response = signUp(email, password);
    if (!response) return nullptr;
    // The queued block and the completion own all they touch: after the wait
    // gave up they may still run, but only into live memory.
    struct State {
      std::atomic<bool> done{false};
      FIRUserPtr user;
      os::ErrorPtr error;
    };
    auto state = std::make_shared<State>();
    FIRAuthGlobalWorkQueue()->async([state, auth, response] {
      FIRUser::retrieveUserWithAuth(auth, response->IDToken(),
                                    response->approximateExpirationDate(), response->refreshToken(),
                                    false, [state](FIRUserPtr u, os::ErrorPtr e) {
                                      state->user = u;
                                      state->error = e;
                                      state->done = true;
                                    });
    });
    EXPECT_TRUE(os::dispatch::waitUntil([state] { return state->done.load(); }, 30));
    EXPECT_EQ(nullptr, state->error);
    return state->user;
  }

  // Runs `body` on the auth work queue and waits for it.
  template <class F>
  auto onWorkQueue(F body) {
    decltype(body()) out{};
    FIRAuthGlobalWorkQueue()->sync([&] { out = body(); });
    return out;
  }

  // The token the user's plumbing answers (work queue), waiting for it.
  std::pair<std::optional<std::string>, os::ErrorPtr> token(const FIRUserPtr& user, bool force) {
    if (!user) {
      ADD_FAILURE() << "no user to ask for a token";
      return {std::nullopt, os::makeError("no user", 0)};
    }
    struct State {
      std::atomic<bool> done{false};
      std::optional<std::string> token;
      os::ErrorPtr error;
    };
    auto state = std::make_shared<State>();
    FIRAuthGlobalWorkQueue()->async([state, user, force] {
      user->internalGetTokenForcingRefresh(force, [state](const auto& t, const auto& e) {
        state->token = t;
        state->error = e;
        state->done = true;
      });
    });
    EXPECT_TRUE(os::dispatch::waitUntil([state] { return state->done.load(); }, 30));
    return {state->token, state->error};
  }

  size_t tokenRequests() {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.path == "/v1/token";
    return n;
  }

  std::vector<std::shared_ptr<FIRComponentContainer>> containers_;
  double serviceClockAdvance_ = 0;
};

}  // namespace authtest
