// The notification forwarding probe with a real application object: the
// fake notification goes through the app-delegate proxy (or the delegate's
// own handler) back into the manager; checks asked during the probe are
// answered together; payloads as dictionaries or JSON text.
#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthNotificationManager.h"
#include "auth/FIRAuthWebConstants.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/security/Keychain.h"
#include "os/ui/UIApplication.h"

namespace {

using os::dispatch::VirtualTime;

// An app delegate that hands remote notifications to `forward`, when set.
struct Delegate : os::ui::UIApplicationDelegate {
  // Left false, the delegate reports no remote notification handler of its own. The proxy and
  // time-out tests rely on that default; forwardToManager() sets it to true.
  bool handles = false;
  std::function<void(const os::Dictionary&)> forward;
  bool respondsToRemoteNotification() const override { return handles; }
  void didReceiveRemoteNotification(const std::shared_ptr<os::ui::UIApplication>&,
                                    const os::Dictionary& userInfo) override {
    if (forward) forward(userInfo);
  }
};

// Calls to the manager go through the global work queue by way of sync, while the probe itself
// needs virtual time to run. A test therefore asks inside a sync block and then moves the clock
// outside it.
class FIRAuthNotificationManagerTest : public authtest::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    os::security::Keychain::setStoreDirectory(root_ + "/keychain");
    // The swizzler and the shared application are process-wide, so a proxy or delegate left by an
    // earlier test would change where the fake notification lands. Both are reset before the new
    // delegate is set and the manager is built on that application.
    GULAppDelegateSwizzler::resetForTesting();
    os::ui::UIApplication::resetSharedApplication();
    delegate_ = std::make_shared<Delegate>();
    os::ui::UIApplication::sharedApplication()->setDelegate(delegate_);
    credentials_ = std::make_shared<FIRAuthAppCredentialManager>(
        std::make_shared<FIRAuthKeychain>("rudivoze_auth_probe"));
    manager_ = std::make_shared<FIRAuthNotificationManager>(
        os::ui::UIApplication::sharedApplication(), credentials_);
  }
  void TearDown() override {
    GULAppDelegateSwizzler::resetForTesting();
    AuthTest::TearDown();
  }
  // The delegate hands what it receives to the manager, as FIRAuth does.
  void forwardToManager() {
    delegate_->handles = true;
    // The lambda is stored in the delegate, so a strong pointer here would keep the manager alive
    // for as long as the delegate lives. With the weak one, a notification that comes after the
    // manager is gone is dropped.
    std::weak_ptr<FIRAuthNotificationManager> weak = manager_;
    delegate_->forward = [weak](const os::Dictionary& info) {
      auto manager = weak.lock();
      if (manager) FIRAuthGlobalWorkQueue()->sync([&] { manager->canHandleNotification(info); });
    };
  }
  // Gives the manager's verdict on one payload. sync returns after the block has run, so the local
  // captured by reference is already set when it is returned.
  bool handle(const os::Dictionary& info) {
    bool handled = false;
    FIRAuthGlobalWorkQueue()->sync([&] { handled = manager_->canHandleNotification(info); });
    return handled;
  }
  std::shared_ptr<Delegate> delegate_;
  std::shared_ptr<FIRAuthAppCredentialManager> credentials_;
  std::shared_ptr<FIRAuthNotificationManager> manager_;
};

TEST_F(FIRAuthNotificationManagerTest, ThreeChecksDuringOneProbeAreAnsweredTogetherInOrder) {
  VirtualTime time;
  forwardToManager();
  std::vector<std::pair<int, bool>> answers;
  FIRAuthGlobalWorkQueue()->sync([&] {
    // All three checks are asked in one block before virtual time moves, so they join the same
    // probe. The number i is captured by value, which lets the answers show their order as well as
    // their count.
    for (int i = 1; i <= 3; ++i)
      manager_->checkNotificationForwardingWithCallback(
          [&answers, i](bool forwarded) { answers.emplace_back(i, forwarded); });
  });
  EXPECT_TRUE(answers.empty());
  time.runUntilIdle();  // the fake notification goes out on the main queue and comes back
  EXPECT_EQ((std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}}), answers);
  FIRAuthGlobalWorkQueue()->sync([&] {
    manager_->checkNotificationForwardingWithCallback(
        [&answers](bool forwarded) { answers.emplace_back(4, forwarded); });
  });
  // Virtual time has not moved since the fourth check was asked, so its answer must have come
  // inside the call itself, from the result of the finished probe.
  ASSERT_EQ(4u, answers.size()) << "a later check is answered at once";
  EXPECT_TRUE(answers[3].second);
  // Two seconds is past the time-out, which the test without forwarding reaches after one. A timer
  // left over from the probe would show up here as a fifth answer.
  time.advance(2);
  EXPECT_EQ(4u, answers.size()) << "the time-out answers nobody twice";
}

