// Set-up of the sign-in and account operation tests: waiting for a public
// operation's completion on the main queue, and what the completion saw of
// the auth object while it ran (current user, keychain).
#pragma once

#include <atomic>

#include "UserTestSupport.h"
#include "auth/FIRAuthKeychain.h"

namespace authtest {

class SignInTest : public UserTest {
 protected:
  // What a completion saw when it ran.
  struct Seen {
    std::shared_ptr<FIRAuthDataResult> result;
    FIRUserPtr user;
    os::ErrorPtr error;
    int calls = 0;
    bool onMain = false;
    std::string currentUID;  // the auth object's current user then
    std::string savedUID;    // the user in the auth object's keychain then
  };

  // The keychain's user of `auth`, decoded ("" when none).
  static std::string savedUserID(const std::shared_ptr<FIRAuth>& auth) {
    FIRUserPtr user;
    os::ErrorPtr error;
    bool ok = false;
    FIRAuthGlobalWorkQueue()->sync([&] { ok = auth->getUser(&user, &error); });
    return ok && user ? user->uid() : "";
  }

  // Runs `start(completion)` and waits (real time) for the completion. The
  // completion owns what it writes to, so one that comes after the wait gave
  // up writes into live memory.
  template <class Start>
  Seen awaitResult(const std::shared_ptr<FIRAuth>& auth, Start start) {
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    start([seen, done, auth](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
      seen->result = result;
      seen->user = result ? result->user() : nullptr;
      seen->error = error;
      ++seen->calls;
      seen->onMain = os::dispatch::isMainThread();
      auto current = auth->currentUser();
      seen->currentUID = current ? current->uid() : "";
      seen->savedUID = savedUserID(auth);
      *done = true;
    });
    EXPECT_TRUE(os::dispatch::waitUntil([done] { return done->load(); }, 30));
    settle();
    EXPECT_EQ(1, seen->calls);
    return *seen;
  }

  // For completions that take only an error.
  template <class Start>
  Seen awaitError(Start start) {
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    start([seen, done](os::ErrorPtr error) {
      seen->error = error;
      ++seen->calls;
      seen->onMain = os::dispatch::isMainThread();
      *done = true;
    });
    EXPECT_TRUE(os::dispatch::waitUntil([done] { return done->load(); }, 30));
    settle();
    EXPECT_EQ(1, seen->calls);
    return *seen;
  }

  static std::string reasonOf(const os::ErrorPtr& error) {
    if (!error) return "";
    auto it = error->userInfo.find(os::kLocalizedFailureReasonKey);
    return it == error->userInfo.end() ? "" : it->second.asString();
  }

  size_t requestsTo(const std::string& endpoint) {
    size_t n = 0;
    for (const auto& r : service_->requests()) {
      n += r.path.size() >= endpoint.size() &&
           r.path.compare(r.path.size() - endpoint.size(), endpoint.size(), endpoint) == 0;
    }
    return n;
  }
};

}  // namespace authtest
