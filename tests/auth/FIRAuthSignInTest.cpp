// Sign-in, account creation and the out-of-band account flows of FIRAuth,
// against the loopback identity service over HTTPS.
#include <gtest/gtest.h>

#include "SignInTestSupport.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIREmailAuthProvider.h"
#include "auth/FIRFacebookAuthProvider.h"
#include "auth/FIRFederatedAuthProvider.h"
#include "auth/FIRGameCenterAuthProvider.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGitHubAuthProvider.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRRarivuAuthProvider.h"
#include "auth/FIRTwitterAuthProvider.h"
#include "os/gamekit/GKLocalPlayer.h"

namespace {

using authtest::SignInTest;

// Runs sign-in, account creation, mailed-code flows and the move of a user between apps on a real
// auth object, and judges them by what the completion received and by which requests the service
// logged. SetUp gives every test its own app and auth. A test prepares accounts, tokens or keys,
// starts a call through awaitResult or awaitError, then checks the Seen that comes back. Where
// nothing may be sent, clearRequests has to run after the preparing calls and before the call
// under test, because both write to the same request log.
class FIRAuthSignInTest : public SignInTest {
 protected:
  // The base fixture goes first because makeApp and authFor are inherited from it. If the ASSERT
  // fails, GoogleTest skips the test body, so the tests use auth without a null check of their
  // own.
  void SetUp() override {
    SignInTest::SetUp();
    app = makeApp("signin-" + std::to_string(++appCounter));
    auth = authFor(app);
    ASSERT_NE(nullptr, auth);
  }
  // The local player is reached through a static call, not through the fixture, so the Game Center
  // test's registration and identity would carry over into later tests if they were not undone
  // here. The fixture's reference to auth is dropped before the base class tears down.
  void TearDown() override {
    os::gamekit::GKLocalPlayer::unregisterClass();
    os::gamekit::GKLocalPlayer::localPlayer()->setIdentity({});
    auth.reset();
    SignInTest::TearDown();
  }

  // A successful sign-in: the user is current and saved before the
  // completion runs, which runs on the main queue.
  void expectSignedIn(const Seen& seen, const std::string& name) {
    // An ASSERT returns from this helper only, not from the calling test. A caller that goes on to
    // dereference seen.user must wrap the call in ASSERT_NO_FATAL_FAILURE or check the pointer
    // itself. The streamed error code is evaluated only on failure, so a null error is not
    // dereferenced.
    ASSERT_EQ(nullptr, seen.error) << name << ": " << seen.error->code;
    ASSERT_NE(nullptr, seen.user) << name;
    EXPECT_TRUE(seen.onMain) << name;
    EXPECT_EQ(seen.user->uid(), seen.currentUID) << name;
    EXPECT_EQ(seen.user->uid(), seen.savedUID) << name;
    EXPECT_EQ(auth, seen.user->auth()) << name;
  }

