// The signed-in user's account operations against the loopback identity
// service: updates, profile change requests, linking and unlinking,
// reauthentication and deletion.
#include <gtest/gtest.h>

#include "SignInTestSupport.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIREmailAuthProvider.h"
#include "auth/FIRFacebookAuthProvider.h"
#include "auth/FIRGameCenterAuthCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRSecureTokenRequest.h"
#include "auth/FIRSecureTokenResponse.h"
#include "auth/FIRSendVerificationCodeRequest.h"
#include "auth/FIRSendVerificationCodeResponse.h"
#include "auth/FIRUserProfileChangeRequest.h"
#include "os/foundation/JSON.h"

namespace {

using authtest::SignInTest;

// The fixture gives each test its own app and auth object and wraps the callback-style account
// calls in blocking helpers. A helper starts one operation, waits for its completion and hands
// back what the callback saw, so a test reads as a straight sequence. Failures of `link` and
// `unlink` come back in the `Seen`, because tests also use those two to provoke refusals.
class FIRUserAccountTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // The counter goes up before use, so the first test gets "account-1" and the next "account-2".
    // The name matters beyond this object: the saved user is looked up per app, and a repeated
    // name could let one test find the user another one saved.
    app = makeApp("account-" + std::to_string(++appCounter));
    auth = authFor(app);
    // A fatal failure here makes gtest skip the test body, so the tests can use `auth` without
    // checking it for null themselves.
    ASSERT_NE(nullptr, auth);
  }
  void TearDown() override {
    // The auth object is let go before the base class takes down its own state; `app` stays until
    // the fixture itself is destroyed.
    auth.reset();
    SignInTest::TearDown();
  }

  // A failed sign-up is recorded as a non-fatal failure and the user is still returned, so callers
  // check the pointer for null before using it. The default password is part of the contract: the
  // deletion test signs in with the same literal, "a secret".
  FIRUserPtr createUser(const std::string& email, const std::string& password = "a secret") {
    Seen seen = awaitResult(auth, [&](auto c) { auth->createUserWithEmail(email, password, c); });
    EXPECT_EQ(nullptr, seen.error);
    return seen.user;
  }
  FIRUserPtr anonymousUser() {
    Seen seen = awaitResult(auth, [&](auto c) { auth->signInAnonymouslyWithCompletion(c); });
    EXPECT_EQ(nullptr, seen.error);
    return seen.user;
  }
  Seen link(const FIRUserPtr& user, FIRAuthCredentialPtr credential) {
    return awaitResult(auth, [&](auto c) { user->linkWithCredential(credential, c); });
  }
  // This completion takes a user and an error instead of a sign-in result, so the helper does its
  // own waiting. The callback fills in the three fields first and sets `done` last; the other way
  // round, the waiter could return a half-written `Seen`.
  Seen unlink(const FIRUserPtr& user, const std::string& provider) {
    auto seen = std::make_shared<Seen>();
    std::atomic<bool> done{false};
    user->unlinkFromProvider(provider, [&, seen](FIRUserPtr u, os::ErrorPtr e) {
      seen->user = u;
      seen->error = e;
      seen->onMain = os::dispatch::isMainThread();
      done = true;
    });
    EXPECT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
    settle();
    return *seen;
  }
  // A phone credential for `phone` with the code the service texted.
  std::shared_ptr<FIRPhoneAuthCredential> phoneCredential(const std::string& phone) {
    // Phone credentials need two halves that belong together: the verification ID from the
    // service's answer and the code it texted. The request carries a challenge token issued by the
    // same service. Without a response there is no ID to read, so null is returned and the caller
    // has to check for it.
    auto outcome =
        authtest::call(&FIRAuthBackend::sendVerificationCode,
                       std::make_shared<FIRSendVerificationCodeRequest>(
                           phone, nullptr, service_->issueChallengeToken(), configuration));
    EXPECT_EQ(nullptr, outcome.error);
    if (!outcome.response) return nullptr;
    return FIRPhoneAuthCredential::initWithProviderID("phone", outcome.response->verificationID(),
                                                      codeOfKind("SMS"));
  }
  // Whether the service still takes this refresh token.
  bool refreshTokenWorks(const std::string& refreshToken) {
    // The request goes straight to the backend instead of through a user, so probing an old token
    // does not touch the tokens the user holds. Any error counts as "no", whatever its cause.
    auto request =
        FIRSecureTokenRequest::refreshRequestWithRefreshToken(refreshToken, configuration);
    return authtest::call(&FIRAuthBackend::secureToken, request).error == nullptr;
  }
  // Gives the last path segment of the requests from index `first` on, so a path ending in
  // "/v1/token" becomes "token". A path without a slash is kept whole, since `npos + 1` wraps to
  // 0. Pass an earlier request count to skip older traffic, or 0 after the record was cleared.
  std::vector<std::string> endpointsSince(size_t first) {
    std::vector<std::string> out;
    auto all = service_->requests();
    for (size_t i = first; i < all.size(); ++i) {
      out.push_back(all[i].path.substr(all[i].path.rfind('/') + 1));
    }
    return out;
  }

  // Static because gtest builds a new fixture object for each test; an ordinary member would
  // restart at 0 and name each app "account-1".
  static inline int appCounter = 0;
  std::shared_ptr<DUVEdo> app;
  std::shared_ptr<FIRAuth> auth;
};

