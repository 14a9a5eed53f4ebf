// Phone number sign-in end to end, in virtual time: the push token reaches
// the auth object through the app-delegate proxy, client verification makes
// the identity service push the secret through the relay to the device, the
// service texts a code, and the phone credential signs the user in. Also the
// web challenge road, the retries on a refused app credential and the
// refusals made before any request.
#include <gtest/gtest.h>

#include "WebFlowTestSupport.h"
#include "auth/FIRAuthAppCredentialManager.h"
#include "auth/FIRAuthDataResult.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIRAuthNotificationManager.h"
#include "auth/FIRAuthWebUtils.h"
#include "auth/FIRPhoneAuthProvider.h"
#include "os/foundation/JSON.h"
#include "os/ui/UINavigationController.h"

namespace {

using os::dispatch::VirtualTime;

constexpr const char* kPhone = "+15550001234";

class FIRPhoneAuthProviderTest : public authtest::WebFlowTest {
 protected:
  // The callback fills this in while the test may be waiting on another thread. calls is atomic
  // and stands for "answered": once it is above zero, the plain fields beside it are complete and
  // may be read.
  struct Outcome {
    std::atomic<int> calls{0};
    std::optional<std::string> verificationID;
    os::ErrorPtr error;
    bool onMain = false;
  };
  // Starts a verification and returns without waiting; pass the result to done() before reading
  // it. The callback shares ownership of the outcome, so an answer that comes after the test has
  // stopped waiting still writes to live memory. A null provider is counted as answered, so that
  // done() returns at once instead of using up its whole wait.
  std::shared_ptr<Outcome> verify(const std::shared_ptr<FIRPhoneAuthProvider>& provider,
                                  std::optional<std::string> phone = std::string(kPhone)) {
    auto outcome = std::make_shared<Outcome>();
    if (!provider) {
      ADD_FAILURE() << "no phone provider";
      ++outcome->calls;  // answered: with neither an ID nor an error
      return outcome;
    }
    provider->verifyPhoneNumber(phone, nullptr, [outcome](auto id, auto error) {
      outcome->verificationID = id;
      outcome->error = error;
      outcome->onMain = os::dispatch::isMainThread();
      // Raised last on purpose. A waiter that sees the new count also sees the ID, the error and
      // the thread flag written before it; raised any earlier, the test could read half an answer.
      ++outcome->calls;
    });
    return outcome;
  }
  // True means only that the callback has run, with success or with an error, which is why the
  // tests look at the error straight afterwards. False means that nothing came within the limit of
  // 90.
  static bool done(const std::shared_ptr<Outcome>& o) {
    return os::dispatch::waitUntil([&] { return o->calls.load() > 0; }, 90);
  }
  size_t pendingReceipts(const std::shared_ptr<FIRAuth>& auth) {
    size_t n = 0;
    if (!auth || !auth->appCredentialManager()) {
      ADD_FAILURE() << "no app credential manager";
      return n;
    }
    // The manager's receipts are read on the auth work queue, where the flow changes them, so the
    // count cannot be torn by a running verification. sync returns after the block has ended,
    // which makes it sound to write the local n by reference. Do not call this helper from a block
    // already on that queue, as sync would wait for itself.
    FIRAuthGlobalWorkQueue()->sync(
        [&] { n = auth->appCredentialManager()->pendingReceipts().size(); });
    return n;
  }
  // Looks at the latest send only, so a test with several sends must read requestsTo() itself to
  // see the earlier ones. With no send at all it gives an empty Value, and the field checks that
  // follow then fail.
  os::Value lastSendBody() {
    auto sends = requestsTo("sendVerificationCode");
    return sends.empty() ? os::Value() : os::JSON::parse(sends.back().body);
  }
  // Signs in with the ID and code and waits for the answer. The checks are EXPECT and not ASSERT
  // because the fatal gtest macros need a function that returns void; a failed sign-in therefore
  // comes back as a null result, which each caller has to assert on.
  std::shared_ptr<FIRAuthDataResult> signInWith(const std::shared_ptr<FIRAuth>& auth,
                                                const std::shared_ptr<FIRPhoneAuthProvider>& p,
                                                const std::string& verificationID,
                                                const std::string& code) {
    std::atomic<bool> finished{false};
    std::shared_ptr<FIRAuthDataResult> result;
    os::ErrorPtr error;
    auth->signInWithCredential(p->credentialWithVerificationID(verificationID, code),
                               [&](auto r, auto e) {
                                 result = r;
                                 error = e;
                                 finished = true;
                               });
    EXPECT_TRUE(os::dispatch::waitUntil([&] { return finished.load(); }, 30));
    EXPECT_EQ(nullptr, error) << (error ? error->localizedDescription() : "");
    return result;
  }
  // The web challenge page answered by the service, through the browser or
  // the web view: waits for the presentation and lets the page load.
  void expectChallengePage() {
    ASSERT_TRUE(
        os::dispatch::waitUntil([&] { return !requestsTo("/__/auth/handler").empty(); }, 30));
  }
};

// The whole road with nothing going wrong, then a second auth object that profits from the first.
// Request counts add up over the test, so the later numbers include the earlier requests.
TEST_F(FIRPhoneAuthProviderTest, SignsInWithTheSecretPushedThroughTheRelayAndReusesTheCredential) {
  VirtualTime time;
  auto auth = makeAuth();
  ASSERT_NE(nullptr, auth);
  auto provider = FIRPhoneAuthProvider::providerWithAuth(auth);
  ASSERT_NE(nullptr, provider);
  EXPECT_EQ(authtest::kCallbackScheme, provider->callbackScheme());
  auto outcome = verify(provider);
  ASSERT_TRUE(done(outcome));
  // The text after the macro is evaluated only when the check fails, that is when the error is not
  // null, so the dereference is never reached on success. The same form is used in the tests
  // below.
  ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
  EXPECT_TRUE(outcome->onMain);
  ASSERT_TRUE(outcome->verificationID);
  EXPECT_EQ(1u, requestsTo("verifyClient").size());
  auto pushes = push_->posted();
  ASSERT_EQ(1u, pushes.size());
  EXPECT_EQ(os::net::PushRelayListener::hexToken(auth->APNSToken()), pushes[0].token)
      << "the secret went to this device's token";
  os::Value send = lastSendBody();
  EXPECT_TRUE(send["iosReceipt"].isString());
  EXPECT_TRUE(send["iosSecret"].isString());
  EXPECT_TRUE(requestsTo("/__/auth/handler").empty()) << "no web challenge";
  // This is the warning logged when the secret does not arrive in time;
  // HeldPushWarnsAndSendsTheSecretlessCredential shows the case where it is logged once. Zero here
  // proves that the push won against the time-out.
  EXPECT_EQ(0u, countCode("I-AUT000014"));

  auto result = signInWith(auth, provider, *outcome->verificationID, lastCode("SMS"));
  ASSERT_NE(nullptr, result);
  ASSERT_NE(nullptr, result->user());
  EXPECT_EQ(std::optional<std::string>(kPhone), result->user()->phoneNumber());
  // Compares pointers: the result and the auth object must share one user object, not hold two
  // equal ones.
  EXPECT_EQ(result->user(), auth->currentUser());

  // A relaunch finds the app credential and verifies without a new trip.
  auto relaunched = makeAuth("relaunch");
  ASSERT_NE(nullptr, relaunched);
  auto again = verify(FIRPhoneAuthProvider::providerWithAuth(relaunched));
  ASSERT_TRUE(done(again));
  ASSERT_EQ(nullptr, again->error);
  // Still 1 from the first round, while the sends go from 1 to 2: the second auth object sent a
  // code request with the credential the first one had obtained.
  EXPECT_EQ(1u, requestsTo("verifyClient").size()) << "reused without a new verification";
  EXPECT_EQ(2u, requestsTo("sendVerificationCode").size());
}

// The service accepts the client but the push with the secret is kept back. The flow must not
// hang: after the time-out it goes on with the receipt alone and leaves the decision to the
// service.
TEST_F(FIRPhoneAuthProviderTest, HeldPushWarnsAndSendsTheSecretlessCredential) {
  VirtualTime time;
  push_->setFault("", services::PushService::Fault::Hold);
  auto auth = makeAuth();
  ASSERT_NE(nullptr, auth);
  auto outcome = verify(FIRPhoneAuthProvider::providerWithAuth(auth));
  // The clock may move only once the receipt is pending. Advanced sooner, the 5 seconds would pass
  // before the 4-second time-out was set, and the flow would then wait for a time that never
  // comes.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return pendingReceipts(auth) == 1; }, 30));
  time.advance(5);  // past the service's suggested time-out of 4 s
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return !requestsTo("sendVerificationCode").empty(); }, 30));
  EXPECT_EQ(1u, countCode("I-AUT000014"));
  os::Value first = os::JSON::parse(requestsTo("sendVerificationCode")[0].body);
  EXPECT_TRUE(first["iosReceipt"].isString());
  EXPECT_FALSE(first.find("iosSecret")) << "the credential without its secret";
  // The service wants the secret: its refusal is the answer.
  ASSERT_TRUE(done(outcome));
  ASSERT_NE(nullptr, outcome->error);
  EXPECT_EQ(FIRAuthErrorCodeMissingAppCredential, outcome->error->code);
  // A missing credential is not retried like an invalid one: there is a single client
  // verification, and the refusal goes straight to the caller.
  EXPECT_EQ(1u, requestsTo("verifyClient").size());
  // Let go only after the last check, so that a late secret cannot change what was measured.
  push_->release("");
}

