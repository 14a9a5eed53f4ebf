// The pipeline's failure handling against the loopback identity service:
// server error messages mapped to client errors (produced by the service
// itself, and every message of the map through the service's fault hook),
// the failure table produced by the fault hook, encoding failures, and a
// log free of secrets.
#include <gtest/gtest.h>

#include <functional>

#include "BackendTestSupport.h"
#include "auth/FIRAuthBackendRPCImplementation.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRCreateAuthURIRequest.h"
#include "auth/FIRCreateAuthURIResponse.h"
#include "auth/FIRDeleteAccountRequest.h"
#include "auth/FIRGetAccountInfoRequest.h"
#include "auth/FIRGetAccountInfoResponse.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIRResetPasswordRequest.h"
#include "auth/FIRResetPasswordResponse.h"
#include "auth/FIRSecureTokenResponse.h"
#include "auth/FIRSendVerificationCodeRequest.h"
#include "auth/FIRSendVerificationCodeResponse.h"
#include "auth/FIRSignUpNewUserRequest.h"
#include "auth/FIRSignUpNewUserResponse.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyClientRequest.h"
#include "auth/FIRVerifyClientResponse.h"
#include "auth/FIRVerifyCustomTokenRequest.h"
#include "auth/FIRVerifyCustomTokenResponse.h"
#include "auth/FIRVerifyPasswordRequest.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "auth/FIRVerifyPhoneNumberRequest.h"
#include "auth/FIRVerifyPhoneNumberResponse.h"
#include "os/foundation/JSON.h"
#include "tests/auth/ServerMessages.h"