TEST_F(FIRUserAccountTest, PasswordChangeRevokesTheOldRefreshTokenWhileTheUserCarriesOn) {
  std::string email = freshEmail("pw");
  FIRUserPtr user = createUser(email, "first secret");
  ASSERT_NE(nullptr, user);
  std::string oldRefresh = user->refreshToken();

  // The record is emptied first so that its still being empty after the call proves the empty
  // password was refused locally, before any request.
  service_->clearRequests();
  Seen empty = awaitError([&](auto c) { user->updatePassword("", c); });
  ASSERT_NE(nullptr, empty.error);
  EXPECT_EQ(FIRAuthErrorCodeWeakPassword, empty.error->code);
  EXPECT_EQ("Missing Password", reasonOf(empty.error));
  EXPECT_TRUE(service_->requests().empty());

  advanceServiceClock(2);
  Seen changed = awaitError([&](auto c) { user->updatePassword("second secret", c); });
  ASSERT_EQ(nullptr, changed.error);
  EXPECT_TRUE(changed.onMain);
  os::Value body = bodyOf(lastRequest("setAccountInfo"));
  EXPECT_EQ("second secret", body["password"].asString());
  // The body names only what changes: an e-mail member here would mean the password update also
  // rewrites the address.
  EXPECT_EQ(nullptr, body.find("email"));
  // Two separate facts are needed: the user has taken over a new refresh token, and the service
  // has stopped accepting the old one. Either could hold without the other.
  EXPECT_NE(oldRefresh, user->refreshToken());
  EXPECT_FALSE(refreshTokenWorks(oldRefresh));
  // The user carries on with its new tokens, saved.
  advanceServiceClock(2);
  // The `this->` is required. The structured binding declares a `token` of its own that is already
  // in scope in its initializer and would hide the fixture's method.
  auto [token, error] = this->token(user, true);
  ASSERT_EQ(nullptr, error);
  EXPECT_EQ(user->uid(), savedUserID(auth));
  FIRUserPtr saved;
  // `sync` returns only after the block has run on the work queue, so `saved` is filled in by the
  // next line. Comparing its refresh token with the user's shows that the later token state
  // reached storage, not just memory.
  FIRAuthGlobalWorkQueue()->sync([&] { auth->getUser(&saved, nullptr); });
  ASSERT_NE(nullptr, saved);
  EXPECT_EQ(user->refreshToken(), saved->refreshToken());
  // `signIn` yields the error, so null means success. The old password has to fail with the
  // wrong-password code, which also shows that the account itself is still there.
  auto wrongPassword = signIn(email, "first secret");
  ASSERT_NE(nullptr, wrongPassword);
  EXPECT_EQ(FIRAuthErrorCodeWrongPassword, wrongPassword->code);
  EXPECT_EQ(nullptr, signIn(email, "second secret"));
}