// Two rounds on one provider. In the first, a planted credential is refused and the fresh one
// works; in the second, the fresh one is refused as well and the flow must stop instead of
// looping.
TEST_F(FIRPhoneAuthProviderTest, RefusedStoredCredentialIsClearedAndVerifiedAgainOnce) {
  VirtualTime time;
  auto auth = makeAuth();
  ASSERT_NE(nullptr, auth);
  ASSERT_NE(nullptr, auth->appCredentialManager());
  // Plants the credential through the manager's own two steps, on the queue that owns its state.
  // The order matters: the receipt has to be pending before a secret can be matched to it. The
  // callback is ignored, as only the stored result is of use here.
  FIRAuthGlobalWorkQueue()->sync([&] {
    auth->appCredentialManager()->didStartVerificationWithReceipt("stale", 60, [](auto) {});
    auth->appCredentialManager()->canFinishVerificationWithReceipt("stale", "old secret");
  });
  auto provider = FIRPhoneAuthProvider::providerWithAuth(auth);
  ASSERT_NE(nullptr, provider);
  auto outcome = verify(provider);
  ASSERT_TRUE(done(outcome));
  ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
  auto sends = requestsTo("sendVerificationCode");
  // Two sends with one client verification between them: the first carries the planted receipt,
  // the second a receipt just issued by the service.
  ASSERT_EQ(2u, sends.size());
  EXPECT_EQ("stale", os::JSON::parse(sends[0].body)["iosReceipt"].asString());
  EXPECT_NE("stale", os::JSON::parse(sends[1].body)["iosReceipt"].asString());
  EXPECT_EQ(1u, requestsTo("verifyClient").size());

  // Refused twice: the second refusal ends the flow.
  auto refusal = services::IdentityFault::reply(
      400, R"({"error":{"code":400,"message":"INVALID_APP_CREDENTIAL"}})");
  // An injected fault answers one request, so two are queued: one for the send with the stored
  // credential and one for the retry after the new verification. With a single fault the retry
  // would succeed.
  service_->injectFault("sendVerificationCode", refusal);
  service_->injectFault("sendVerificationCode", refusal);
  auto twice = verify(provider);
  ASSERT_TRUE(done(twice));
  ASSERT_NE(nullptr, twice->error);
  EXPECT_EQ(FIRAuthErrorCodeInternalError, twice->error->code);
  std::vector<int64_t> chain;
  // Walks down the underlying errors until there is none. The walk starts one level below the
  // reported error, so its own code, the internal error, is not in the chain. The check then
  // accepts the invalid credential at any depth.
  for (auto e = FIRAuthErrorUtils::underlyingError(*twice->error); e;
       e = FIRAuthErrorUtils::underlyingError(*e)) {
    chain.push_back(e->code);
  }
  EXPECT_NE(chain.end(),
            std::find(chain.begin(), chain.end(), int64_t{FIRAuthErrorCodeInvalidAppCredential}))
      << "the 17048 error lies beneath";
  // The planted receipt was given 60 seconds, so this lets that span run out while the auth object
  // and the virtual clock still exist.
  time.advance(60);
}

