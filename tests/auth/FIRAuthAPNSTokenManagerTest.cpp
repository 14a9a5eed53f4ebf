// The push token manager: callers waiting together for one registration,
// time-outs that answer only their own wait, a late token serving the next
// caller, the environment read from provisioning profiles (written as
// fixtures into the bundle, with the simulator switched off), and the hex
// form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "AuthTestSupport.h"
#include "auth/FIRAuthAPNSTokenManager.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "os/foundation/FileManager.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/ui/UIApplication.h"

namespace {

using os::dispatch::VirtualTime;

// Counts the registrations that reach the application's delegate, which shows how many the manager
// really started.
struct CountingDelegate : os::ui::UIApplicationDelegate {
  int registrations = 0;
  void didRegisterForRemoteNotificationsWithDeviceToken(
      const std::shared_ptr<os::ui::UIApplication>&, const os::Data&) override {
    ++registrations;
  }
};

class FIRAuthAPNSTokenManagerTest : public authtest::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The shared application is reset before the delegate is set, so that the delegate lands on
    // the new instance and counts from zero.
    GULAppDelegateSwizzler::resetForTesting();
    os::ui::UIApplication::resetSharedApplication();
    delegate_ = std::make_shared<CountingDelegate>();
    os::ui::UIApplication::sharedApplication()->setDelegate(delegate_);
    // The answer to "production or not" is cached for the process. It is dropped both before and
    // after each test, so no test sees a result detected under another one's profile.
    FIRAuthAPNSTokenManager::resetProductionAppCacheForTesting();
  }
  void TearDown() override {
    // Done here and not at the end of the test that sets it, since a failed ASSERT would leave
    // that test early.
    unsetenv("MORVI_SIMULATOR");
    FIRAuthAPNSTokenManager::resetProductionAppCacheForTesting();
    AuthTest::TearDown();
  }
  std::shared_ptr<CountingDelegate> delegate_;
};

// Records each answer as a token and error pair, in order of arrival. The callbacks hold a plain
// pointer to this object, so it must stay in place for as long as a wait may still be answered.
struct Answers {
  std::vector<std::pair<FIRAuthAPNSTokenPtr, os::ErrorPtr>> list;
  auto callback() {
    return
        [this](FIRAuthAPNSTokenPtr token, os::ErrorPtr error) { list.emplace_back(token, error); };
  }
};

TEST_F(FIRAuthAPNSTokenManagerTest, TwoCallersOneRegistrationAnsweredInOrderByOneToken) {
  VirtualTime time;
  auto manager =
      std::make_shared<FIRAuthAPNSTokenManager>(os::ui::UIApplication::sharedApplication());
  EXPECT_EQ(5.0, manager->timeout());
  std::vector<int> order;
  // The manager is used on the auth work queue. Both requests are made in one block, so the second
  // joins the wait before anything else on that queue can answer the first.
  FIRAuthGlobalWorkQueue()->sync([&] {
    // The sign tells whether a token came and the number tells which caller it was, so one vector
    // checks both the results and their order.
    manager->getTokenWithCallback([&](auto token, auto) { order.push_back(token ? 1 : -1); });
    manager->getTokenWithCallback([&](auto token, auto) { order.push_back(token ? 2 : -2); });
  });
  time.runUntilIdle();
  // Registration is waited for in real time, with a cap, because it is not finished merely by the
  // virtual clock going idle.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return delegate_->registrations == 1; }, 10));
  FIRAuthGlobalWorkQueue()->sync([&] {
    manager->setToken(std::make_shared<const FIRAuthAPNSToken>(os::Data{0x0A, 0xFF},
                                                               FIRAuthAPNSTokenType::Sandbox));
  });
  EXPECT_EQ((std::vector<int>{1, 2}), order);
  time.advance(10);  // the time-out of that wait answers nobody again
  EXPECT_EQ(2u, order.size());
  EXPECT_EQ(1, delegate_->registrations);
  ASSERT_NE(nullptr, manager->token());
  EXPECT_EQ(FIRAuthAPNSTokenType::Sandbox, manager->token()->type()) << "a given type is kept";
}

