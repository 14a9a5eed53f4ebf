#include <atomic>

#include "instanceid/FIRInstanceID.h"
#include "instanceid/FIRInstanceIDError.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIROptions.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/instanceid/StandIns.h"

namespace iid_test {
namespace {

using services::ScriptedReply;
using services::TokenRegistrationServer;

constexpr const char* kSender = "123456789012";

class FacadeTest : public InstanceIDTest {
 protected:
  void SetUp() override {
    InstanceIDTest::SetUp();
    ASSERT_TRUE(standIns_.start(root_));
    standIns_.checkin->setTimeMsec(std::nullopt);
    FIRInstanceIDTokenFetchOperation::resetPhoneRegistrationRetriesForTesting();
  }
  // The fixture's reference goes first, then the shared instance, and the base fixture tears down
  // its environment last, so the instance doesn't outlive what it was running on.
  void TearDown() override {
    instance_.reset();
    FIRInstanceID::resetForTests();
    InstanceIDTest::TearDown();
  }

  // A launch of the app: a new facade over the same container and keychain.
  std::shared_ptr<FIRInstanceID> launch() {
    // instance_ must let go before the reset; otherwise the fixture would keep the old object
    // alive next to the new one, and the restart would not be a real one.
    instance_.reset();
    FIRInstanceID::resetForTests();
    instance_ = FIRInstanceID::instanceIDForTests();
    if (!instance_) {
      ADD_FAILURE() << "no instance to launch";
      return nullptr;
    }
    instance_->configureInstanceIDWithOptions(
        FIROptions::initWithRarivuAppID("1:123456789012:ios:ab12cd34ef56", kSender), nullptr);
    // Work begun by configuration gets a chance to finish here, before the test starts comparing
    // request counts.
    settle();
    return instance_;
  }

  // The handlers below write into shared outcomes, not into the caller's
  // locals: a handler that comes after a failed wait must not write into a
  // frame that is gone.
  std::string identifier() {
    // Turns getIDWithHandler into a blocking call. The expectations record a timeout or an error
    // but don't stop the caller.
    struct Outcome {
      bool done = false;
      std::optional<std::string> id;
      os::ErrorPtr error;
    };
    auto out = std::make_shared<Outcome>();
    instance_->getIDWithHandler([out](std::optional<std::string> i, os::ErrorPtr e) {
      EXPECT_TRUE(os::dispatch::isMainThread());
      out->id = i;
      out->error = e;
      out->done = true;
    });
    EXPECT_TRUE(waitFor([&] { return out->done; }));
    EXPECT_FALSE(out->error);
    // A nil identifier comes back as an empty string, so the caller has to notice it, for example
    // by checking for the length of 11.
    return out->id.value_or("");
  }

  struct TokenOutcome {
    bool done = false;
    std::optional<std::string> token;
    os::ErrorPtr error;
  };
  // Asks for a token and blocks until the handler has answered. The settle() after the answer
  // leaves follow-up work little chance to disturb the counts and cache state that the caller
  // reads next.
  TokenOutcome fetchToken(const std::string& entity, const std::string& scope,
                          os::Dictionary options = {}) {
    auto out = std::make_shared<TokenOutcome>();
    instance_->tokenWithAuthorizedEntity(entity, scope, options,
                                         [out](std::optional<std::string> t, os::ErrorPtr e) {
                                           EXPECT_TRUE(os::dispatch::isMainThread());
                                           out->token = t;
                                           out->error = e;
                                           out->done = true;
                                         });
    EXPECT_TRUE(waitFor([&] { return out->done; }));
    settle();
    // After a timeout the outcome holds neither token nor error, so a test that looks just at the
    // error relies on the failure recorded by the wait above.
    return *out;
  }
  // Blocks until the delete has been answered. A null result means success, but a timeout also
  // returns null, and then the failed wait is what marks the test.
  os::ErrorPtr deleteToken(const std::string& entity, const std::string& scope) {
    struct Outcome {
      bool done = false;
      os::ErrorPtr error;
    };
    auto out = std::make_shared<Outcome>();
    instance_->deleteTokenWithAuthorizedEntity(entity, scope, [out](os::ErrorPtr e) {
      out->error = e;
      out->done = true;
    });
    EXPECT_TRUE(waitFor([&] { return out->done; }));
    settle();
    return out->error;
  }