// When the service says that the app token is missing, the flow proves the app through a web page
// instead of a push. Both ways of showing the page must end in the same kind of send.
TEST_F(FIRPhoneAuthProviderTest, MissingAppTokenTakesTheWebChallengeThroughEachPresenter) {
  for (bool browser : {true, false}) {
    SCOPED_TRACE(browser ? "browser" : "web view");
    VirtualTime time;
    service_->clearRequests();
    // With the class gone from the runtime the flow has to fall back to the web view. Nothing in
    // the loop registers it again, so the browser pass must come first.
    if (!browser) os::runtime::unregisterClass(os::ui::kSFSafariViewControllerClassName);
    auto auth = makeAuth(browser ? "challenge-browser" : "challenge-web");
    ASSERT_NE(nullptr, auth);
    // Injected after the auth object is made and before verify(), so that it meets this pass's
    // client verification. Each pass needs its own, as the fault is used up by one request.
    service_->injectFault("verifyClient",
                          services::IdentityFault::reply(
                              400, R"({"error":{"code":400,"message":"MISSING_IOS_APP_TOKEN"}})"));
    auto outcome = verify(FIRPhoneAuthProvider::providerWithAuth(auth));
    ASSERT_TRUE(done(outcome));
    ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
    auto handler = service_->handlerQueries();
    ASSERT_EQ(browser ? 1u : 2u, handler.size());
    // The pairs of the last page load go into a map, so the count of six below is a count of
    // distinct names; a name sent twice would not raise it.
    std::map<std::string, std::string> query(handler.back().begin(), handler.back().end());
    EXPECT_EQ("verifyApp", query["authType"]);
    EXPECT_EQ(6u, query.size()) << "apiKey, authType, ibi, clientId, v, eventId";
    os::Value send = lastSendBody();
    // The token from the page takes the place of the receipt, and the send must not carry both
    // proofs.
    EXPECT_TRUE(send["challengeToken"].isString());
    EXPECT_FALSE(send.find("iosReceipt"));
    // Dismissing the page may still be under way when the callback runs, so pending work is
    // finished before checking that nothing is left on screen.
    settle();
    EXPECT_EQ(nullptr, presented());
    service_->clearRequests();
    time.advance(60);
  }
}