TEST_F(FIRAuthAPNSTokenManagerTest, TimeOutAnswersNeitherAndALateTokenServesTheNextCaller) {
  VirtualTime time;
  auto manager = std::make_shared<FIRAuthAPNSTokenManager>(nullptr);
  EXPECT_EQ(30.0, manager->timeout()) << "no application: nothing can register";
  Answers first, second;
  FIRAuthGlobalWorkQueue()->sync([&] { manager->getTokenWithCallback(first.callback()); });
  // Moves the virtual clock exactly to the time-out, so the test does not really wait 30 seconds.
  time.advance(30);
  ASSERT_EQ(1u, first.list.size());
  // A time-out is told apart from a failed registration by both values being null.
  EXPECT_EQ(nullptr, first.list[0].first);
  EXPECT_EQ(nullptr, first.list[0].second);
  FIRAuthGlobalWorkQueue()->sync([&] {
    manager->setToken(
        std::make_shared<const FIRAuthAPNSToken>(os::Data{1, 2}, FIRAuthAPNSTokenType::Unknown));
    // The token is already held at this point, so the caller is answered within this block; the
    // checks below need no further step of the clock.
    manager->getTokenWithCallback(second.callback());
  });
  EXPECT_EQ(1u, first.list.size()) << "the late token answers nobody of the old wait";
  ASSERT_EQ(1u, second.list.size());
  ASSERT_NE(nullptr, second.list[0].first);
  EXPECT_EQ("0102", second.list[0].first->string());
  EXPECT_EQ(FIRAuthAPNSTokenType::Prod, second.list[0].first->type())
      << "an unknown type becomes the simulator's production";
  // This code marks the simulator's answer; the provisioning profile test expects it zero times.
  EXPECT_EQ(1u, countCode("I-AUT000006"));
}

TEST_F(FIRAuthAPNSTokenManagerTest, EarlierTimeOutNeverAnswersALaterWait) {
  VirtualTime time;
  auto manager = std::make_shared<FIRAuthAPNSTokenManager>(nullptr);
  // On the virtual clock the first wait would end at 10. It is cancelled at 4, where the second
  // wait starts, due at 14. At 10 the second caller must still be waiting, and at 14 it gets its
  // own empty answer.
  manager->setTimeout(10);
  Answers first, second;
  FIRAuthGlobalWorkQueue()->sync([&] { manager->getTokenWithCallback(first.callback()); });
  time.advance(4);
  auto failure = os::makeError("NSCocoaErrorDomain", 3000);
  FIRAuthGlobalWorkQueue()->sync([&] {
    // Cancelling comes before the new request; in the other order the failure would reach the
    // second caller too.
    manager->cancelWithError(failure);
    manager->getTokenWithCallback(second.callback());
  });
  ASSERT_EQ(1u, first.list.size());
  ASSERT_NE(nullptr, first.list[0].second);
  EXPECT_EQ(3000, first.list[0].second->code) << "registration failure reaches the caller";
  time.advance(6);  // the first wait's time-out falls due
  EXPECT_TRUE(second.list.empty());
  time.advance(4);
  ASSERT_EQ(1u, second.list.size());
  EXPECT_EQ(nullptr, second.list[0].first);
}

TEST_F(FIRAuthAPNSTokenManagerTest, HexFormIsUppercaseTwoDigitsPerByte) {
  // The bytes 0x00 and 0x10 check that leading and trailing zeros are kept: each byte takes two
  // digits, so three bytes give "0010AB". Empty data gives an empty string.
  const std::vector<std::pair<os::Data, std::string>> cases{
      {{0x0A, 0xFF}, "0AFF"}, {{}, ""}, {{0x00, 0x10, 0xab}, "0010AB"}};
  for (const auto& [data, hex] : cases)
    EXPECT_EQ(hex, FIRAuthAPNSToken(data, FIRAuthAPNSTokenType::Prod).string());
}