namespace {

using authtest::call;
using services::IdentityFault;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own. The
// configuration, the service and the sign-up and sign-in helpers come from the base.
class FIRAuthPipelineTest : public authtest::BackendTest {};

// Refusals the service makes itself, each mapped to its client error.
TEST_F(FIRAuthPipelineTest, TheServicesRefusalsMapToClientErrors) {
  const std::string email = freshEmail("refused");
  auto account = signUp(email, "good password");
  ASSERT_TRUE(account);
  // The requests take these settings by address and are built later, when a row runs, so the
  // objects have to live until the loop below is done. Each differs from usable settings in one
  // respect: a foreign domain, text that is no URL, no URL at all, an Android entry without its
  // package name, or an unknown link domain.
  FIRActionCodeSettings elsewhere;
  elsewhere.setURL("https://evil.example/continue");
  FIRActionCodeSettings notAURL;
  notAURL.setURL("not a url");
  FIRActionCodeSettings noURL;
  FIRActionCodeSettings androidWithoutPackage;
  androidWithoutPackage.setAndroidPackageName(std::nullopt, true, std::nullopt);
  FIRActionCodeSettings badLinkDomain;
  badLinkDomain.setDynamicLinkDomain("links.unknown.example");

  // The server message serves as the trace label and is not compared with anything. What a row
  // proves is that the real refusal provoked by run ends in the given client code.
  struct Row {
    const char* serverMessage;
    int64_t code;
    std::function<os::ErrorPtr()> run;
  };
  // The rows share one service and one account. The first row needs that account to exist already,
  // and the wrong password row adds a single failed sign-in, well below the six that the
  // throttling test makes.
  std::vector<Row> rows = {
      {"EMAIL_EXISTS", FIRAuthErrorCodeEmailAlreadyInUse,
       [&] {
         return call(&FIRAuthBackend::signUpNewUser,
                     std::make_shared<FIRSignUpNewUserRequest>(email, "another one", std::nullopt,
                                                               configuration))
             .error;
       }},
      {"INVALID_EMAIL", FIRAuthErrorCodeInvalidEmail,
       [&] {
         return call(&FIRAuthBackend::signUpNewUser,
                     std::make_shared<FIRSignUpNewUserRequest>("not-an-address", "password!",
                                                               std::nullopt, configuration))
             .error;
       }},
      {"WEAK_PASSWORD", FIRAuthErrorCodeWeakPassword,
       [&] {
         // The address is fresh, so the three-character password is the one thing to refuse; the
         // service's own detail text asks for at least six.
         return call(&FIRAuthBackend::signUpNewUser,
                     std::make_shared<FIRSignUpNewUserRequest>(freshEmail("weak"), "abc",
                                                               std::nullopt, configuration))
             .error;
       }},
      {"INVALID_PASSWORD", FIRAuthErrorCodeWrongPassword,
       [&] { return signIn(email, "wrong password"); }},
      {"EMAIL_NOT_FOUND", FIRAuthErrorCodeUserNotFound,
       [&] { return signIn(freshEmail("missing"), "whatever"); }},
      {"INVALID_ID_TOKEN", FIRAuthErrorCodeInvalidUserToken,
       [&] {
         return call(&FIRAuthBackend::getAccountInfo,
                     std::make_shared<FIRGetAccountInfoRequest>("a.b.c", configuration))
             .error;
       }},
      {"INVALID_LOCAL_ID", FIRAuthErrorCodeUserNotFound,
       [&] {
         // deleteAccount calls back with an error and no response, so this row collects the result
         // by hand. The callback stores the error before it raises the count, and the wait looks
         // at the count.
         std::atomic<int> calls{0};
         std::mutex mu;
         os::ErrorPtr error;
         // The ID token belongs to the account signed up above while the local ID names somebody
         // else, so the refusal concerns the ID and not the token. Its client error is the same
         // one that an unknown email address gets.
         FIRAuthBackend::deleteAccount(std::make_shared<FIRDeleteAccountRequest>(
                                           "someone-else", account->IDToken(), configuration),
                                       [&](os::ErrorPtr e) {
                                         std::lock_guard<std::mutex> lock(mu);
                                         error = e;
                                         ++calls;
                                       });
         EXPECT_TRUE(os::dispatch::waitUntil([&] { return calls.load() == 1; }, 30));
         // The count goes up while the callback still holds the lock, so the wait can end before
         // the callback has returned. Passing an empty block through the work queue and then
         // taking the mutex lets it finish before the error is read and these locals are
         // destroyed.
         FIRAuthGlobalWorkQueue()->sync([] {});
         std::lock_guard<std::mutex> lock(mu);
         return error;
       }},
      {"INVALID_OOB_CODE", FIRAuthErrorCodeInvalidActionCode,
       [&] {
         return call(&FIRAuthBackend::resetPassword,
                     std::make_shared<FIRResetPasswordRequest>("no-such-code", "new password",
                                                               configuration))
             .error;
       }},
      {"MISSING_EMAIL", FIRAuthErrorCodeMissingEmail,
       [&] {
         return oob(FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail("", nullptr,
                                                                                    configuration));
       }},
      {"MISSING_CONTINUE_URI", FIRAuthErrorCodeMissingContinueURI,
       [&] {
         return oob(FIRGetOOBConfirmationCodeRequest::signInWithEmailLinkRequest(email, &noURL,
                                                                                 configuration));
       }},
      {"UNAUTHORIZED_DOMAIN", FIRAuthErrorCodeUnauthorizedDomain,
       [&] {
         // This URL is well formed and fails for its domain alone. The next row uses text that is
         // no URL and must give a different client error.
         return oob(FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
             email, &elsewhere, configuration));
       }},
      {"INVALID_CONTINUE_URI", FIRAuthErrorCodeInvalidContinueURI,
       [&] {
         return oob(FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(email, &notAURL,
                                                                                    configuration));
       }},
      {"MISSING_ANDROID_PACKAGE_NAME", FIRAuthErrorCodeMissingAndroidPackageName,
       [&] {
         return oob(FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
             email, &androidWithoutPackage, configuration));
       }},
      {"INVALID_DYNAMIC_LINK_DOMAIN", FIRAuthErrorCodeInvalidDynamicLinkDomain,
       [&] {
         return oob(FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
             email, &badLinkDomain, configuration));
       }},
      {"INVALID_IDENTIFIER", FIRAuthErrorCodeInvalidEmail,
       [&] {
         // The identifier has no at sign. Its refusal ends in the same client code as
         // INVALID_EMAIL, so two server messages share one client error here.
         return call(&FIRAuthBackend::createAuthURI,
                     std::make_shared<FIRCreateAuthURIRequest>("nobody", "http://localhost",
                                                               configuration))
             .error;
       }},
      {"INVALID_CUSTOM_TOKEN", FIRAuthErrorCodeInvalidCustomToken,
       [&] {
         return call(&FIRAuthBackend::verifyCustomToken,
                     std::make_shared<FIRVerifyCustomTokenRequest>("forged.token.here",
                                                                   configuration))
             .error;
       }},
      {"CREDENTIAL_MISMATCH", FIRAuthErrorCodeCustomTokenMismatch,
       [&] {
         // The service signs this token itself, so what is left to refuse is the project it was
         // made for. The forged token in the row above covers the other case.
         return call(&FIRAuthBackend::verifyCustomToken,
                     std::make_shared<FIRVerifyCustomTokenRequest>(
                         service_->signCustomTokenForAudience("u", "another-project"),
                         configuration))
             .error;
       }},
      {"INVALID_IDP_RESPONSE", FIRAuthErrorCodeInvalidCredential,
       [&] {
         auto request = std::make_shared<FIRVerifyAssertionRequest>("idp.example", configuration);
         request->providerAccessToken = "unknown";
         return call(&FIRAuthBackend::verifyAssertion, request).error;
       }},
      {"MISSING_IOS_APP_TOKEN", FIRAuthErrorCodeMissingAppToken,
       [&] {
         return call(&FIRAuthBackend::verifyClient,
                     std::make_shared<FIRVerifyClientRequest>(std::nullopt, false, configuration))
             .error;
       }},
      {"INVALID_PHONE_NUMBER", FIRAuthErrorCodeInvalidPhoneNumber,
       [&] {
         return call(&FIRAuthBackend::sendVerificationCode,
                     std::make_shared<FIRSendVerificationCodeRequest>("12", nullptr, std::nullopt,
                                                                      configuration))
             .error;
       }},
      {"MISSING_APP_CREDENTIAL", FIRAuthErrorCodeMissingAppCredential,
       [&] {
         // This row and the next two use the same number and differ in the proof they send:
         // neither a credential nor a challenge token here, then a credential the service did not
         // issue, then a challenge token that is present but empty. An absent token and an empty
         // string are thus different inputs with different errors.
         return call(&FIRAuthBackend::sendVerificationCode,
                     std::make_shared<FIRSendVerificationCodeRequest>("+15550100999", nullptr,
                                                                      std::nullopt, configuration))
             .error;
       }},
      {"INVALID_APP_CREDENTIAL", FIRAuthErrorCodeInvalidAppCredential,
       [&] {
         return call(&FIRAuthBackend::sendVerificationCode,
                     std::make_shared<FIRSendVerificationCodeRequest>(
                         "+15550100999", std::make_shared<FIRAuthAppCredential>("r", "s"),
                         std::nullopt, configuration))
             .error;
       }},
      {"CAPTCHA_CHECK_FAILED", FIRAuthErrorCodeCaptchaCheckFailed,
       [&] {
         return call(&FIRAuthBackend::sendVerificationCode,
                     std::make_shared<FIRSendVerificationCodeRequest>("+15550100999", nullptr, "",
                                                                      configuration))
             .error;
       }},
      {"INVALID_SESSION_INFO", FIRAuthErrorCodeInvalidVerificationID,
       [&] {
         return call(&FIRAuthBackend::verifyPhoneNumber,
                     FIRVerifyPhoneNumberRequest::initWithVerificationID(
                         "no-session", "123456", FIRAuthOperationTypeSignUpOrSignIn, configuration))
             .error;
       }},
  };
  // A row without an error ends the whole test, because the lines after the assertion read through
  // the pointer. A wrong domain, code or name is reported and the loop goes on to the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverMessage);
    os::ErrorPtr error = row.run();
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(FIRAuthErrorDomain, error->domain);
    EXPECT_EQ(row.code, error->code);
    EXPECT_EQ(FIRAuthErrorUtils::nameForCode(row.code),
              error->userInfo.at(FIRAuthErrorUserInfoNameKey).asString());
  }
}