TEST_F(FIRUserAccountTest, TwoQuickEmailUpdatesApplyInOrderEachAfterAFreshRefresh) {
  FIRUserPtr user = createUser(freshEmail("before"));
  ASSERT_NE(nullptr, user);
  std::string first = freshEmail("first"), second = freshEmail("second");
  // The sign-up has already left requests in the record, so the test remembers where its own begin
  // instead of clearing them.
  size_t start = service_->requests().size();
  std::vector<std::string> order;
  std::atomic<int> done{0};
  // Both updates are started without waiting for the first to finish. Each callback notes its name
  // before raising `done`, so once the count reads 2 the `order` list is complete.
  user->updateEmail(first, [&](os::ErrorPtr e) {
    EXPECT_EQ(nullptr, e);
    order.push_back("first");
    ++done;
  });
  user->updateEmail(second, [&](os::ErrorPtr e) {
    EXPECT_EQ(nullptr, e);
    order.push_back("second");
    ++done;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load() == 2; }, 30));
  settle();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);
  EXPECT_EQ(second, user->email().value_or(""));
  // The second address leads to the user's ID and the first to none, so the later update replaced
  // the earlier one instead of adding a second address.
  EXPECT_EQ(user->uid(), service_->localIDForEmail(second));
  EXPECT_EQ("", service_->localIDForEmail(first));
  // A password user only saves after each change: refresh, change; refresh,
  // change.
  EXPECT_EQ((std::vector<std::string>{"getAccountInfo", "setAccountInfo", "getAccountInfo",
                                      "setAccountInfo"}),
            endpointsSince(start));
  // Counted from `start`, the four requests are lookup, change, lookup, change. The changes
  // therefore sit at offsets 1 and 3, and their bodies show which address went out first.
  auto all = service_->requests();
  EXPECT_EQ(first, bodyOf(all[start + 1])["email"].asString());
  EXPECT_EQ(second, bodyOf(all[start + 3])["email"].asString());
}

TEST_F(FIRUserAccountTest, ProfileChangeRequests) {
  FIRUserPtr user = createUser(freshEmail("profile"));
  ASSERT_NE(nullptr, user);
  service_->clearRequests();

  // Nothing assigned: completes, sends nothing; a second commit raises.
  auto nothing = user->profileChangeRequest();
  ASSERT_NE(nullptr, nothing);
  EXPECT_FALSE(nothing->hasUpdates());
  Seen none = awaitError([&](auto c) { nothing->commitChangesWithCompletion(c); });
  EXPECT_EQ(nullptr, none.error);
  EXPECT_TRUE(service_->requests().empty());
  // Each entry pairs a call that must raise on the already committed request with the exact reason
  // expected. The lambdas hold `nothing` by reference, so they all act on that one spent request.
  struct Misuse {
    std::function<void()> call;
    std::string reason;
  } misuses[] = {
      {[&] { nothing->commitChangesWithCompletion(nullptr); },
       "commitChangesWithCallback: should only be called once."},
      {[&] { nothing->setDisplayName("late"); },
       "Invalid call to setDisplayName: after commitChangesWithCallback:."},
      {[&] { nothing->setPhotoURL("https://late.example/p.png"); },
       "Invalid call to setPhotoURL: after commitChangesWithCallback:."},
  };
  for (const auto& m : misuses) {
    try {
      m.call();
      // Reached only when the call returned normally, so a misuse that is silently accepted fails
      // the test under its own reason.
      ADD_FAILURE() << "no exception: " << m.reason;
    } catch (const os::Exception& e) {
      EXPECT_EQ(os::kInternalInconsistencyException, e.name());
      EXPECT_EQ(m.reason, e.reason());
    }
  }
  // The late setter has to raise before it stores anything; "late" must not remain in the request.
  EXPECT_FALSE(nothing->displayName().has_value());

  auto change = user->profileChangeRequest();
  ASSERT_NE(nullptr, change);
  change->setDisplayName("Ada");
  change->setPhotoURL("https://pics.example/ada.png");
  Seen committed = awaitError([&](auto c) { change->commitChangesWithCompletion(c); });
  ASSERT_EQ(nullptr, committed.error);
  os::Value body = bodyOf(lastRequest("setAccountInfo"));
  EXPECT_EQ("Ada", body["displayName"].asString());
  EXPECT_EQ("https://pics.example/ada.png", body["photoUrl"].asString());
  EXPECT_EQ("Ada", user->displayName().value_or(""));
  EXPECT_EQ("https://pics.example/ada.png", user->photoURL().value_or(""));

  // Assigning nothing sends no display name and clears the local one.
  auto clear = user->profileChangeRequest();
  ASSERT_NE(nullptr, clear);
  // An assigned empty value still counts as an update, so "assigned nothing" and "not assigned"
  // must stay distinct. Were they merged, this commit would take the no-request path of the first
  // case and "Ada" would stay.
  clear->setDisplayName(std::nullopt);
  EXPECT_TRUE(clear->hasUpdates());
  Seen cleared = awaitError([&](auto c) { clear->commitChangesWithCompletion(c); });
  ASSERT_EQ(nullptr, cleared.error);
  // The previous commit's body did carry `displayName`, so this also fails if the clearing commit
  // sent no request of its own.
  EXPECT_EQ(nullptr, bodyOf(lastRequest("setAccountInfo")).find("displayName"));
  EXPECT_FALSE(user->displayName().has_value());
  // The photo was not assigned in this request, so clearing the name must leave it alone.
  EXPECT_EQ("https://pics.example/ada.png", user->photoURL().value_or(""));
}