// With verification switched off the send carries no proof of the app at all. The sign-in uses the
// fixed test code, not one taken from a text message.
TEST_F(FIRPhoneAuthProviderTest, TestNumberWithVerificationDisabledNeedsNeitherTokenNorChallenge) {
  VirtualTime time;
  auto auth = makeAuth();
  ASSERT_NE(nullptr, auth);
  FIRAuthSettings settings;
  settings.setAppVerificationDisabledForTesting(true);
  auth->setSettings(settings);
  auto provider = FIRPhoneAuthProvider::providerWithAuth(auth);
  ASSERT_NE(nullptr, provider);
  auto outcome = verify(provider, std::string(authtest::kTestPhoneNumber));
  ASSERT_TRUE(done(outcome));
  ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
  EXPECT_TRUE(requestsTo("verifyClient").empty());
  EXPECT_TRUE(requestsTo("/__/auth/handler").empty());
  os::Value send = lastSendBody();
  EXPECT_FALSE(send.find("iosReceipt"));
  EXPECT_FALSE(send.find("challengeToken"));
  // An empty token shows that the flow skipped the push registration altogether, and did not
  // merely ignore its result.
  EXPECT_EQ(os::Data{}, auth->APNSToken()) << "no push token asked for";
  ASSERT_TRUE(outcome->verificationID);
  auto result = signInWith(auth, provider, *outcome->verificationID, authtest::kTestPhoneCode);
  ASSERT_NE(nullptr, result);
  ASSERT_NE(nullptr, result->user());
  EXPECT_EQ(std::optional<std::string>(authtest::kTestPhoneNumber), result->user()->phoneNumber());
}