  // Static because GoogleTest builds a new fixture object for each test: a plain member would
  // start from 0 every time and every app would be named signin-1. With the shared counter the
  // first SetUp makes signin-1 and the second signin-2.
  static inline int appCounter = 0;
  std::shared_ptr<DUVEdo> app;
  std::shared_ptr<FIRAuth> auth;
};

// The cases run in order on one auth object, and the order matters. "facebook again" expects
// isNewUser to be false only because "facebook" has already created that account. "anonymous"
// follows a password sign-in, so it creates a user; straight after another anonymous sign-in it
// would get the existing user back without additional info.
TEST_F(FIRAuthSignInTest, EverySignInRoadMakesTheUserCurrentAndSavedWithItsAdditionalInfo) {
  std::string passwordEmail = freshEmail("password");
  ASSERT_NE(nullptr, signUp(passwordEmail, "first secret"));
  // Built from the counter so that the uid is new in this run, which the custom token case needs
  // for isNewUser to be true. With appCounter at 1 it is "custom-1".
  std::string customUID = "custom-" + std::to_string(appCounter);
  std::string fbEmail = freshEmail("fb"), ghEmail = freshEmail("gh"), rvEmail = freshEmail("rv"),
              twEmail = freshEmail("tw");
  // The second argument has to match, character for character, the token the case below puts in
  // its credential. The address is part of each token, so a fresh address also makes the token and
  // the provider's user ID fresh.
  service_->registerProviderToken(FIRFacebookAuthProviderID, "fb-token-" + fbEmail, "fb-" + fbEmail,
                                  fbEmail, "Fay");
  service_->registerProviderToken(FIRGitHubAuthProviderID, "gh-token-" + ghEmail, "gh-" + ghEmail,
                                  ghEmail, "Gus");
  service_->registerProviderToken(FIRRarivuAuthProviderID, "rv-id-" + rvEmail, "rv-" + rvEmail,
                                  rvEmail, "Ria");
  service_->registerProviderToken(FIRTwitterAuthProviderID, "tw-token-" + twEmail, "tw-" + twEmail,
                                  twEmail, "Tim");

  using Start = std::function<void(FIRAuthDataResultCallback)>;
  struct Case {
    std::string name;
    Start start;
    // nullopt is an expected value here, not "unchecked": the custom token case requires
    // providerID() to be absent as well.
    std::optional<std::string> provider;
    bool isNewUser;
    // "*" asks only that some address is present, because the create-user case makes its address
    // inside the lambda and the table cannot know it. An empty string leaves the address
    // unchecked.
    std::string email;  // the signed-in user's, "" for none
    bool anonymous = false;
    // Set for the four federated providers and clear for the password, anonymous and custom token
    // cases. Each case that sets it also names a provider, which the dereference of c.provider in
    // the loop relies on.
    bool carriesCredential = false;
  } cases[] = {
      {"create user",
       [&](auto c) { auth->createUserWithEmail(freshEmail("created"), "a good secret", c); },
       "password", true, "*"},
      {"email and password",
       [&](auto c) { auth->signInWithEmailPassword(passwordEmail, "first secret", c); }, "password",
       false, passwordEmail},
      {"email credential",
       [&](auto c) {
         auth->signInWithCredential(
             FIREmailAuthProvider::credentialWithEmailPassword(passwordEmail, "first secret"), c);
       },
       "password", false, passwordEmail},
      {"anonymous", [&](auto c) { auth->signInAnonymouslyWithCompletion(c); }, "password", true, "",
       true},
      {"custom token",
       [&](auto c) { auth->signInWithCustomToken(service_->signCustomToken(customUID), c); },
       std::nullopt, true, ""},
      {"facebook",
       [&](auto c) {
         auth->signInWithCredential(
             FIRFacebookAuthProvider::credentialWithAccessToken("fb-token-" + fbEmail), c);
       },
       FIRFacebookAuthProviderID, true, fbEmail, false, true},
      {"github",
       [&](auto c) {
         auth->signInAndRetrieveDataWithCredential(
             FIRGitHubAuthProvider::credentialWithToken("gh-token-" + ghEmail), c);
       },
       FIRGitHubAuthProviderID, true, ghEmail, false, true},
      {"rarivu",
       [&](auto c) {
         auth->signInWithCredential(
             FIRRarivuAuthProvider::credentialWithIDToken("rv-id-" + rvEmail, ""), c);
       },
       FIRRarivuAuthProviderID, true, rvEmail, false, true},
      {"twitter",
       [&](auto c) {
         auth->signInWithCredential(
             FIRTwitterAuthProvider::credentialWithToken("tw-token-" + twEmail, "tw-secret"), c);
       },
       FIRTwitterAuthProviderID, true, twEmail, false, true},
      {"facebook again",
       [&](auto c) {
         auth->signInWithCredential(
             FIRFacebookAuthProvider::credentialWithAccessToken("fb-token-" + fbEmail), c);
       },
       FIRFacebookAuthProviderID, false, fbEmail, false, true},
  };
  for (const auto& c : cases) {
    service_->clearRequests();
    Seen seen = awaitResult(auth, c.start);
    expectSignedIn(seen, c.name);
    // A fatal failure inside expectSignedIn does not stop this loop, so a case without a user is
    // skipped here before its fields are read, and the remaining cases still run.
    if (!seen.user) continue;
    ASSERT_NE(nullptr, seen.result->additionalUserInfo()) << c.name;
    EXPECT_EQ(c.provider, seen.result->additionalUserInfo()->providerID()) << c.name;
    EXPECT_EQ(c.isNewUser, seen.result->additionalUserInfo()->isNewUser()) << c.name;
    EXPECT_EQ(c.anonymous, seen.user->isAnonymous()) << c.name;
    if (c.email == "*") {
      EXPECT_TRUE(seen.user->email().has_value()) << c.name;
    } else if (!c.email.empty()) {
      EXPECT_EQ(c.email, seen.user->email().value_or("")) << c.name;
    }
    EXPECT_EQ(c.carriesCredential, seen.result->credential() != nullptr) << c.name;
    if (c.carriesCredential) {
      EXPECT_EQ(*c.provider, seen.result->credential()->provider());
    }
    // The ID token is the service's, for this account.
    EXPECT_EQ(seen.user->uid(), claimsOf(seen.user->rawAccessToken())["user_id"].asString())
        << c.name;
  }
}

// The first sign-in creates the user. The log is then cleared, so the empty log at the end speaks
// for the second call alone.
TEST_F(FIRAuthSignInTest, AnonymousSignInWhileAnonymousAnswersTheSameUserWithoutARequest) {
  Seen first = awaitResult(auth, [&](auto c) { auth->signInAnonymouslyWithCompletion(c); });
  expectSignedIn(first, "first");
  service_->clearRequests();
  Seen second = awaitResult(auth, [&](auto c) { auth->signInAnonymouslyWithCompletion(c); });
  ASSERT_EQ(nullptr, second.error);
  // Compares the pointers, not the uids: the second call must hand back the very same user object.
  EXPECT_EQ(first.user, second.user);
  ASSERT_NE(nullptr, second.result);
  // A result is still delivered, but its additional info is null, unlike the first anonymous
  // sign-in in the table test above. Callers have to check it before reading isNewUser.
  EXPECT_EQ(nullptr, second.result->additionalUserInfo());
  EXPECT_TRUE(service_->requests().empty());
}

// Each call must fail through its completion, on the main queue and with no request sent. The
// account is signed up first so that the case without a password uses an address that exists, and
// the log is cleared after that because signing up is not part of what is measured.
TEST_F(FIRAuthSignInTest, LocalRefusalsSendNothing) {
  std::string known = freshEmail("known");
  ASSERT_NE(nullptr, signUp(known, "known secret"));
  using Start = std::function<void(FIRAuthDataResultCallback)>;
  struct Case {
    const char* name;
    Start start;
    int64_t code;
    // An empty reason means that only the code is compared.
    std::string reason;
  } cases[] = {
      {"create without password",
       [&](auto c) { auth->createUserWithEmail(freshEmail("x"), "", c); }, 17026,
       "Missing Password"},
      {"create with neither (the password is checked first)",
       [&](auto c) { auth->createUserWithEmail("", "", c); }, 17026, "Missing Password"},
      {"create without email", [&](auto c) { auth->createUserWithEmail("", "a secret", c); }, 17034,
       ""},
      {"sign in without password", [&](auto c) { auth->signInWithEmailPassword(known, "", c); },
       17009, ""},
      {"phone credential without code",
       [&](auto c) {
         auth->signInWithCredential(FIRPhoneAuthCredential::initWithProviderID("phone", "vid", ""),
                                    c);
       },
       FIRAuthErrorCodeMissingVerificationCode, ""},
      {"phone credential without verification ID",
       [&](auto c) {
         auth->signInWithCredential(FIRPhoneAuthCredential::initWithProviderID("phone", "", "1"),
                                    c);
       },
       FIRAuthErrorCodeMissingVerificationID, ""},
  };
  service_->clearRequests();
  for (const auto& c : cases) {
    Seen seen = awaitResult(auth, c.start);
    ASSERT_NE(nullptr, seen.error) << c.name;
    EXPECT_EQ(c.code, seen.error->code) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(c.reason, reasonOf(seen.error)) << c.name;
    }
    EXPECT_TRUE(seen.onMain) << c.name;
    EXPECT_EQ(nullptr, seen.result) << c.name;
    // No user is current on this auth, neither from the refused call nor from the signUp above,
    // which creates the account without signing it in here.
    EXPECT_EQ("", seen.currentUID) << c.name;
  }
  EXPECT_TRUE(service_->requests().empty());