// One account passes through all the stages in order: anonymous, then phone, password and Facebook
// linked, then phone and password unlinked. Later checks rely on the earlier links, so moving a
// stage changes what the following ones mean.
TEST_F(FIRUserAccountTest, LinkingAndUnlinkingEmailPhoneAndAProvider) {
  FIRUserPtr user = anonymousUser();
  ASSERT_NE(nullptr, user);
  ASSERT_TRUE(user->isAnonymous());

  // Phone: linking clears the anonymous flag and sets the number.
  auto phone = phoneCredential("+15550100" + std::to_string(appCounter % 10));
  ASSERT_NE(nullptr, phone);
  Seen phoneLinked = link(user, phone);
  ASSERT_EQ(nullptr, phoneLinked.error);
  EXPECT_EQ(user, phoneLinked.user);
  EXPECT_FALSE(user->isAnonymous());
  EXPECT_TRUE(user->phoneNumber().has_value());
  // The operation tells the service to attach the number to this account instead of signing in
  // with it.
  EXPECT_EQ("LINK", bodyOf(lastRequest("verifyPhoneNumber"))["operation"].asString());

  // E-mail and password: the update path; the result carries the same user.
  std::string email = freshEmail("linked");
  Seen emailLinked =
      link(user, FIREmailAuthProvider::credentialWithEmailPassword(email, "linked secret"));
  ASSERT_EQ(nullptr, emailLinked.error);
  EXPECT_EQ(user, emailLinked.user);
  EXPECT_TRUE(user->hasEmailPasswordCredential());
  EXPECT_EQ(email, user->email().value_or(""));
  EXPECT_EQ(nullptr, signIn(email, "linked secret"));

  // An identity provider: new tokens, additional info and a credential.
  std::string fbEmail = freshEmail("fb-link");
  // The service is told about the token before it is presented. The string registered here and the
  // one in the credential below must match exactly; both are "fb-link-" followed by the address.
  service_->registerProviderToken(FIRFacebookAuthProviderID, "fb-link-" + fbEmail,
                                  "fb-link-" + fbEmail, fbEmail, "Linda");
  std::string refreshBefore = user->refreshToken();
  advanceServiceClock(2);
  Seen fbLinked =
      link(user, FIRFacebookAuthProvider::credentialWithAccessToken("fb-link-" + fbEmail));
  ASSERT_EQ(nullptr, fbLinked.error);
  EXPECT_EQ(user, fbLinked.user);
  ASSERT_NE(nullptr, fbLinked.result->additionalUserInfo());
  EXPECT_EQ(FIRFacebookAuthProviderID,
            fbLinked.result->additionalUserInfo()->providerID().value_or(""));
  ASSERT_NE(nullptr, fbLinked.result->credential());
  EXPECT_NE(refreshBefore, user->refreshToken());

  // Local refusals: already linked, no such provider; nothing is sent.
  service_->clearRequests();
  Seen again = link(user, FIRFacebookAuthProvider::credentialWithAccessToken("fb-link-" + fbEmail));
  // A missing error is compared as 0, so an unexpected success shows up as a wrong code instead of
  // a null dereference.
  EXPECT_EQ(FIRAuthErrorCodeProviderAlreadyLinked, again.error ? again.error->code : 0);
  Seen secondPassword =
      link(user, FIREmailAuthProvider::credentialWithEmailPassword(freshEmail("x"), "pw"));
  EXPECT_EQ(FIRAuthErrorCodeProviderAlreadyLinked,
            secondPassword.error ? secondPassword.error->code : 0);
  Seen unknown = unlink(user, "github.local");
  EXPECT_EQ(FIRAuthErrorCodeNoSuchProvider, unknown.error ? unknown.error->code : 0);
  EXPECT_EQ(nullptr, unknown.user);
  for (const auto& r : service_->requests()) {
    EXPECT_TRUE(r.path.ends_with("/v1/token")) << r.path;  // at most a token renewal
  }

  // Unlinking the phone clears the number; the password clears the flag and
  // asks the service to delete the attribute.
  Seen phoneUnlinked = unlink(user, "phone");
  ASSERT_EQ(nullptr, phoneUnlinked.error);
  EXPECT_EQ(user, phoneUnlinked.user);
  EXPECT_TRUE(phoneUnlinked.onMain);
  EXPECT_FALSE(user->phoneNumber().has_value());
  EXPECT_EQ(os::Value(os::Array{"phone"}), bodyOf(lastRequest("setAccountInfo"))["deleteProvider"]);
  Seen passwordUnlinked = unlink(user, "password");
  ASSERT_EQ(nullptr, passwordUnlinked.error);
  EXPECT_FALSE(user->hasEmailPasswordCredential());
  // The password goes out under `deleteAttribute` as "PASSWORD", whereas the phone above went
  // under `deleteProvider` by its provider ID. The whole array is compared, so an extra entry
  // would fail too.
  EXPECT_EQ(os::Value(os::Array{"PASSWORD"}),
            bodyOf(lastRequest("setAccountInfo"))["deleteAttribute"]);
  // Wrong password, not user not found: unlinking removes the password while the address still
  // leads to an account.
  auto oldPassword = signIn(email, "linked secret");
  ASSERT_NE(nullptr, oldPassword);
  EXPECT_EQ(FIRAuthErrorCodeWrongPassword, oldPassword->code);
  // What was saved is what the user holds.
  FIRUserPtr saved;
  FIRAuthGlobalWorkQueue()->sync([&] { auth->getUser(&saved, nullptr); });
  ASSERT_NE(nullptr, saved);
  EXPECT_FALSE(saved->hasEmailPasswordCredential());
  EXPECT_FALSE(saved->phoneNumber().has_value());
  // Three providers were linked and two unlinked, which leaves Facebook as the single entry.
  EXPECT_EQ(1u, saved->providerData().size());
}