TEST_F(FIRAuthPipelineTest, DetailsDisablingExpiryAndThrottling) {
  const std::string email = freshEmail("details");
  auto account = signUp(email, "good password");
  ASSERT_TRUE(account);

  // The server's detail text becomes the message; the weak-password detail
  // the failure reason; the quota-style messages keep the whole text.
  auto weak =
      call(&FIRAuthBackend::signUpNewUser, std::make_shared<FIRSignUpNewUserRequest>(
                                               freshEmail("w"), "abc", std::nullopt, configuration))
          .error;
  ASSERT_NE(nullptr, weak);
  // The detail is looked for under the failure reason key, not in the description, which is where
  // the other details in this test are read.
  EXPECT_EQ("Password should be at least 6 characters",
            weak->userInfo.at(os::kLocalizedFailureReasonKey).asString());
  auto captcha =
      call(&FIRAuthBackend::sendVerificationCode, std::make_shared<FIRSendVerificationCodeRequest>(
                                                      "+15550100999", nullptr, "", configuration))
          .error;
  EXPECT_EQ("CAPTCHA_CHECK_FAILED : The challenge token is empty", description(captcha));

  service_->setUserDisabled(email, true);
  auto disabled = signIn(email, "good password");
  ASSERT_NE(nullptr, disabled);
  EXPECT_EQ(FIRAuthErrorCodeUserDisabled, disabled->code);
  EXPECT_EQ("The user account has been disabled by an administrator.", description(disabled));
  // The same account signs in again below, so it has to be enabled before the expiry checks start.
  service_->setUserDisabled(email, false);

  // Expired ID tokens and expired codes, by moving the service's clock.
  service_->setIDTokenLifetime(60);
  auto shortLived =
      call(&FIRAuthBackend::verifyPassword,
           std::make_shared<FIRVerifyPasswordRequest>(email, "good password", configuration));
  ASSERT_EQ(nullptr, shortLived.error);
  ASSERT_NE(nullptr, shortLived.response);
  ASSERT_TRUE(shortLived.response->approximateExpirationDate());
  // The expiry date is compared with the real clock after the exchange, so the margin allows for
  // time spent on the way: anything from 50 to 70 seconds passes.
  EXPECT_NEAR(60, shortLived.response->approximateExpirationDate()->timeIntervalSinceNow(), 10);
  // The code is requested before the clock moves, so that it is issued at the present time and has
  // aged by the time it is used.
  ASSERT_EQ(nullptr, call(&FIRAuthBackend::getOOBConfirmationCode,
                          FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
                              email, nullptr, configuration))
                         .error);
  auto codes = service_->sentCodes();
  ASSERT_FALSE(codes.empty()) << "no code was sent";
  std::string code = codes.back().code;
  // Two hours is 7200 seconds, which puts the 60-second token 7140 seconds past its end. The same
  // jump also takes the reset code past its lifetime, so one move serves both checks.
  service_->advanceClock(7200);
  auto expired =
      call(&FIRAuthBackend::getAccountInfo, std::make_shared<FIRGetAccountInfoRequest>(
                                                shortLived.response->IDToken(), configuration))
          .error;
  ASSERT_NE(nullptr, expired);
  EXPECT_EQ(FIRAuthErrorCodeUserTokenExpired, expired->code);
  auto expiredCode = call(&FIRAuthBackend::resetPassword, std::make_shared<FIRResetPasswordRequest>(
                                                              code, std::nullopt, configuration))
                         .error;
  ASSERT_NE(nullptr, expiredCode);
  EXPECT_EQ(FIRAuthErrorCodeExpiredActionCode, expiredCode->code);
  // Takes back exactly what was added, so the throttling and API key checks below run at the
  // ordinary time.
  service_->advanceClock(-7200);

  // Repeated wrong passwords are throttled.
  os::ErrorPtr last;
  // Earlier attempts may still end as plain wrong-password errors; the last of the six is the one
  // that must be throttled.
  for (int i = 0; i < 6; ++i) last = signIn(email, "wrong password");
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(FIRAuthErrorCodeTooManyRequests, last->code);
  EXPECT_EQ("Too many unsuccessful login attempts. Please try again later.", description(last));

  // An API key the service does not accept.
  auto foreign = std::make_shared<FIRAuthRequestConfiguration>("not-our-key");
  // The account has just been throttled, yet the expected code is the one for the API key. The
  // password is the right one, so the foreign key is what this request is refused for.
  auto badKey = call(&FIRAuthBackend::verifyPassword,
                     std::make_shared<FIRVerifyPasswordRequest>(email, "good password", foreign))
                    .error;
  ASSERT_NE(nullptr, badKey);
  EXPECT_EQ(FIRAuthErrorCodeInvalidAPIKey, badKey->code);
}