  // updateCurrentUser reports only an error, hence awaitError in place of awaitResult. A null user
  // is answered through the completion and does not throw, unlike the misuse cases further down.
  Seen nullUser = awaitError([&](auto c) { auth->updateCurrentUser(nullptr, c); });
  ASSERT_NE(nullptr, nullUser.error);
  EXPECT_EQ(FIRAuthErrorCodeNullUser, nullUser.error->code);
  EXPECT_TRUE(service_->requests().empty());
}

// An anonymous user is signed in first so that there is something to lose: each refused call must
// leave that uid both current and saved. The fatal check around expectSignedIn is needed because
// the loop dereferences signedIn.user.
TEST_F(FIRAuthSignInTest, ServerRefusalsReachTheCompletionAndLeaveTheCurrentUser) {
  Seen signedIn = awaitResult(auth, [&](auto c) { auth->signInAnonymouslyWithCompletion(c); });
  ASSERT_NO_FATAL_FAILURE(expectSignedIn(signedIn, "anonymous"));
  std::string known = freshEmail("taken");
  ASSERT_NE(nullptr, signUp(known, "known secret"));
  struct Case {
    const char* name;
    std::function<void(FIRAuthDataResultCallback)> start;
    int64_t code;
  } cases[] = {
      {"address in use", [&](auto c) { auth->createUserWithEmail(known, "another secret", c); },
       FIRAuthErrorCodeEmailAlreadyInUse},
      {"wrong password", [&](auto c) { auth->signInWithEmailPassword(known, "not it", c); },
       FIRAuthErrorCodeWrongPassword},
      {"unknown provider token",
       [&](auto c) {
         // This token was not registered with the service, so the refusal comes from there and not
         // from a local check.
         auth->signInWithCredential(FIRGitHubAuthProvider::credentialWithToken("forged"), c);
       },
       FIRAuthErrorCodeInvalidCredential},
  };
  for (const auto& c : cases) {
    Seen seen = awaitResult(auth, c.start);
    ASSERT_NE(nullptr, seen.error) << c.name;
    EXPECT_EQ(c.code, seen.error->code) << c.name;
    EXPECT_EQ(signedIn.user->uid(), seen.currentUID) << c.name;
    EXPECT_EQ(signedIn.user->uid(), seen.savedUID) << c.name;
  }
}