// Linking Game Center starts by fetching the user's access token: when the
// token has run out and its renewal fails, the link ends with that error
// and nothing goes to the Game Center sign-in or the account lookup.
TEST_F(FIRUserAccountTest, AGameCenterLinkWhoseTokenFetchFailsSendsNothing) {
  FIRUserPtr user = createUser(freshEmail("gc-token"));
  ASSERT_NE(nullptr, user);
  const std::string accessBefore = user->rawAccessToken();
  // Two hours on, the access token needs renewing; the renewal fails.
  os::dispatch::VirtualTime time(os::dispatch::now() + 7200);
  // The fault is in place and the record emptied before the link starts, so the list checked below
  // holds the traffic of the link alone.
  service_->injectFault("token", services::IdentityFault::serverErrorNonJSON());
  service_->clearRequests();
  auto credential = std::make_shared<FIRGameCenterAuthCredential>(
      "G:77", "https://keys.example/k.cer", os::Data{1}, os::Data{2}, 3, "Gary");
  Seen linked = link(user, credential);
  ASSERT_NE(nullptr, linked.error);
  EXPECT_EQ(FIRAuthErrorCodeInternalError, linked.error->code);
  EXPECT_EQ(nullptr, linked.result);
  EXPECT_TRUE(linked.onMain);
  // Exactly one entry: the renewal was tried once, and neither a Game Center request nor an
  // account lookup followed it.
  EXPECT_EQ(endpointsSince(0), std::vector<std::string>{"token"});
  // A failed renewal must not wipe or replace the token held, and the loop below checks that no
  // Game Center entry was added to the local provider list.
  EXPECT_EQ(accessBefore, user->rawAccessToken());
  for (const auto& info : user->providerData()) {
    ASSERT_NE(nullptr, info);
    EXPECT_NE(FIRGameCenterAuthProviderID, info->providerID());
  }
}