// Every server message of the map, answered by the service's fault hook,
// reaches the caller as its client error.
TEST_F(FIRAuthPipelineTest, EveryMappedServerMessageOverHTTPS) {
  for (const auto& row : authtest::kServerMessages) {
    SCOPED_TRACE(row.message);
    // The fault is set under the service's endpoint name, which is spelled createAuthUri, unlike
    // the client's createAuthURI. It is injected anew for each message, just before the call that
    // should meet it.
    service_->injectFault("createAuthUri", IdentityFault::unknownErrorMessage(row.message));
    auto outcome = call(&FIRAuthBackend::createAuthURI,
                        std::make_shared<FIRCreateAuthURIRequest>(
                            "a@morvi.example", "http://localhost", configuration));
    ASSERT_NE(nullptr, outcome.error);
    EXPECT_EQ(row.code, outcome.error->code);
  }
}

// The failure table: each situation produced by the service's fault hook.
TEST_F(FIRAuthPipelineTest, FailureTable) {
  // Describes a chain of errors. publicCode is what the caller gets, internalCode belongs to the
  // error directly under it, and check looks at that inner error's user info or at its own cause.
  // A null check means the codes say enough.
  struct Row {
    const char* situation;
    IdentityFault fault;
    int64_t publicCode;
    int64_t internalCode;  // 0: not an internal error
    std::function<void(const os::Error& internal)> check;
  };
  // The inner object of the reply whose message is a number. That row's check captures it by
  // reference, so it is declared before the table and outlives it.
  os::Value errorObject = os::Dictionary{{"code", 400}, {"message", 42}};
  // The internal codes fall into three groups: 3 for the error statuses, 4 for a success status
  // whose body is not JSON or not a dictionary, and 5 for a dictionary that the response object
  // refuses.
  std::vector<Row> rows = {
      {"transport failure without data", IdentityFault::dropConnection(),
       FIRAuthErrorCodeNetworkError, 0, nullptr},
      {"error status, body not JSON", IdentityFault::serverErrorNonJSON(),
       FIRAuthErrorCodeInternalError, 3,
       [](const os::Error& e) {
         // A body that does not parse is kept as raw bytes under the data key, whereas the rows
         // with parsed JSON look under the deserialized response key.
         ASSERT_NE(nullptr, e.userInfo.at(FIRAuthErrorUserInfoDataKey).getData());
         EXPECT_EQ("<html><body>Internal Server Error</body></html>",
                   std::string(e.userInfo.at(FIRAuthErrorUserInfoDataKey).getData()->begin(),
                               e.userInfo.at(FIRAuthErrorUserInfoDataKey).getData()->end()));
         auto cause = FIRAuthErrorUtils::underlyingError(e);
         ASSERT_NE(nullptr, cause);
         EXPECT_EQ(500, cause->code) << "the transport's status error";
       }},
      {"error status, malformed JSON", IdentityFault::malformedJSON(503),
       FIRAuthErrorCodeInternalError, 3, nullptr},
      {"error status, JSON array", IdentityFault::reply(400, "[1, \"two\"]"),
       FIRAuthErrorCodeInternalError, 3,
       [](const os::Error& e) {
         EXPECT_EQ((os::Value(os::Array{1, "two"})),
                   e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));
       }},
      {"error status, message not a string",
       IdentityFault::reply(400, "{\"error\": {\"code\": 400, \"message\": 42}}"),
       FIRAuthErrorCodeInternalError, 3,
       [&](const os::Error& e) {
         EXPECT_EQ(errorObject, e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));
       }},
      {"error status, message not mapped", IdentityFault::unknownErrorMessage("BRAND_NEW_FAULT"),
       FIRAuthErrorCodeInternalError, 3,
       [](const os::Error& e) {
         // The message sits at the top level and there is no "error" key, so the inner object has
         // been taken out of the answer before it was stored.
         EXPECT_EQ(
             "BRAND_NEW_FAULT",
             e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey)["message"].asString());
         EXPECT_FALSE(e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey).find("error"));
       }},
      {"error status, no \"error\"", IdentityFault::reply(400, "{\"status\": \"bad\"}"),
       FIRAuthErrorCodeInternalError, 3,
       [](const os::Error& e) {
         EXPECT_EQ((os::Value(os::Dictionary{{"status", "bad"}})),
                   e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));
       }},
      {"error status, \"error\" without message",
       IdentityFault::reply(400, "{\"error\": {\"code\": 400}}"), FIRAuthErrorCodeInternalError, 3,
       [](const os::Error& e) {
         // Here the outer "error" key is still present. The inner object is kept when it has a
         // message, even a numeric one such as 42; without a message the answer stays whole.
         EXPECT_TRUE(e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey).find("error"))
             << "the whole answer";
       }},
      {"success status, body not JSON", IdentityFault::malformedJSON(200),
       FIRAuthErrorCodeInternalError, 4,
       [](const os::Error& e) {
         auto cause = FIRAuthErrorUtils::underlyingError(e);
         ASSERT_NE(nullptr, cause);
         EXPECT_EQ(os::kCocoaErrorDomain, cause->domain) << "the parser's error, not a network one";
       }},
      {"success status, JSON array", IdentityFault::reply(200, "[]"), FIRAuthErrorCodeInternalError,
       4,
       [](const os::Error& e) {
         // An empty array parses without trouble, so what is wrong is its type. The parsed value
         // is kept for the caller to look at.
         EXPECT_EQ(os::Value(os::Array{}),
                   e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));
       }},
      {"response refused the dictionary", IdentityFault::reply(200, "{\"users\": []}"),
       FIRAuthErrorCodeInternalError, 5,
       [](const os::Error& e) {
         // The answer is a proper dictionary, but its list of users is empty and the response
         // object turns it down. The refusal becomes the cause under the internal error.
         EXPECT_EQ((os::Value(os::Dictionary{{"users", os::Array{}}})),
                   e.userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));
         auto cause = FIRAuthErrorUtils::underlyingError(e);
         ASSERT_NE(nullptr, cause);
         EXPECT_EQ(17999, cause->code) << "the response's own refusal";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    service_->injectFault("getAccountInfo", row.fault);
    auto outcome = call(&FIRAuthBackend::getAccountInfo,
                        std::make_shared<FIRGetAccountInfoRequest>("any-token", configuration));
    ASSERT_NE(nullptr, outcome.error);
    EXPECT_EQ(FIRAuthErrorDomain, outcome.error->domain);
    EXPECT_EQ(row.publicCode, outcome.error->code);
    auto underlying = FIRAuthErrorUtils::underlyingError(*outcome.error);
    ASSERT_NE(nullptr, underlying);
    // A dropped connection has no internal error in between: the URL error lies directly under the
    // public network error. The checks of the internal domain and code do not apply, so the loop
    // moves on.
    if (row.internalCode == 0) {
      EXPECT_EQ(os::net::kURLErrorDomain, underlying->domain);
      continue;
    }
    EXPECT_EQ(FIRAuthInternalErrorDomain, underlying->domain);
    EXPECT_EQ(row.internalCode, underlying->code);
    // Rows with nullptr give an empty std::function, which tests as false; calling it would throw.
    if (row.check) row.check(*underlying);
  }

  // A delay holds the answer back; the exchange still completes normally.
  const std::string email = freshEmail("slow");
  auto account = signUp(email, "patient password");
  // Injected after the sign-up, and used with that account's real ID token, because the service
  // gives its genuine answer once the delay is over.
  service_->injectFault("getAccountInfo", IdentityFault::delay(0.2));
  auto slow = call(&FIRAuthBackend::getAccountInfo,
                   std::make_shared<FIRGetAccountInfoRequest>(account->IDToken(), configuration));
  EXPECT_EQ(nullptr, slow.error);
}