// The address first gets a password account, then a Facebook token is registered for the same
// address. Signing in with that token must not merge the two accounts: the caller gets an error
// holding what it needs to go on, namely the address and a credential.
TEST_F(FIRAuthSignInTest, AProviderAccountWhoseAddressIsTakenNeedsConfirmation) {
  std::string email = freshEmail("confirm");
  ASSERT_NE(nullptr, signUp(email, "password owner"));
  service_->registerProviderToken(FIRFacebookAuthProviderID, "fb-confirm-" + email,
                                  "fb-confirm-" + email, email, "Owner");
  Seen seen = awaitResult(auth, [&](auto c) {
    auth->signInWithCredential(
        FIRFacebookAuthProvider::credentialWithAccessToken("fb-confirm-" + email), c);
  });
  ASSERT_NE(nullptr, seen.error);
  EXPECT_EQ(FIRAuthErrorCodeAccountExistsWithDifferentCredential, seen.error->code);
  // The credential is recovered from the error, and it must still be an OAuth credential with the
  // access token that was sent. An app can then use it again once the owner has signed in the
  // other way.
  auto updated = FIRAuthErrorUtils::updatedCredential(seen.error);
  ASSERT_NE(nullptr, updated);
  EXPECT_EQ(FIRFacebookAuthProviderID, updated->provider());
  auto oauth = std::dynamic_pointer_cast<const FIROAuthCredential>(updated);
  ASSERT_NE(nullptr, oauth);
  EXPECT_EQ("fb-confirm-" + email, oauth->accessToken().value_or(""));
  EXPECT_EQ(email, seen.error->userInfo.at("FIRAuthErrorUserInfoEmailKey").asString());
  EXPECT_EQ("", seen.currentUID);
}

TEST_F(FIRAuthSignInTest, EmailLinkSignInWithTheCodeTheServiceMailed) {
  std::string email = freshEmail("link");
  auto settings = std::make_shared<FIRActionCodeSettings>();
  settings->setURL("https://localhost/finish");
  // Needed for sending: without this flag sendSignInLinkToEmail throws, as the misuse test below
  // shows.
  settings->setHandleCodeInApp(true);
  Seen sent = awaitError([&](auto c) { auth->sendSignInLinkToEmail(email, settings, c); });
  ASSERT_EQ(nullptr, sent.error);
  EXPECT_TRUE(sent.onMain);
  std::string code = codeOfKind("EMAIL_SIGNIN");
  ASSERT_FALSE(code.empty());
  // The link is put together by hand from the recorded code. Its host differs from the one in the
  // settings, which does not matter, since mode and oobCode are what make it a sign-in link.
  std::string link = "https://morvi.example/finish?apiKey=k&mode=signIn&oobCode=" + code;
  ASSERT_TRUE(FIRAuth::isSignInWithEmailLink(link));
  Seen seen = awaitResult(auth, [&](auto c) { auth->signInWithEmailLink(email, link, c); });
  ASSERT_NO_FATAL_FAILURE(expectSignedIn(seen, "email link"));
  ASSERT_NE(nullptr, seen.result->additionalUserInfo());
  EXPECT_EQ("password", seen.result->additionalUserInfo()->providerID().value_or(""));
  // The address was never signed up, so following the link creates the account, and the provider
  // is reported as "password" although no password was set.
  EXPECT_TRUE(seen.result->additionalUserInfo()->isNewUser());
  EXPECT_EQ(email, seen.user->email().value_or(""));
  // The code is spent.
  Seen again = awaitResult(auth, [&](auto c) { auth->signInWithEmailLink(email, link, c); });
  // The link still has the right form, so this failure arrives through the completion and not as
  // an exception. The user from the first use stays current.
  ASSERT_NE(nullptr, again.error);
  EXPECT_EQ(seen.user->uid(), again.currentUID);
}