TEST_F(FIRUserAccountTest, AProviderLinkAnsweredWithoutTokensKeepsTheOldOnes) {
  FIRUserPtr user = createUser(freshEmail("notokens"));
  ASSERT_NE(nullptr, user);
  std::string refreshBefore = user->refreshToken();
  std::string accessBefore = user->rawAccessToken();
  // The service confirms the link but sends no token pair.
  os::Value answer = os::Dictionary{{"kind", "identitytoolkit#VerifyAssertionResponse"},
                                    {"providerId", FIRFacebookAuthProviderID},
                                    {"federatedId", "fb-no-tokens"},
                                    {"localId", user->uid()},
                                    {"oauthAccessToken", "fb-no-tokens"}};
  // Despite its name, the injected fault is here an ordinary 200 answer. It carries the user's own
  // `localId` but no tokens, and an update that copied the absent values over the stored ones
  // would break the equality checks below.
  service_->injectFault("verifyAssertion",
                        services::IdentityFault::reply(200, os::JSON::write(answer)));
  Seen linked = link(user, FIRFacebookAuthProvider::credentialWithAccessToken("fb-no-tokens"));
  ASSERT_EQ(nullptr, linked.error);
  EXPECT_EQ(refreshBefore, user->refreshToken());
  EXPECT_EQ(accessBefore, user->rawAccessToken());
  // Saved whole: the next launch decodes it and can renew its token.
  FIRUserPtr saved;
  FIRAuthGlobalWorkQueue()->sync([&] { auth->getUser(&saved, nullptr); });
  ASSERT_NE(nullptr, saved);
  EXPECT_EQ(refreshBefore, saved->refreshToken());
  advanceServiceClock(2);
  // Equal strings alone do not show that the kept refresh token is still usable; a forced renewal
  // without an error does.
  EXPECT_EQ(nullptr, this->token(user, true).second);
}

TEST_F(FIRUserAccountTest, ReauthenticationComparesWithTheUsersOwnAccount) {
  std::string emailA = freshEmail("reauth-a"), emailB = freshEmail("reauth-b");
  FIRUserPtr userA = createUser(emailA, "secret a");
  FIRUserPtr userB = createUser(emailB, "secret b");  // now the current user
  ASSERT_NE(nullptr, userA);
  ASSERT_NE(nullptr, userB);
  ASSERT_EQ(userB, auth->currentUser());
  // The table crosses who reauthenticates with whose credential is given. An unknown address
  // expects the user mismatch code instead of user not found, while a wrong password keeps its own
  // code.
  struct Case {
    const char* name;
    FIRUserPtr user;
    FIRAuthCredentialPtr credential;
    int64_t code;  // 0: success
  } cases[] = {
      // A user that is not current reauthenticates with its own account.
      {"not current, own account", userA,
       FIREmailAuthProvider::credentialWithEmailPassword(emailA, "secret a"), 0},
      // Given the current user's credential it must not get that account's tokens.
      {"not current, current user's account", userA,
       FIREmailAuthProvider::credentialWithEmailPassword(emailB, "secret b"),
       FIRAuthErrorCodeUserMismatch},
      {"current, own account", userB,
       FIREmailAuthProvider::credentialWithEmailPassword(emailB, "secret b"), 0},
      {"current, another account", userB,
       FIREmailAuthProvider::credentialWithEmailPassword(emailA, "secret a"),
       FIRAuthErrorCodeUserMismatch},
      {"no such account", userB,
       FIREmailAuthProvider::credentialWithEmailPassword(freshEmail("nobody"), "x"),
       FIRAuthErrorCodeUserMismatch},
      {"wrong password", userB, FIREmailAuthProvider::credentialWithEmailPassword(emailB, "not it"),
       FIRAuthErrorCodeWrongPassword},
  };
  for (const auto& c : cases) {
    advanceServiceClock(2);
    // Read anew on each pass because the rows share two users and a successful row replaces the
    // refresh token of its user.
    std::string refreshBefore = c.user->refreshToken();
    Seen seen = awaitResult(
        auth, [&](auto done) { c.user->reauthenticateWithCredential(c.credential, done); });
    EXPECT_TRUE(seen.onMain) << c.name;
    if (c.code == 0) {
      // gtest evaluates the streamed message only when the assertion fails, and then the error is
      // not null, so reading its code here is fine on success.
      ASSERT_EQ(nullptr, seen.error) << c.name << ": " << seen.error->code;
      ASSERT_NE(nullptr, seen.user) << c.name;
      EXPECT_EQ(c.user->uid(), seen.user->uid()) << c.name;
      EXPECT_NE(refreshBefore, c.user->refreshToken()) << c.name;
      // The ID inside the access token is checked as well as the user object, since a record could
      // keep its own ID while holding another account's tokens.
      EXPECT_EQ(c.user->uid(), claimsOf(c.user->rawAccessToken())["user_id"].asString());
    } else {
      ASSERT_NE(nullptr, seen.error) << c.name;
      EXPECT_EQ(c.code, seen.error->code) << c.name;
      // A refusal must leave the tokens as they were; for a mismatch the credential itself may be
      // valid, just for the other account.
      EXPECT_EQ(refreshBefore, c.user->refreshToken()) << c.name;
    }
    // Reauthentication never changes who is current.
    EXPECT_EQ(userB->uid(), seen.currentUID) << c.name;
  }
}