// Answers past the cap stop being read and are the network error, never a
// body copied into the error. The default cap is 4 MiB; the transport is
// shown with a lowered one, which keeps the test light on a loaded machine.
TEST_F(FIRAuthPipelineTest, AnswersPastTheCapAreNetworkErrors) {
  // Four shifted left by 20 bits is 4,194,304 bytes. The cast comes first so that the shift is
  // done in size_t.
  EXPECT_EQ(kFIRAuthDefaultMaximumAnswerBytes, size_t(4) << 20);
  EXPECT_EQ(FIRAuthBackendRPCIssuerImplementation(
                os::net::URLSessionConfiguration::ephemeralSessionConfiguration())
                .maximumAnswerBytes(),
            kFIRAuthDefaultMaximumAnswerBytes);
  auto sessionConfiguration = os::net::URLSessionConfiguration::ephemeralSessionConfiguration();
  // The issuer made below replaces the fixture's, so it must be told of the loopback service's
  // certificate itself; otherwise the HTTPS connection would fail before any cap came into play.
  sessionConfiguration.extraCAFile = certificate_;
  sessionConfiguration.maxResponseBytes = 64 * 1024;
  FIRAuthBackend::setDefaultBackendImplementationWithRPCIssuer(
      std::make_shared<FIRAuthBackendRPCIssuerImplementation>(sessionConfiguration));
  // The padding alone is as long as the cap, 64 * 1024 = 65,536 bytes, so the JSON around it takes
  // the body over. The first reply comes to 65,560 bytes and the second to 65,562.
  std::string pad(sessionConfiguration.maxResponseBytes, 'x');
  for (const auto& fault :
       {IdentityFault::reply(200, "{\"users\": [], \"pad\": \"" + pad + "\"}"),
        IdentityFault::reply(400, "{\"error\": {\"message\": \"" + pad + "\"}}")}) {
    // One reply has a success status and the other an error status. Both must end as the same
    // network error, so the length counts before the status or the body is interpreted.
    service_->injectFault("getAccountInfo", fault);
    auto outcome = call(&FIRAuthBackend::getAccountInfo,
                        std::make_shared<FIRGetAccountInfoRequest>("any-token", configuration));
    ASSERT_NE(nullptr, outcome.error);
    EXPECT_EQ(FIRAuthErrorCodeNetworkError, outcome.error->code) << fault.status;
    EXPECT_EQ(0u, outcome.error->userInfo.count(FIRAuthErrorUserInfoDataKey)) << fault.status;
    auto underlying = FIRAuthErrorUtils::underlyingError(*outcome.error);
    ASSERT_NE(nullptr, underlying);
    EXPECT_EQ(os::net::kURLErrorDataLengthExceedsMaximum, underlying->code) << fault.status;
  }
  // An answer within the cap still reads.
  service_->injectFault("getAccountInfo",
                        IdentityFault::reply(200, "{\"users\": [{\"localId\": \"u\"}]}"));
  // Goes through the same issuer as the two oversized answers, which shows that the lowered cap
  // lets short bodies pass and that the issuer still works after cutting answers off.
  auto fits = call(&FIRAuthBackend::getAccountInfo,
                   std::make_shared<FIRGetAccountInfoRequest>("any-token", configuration));
  EXPECT_EQ(nullptr, fits.error);
}