// A link counts when its decoded query has mode equal to "signIn" and a readable oobCode. In the
// decoded row %73 is the letter s, so "%73ignIn" becomes "signIn" and passes. "%zz" is not
// hexadecimal, so that pair is dropped, no code is left and the answer is false. The "#frag" row
// shows that a fragment does not become part of the last value.
TEST_F(FIRAuthSignInTest, IsSignInWithEmailLinkTable) {
  struct Case {
    const char* link;
    bool expected;
  } cases[] = {
      {"", false},
      {"https://x.example/?mode=signIn&oobCode=abc", true},
      {"https://x.example/?oobCode=abc&mode=signIn#frag", true},
      {"https://x.example/?mode=signIn", false},                     // no code
      {"https://x.example/?mode=resetPassword&oobCode=abc", false},  // another mode
      {"https://x.example/?mode=signin&oobCode=abc", false},         // case matters
      {"https://x.example/?mode=%73ignIn&oobCode=abc", true},        // decoded
      {"https://x.example/?mode=signIn&oobCode=%zz", false},         // undecodable piece skipped
      {"https://x.example/?mode=resetPassword&mode=signIn&oobCode=a", true},  // later wins
      {"https://x.example/?mode&oobCode", false},                             // no '='
      {"https://x.example/path", false},                                      // no query
      // The parameters of a link carried as the query of another.
      {"morvi://open?https://x.example/l", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FIRAuth::isSignInWithEmailLink(c.link)) << c.link;
}

// Wrong arguments from the programmer throw before the call returns, while the bad input in
// LocalRefusalsSendNothing is reported through the completion. Moving a check from one group to
// the other changes what callers have to handle.
TEST_F(FIRAuthSignInTest, MisuseRaisesOnTheCallersThreadAndQueuesNothing) {
  auto noInApp = std::make_shared<FIRActionCodeSettings>();
  noInApp->setURL("https://morvi.example/finish");
  // A copy, so that setting the flag leaves noInApp without it. Each case then breaks one rule
  // only: the cases without an address use inApp, and the case without the flag has an address.
  auto inApp = std::make_shared<FIRActionCodeSettings>(*noInApp);
  inApp->setHandleCodeInApp(true);
  const std::string badLink = "https://x.example/?mode=resetPassword&oobCode=1";
  std::atomic<int> completions{0};
  // Variadic so that one lambda fits completions that take only an error as well as those that
  // take a result and an error. The counter is atomic because a completion may run on another
  // thread.
  auto count = [&](auto...) { ++completions; };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string reason;
  } cases[] = {
      {"reset without email", [&] { auth->sendPasswordResetWithEmail(std::nullopt, count); },
       "The email used to initiate password reset cannot be nil."},
      {"reset with settings without email",
       [&] { auth->sendPasswordResetWithEmail(std::nullopt, inApp, count); },
       "The email used to initiate password reset cannot be nil."},
      {"sign-in link without email",
       [&] { auth->sendSignInLinkToEmail(std::nullopt, inApp, count); },
       "The email used to initiate password reset cannot be nil."},
      {"sign-in link without handleCodeInApp",
       [&] { auth->sendSignInLinkToEmail(std::string("a@b.example"), noInApp, count); },
       "You must set handleCodeInApp in your ActionCodeSettings to true for Email-link "
       "Authentication."},
      {"link that is not a sign-in link",
       [&] { auth->signInWithEmailLink("a@b.example", badLink, count); },
       "The link provided is not valid for email/link sign-in. Please check the link by calling "
       "isSignInWithEmailLink:link: on Auth before attempting to use it for email/link sign-in."},
      {"such a link in a credential",
       [&] {
         auth->signInWithCredential(
             FIREmailAuthProvider::credentialWithEmailLink("a@b.example", badLink), count);
       },
       "The link provided is not valid for email/link sign-in. Please check the link by calling "
       "isSignInWithEmailLink:link: on Auth before attempting to use it for email/link sign-in."},
  };
  service_->clearRequests();
  for (const auto& c : cases) {
    try {
      // The try block surrounds the call itself, so only an exception thrown on this thread before
      // the call returns can satisfy the case. One raised later on a queue would not be caught
      // here.
      c.call();
      ADD_FAILURE() << "no exception: " << c.name;
    } catch (const os::Exception& e) {
      EXPECT_EQ(os::kInvalidArgumentException, e.name()) << c.name;
      EXPECT_EQ(c.reason, e.reason()) << c.name;
    }
  }
  // The count and the log are read after settling. Read straight after the loop, they could still
  // be zero and empty although a call had queued work before throwing.
  settle();
  EXPECT_EQ(0, completions.load());
  EXPECT_TRUE(service_->requests().empty());
}