// Three refusals in rising order of damage to the surroundings: a bad argument, a broken
// notification path and a broken bundle. The last two alter process-wide state, so a new case that
// needs a working setup belongs before them.
TEST_F(FIRPhoneAuthProviderTest, RefusalsBeforeAnyRequest) {
  VirtualTime time;
  auto auth = makeAuth();
  ASSERT_NE(nullptr, auth);
  auto provider = FIRPhoneAuthProvider::providerWithAuth(auth);
  ASSERT_NE(nullptr, provider);
  // This is a number that is present but empty, not an absent one: the optional holds a string of
  // length zero.
  auto empty = verify(provider, std::string());
  ASSERT_TRUE(done(empty));
  ASSERT_NE(nullptr, empty->error);
  EXPECT_EQ(FIRAuthErrorCodeMissingPhoneNumber, empty->error->code);
  EXPECT_TRUE(empty->onMain);

  // Remote notifications that never reach the auth object.
  GULAppDelegateSwizzler::resetForTesting();
  auto unforwarded = makeAuth("unforwarded");
  ASSERT_NE(nullptr, unforwarded);
  // Reset a second time because making the auth object may hook it into the proxy again; the link
  // has to be missing at the moment verification starts.
  GULAppDelegateSwizzler::resetForTesting();
  auto notForwarded = verify(FIRPhoneAuthProvider::providerWithAuth(unforwarded));
  // Queued work runs first so that the forwarding check has set its timer, and only then does the
  // clock move past it. In the opposite order the second would be spent before there was anything
  // to expire.
  time.runUntilIdle();
  time.advance(1);
  ASSERT_TRUE(done(notForwarded));
  ASSERT_NE(nullptr, notForwarded->error);
  EXPECT_EQ(FIRAuthErrorCodeNotificationNotForwarded, notForwarded->error->code);
  EXPECT_EQ(1u, countCode("I-AUT000015"));
  // No request has been cleared since the start of the test, so this covers the empty number as
  // well as the missing forwarding.
  EXPECT_TRUE(service_->requests().empty()) << "nothing was sent";

  // The new dictionary holds the bundle identifier alone and so declares no URL scheme for the
  // callback. The provider made earlier must notice this at the call and throw to its caller; the
  // callback is not used for it.
  os::Bundle::mainBundle()->setInfoDictionary(os::Dictionary{{"CFBundleIdentifier", "x"}});
  EXPECT_THROW(verify(provider), os::Exception);
}

// Feeds callback URLs straight to the parser, with no request and no clock. Each row gives either
// the token or an error, never both.
TEST_F(FIRPhoneAuthProviderTest, ChallengeCallbackTable) {
  auto auth = makeAuth();
  ASSERT_NE(nullptr, auth);
  auto provider = FIRPhoneAuthProvider::providerWithAuth(auth);
  ASSERT_NE(nullptr, provider);
  // The inner URL is encoded as a whole so that its own separators stay inside deep_link_id. Its
  // values are thus encoded twice: %7Bbroken travels as %257Bbroken, the first decoding gives
  // %7Bbroken back, and the second gives {broken, which is not JSON.
  auto link = [](const std::string& inner) {
    return std::string(authtest::kCallbackScheme) + "://rudivozeauth/link?deep_link_id=" +
           FIRAuthWebUtils::encodeQueryComponent("https://d/__/auth/callback?" + inner);
  };
  struct Case {
    std::string url;
    int64_t code;  // 0: a token
    const char* reasonPart;
  };
  const std::vector<Case> cases{
      {link("challengeToken=tok"), 0, ""},
      {link("rudivozeError=" + FIRAuthWebUtils::encodeQueryComponent(
                                   R"({"code":"auth/network-request-failed","message":"m"})")),
       17061, ""},
      {link("rudivozeError=" + FIRAuthWebUtils::encodeQueryComponent(
                                   R"({"code":"auth/captcha-check-failed","message":"Nope"})")),
       17059, "[auth/captcha-check-failed] - Nope"},
      {link("rudivozeError=%7Bbroken"), FIRAuthErrorCodeInternalError, ""},
      {link("authType=verifyApp"), 17059, "challengeToken"},
      {std::string(authtest::kCallbackScheme) + "://rudivozeauth/link", 17059, "deep_link_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    os::ErrorPtr error;
    auto token = provider->challengeTokenForURL(c.url, &error);
    if (c.code == 0) {
      EXPECT_EQ(std::optional<std::string>("tok"), token);
      EXPECT_EQ(nullptr, error);
      continue;
    }
    EXPECT_FALSE(token);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(c.code, error->code);
    // An empty reasonPart means that the row makes no demand on the failure reason. The lookup
    // must stay behind this test, because at() throws when the key is absent.
    if (*c.reasonPart) {
      EXPECT_NE(std::string::npos,
                error->userInfo.at(os::kLocalizedFailureReasonKey).asString().find(c.reasonPart));
    }
  }
}

}  // namespace