TEST_F(FIRUserAccountTest, DeletionSignsOutOnlyAfterTheServiceConfirms) {
  std::string email = freshEmail("delete");
  FIRUserPtr user = createUser(email);
  ASSERT_NE(nullptr, user);
  // The fault applies to the first deletion only: the second one below is expected to succeed
  // without anything being reset.
  service_->injectFault("deleteAccount", services::IdentityFault::serverErrorNonJSON());
  Seen failed = awaitError([&](auto c) { user->deleteWithCompletion(c); });
  ASSERT_NE(nullptr, failed.error);
  // After the failed deletion the user must survive in all three places: in memory, in storage and
  // at the service.
  EXPECT_EQ(user, auth->currentUser());
  EXPECT_EQ(user->uid(), savedUserID(auth));
  EXPECT_EQ(user->uid(), service_->localIDForEmail(email));

  std::atomic<bool> done{false};
  // The starting value differs from the empty string that means "no current user", so a callback
  // that recorded nothing cannot pass for a completed sign-out.
  std::string currentAtCompletion = "unset";
  user->deleteWithCompletion([&](os::ErrorPtr e) {
    EXPECT_EQ(nullptr, e);
    // The current user is read inside the completion because the sign-out must be finished by the
    // time the caller hears of success; a check made after `settle` would miss a late one.
    auto current = auth->currentUser();
    currentAtCompletion = current ? current->uid() : "";
    done = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
  settle();
  EXPECT_EQ("", currentAtCompletion);
  EXPECT_EQ("", savedUserID(auth));
  EXPECT_EQ("", service_->localIDForEmail(email));
  auto gone = signIn(email, "a secret");
  ASSERT_NE(nullptr, gone);
  // User not found, not wrong password: the account is gone from the service, not merely signed
  // out on this side.
  EXPECT_EQ(FIRAuthErrorCodeUserNotFound, gone->code);
}

TEST_F(FIRUserAccountTest, EmailVerificationMailGoesToTheUsersAddress) {
  std::string email = freshEmail("verify-me");
  FIRUserPtr user = createUser(email);
  ASSERT_NE(nullptr, user);
  Seen sent = awaitError([&](auto c) { user->sendEmailVerificationWithCompletion(c); });
  ASSERT_EQ(nullptr, sent.error);
  auto codes = service_->sentCodes();
  // Fatal on purpose, because calling `back()` on an empty list is undefined.
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ("VERIFY_EMAIL", codes.back().kind);
  EXPECT_EQ(email, codes.back().email);
}

}  // namespace