// One code goes through its whole life: it is checked and verified, which does not use it up, then
// confirmed, which does, and then refused. The confirmation has to come after both lookups,
// because it spends the code they ask about.
TEST_F(FIRAuthSignInTest, PasswordResetAndActionCodesWithTheCodesTheServiceRecorded) {
  std::string email = freshEmail("reset");
  ASSERT_NE(nullptr, signUp(email, "old secret"));
  Seen sent = awaitError([&](auto c) { auth->sendPasswordResetWithEmail(email, c); });
  ASSERT_EQ(nullptr, sent.error);
  std::string code = codeOfKind("PASSWORD_RESET");
  ASSERT_FALSE(code.empty());

  std::shared_ptr<FIRActionCodeInfo> info;
  std::optional<std::string> verifiedEmail;
  // Counts the two lookups, which are started together and may finish in either order. Each
  // callback stores its answer before it increments, so once the count is 2 both info and
  // verifiedEmail can be read.
  std::atomic<int> done{0};
  auth->checkActionCode(code, [&](auto i, auto e) {
    EXPECT_EQ(nullptr, e);
    EXPECT_TRUE(os::dispatch::isMainThread());
    info = i;
    ++done;
  });
  auth->verifyPasswordResetCode(code, [&](auto mail, auto e) {
    EXPECT_EQ(nullptr, e);
    verifiedEmail = mail;
    ++done;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load() == 2; }, 30));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(FIRActionCodeOperationPasswordReset, info->operation());
  EXPECT_EQ(email, info->dataForKey(FIRActionCodeEmailKey).value_or(""));
  EXPECT_EQ(email, verifiedEmail.value_or(""));

  Seen confirmed =
      awaitError([&](auto c) { auth->confirmPasswordResetWithCode(code, "new secret", c); });
  ASSERT_EQ(nullptr, confirmed.error);
  // signIn returns the error, or null on success. Trying both passwords proves that the old one
  // was replaced and not merely joined by a second one.
  auto oldSecret = signIn(email, "old secret");
  ASSERT_NE(nullptr, oldSecret);
  EXPECT_EQ(FIRAuthErrorCodeWrongPassword, oldSecret->code);
  EXPECT_EQ(nullptr, signIn(email, "new secret"));
  Seen spent = awaitError([&](auto c) { auth->confirmPasswordResetWithCode(code, "third", c); });
  ASSERT_NE(nullptr, spent.error);
  EXPECT_EQ(FIRAuthErrorCodeInvalidActionCode, spent.error->code);

  // A verify-email code applied.
  auto response = signUp(freshEmail("verify"), "verify secret");
  ASSERT_NE(nullptr, response);
  // The verification mail is requested for a particular account, so the request takes the ID token
  // from the sign-up response. A null return means that the service accepted it and there is a
  // code to fetch.
  ASSERT_EQ(nullptr, oob(FIRGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken(
                         response->IDToken(), nullptr, configuration)));
  std::string verifyCode = codeOfKind("VERIFY_EMAIL");
  Seen applied = awaitError([&](auto c) { auth->applyActionCode(verifyCode, c); });
  EXPECT_EQ(nullptr, applied.error);
  EXPECT_TRUE(applied.onMain);
}

TEST_F(FIRAuthSignInTest, ProvidersAndSignInMethodsOfAnAddress) {
  std::string email = freshEmail("methods");
  ASSERT_NE(nullptr, signUp(email, "methods secret"));
  std::optional<std::vector<std::string>> providers, methods, unknown;
  std::atomic<int> done{0};
  auth->fetchProvidersForEmail(email, [&](auto p, auto e) {
    EXPECT_EQ(nullptr, e);
    providers = p;
    ++done;
  });
  auth->fetchSignInMethodsForEmail(email, [&](auto m, auto e) {
    EXPECT_EQ(nullptr, e);
    methods = m;
    ++done;
  });
  // An address without an account is not an error: the callback gets neither an error nor a list.
  auth->fetchProvidersForEmail(freshEmail("nobody"), [&](auto p, auto e) {
    EXPECT_EQ(nullptr, e);
    unknown = p;
    ++done;
  });
  // Waiting for all three is what gives the last check its meaning. unknown starts out empty, so a
  // callback that never ran would look the same as the expected answer.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load() == 3; }, 30));
  // value_or turns a missing list into an empty one, so a lookup that returned nothing fails the
  // comparison and the optional is not read while empty.
  EXPECT_EQ(std::vector<std::string>{"password"}, providers.value_or(std::vector<std::string>{}));
  EXPECT_EQ(std::vector<std::string>{"password"}, methods.value_or(std::vector<std::string>{}));
  EXPECT_FALSE(unknown.has_value());
  EXPECT_EQ(FIRAuth::continueURI(), bodyOf(lastRequest("createAuthUri"))["continueUri"].asString());
}