TEST_F(FIRAuthAPNSTokenManagerTest, EnvironmentFromFixtureProvisioningProfiles) {
  // Switches the simulator answer off so that the profile file is really read.
  setenv("MORVI_SIMULATOR", "0", 1);
  auto profile = [](const std::string& entitlements, bool devices) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>Name</key><string>Morvi</string>" +
        std::string(devices ? "<key>ProvisionedDevices</key><array><string>d1</string></array>"
                            : "") +
        "<key>Entitlements</key><dict>" + entitlements + "</dict></dict></plist>";
    // The signature around the property list: bytes the reader must skip.
    std::string out("\x30\x82\x1f\x00\x06\x09\x2a\x86\x48\xff\x00", 11);
    out += xml;
    // The explicit lengths, 11 before and 5 here, are needed because the bytes include zeros.
    // Built from the bare literal, this string would end at its first byte and be empty.
    out += std::string("\x00\xa0\x82\x0d\x30", 5);
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no profile at all
    bool production;
    // Four of the five cases answer production, so the logged code is what shows which path led to
    // the answer.
    const char* logCode;
  };
  const std::vector<Case> cases{
      {"development", profile("<key>aps-environment</key><string>development</string>", true),
       false, "I-AUT000011"},
      {"production", profile("<key>aps-environment</key><string>production</string>", false), true,
       "I-AUT000012"},
      {"no aps-environment", profile("<key>get-task-allow</key><true/>", false), true,
       "I-AUT000013"},
      {"no profile", std::nullopt, true, "I-AUT000007"},
      {"not a property list", std::string("\x01\x02<plist><dict><key>x</key></plist>"), true,
       "I-AUT000010"},
  };
  // Every case uses this one path inside the test's temporary bundle, so each replaces the profile
  // of the case before.
  std::string path =
      os::FileManager::join(os::Bundle::mainBundle()->bundlePath(), "embedded.mobileprovision");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      ASSERT_TRUE(os::FileManager::writeAtomically(path, os::Data(c.file->begin(), c.file->end()),
                                                   nullptr));
    } else if (os::FileManager::exists(path)) {
      // Without this the "no profile" case would read the file left by the previous case.
      os::FileManager::remove(path);
    }
    // Log lines pile up over the whole loop, so the check is for exactly one more line and not for
    // a total.
    size_t before = countCode(c.logCode);
    // Called directly, the detection reads the profile afresh each time, which lets five cases run
    // in one process. The caching shows only through setToken, below.
    EXPECT_EQ(c.production, FIRAuthAPNSTokenManager::detectProductionApp());
    EXPECT_EQ(before + 1, countCode(c.logCode));
  }
  EXPECT_EQ(0u, countCode("I-AUT000006")) << "not the simulator answer";

  // The detection runs once per process: a later profile changes nothing.
  ASSERT_TRUE(os::FileManager::writeAtomically(
      path, os::Data(cases[0].file->begin(), cases[0].file->end()), nullptr));
  // The first token of unknown type triggers the cached detection. The development profile is in
  // place, so the answer is not production and the token becomes Sandbox.
  auto manager = std::make_shared<FIRAuthAPNSTokenManager>(nullptr);
  FIRAuthGlobalWorkQueue()->sync([&] {
    manager->setToken(
        std::make_shared<const FIRAuthAPNSToken>(os::Data{1}, FIRAuthAPNSTokenType::Unknown));
  });
  ASSERT_NE(nullptr, manager->token());
  EXPECT_EQ(FIRAuthAPNSTokenType::Sandbox, manager->token()->type());
  // With the profile gone, a fresh detection would answer production, as the "no profile" case
  // showed. The second token still becoming Sandbox therefore proves that the first answer was
  // reused.
  os::FileManager::remove(path);
  FIRAuthGlobalWorkQueue()->sync([&] {
    manager->setToken(
        std::make_shared<const FIRAuthAPNSToken>(os::Data{2}, FIRAuthAPNSTokenType::Unknown));
  });
  ASSERT_NE(nullptr, manager->token());
  EXPECT_EQ(FIRAuthAPNSTokenType::Sandbox, manager->token()->type()) << "the cached answer";
}

}  // namespace