// Successful answers that still are errors, or not.
TEST_F(FIRAuthPipelineTest, SuccessAnswersCheckedForErrors) {
  service_->injectFault(
      "verifyPhoneNumber",
      IdentityFault::reply(200, "{\"temporaryProof\": \"p\", \"phoneNumber\": \"\"}"));
  // The session and code are arbitrary, since the injected answer stands in for the service's
  // verdict.
  auto proofOnly = call(&FIRAuthBackend::verifyPhoneNumber,
                        FIRVerifyPhoneNumberRequest::initWithVerificationID(
                            "s", "1", FIRAuthOperationTypeSignUpOrSignIn, configuration));
  ASSERT_EQ(nullptr, proofOnly.error) << "a proof without a number is a success";
  ASSERT_NE(nullptr, proofOnly.response);
  EXPECT_EQ("p", proofOnly.response->temporaryProof());

  // Sends one assertion whose answer is given by the caller. The status is 200 each time, so an
  // error can come from nothing but the errorMessage field and the flag.
  auto assertion = [&](bool returnIDPCredential, const std::string& answer) {
    service_->injectFault("verifyAssertion", IdentityFault::reply(200, answer));
    auto request = std::make_shared<FIRVerifyAssertionRequest>("idp.example", configuration);
    request->providerAccessToken = "t";
    request->returnIDPCredential = returnIDPCredential;
    return call(&FIRAuthBackend::verifyAssertion, request);
  };
  auto disabled = assertion(true, "{\"errorMessage\": \"USER_DISABLED : gone\"}");
  ASSERT_NE(nullptr, disabled.error);
  EXPECT_EQ(FIRAuthErrorCodeUserDisabled, disabled.error->code);
  // The text after the colon becomes the description, so "USER_DISABLED : gone" gives "gone",
  // while the part before it picks the code.
  EXPECT_EQ("gone", description(disabled.error));
  EXPECT_EQ(nullptr, assertion(false, "{\"errorMessage\": \"USER_DISABLED\"}").error)
      << "only checked when the credential was asked for";
  // A message outside the map and one that is not text are both passed over, so the answer counts
  // as a success. An error status with an unmapped message is treated differently, as the failure
  // table shows.
  EXPECT_EQ(nullptr, assertion(true, "{\"errorMessage\": \"NOT_A_KNOWN_ONE\"}").error);
  EXPECT_EQ(nullptr, assertion(true, "{\"errorMessage\": 17}").error);

  service_->injectFault("deleteAccount", IdentityFault::reply(200, "{\"anything\": [1]}"));
  std::atomic<int> calls{0};
  std::mutex mu;
  // Starts out as an error, so the final check passes only if the callback really delivered null.
  os::ErrorPtr error = os::makeError("unset", 1);
  FIRAuthBackend::deleteAccount(
      std::make_shared<FIRDeleteAccountRequest>("id", "token", configuration), [&](os::ErrorPtr e) {
        std::lock_guard<std::mutex> lock(mu);
        error = e;
        ++calls;
      });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return calls.load() == 1; }, 30));
  FIRAuthGlobalWorkQueue()->sync([] {});
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(nullptr, error);
}