// A federated provider whose flow answers on the main queue.
class ScriptedProvider : public FIRFederatedAuthProvider {
 public:
  // The script for the next call. Both fields are passed on as they stand, so a test that changes
  // from success to failure has to clear credential as well as set error.
  FIRAuthCredentialPtr credential;
  os::ErrorPtr error;
  void getCredentialWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate>,
                                   FIRAuthCredentialCallback completion) override {
    // Copied before queueing, so the block answers with the values at the time of the call even if
    // the test changes the fields, or releases the provider, before it runs.
    auto c = credential;
    auto e = error;
    os::dispatch::asyncMain([completion, c, e] { completion(c, e); });
  }
};

TEST_F(FIRAuthSignInTest, ProviderFlowsAndGameCenterPresentAndAbsent) {
  std::string email = freshEmail("flow");
  // The provider ID and the token must equal those in the credential that the scripted provider
  // returns, or the service would not recognise the sign-in.
  service_->registerProviderToken("idp.example", "idp-token-" + email, "idp-" + email, email,
                                  "Flo");
  auto provider = std::make_shared<ScriptedProvider>();
  provider->credential = std::make_shared<FIROAuthCredential>(
      "idp.example", std::nullopt, "idp-token-" + email, std::nullopt, std::nullopt);
  Seen seen = awaitResult(auth, [&](auto c) { auth->signInWithProvider(provider, nullptr, c); });
  ASSERT_NO_FATAL_FAILURE(expectSignedIn(seen, "provider flow"));
  provider->credential = nullptr;
  provider->error = FIRAuthErrorUtils::webContextCancelledErrorWithMessage("");
  Seen cancelled =
      awaitResult(auth, [&](auto c) { auth->signInWithProvider(provider, nullptr, c); });
  ASSERT_NE(nullptr, cancelled.error);
  EXPECT_EQ(FIRAuthErrorCodeWebContextCancelled, cancelled.error->code);
  // Cancelling the flow leaves the user from the earlier successful flow signed in.
  EXPECT_EQ(seen.user->uid(), cancelled.currentUID);

  // Game Center, absent: the provider answers 17076 and nothing is sent.
  service_->clearRequests();
  std::atomic<bool> done{false};
  os::ErrorPtr absentError;
  FIRGameCenterAuthProvider::getCredentialWithCompletion([&](auto, auto e) {
    // The error is stored before the atomic flag is set, so it can be read once the wait has seen
    // the flag.
    absentError = e;
    done = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 10));
  ASSERT_NE(nullptr, absentError);
  EXPECT_EQ(FIRAuthErrorCodeGameKitNotLinked, absentError->code);
  EXPECT_TRUE(service_->requests().empty());

  // Present, with a player whose signature the service accepts.
  std::string player = "G:" + email;
  // The signature and salt given here must match, byte for byte, those placed in the identity
  // below, since both have to describe the same player.
  service_->registerGameCenterPlayer(player, "signed bytes", "salt bytes");
  os::gamekit::GKLocalPlayer::Identity identity;
  identity.authenticated = true;
  identity.playerID = player;
  identity.alias = "Gamer";
  identity.publicKeyURL = "https://gamecenter.invalid/public.cer";
  std::string signature = "signed bytes";
  identity.signature.assign(signature.begin(), signature.end());
  std::string salt = "salt bytes";
  identity.salt.assign(salt.begin(), salt.end());
  identity.timestamp = 1700000000000;
  os::gamekit::GKLocalPlayer::localPlayer()->setIdentity(identity);
  // This is what makes Game Center count as present. The identity is already in place by then, so
  // the provider does not find a registered class with an empty player.
  os::gamekit::GKLocalPlayer::registerClass();
  // The flag is still true from the absent case. Without the reset the next wait would return at
  // once, and credential could still be null.
  done = false;
  std::shared_ptr<FIRGameCenterAuthCredential> credential;
  FIRGameCenterAuthProvider::getCredentialWithCompletion([&](auto c, auto e) {
    EXPECT_EQ(nullptr, e);
    credential = c;
    done = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 10));
  ASSERT_NE(nullptr, credential);
  Seen gamer = awaitResult(auth, [&](auto c) { auth->signInWithCredential(credential, c); });
  ASSERT_NO_FATAL_FAILURE(expectSignedIn(gamer, "game center"));
  ASSERT_NE(nullptr, gamer.result->additionalUserInfo());
  EXPECT_EQ(FIRGameCenterAuthProviderID,
            gamer.result->additionalUserInfo()->providerID().value_or(""));
  EXPECT_TRUE(gamer.result->additionalUserInfo()->isNewUser());
  // Looks at the request itself: the player ID must reach the service unchanged, from the local
  // player through the credential.
  EXPECT_EQ(player, bodyOf(lastRequest("signInWithGameCenter"))["playerId"].asString());
}