  StandIns standIns_;
  // Null until launch() succeeds. identifier(), fetchToken() and deleteToken() dereference it
  // without a check, so a test has to assert launch() first.
  std::shared_ptr<FIRInstanceID> instance_;
};

TEST_F(FacadeTest, FreshInstallIdentityCheckinAndTokenLifecycle) {
  ASSERT_TRUE(launch());
  // The first token checks in once, then registers. (Asking for the
  // identifier first would start a default-token fetch of its own.)
  auto first = fetchToken(kSender, "*");
  // The streamed message is evaluated when the assertion fails, which is exactly when error is
  // non-null, so the dereference never meets a null pointer.
  ASSERT_FALSE(first.error) << first.error->localizedDescription();
  ASSERT_TRUE(first.token);
  EXPECT_EQ(standIns_.checkin->requestCount(), 1u);
  EXPECT_EQ(standIns_.tokens->requestCount(), 1u);
  EXPECT_EQ(instance_->cachedTokenIfAvailable(), first.token);
  std::string secret = instance_->secretToken();
  // The secret is searched for in the logs and files at the end. An empty one would be found at
  // position 0 of any text, so it is ruled out here.
  ASSERT_FALSE(secret.empty());
  std::string id = identifier();
  ASSERT_EQ(id.size(), 11u);
  EXPECT_EQ(instance_->appInstanceID(nullptr), id);

  // A restart: same identifier, check-in reused, token answered from the cache.
  ASSERT_TRUE(launch());
  EXPECT_EQ(identifier(), id);
  auto again = fetchToken(kSender, "*");
  EXPECT_EQ(again.token, first.token);
  // The servers live as long as the fixture, so their counts run across both launches: still 1 and
  // 1 means the restart sent nothing.
  EXPECT_EQ(standIns_.checkin->requestCount(), 1u);
  EXPECT_EQ(standIns_.tokens->requestCount(), 1u);

  // Deleted: locally at once and on the server; the default token is cleared.
  std::vector<os::Value> defaults;
  // The observer captures defaults by reference, so it is removed as soon as the delete has been
  // answered, well before the vector goes out of scope.
  auto observer = os::NotificationCenter::defaultCenter().addObserver(
      kFIRInstanceIDDefaultGCMTokenNotification, nullptr, nullptr,
      [&](const os::Notification& n) { defaults.push_back(n.userInfo.at("object")); });
  EXPECT_FALSE(deleteToken(kSender, "*"));
  os::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_FALSE(instance_->cachedTokenIfAvailable());
  auto sent = standIns_.tokens->requests();
  ASSERT_FALSE(sent.empty());
  auto form = TokenRegistrationServer::formFields(sent.back().body);
  ASSERT_TRUE(form);
  // A delete reaches the same server as a registration; the form field delete=true is what marks
  // it.
  EXPECT_NE(std::find(form->begin(), form->end(),
                      std::make_pair(std::string("delete"), std::string("true"))),
            form->end());
  EXPECT_TRUE(standIns_.tokens->liveTokens().empty());
  ASSERT_FALSE(defaults.empty());
  // Clearing the default token is announced with the same notification as a new one, carrying a
  // null object in place of the token.
  EXPECT_TRUE(defaults.back().isNull());

  // No secret in any log line or in any file in the clear.
  std::string logs = allLogText();
  std::string files = everyFileText();
  EXPECT_EQ(logs.find(*first.token), std::string::npos);
  EXPECT_EQ(logs.find(secret), std::string::npos);
  EXPECT_EQ(files.find(*first.token), std::string::npos);
  EXPECT_EQ(files.find(secret), std::string::npos);
  // Shows that redaction really took place. With an empty log the searches above would pass
  // without proving anything.
  EXPECT_NE(logs.find("<redacted>"), std::string::npos);
}

TEST_F(FacadeTest, RequestsAreValidatedBeforeAnyWork) {
  ASSERT_TRUE(launch());
  // Expected error code for each bad request. Scope "RCM" without an apns_token option gives 1001.
  // Lower-case "rcm" counts as the same scope, and its apns_token, being text instead of bytes,
  // gives 7. An empty entity gives 1003 and an empty scope 1004.
  struct Case {
    std::string entity, scope;
    os::Dictionary options;
    int64_t code;
  } cases[] = {
      {kSender, "RCM", {}, 1001},
      {kSender, "rcm", {{"apns_token", os::Value("text")}}, 7},
      {"", "*", {}, 1003},
      {kSender, "", {}, 1004},
  };
  for (const auto& c : cases) {
    auto out = fetchToken(c.entity, c.scope, c.options);
    ASSERT_TRUE(out.error) << c.scope;
    EXPECT_EQ(out.error->code, c.code) << c.scope;
  }
  // The sum covers everything since the fixture started, so it also shows that launch() by itself
  // contacted neither server.
  EXPECT_EQ(standIns_.checkin->requestCount() + standIns_.tokens->requestCount(), 0u);
  // A nil handler is logged and dropped.
  instance_->tokenWithAuthorizedEntity(kSender, "*", {}, nullptr);
  instance_->getIDWithHandler(nullptr);
  EXPECT_EQ(messagesWithCode("I-IID003000").size(), 1u);
  EXPECT_EQ(messagesWithCode("I-IID003003").size(), 1u);
  // A missing sender at configuration raises after logging.
  auto bare = FIRInstanceID::initPrivately();
  ASSERT_TRUE(bare);
  EXPECT_THROW(bare->configureInstanceIDWithOptions(
                   FIROptions::initWithRarivuAppID("1:1:ios:1", ""), nullptr),
               os::Exception);
  EXPECT_EQ(messagesWithCode("I-IID001000").size(), 1u);
}

TEST_F(FacadeTest, ServerResetClearsTheIdentity) {
  ASSERT_TRUE(launch());
  // The default token first: asking for the identifier without one would
  // start a default-token fetch that could take the scripted reply.
  ASSERT_FALSE(fetchToken(kSender, "*").error);
  std::string id = identifier();
  standIns_.tokens->enqueueRegisterReply(TokenRegistrationServer::textReply("Error=SOME:RST"));
  // The scope has to be one that isn't cached. A repeat of "*" would be answered locally and leave
  // the scripted reply in the queue.
  auto reset = fetchToken(kSender, "other scope");
  ASSERT_TRUE(reset.error);
  EXPECT_EQ(reset.error->code, 2006);
  // The identity reset runs through the keychain and the check-in store.
  ASSERT_TRUE(waitFor([&] {
    settle();
    return !instance_->cachedTokenIfAvailable() && instance_->deviceAuthID().empty();
  }));
  std::string next = identifier();
  EXPECT_NE(next, id);
  // The inequality alone would accept an empty string, which identifier() returns on failure; the
  // length check excludes that.
  EXPECT_EQ(next.size(), 11u);
}

TEST_F(FacadeTest, DeleteIDRemovesEverythingAndAFreshIdentityFollows) {
  ASSERT_TRUE(launch());
  ASSERT_FALSE(fetchToken(kSender, "*").error);
  // A second sender and scope, so that the delete has more to remove than the default token.
  ASSERT_FALSE(fetchToken("other-sender", "scope").error);
  std::string id = identifier();
  bool done = false;
  // Starts out non-null so that the check for no error passes only if the handler really wrote a
  // null.
  os::ErrorPtr error = os::makeError("x", 1);
  instance_->deleteIDWithHandler([&](os::ErrorPtr e) {
    EXPECT_TRUE(os::dispatch::isMainThread());
    error = e;
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done; }));
  settle();
  EXPECT_FALSE(error);
  auto sent = standIns_.tokens->requests();
  ASSERT_FALSE(sent.empty());
  auto form = TokenRegistrationServer::formFields(sent.back().body);
  ASSERT_TRUE(form);
  // Looking up a field that wasn't sent yields an empty string in this map, so it shows up as a
  // failed comparison and not as an exception.
  std::map<std::string, std::string> fields(form->begin(), form->end());
  EXPECT_EQ(fields["iid-operation"], "delete");
  // The delete request must carry the old identity, so id was read before deleteIDWithHandler was
  // called.
  EXPECT_EQ(fields["appid"], id);
  EXPECT_TRUE(standIns_.tokens->liveTokens().empty());
  EXPECT_FALSE(instance_->cachedTokenIfAvailable());
  EXPECT_TRUE(instance_->deviceAuthID().empty());
  EXPECT_NE(identifier(), id);
}

TEST_F(FacadeTest, RacingDefaultTokenRequestsShareOneFetch) {
  ASSERT_TRUE(launch());
  // Holding the reply keeps the first fetch open until releaseHeld(), so the three handlers are
  // added while it is still unanswered.
  standIns_.tokens->enqueueRegisterReply(TokenRegistrationServer::textReply("token=shared").held());
  std::atomic<int> answers{0};
  // Sized up front so that each handler writes its own slot without growing the vector. The index
  // is captured by value because the loop variable is gone by the time the handlers run.
  std::vector<std::optional<std::string>> tokens(3);
  for (int i = 0; i < 3; ++i) {
    instance_->defaultTokenWithHandler([&, i](std::optional<std::string> t, os::ErrorPtr) {
      tokens[i] = t;
      ++answers;
    });
  }
  ASSERT_TRUE(waitFor([&] { return standIns_.tokens->heldCount() == 1; }));
  standIns_.tokens->releaseHeld();
  ASSERT_TRUE(waitFor([&] { return answers.load() == 3; }));
  for (const auto& t : tokens) EXPECT_EQ(t, "shared");
  // Three callers, one request: the later two joined the running fetch. Separate fetches would
  // also not all have received "shared", since that reply was scripted once.
  EXPECT_EQ(standIns_.tokens->requestCount(), 1u);
  EXPECT_EQ(instance_->defaultRCMToken(), "shared");
}

TEST_F(FacadeTest, RegistersWithThePlatformCoreAndIsMadeByTheContainer) {
  FIRInstanceID::registerRuntimeClasses();
  // The user agent is checked after the load hooks have run, since registration alone is not
  // expected to fill it in.
  os::runtime::runLoadHooks();
  EXPECT_NE(DUVEdo::rudivozeUserAgent().find("rudi-iid/4.1.0"), std::string::npos);
  auto cls = os::runtime::lookUpClass(kFIRInstanceIDClassName);
  ASSERT_TRUE(cls);
  auto app =
      DUVEdo::initInstanceWithName("iid-test", FIROptions::initWithRarivuAppID("1:1:ios:1", "1"));
  FIRComponentContainer container(app, {cls});
  auto made = container.instanceForProtocol(FIRProtocol(kFIRInstanceIDInstanceProviderProtocol));
  ASSERT_TRUE(std::dynamic_pointer_cast<FIRInstanceID>(made));
  // Asking twice must give the same object; the container keeps the instance it made.
  EXPECT_EQ(container.instanceForProtocol(FIRProtocol(kFIRInstanceIDInstanceProviderProtocol)),
            made);
  // Only the default application configures it.
  FIRInstanceID::configureWithApp(app);
  EXPECT_EQ(messagesWithCode("I-IID001002").size(), 1u);
  settle();
}

TEST_F(FacadeTest, APNsTokenChangeInvalidatesCachedTokensOnce) {
  ASSERT_TRUE(launch());
  ASSERT_FALSE(fetchToken("other-sender", "scope").error);
  size_t before = standIns_.tokens->requestCount();
  // Posts an APNs token the way the application would, through the notification center. The type
  // value 1 leads to the "s_" prefix expected below.
  auto post = [](os::Value object) {
    os::NotificationCenter::defaultCenter().post(kFIRInstanceIDAPNSTokenNotification, nullptr,
                                                 {{kFIRInstanceIDNotificationObjectKey, object},
                                                  {kFIRInstanceIDAPNSTokenTypeKey, os::Value(1)}});
  };
  post(os::Value("not bytes"));
  EXPECT_EQ(messagesWithCode("I-IID002002").size(), 1u);
  // The two bytes become lower-case hex with two digits each, so 0x0A keeps its leading zero: "0a"
  // + "ff" after the "s_" prefix.
  post(os::Value(os::Data{0x0A, 0xFF}));
  EXPECT_EQ(instance_->APNSTupleString(), "s_0aff");
  ASSERT_TRUE(waitFor([&] {
    settle();
    return standIns_.tokens->requestCount() == before + 1;
  }));
  auto sent = standIns_.tokens->requests();
  ASSERT_FALSE(sent.empty());
  auto form = TokenRegistrationServer::formFields(sent.back().body);
  ASSERT_TRUE(form);
  std::map<std::string, std::string> fields(form->begin(), form->end());
  EXPECT_EQ(fields["apns_token"], "s_0aff");
  // The same token again changes nothing.
  post(os::Value(os::Data{0x0A, 0xFF}));
  EXPECT_FALSE(messagesWithCode("I-IID003011").empty());
  // Gives an unwanted request time to reach the server, so that the unchanged count means
  // something.
  settle();
  EXPECT_EQ(standIns_.tokens->requestCount(), before + 1);
}

TEST_F(FacadeTest, PushEnvironmentFromTheProvisioningProfile) {
  // In this table only the "development" entitlement gives false. An absent profile, a
  // "production" entitlement, a profile without aps-environment and a broken plist all count as
  // production.
  struct Case {
    std::string profile;
    bool production;
  } cases[] = {
      {"", true},
      {std::string("\x01\xff junk ") +
           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Entitlements</key>"
           "<dict><key>aps-environment</key><string>development</string></dict></dict></plist>" +
           std::string("\x00\x80 tail", 7),
       false},
      {"junk<plist version=\"1.0\"><dict><key>Entitlements</key><dict><key>aps-environment</key>"
       "<string>production</string></dict></dict></plist>",
       true},
      {"junk<plist version=\"1.0\"><dict><key>ProvisionedDevices</key><array/></dict></plist>",
       true},
      {"junk<plist><broken", true},
  };
  for (const auto& c : cases) {
    std::string path = os::Bundle::mainBundle()->bundlePath() + "/embedded.mobileprovision";
    // Removes the previous case's profile, since an empty entry in the table means that there is
    // no file at all.
    std::filesystem::remove(path);
    if (!c.profile.empty()) {
      ASSERT_TRUE(os::FileManager::writeAtomically(path, c.profile));
    }
    EXPECT_EQ(FIRInstanceID::isProductionApp(), c.production) << c.profile;
  }
}

TEST_F(FacadeTest, DefaultTokenRetriesOnItsScheduleInVirtualTime) {
  // The clock is replaced before launch() so that timers set during configuration and later
  // already run on virtual time.
  os::dispatch::VirtualTime clock(1700000000.0);
  // The check-in server reports the same instant as the virtual clock, in milliseconds. The cast
  // comes before the multiplication because 1,700,000,000,000 doesn't fit in 32 bits.
  standIns_.checkin->setTimeMsec(int64_t(1700000000) * 1000);
  ASSERT_TRUE(launch());
  // One reply for the first attempt and one for each of the four retries. With fewer, the last
  // attempt would get the server's normal answer and succeed.
  for (int i = 0; i < 5; ++i) {
    standIns_.tokens->enqueueRegisterReply(
        TokenRegistrationServer::textReply("Error=INVALID_SENDER"));
  }
  std::atomic<int> failures{0};
  auto observer = os::NotificationCenter::defaultCenter().addObserver(
      kFIRInstanceIDDefaultGCMTokenFailNotification, nullptr, nullptr,
      [&](const os::Notification&) { ++failures; });
  // The outer optional tells "not answered yet" from "answered with a null error", which a bare
  // ErrorPtr could not.
  std::optional<os::ErrorPtr> answer;
  instance_->defaultTokenWithHandler(
      [&](std::optional<std::string>, os::ErrorPtr e) { answer = e; });
  ASSERT_TRUE(waitFor([&] { return instance_->retryCountForDefaultToken() == 1; }));
  size_t requests = 1;
  for (double pause : {12.0, 24.0, 38.0, 56.0}) {
    // The retry must be on the clock before time moves; otherwise the advance would pass before
    // the timer existed and the pause would be measured from the wrong moment.
    ASSERT_TRUE(waitFor([&] { return clock.nextDeadline() >= 0; })) << pause;
    // Stops half a second short to show that nothing is sent early, then covers the rest. For the
    // first pause, 11.5 seconds leave the count at 1 and the next 0.5 bring the second request.
    clock.advance(pause - 0.5);
    EXPECT_EQ(standIns_.tokens->requestCount(), requests) << pause;
    EXPECT_FALSE(answer) << pause;
    clock.advance(0.5);
    ++requests;
    // requests was just raised, so this waits until the new attempt has failed as well: after the
    // pause of 12 both numbers are 2, after the pause of 56 both are 5.
    ASSERT_TRUE(waitFor([&] { return instance_->retryCountForDefaultToken() == int(requests); }))
        << pause;
  }
  // The fifth failure completes the waiting handler with the error.
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->code, 0);
  // Every failed attempt posts the failure notification, while the caller's handler hears just
  // once, at the end.
  ASSERT_TRUE(waitFor([&] { return failures.load() == 5; }));
  os::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_EQ(standIns_.tokens->requestCount(), 5u);
  EXPECT_EQ(instance_->retryIntervalToFetchDefaultToken(), 1200);
}

}  // namespace
}  // namespace iid_test