// Requests that cannot be encoded never leave the client.
class BrokenRequest : public FIRIdentityToolkitRequest {
 public:
  BrokenRequest(FIRAuthRequestConfigurationPtr configuration, bool noBody)
      : FIRIdentityToolkitRequest("getAccountInfo", std::move(configuration)), noBody_(noBody) {}
  // Offers the two ways in which encoding can fail: no body, with an error of its own, or a body
  // holding a value that JSON cannot express. The error pointer is checked because a caller may
  // pass null.
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override {
    if (noBody_) {
      if (error) *error = os::makeError("BrokenRequest", 7);
      return std::nullopt;
    }
    return os::Value(os::Dictionary{{"when", os::Date{1}}});  // a date is not JSON
  }

 private:
  bool noBody_;
};

TEST_F(FIRAuthPipelineTest, EncodingFailuresAreReportedAndNothingIsSent) {
  // The pipeline is driven directly, not through the backend's static calls, so the request and
  // response objects can be chosen freely.
  FIRAuthBackendRPCImplementation pipeline;
  for (bool noBody : {true, false}) {
    os::ErrorPtr error;
    // A plain int is enough because the callback is expected before postWithRequest returns; the
    // count is checked right after the call, with no wait.
    int calls = 0;
    pipeline.postWithRequest(std::make_shared<BrokenRequest>(configuration, noBody),
                             std::make_shared<FIRGetAccountInfoResponse>(), [&](os::ErrorPtr e) {
                               error = e;
                               ++calls;
                             });
    EXPECT_EQ(1, calls);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(17999, error->code);
    auto internal = FIRAuthErrorUtils::underlyingError(*error);
    ASSERT_NE(nullptr, internal);
    // The missing body gives internal code 1 and the unencodable one gives 2. In the first case
    // the request's own error, code 7, must still be found as the cause, two levels below what the
    // caller receives.
    EXPECT_EQ(noBody ? 1 : 2, internal->code);
    if (noBody) {
      auto cause = FIRAuthErrorUtils::underlyingError(*internal);
      ASSERT_NE(nullptr, cause);
      EXPECT_EQ(7, cause->code);
    }
  }
  // Covers both rounds at once: neither request may have reached the service.
  EXPECT_EQ(0u, service_->requests().size());
}