TEST_F(FIRAuthNotificationManagerTest, ProxyInFrontOfADelegateWithoutHandlersStillForwards) {
  VirtualTime time;
  GULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  // The delegate keeps handles at false and has no forward function, so this interceptor is the
  // one way back to the manager in this test.
  struct Interceptor : GULApplicationDelegateInterceptor {
    std::weak_ptr<FIRAuthNotificationManager> manager;
    void applicationDidReceiveRemoteNotification(const os::Dictionary& info) override {
      auto m = manager.lock();
      if (m) FIRAuthGlobalWorkQueue()->sync([&] { m->canHandleNotification(info); });
    }
  };
  auto interceptor = std::make_shared<Interceptor>();
  interceptor->manager = manager_;
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  std::optional<bool> answer;
  FIRAuthGlobalWorkQueue()->sync(
      [&] { manager_->checkNotificationForwardingWithCallback([&](bool f) { answer = f; }); });
  time.runUntilIdle();
  EXPECT_EQ(std::optional<bool>(true), answer);
  EXPECT_EQ(0u, countCode("I-AUT000015"));
}

TEST_F(FIRAuthNotificationManagerTest, NoForwardingWarnsAndAnswersNoAfterTheTimeOut) {
  VirtualTime time;
  std::optional<bool> answer;
  FIRAuthGlobalWorkQueue()->sync(
      [&] { manager_->checkNotificationForwardingWithCallback([&](bool f) { answer = f; }); });
  time.runUntilIdle();
  // The warning is already logged once the queues are idle, whereas the answer waits for the
  // time-out. Checking both before the clock moves keeps the two moments apart.
  EXPECT_EQ(1u, countCode("I-AUT000015"));
  EXPECT_FALSE(answer.has_value());
  time.advance(1.0);
  EXPECT_EQ(std::optional<bool>(false), answer);
}

TEST_F(FIRAuthNotificationManagerTest, PayloadTable) {
  VirtualTime time;
  FIRAuthGlobalWorkQueue()->sync([&] {
    // Each accepted row needs a pending receipt of its own, one for the dictionary form and one
    // for the text form.
    credentials_->didStartVerificationWithReceipt("r-dict", 60, [](auto) {});
    credentials_->didStartVerificationWithReceipt("r-text", 60, [](auto) {});
  });
  const std::string key = kFIRAuthNotificationPayloadKey;
  struct Case {
    const char* name;
    os::Dictionary info;
    bool handled;
  };
  // The order of the rows matters: the JSON text row is the last one accepted, so its secret is
  // the one the credential must hold after the loop.
  const std::vector<Case> cases{
      {"receipt and secret as a dictionary",
       {{key, os::Dictionary{{"receipt", "r-dict"}, {"secret", "s1"}}}},
       true},
      {"the same as JSON text", {{key, R"({"receipt":"r-text","secret":"s2"})"}}, true},
      {"a receipt that is not pending",
       {{key, os::Dictionary{{"receipt", "x"}, {"secret", "s"}}}},
       false},
      {"a secret that is not text",
       {{key, os::Dictionary{{"receipt", "r-dict"}, {"secret", 7}}}},
       false},
      {"a warning while no probe runs", {{key, os::Dictionary{{"warning", "w"}}}}, false},
      {"JSON text that does not parse", {{key, "{receipt"}}, false},
      {"another key", {{"aps", os::Dictionary{{"alert", "hi"}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.handled, handle(c.info)) << c.name;
  // An empty block lets work that the loop left on the queue finish before the credential is read.
  FIRAuthGlobalWorkQueue()->sync([] {});
  ASSERT_NE(nullptr, credentials_->credential());
  EXPECT_EQ("s2", credentials_->credential()->secret().value_or(""));
  // Runs out the 60 seconds given to both receipts while virtual time is still in force.
  time.advance(60);
}

}  // namespace