// One user object passes through three auth objects. A user belongs to one auth at a time, so each
// move changes what user->auth() returns, and the steps depend on the order in which they run.
TEST_F(FIRAuthSignInTest, UpdateCurrentUserBetweenAppsWithEqualAndDifferentKeys) {
  Seen signedIn = awaitResult(
      auth, [&](auto c) { auth->createUserWithEmail(freshEmail("moved"), "moving secret", c); });
  ASSERT_NO_FATAL_FAILURE(expectSignedIn(signedIn, "first app"));
  FIRUserPtr user = signedIn.user;

  // Another app with the same key: installed at once, no request.
  auto sameKeyApp = makeApp("signin-same-" + std::to_string(appCounter));
  auto sameKeyAuth = authFor(sameKeyApp);
  ASSERT_NE(nullptr, sameKeyAuth);
  service_->clearRequests();
  Seen installed = awaitError([&](auto c) { sameKeyAuth->updateCurrentUser(user, c); });
  ASSERT_EQ(nullptr, installed.error);
  EXPECT_TRUE(service_->requests().empty());
  // The pointers are compared: the same object is installed, not a copy with the same uid.
  EXPECT_EQ(user, sameKeyAuth->currentUser());
  EXPECT_EQ(user->uid(), savedUserID(sameKeyAuth));
  // The user now belongs to that app's auth object.
  EXPECT_EQ(sameKeyAuth, user->auth());

  // An app with another key the service also accepts: reloaded with that
  // key first, then installed and belonging there too.
  const std::string otherKey = "morvi-test-other-key-81d0";
  // Has to come before the move, because the user is reloaded with this key and the service must
  // already accept it.
  service_->acceptAPIKey(otherKey);
  // The options are built by hand here because this app needs an API key that differs from the
  // first app's.
  auto options = FIROptions::initWithRarivuAppID("1:1234:ios:cd34", "1234");
  options->setAPIKey(otherKey);
  auto otherApp =
      DUVEdo::initInstanceWithName("signin-other-" + std::to_string(appCounter), options);
  auto otherAuth = authFor(otherApp);
  ASSERT_NE(nullptr, otherAuth);
  Seen moved = awaitError([&](auto c) { otherAuth->updateCurrentUser(user, c); });
  ASSERT_EQ(nullptr, moved.error);
  EXPECT_EQ(user, otherAuth->currentUser());
  EXPECT_EQ(otherAuth, user->auth());
  // The user's own request configuration has to change along with its auth, since later token
  // refreshes take their key from it.
  ASSERT_NE(nullptr, user->requestConfiguration());
  EXPECT_EQ(otherKey, user->requestConfiguration()->APIKey());
  EXPECT_NE(std::string::npos, lastRequest("getAccountInfo").query.find("key=" + otherKey));
  // A forced refresh now reaches the service with the new key and is saved
  // in the new app's keychain.
  advanceServiceClock(5);
  // The service clock has moved on, so the refresh brings a token that differs from the earlier
  // one and the comparison with the saved token can tell a new save from an old one. The this-> is
  // required: the new variable named token hides the method of that name within its own
  // initializer.
  auto [token, error] = this->token(user, true);
  ASSERT_EQ(nullptr, error);
  EXPECT_NE(std::string::npos, lastRequest("/v1/token").query.find("key=" + otherKey));
  FIRUserPtr saved;
  // Reads the store back on the auth work queue. sync returns only after the block has run, so
  // saved is set before the next line checks it.
  FIRAuthGlobalWorkQueue()->sync([&] { otherAuth->getUser(&saved, nullptr); });
  ASSERT_NE(nullptr, saved);
  EXPECT_EQ(token.value_or(""), saved->rawAccessToken());
}

}  // namespace