// A run that signs up, signs in, refreshes and reads the account, with a
// failure or two, leaves no password, token or code in any log line.
TEST_F(FIRAuthPipelineTest, NoSecretReachesTheLog) {
  const std::string email = freshEmail("secret");
  const std::string password = "Pa55word-never-logged";
  // Remembers how long the service's log already is, so that later only the lines written by this
  // run are searched.
  size_t serviceLinesBefore = serviceLog().size();
  auto created = signUp(email, password);
  ASSERT_TRUE(created);
  // The wrong password contains the right one, so a log line that leaked this attempt would be
  // caught by the search for either.
  EXPECT_NE(nullptr, signIn(email, "wrong-" + password));
  auto signedIn = call(&FIRAuthBackend::verifyPassword,
                       std::make_shared<FIRVerifyPasswordRequest>(email, password, configuration));
  ASSERT_EQ(nullptr, signedIn.error);
  ASSERT_NE(nullptr, signedIn.response);
  auto refreshed =
      call(&FIRAuthBackend::secureToken, FIRSecureTokenRequest::refreshRequestWithRefreshToken(
                                             signedIn.response->refreshToken(), configuration));
  ASSERT_EQ(nullptr, refreshed.error);
  ASSERT_NE(nullptr, refreshed.response);
  ASSERT_EQ(nullptr, call(&FIRAuthBackend::getOOBConfirmationCode,
                          FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
                              email, nullptr, configuration))
                         .error);
  auto codes = service_->sentCodes();
  ASSERT_FALSE(codes.empty()) << "no code was sent";
  std::string code = codes.back().code;
  // No new password is given, so the code is sent to the service without a password change.
  // Sending it is the point, since it gives the code a chance to turn up in a log.
  ASSERT_EQ(nullptr, call(&FIRAuthBackend::resetPassword, std::make_shared<FIRResetPasswordRequest>(
                                                              code, std::nullopt, configuration))
                         .error);
  // The entry in the list is a number instead of a user, which makes the answer fail. The request
  // carries a real access token, so the failure path is searched for secrets too.
  service_->injectFault("getAccountInfo", IdentityFault::reply(200, "{\"users\": [7]}"));
  EXPECT_NE(nullptr, call(&FIRAuthBackend::getAccountInfo,
                          std::make_shared<FIRGetAccountInfoRequest>(
                              refreshed.response->accessToken(), configuration))
                         .error);

  std::vector<std::string> captured;
  for (const auto& line : lines()) captured.push_back(line.text());
  auto log = serviceLog();
  captured.insert(captured.end(), log.begin() + static_cast<long>(serviceLinesBefore), log.end());
  // With nothing captured the search below would pass without proving anything, so more than ten
  // lines are required first.
  ASSERT_GT(captured.size(), 10u) << "the run was logged";
  std::vector<std::string> secrets = {password,
                                      "wrong-" + password,
                                      created->IDToken(),
                                      created->refreshToken(),
                                      signedIn.response->IDToken(),
                                      signedIn.response->refreshToken(),
                                      refreshed.response->accessToken(),
                                      code,
                                      authtest::kAPIKey};
  bool marked = false;
  for (const auto& line : captured) {
    marked = marked || line.find(services::kSecretMark) != std::string::npos;
    for (const auto& secret : secrets) {
      // An empty string is found at position 0 of any line, so an empty secret would look like a
      // leak everywhere. It is reported here as what it is.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;
    }
  }
  // One marked line is enough. Without this check the test would also pass if the lines that deal
  // with secrets were simply not logged.
  EXPECT_TRUE(marked) << "secrets are replaced by the mark";
}

}  // namespace
