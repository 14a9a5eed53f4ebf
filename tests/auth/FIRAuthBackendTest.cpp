// Every RPC against the loopback identity service over real HTTPS: the
// request as it goes out (URL with the key, headers, JSON body) and the
// answer decoded into the response.
#include <gtest/gtest.h>

#include <algorithm>

#include "BackendTestSupport.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRCreateAuthURIRequest.h"
#include "auth/FIRCreateAuthURIResponse.h"
#include "auth/FIRDeleteAccountRequest.h"
#include "auth/FIREmailLinkSignInRequest.h"
#include "auth/FIREmailLinkSignInResponse.h"
#include "auth/FIRGetAccountInfoRequest.h"
#include "auth/FIRGetAccountInfoResponse.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIRGetProjectConfigRequest.h"
#include "auth/FIRGetProjectConfigResponse.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRResetPasswordRequest.h"
#include "auth/FIRResetPasswordResponse.h"
#include "auth/FIRSecureTokenResponse.h"
#include "auth/FIRSendVerificationCodeRequest.h"
#include "auth/FIRSendVerificationCodeResponse.h"
#include "auth/FIRSetAccountInfoRequest.h"
#include "auth/FIRSetAccountInfoResponse.h"
#include "auth/FIRSignInWithGameCenterRequest.h"
#include "auth/FIRSignInWithGameCenterResponse.h"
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
#include "os/foundation/Base64.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

namespace {

using authtest::call;
using authtest::kAPIKey;

// Adds nothing of its own. The service, the configuration and helpers such as lastRequest, bodyOf,
// claimsOf and codeOfKind come from the base fixture.
class FIRAuthBackendTest : public authtest::BackendTest {};

// One account goes through four calls, each fed by the one before: sign-up makes it, the password
// sign-in yields a refresh token, the refresh yields an access token, and that token reads the
// account. The order of the steps therefore matters.
TEST_F(FIRAuthBackendTest, SignUpSignInRefreshAndReadTheAccount) {
  const std::string email = authtest::BackendTest::freshEmail("ada");
  auto signUpRequest =
      std::make_shared<FIRSignUpNewUserRequest>(email, "correct horse", "Ada", configuration);
  auto created = call(&FIRAuthBackend::signUpNewUser, signUpRequest);
  ASSERT_EQ(nullptr, created.error);
  ASSERT_NE(nullptr, created.response);
  EXPECT_FALSE(created.response->IDToken().empty());
  EXPECT_FALSE(created.response->refreshToken().empty());
  ASSERT_TRUE(created.response->approximateExpirationDate());
  // The date was worked out when the answer came in, so slightly less than 3600 s is left by now.
  // A remainder of 3598 passes, one of 3500 does not.
  EXPECT_NEAR(3600, created.response->approximateExpirationDate()->timeIntervalSinceNow(), 60);

  auto sent = lastRequest("/signupNewUser");
  EXPECT_EQ("POST", sent.method);
  EXPECT_EQ("/identitytoolkit/v3/relyingparty/signupNewUser", sent.path);
  EXPECT_EQ(std::string("key=") + kAPIKey, sent.query);
  EXPECT_EQ("application/json", sent.header("Content-Type"));
  EXPECT_EQ("iOS/RudivozeSDK/6.1.0/RudivozeCore-iOS", sent.header("X-Client-Version"));
  EXPECT_EQ(authtest::kBundleID, sent.header("X-Ios-Bundle-Identifier"));
  EXPECT_EQ("en", sent.header("Accept-Language"));
  // No language code is set yet, and an empty string is what a header that was not sent reads as.
  // Once the code is set below, the same header holds "de".
  EXPECT_EQ("", sent.header("X-Rudivoze-Locale"));
  // A find result of 0 means the header begins with this text. What follows the space is left
  // open.
  EXPECT_EQ(0u, sent.header("User-Agent").find("RudivozeAuth.iOS/6.1.0 "));
  // The whole body is compared, so a surplus field fails the test just as a missing one does.
  EXPECT_EQ((os::Value(os::Dictionary{{"email", email},
                                      {"password", "correct horse"},
                                      {"displayName", "Ada"},
                                      {"returnSecureToken", true}})),
            bodyOf(sent));

  // The configuration is shared by the requests and changed between two calls. The marker takes
  // the place of the last part of X-Client-Version: RudivozeCore-iOS before, Morvi-UI/2 after.
  configuration->setLanguageCode("de");
  configuration->setAdditionalFrameworkMarker("Morvi-UI/2");
  auto signedIn = call(&FIRAuthBackend::verifyPassword, std::make_shared<FIRVerifyPasswordRequest>(
                                                            email, "correct horse", configuration));
  ASSERT_EQ(nullptr, signedIn.error);
  ASSERT_NE(nullptr, signedIn.response);
  EXPECT_EQ(email, signedIn.response->email());
  EXPECT_EQ("Ada", signedIn.response->displayName());
  EXPECT_EQ(service_->localIDForEmail(email), signedIn.response->localID());
  sent = lastRequest("/verifyPassword");
  EXPECT_EQ("de", sent.header("X-Rudivoze-Locale"));
  EXPECT_EQ("iOS/RudivozeSDK/6.1.0/Morvi-UI/2", sent.header("X-Client-Version"));
  EXPECT_EQ((os::Value(os::Dictionary{
                {"email", email}, {"password", "correct horse"}, {"returnSecureToken", true}})),
            bodyOf(sent));

  os::Value claims = claimsOf(signedIn.response->IDToken());
  EXPECT_EQ(signedIn.response->localID(), claims["sub"].asString());
  EXPECT_EQ("password", claims["sign_in_provider"].asString());
  // Both times stand in the same token, so the lifetime is compared exactly, without the tolerance
  // that the client's own estimate needs above.
  EXPECT_EQ(3600, claims["exp"].asInt64() - claims["iat"].asInt64());

  auto refreshed =
      call(&FIRAuthBackend::secureToken, FIRSecureTokenRequest::refreshRequestWithRefreshToken(
                                             signedIn.response->refreshToken(), configuration));
  ASSERT_EQ(nullptr, refreshed.error);
  ASSERT_NE(nullptr, refreshed.response);
  EXPECT_FALSE(refreshed.response->accessToken().empty());
  // A refresh answers with one token under both names, and it hands back the refresh token it was
  // given instead of a new one.
  EXPECT_EQ(refreshed.response->accessToken(), refreshed.response->IDToken());
  EXPECT_EQ(signedIn.response->refreshToken(), refreshed.response->refreshToken());
  ASSERT_TRUE(refreshed.response->approximateExpirationDate());
  sent = lastRequest("/v1/token");
  EXPECT_EQ(std::string("key=") + kAPIKey, sent.query);
  // Unlike the sign-in calls, the token endpoint gets no returnSecureToken field; the grant type
  // tells it what the other field is.
  EXPECT_EQ((os::Value(os::Dictionary{{"grantType", "refresh_token"},
                                      {"refreshToken", signedIn.response->refreshToken()}})),
            bodyOf(sent));

  // Reading the account with the refreshed token also shows that the service accepts that token,
  // not just that one was returned.
  auto info = call(
      &FIRAuthBackend::getAccountInfo,
      std::make_shared<FIRGetAccountInfoRequest>(refreshed.response->accessToken(), configuration));
  ASSERT_EQ(nullptr, info.error);
  ASSERT_NE(nullptr, info.response);
  // The size is asserted before the first element is used. The reference taken next points into
  // the response, which info keeps alive for the rest of the test.
  ASSERT_EQ(1u, info.response->users().size());
  const auto& user = info.response->users()[0];
  EXPECT_EQ(email, user.email());
  EXPECT_EQ("Ada", user.displayName());
  EXPECT_FALSE(user.emailVerified());
  ASSERT_TRUE(user.creationDate());
  // The account was made a moment ago in this test, so its creation date must lie within two
  // minutes of the current time.
  EXPECT_NEAR(os::Date::now().secondsSince1970, user.creationDate()->secondsSince1970, 120);
  ASSERT_TRUE(user.providerUserInfo());
  ASSERT_EQ(1u, user.providerUserInfo()->size());
  EXPECT_EQ("password", (*user.providerUserInfo())[0].providerID());
  // npos means the clear password does not occur in the returned hash. An empty hash passes as
  // well.
  EXPECT_EQ(std::string::npos, user.passwordHash().find("correct horse"));
}

TEST_F(FIRAuthBackendTest, AnonymousCustomTokenAndAuthorizationCodeSignIn) {
  // A sign-up request built from the configuration alone asks for an anonymous account. The body
  // then holds just returnSecureToken, with no empty e-mail or password fields.
  auto anonymous = call(&FIRAuthBackend::signUpNewUser,
                        std::make_shared<FIRSignUpNewUserRequest>(configuration));
  ASSERT_EQ(nullptr, anonymous.error);
  ASSERT_NE(nullptr, anonymous.response);
  EXPECT_EQ((os::Value(os::Dictionary{{"returnSecureToken", true}})),
            bodyOf(lastRequest("/signupNewUser")));
  EXPECT_EQ("anonymous", claimsOf(anonymous.response->IDToken())["sign_in_provider"].asString());
  auto sent = lastRequest("/signupNewUser");
  EXPECT_EQ(authtest::kBundleID, sent.header("X-Ios-Bundle-Identifier"));
  EXPECT_EQ("en", sent.header("Accept-Language"));

  // An app without identifier and localizations sends neither header.
  os::Bundle::mainBundle()->setInfoDictionary({});
  // The configuration is the same object as before and only the bundle's info dictionary was
  // emptied. That the two headers now vanish shows they are not fixed when the configuration is
  // made.
  ASSERT_EQ(nullptr, call(&FIRAuthBackend::signUpNewUser,
                          std::make_shared<FIRSignUpNewUserRequest>(configuration))
                         .error);
  // The variable still holds the request from before the change, so the newest one has to be
  // fetched again.
  sent = lastRequest("/signupNewUser");
  EXPECT_EQ("", sent.header("X-Ios-Bundle-Identifier"));
  EXPECT_EQ("", sent.header("Accept-Language"));
  EXPECT_EQ("application/json", sent.header("Content-Type"));

  // The same token is used twice on purpose. The first use creates custom-user-1 and reports a new
  // user; the second finds that account and reports an existing one.
  std::string token = service_->signCustomToken("custom-user-1");
  auto first = call(&FIRAuthBackend::verifyCustomToken,
                    std::make_shared<FIRVerifyCustomTokenRequest>(token, configuration));
  ASSERT_EQ(nullptr, first.error);
  ASSERT_NE(nullptr, first.response);
  EXPECT_TRUE(first.response->isNewUser());
  EXPECT_EQ("custom-user-1", claimsOf(first.response->IDToken())["user_id"].asString());
  EXPECT_EQ((os::Value(os::Dictionary{{"token", token}, {"returnSecureToken", true}})),
            bodyOf(lastRequest("/verifyCustomToken")));
  auto again = call(&FIRAuthBackend::verifyCustomToken,
                    std::make_shared<FIRVerifyCustomTokenRequest>(token, configuration));
  ASSERT_EQ(nullptr, again.error);
  ASSERT_NE(nullptr, again.response);
  EXPECT_FALSE(again.response->isNewUser());

  // The code is issued for the user made just above. It goes through the same secureToken call as
  // a refresh, but with another grant type and with the field code instead of refreshToken.
  std::string code = service_->issueAuthorizationCode("custom-user-1");
  auto exchanged = call(&FIRAuthBackend::secureToken,
                        FIRSecureTokenRequest::authCodeRequestWithCode(code, configuration));
  ASSERT_EQ(nullptr, exchanged.error);
  ASSERT_NE(nullptr, exchanged.response);
  EXPECT_EQ("custom-user-1", claimsOf(exchanged.response->accessToken())["sub"].asString());
  EXPECT_FALSE(exchanged.response->refreshToken().empty());
  EXPECT_EQ((os::Value(os::Dictionary{{"grantType", "authorization_code"}, {"code", code}})),
            bodyOf(lastRequest("/v1/token")));
}

TEST_F(FIRAuthBackendTest, AccountUpdatesAndDeletion) {
  const std::string email = freshEmail("grace");
  auto created = signUp(email, "first password");
  ASSERT_TRUE(created);

  // The request starts with the configuration only, and its public fields are filled in one by
  // one. Fields left unset do not go out: three are set here, and the body checked below has those
  // three and returnSecureToken.
  auto update = std::make_shared<FIRSetAccountInfoRequest>(configuration);
  update->accessToken = created->IDToken();
  update->displayName = "Grace";
  update->photoURL = "https://morvi.example/grace.png";
  auto updated = call(&FIRAuthBackend::setAccountInfo, update);
  ASSERT_EQ(nullptr, updated.error);
  ASSERT_NE(nullptr, updated.response);
  EXPECT_EQ("Grace", updated.response->displayName());
  EXPECT_EQ(email, updated.response->email());
  ASSERT_TRUE(updated.response->providerUserInfo());
  EXPECT_EQ("password", (*updated.response->providerUserInfo())[0].providerID());
  EXPECT_FALSE(updated.response->IDToken().empty());
  EXPECT_EQ((os::Value(os::Dictionary{{"idToken", created->IDToken()},
                                      {"displayName", "Grace"},
                                      {"photoUrl", "https://morvi.example/grace.png"},
                                      {"returnSecureToken", true}})),
            bodyOf(lastRequest("/setAccountInfo")));

  // Two changes travel in one request, the removal of the name and a new password. It uses the ID
  // token from the previous answer. A name is removed by listing DISPLAY_NAME, not by sending an
  // empty displayName.
  auto removeName = std::make_shared<FIRSetAccountInfoRequest>(configuration);
  removeName->accessToken = updated.response->IDToken();
  removeName->deleteAttributes = os::Array{"DISPLAY_NAME"};
  removeName->password = "second password";
  auto changed = call(&FIRAuthBackend::setAccountInfo, removeName);
  ASSERT_EQ(nullptr, changed.error);
  ASSERT_NE(nullptr, changed.response);
  EXPECT_EQ("", changed.response->displayName());
  os::Value sentBody = bodyOf(lastRequest("/setAccountInfo"));
  // The property is called deleteAttributes, but the key on the wire is the singular
  // deleteAttribute. The null check protects the dereference on the next line, and a failure
  // prints the body that was sent.
  ASSERT_NE(nullptr, sentBody["deleteAttribute"].getArray()) << sentBody.description();
  EXPECT_EQ((os::Array{"DISPLAY_NAME"}), *sentBody["deleteAttribute"].getArray());

  // The password change revoked the tokens issued before it.
  auto stale =
      call(&FIRAuthBackend::secureToken, FIRSecureTokenRequest::refreshRequestWithRefreshToken(
                                             created->refreshToken(), configuration));
  // This refresh token dates from the sign-up, before the password changed, so the service refuses
  // it and the refusal is reported as an expired user token.
  ASSERT_NE(nullptr, stale.error);
  EXPECT_EQ(FIRAuthErrorCodeUserTokenExpired, stale.error->code);
  // Signing in again proves the new password and also yields tokens issued after the change, which
  // the deletion below needs.
  auto withNew =
      call(&FIRAuthBackend::verifyPassword,
           std::make_shared<FIRVerifyPasswordRequest>(email, "second password", configuration));
  ASSERT_EQ(nullptr, withNew.error);
  ASSERT_NE(nullptr, withNew.response);

  // Deleting answers only an error or nothing.
  std::atomic<int> calls{0};
  // Preset to a real error, so that a null value at the end can only have been written by the
  // callback.
  os::ErrorPtr deleteError = os::makeError("not", 1);
  std::mutex mu;
  // This callback has no response argument, so the waiting is written out here instead of going
  // through call(). The error is stored before the counter is raised; once the waiting thread sees
  // 1, it also sees the stored error.
  FIRAuthBackend::deleteAccount(
      std::make_shared<FIRDeleteAccountRequest>(withNew.response->localID(),
                                                withNew.response->IDToken(), configuration),
      [&](os::ErrorPtr error) {
        std::lock_guard<std::mutex> lock(mu);
        deleteError = error;
        ++calls;
      });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return calls.load() == 1; }, 30));
  // An empty block run with sync gives work queued earlier a chance to finish. A second run of the
  // callback would then show up in the count that is checked next.
  FIRAuthGlobalWorkQueue()->sync([] {});
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(nullptr, deleteError);
  EXPECT_EQ((os::Value(os::Dictionary{{"idToken", withNew.response->IDToken()},
                                      {"localId", withNew.response->localID()}})),
            bodyOf(lastRequest("/deleteAccount")));
  // The password is the right one, so the answer "user not found" shows that the account itself is
  // gone.
  auto gone = call(&FIRAuthBackend::verifyPassword, std::make_shared<FIRVerifyPasswordRequest>(
                                                        email, "second password", configuration));
  ASSERT_NE(nullptr, gone.error);
  EXPECT_EQ(FIRAuthErrorCodeUserNotFound, gone.error->code);
}

TEST_F(FIRAuthBackendTest, OutOfBandCodesResetVerifyAndSignIn) {
  const std::string email = freshEmail("reset");
  auto created = signUp(email, "old password");
  ASSERT_TRUE(created);
  FIRActionCodeSettings settings;
  settings.setURL("https://localhost/finish");
  settings.setHandleCodeInApp(true);

  // The settings become continueUrl and canHandleCodeInApp in the body. The bundle identifier is
  // sent too, although the settings were given only a URL and the in-app flag.
  auto resetCode = call(&FIRAuthBackend::getOOBConfirmationCode,
                        FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
                            email, &settings, configuration));
  ASSERT_EQ(nullptr, resetCode.error);
  EXPECT_EQ((os::Value(os::Dictionary{{"requestType", "PASSWORD_RESET"},
                                      {"email", email},
                                      {"continueUrl", "https://localhost/finish"},
                                      {"iOSBundleId", authtest::kBundleID},
                                      {"canHandleCodeInApp", true}})),
            bodyOf(lastRequest("/getOobConfirmationCode")));
  // The answer to the request is checked only for errors. The code itself is picked up by its kind
  // from the service, in place of the mail a user would open.
  std::string code = codeOfKind("PASSWORD_RESET");
  ASSERT_FALSE(code.empty());

  // With no new password the call only looks the code up and tells its address and purpose. It
  // does not use the code up, since the next call resets the password with the same one.
  auto checked = call(&FIRAuthBackend::resetPassword,
                      std::make_shared<FIRResetPasswordRequest>(code, std::nullopt, configuration));
  ASSERT_EQ(nullptr, checked.error);
  ASSERT_NE(nullptr, checked.response);
  EXPECT_EQ(email, checked.response->email());
  EXPECT_EQ("PASSWORD_RESET", checked.response->requestType());
  auto reset = call(&FIRAuthBackend::resetPassword,
                    std::make_shared<FIRResetPasswordRequest>(code, "new password", configuration));
  ASSERT_EQ(nullptr, reset.error);
  // Two requests went to this path. The latest is the one with the new password, so both fields
  // are expected.
  EXPECT_EQ((os::Value(os::Dictionary{{"oobCode", code}, {"newPassword", "new password"}})),
            bodyOf(lastRequest("/resetPassword")));
  // A wrong-password error, not an unknown user, shows that the reset replaced the password and
  // left the account in place.
  auto oldFails = call(&FIRAuthBackend::verifyPassword, std::make_shared<FIRVerifyPasswordRequest>(
                                                            email, "old password", configuration));
  ASSERT_NE(nullptr, oldFails.error);
  EXPECT_EQ(FIRAuthErrorCodeWrongPassword, oldFails.error->code);
  auto signedIn = call(&FIRAuthBackend::verifyPassword, std::make_shared<FIRVerifyPasswordRequest>(
                                                            email, "new password", configuration));
  ASSERT_EQ(nullptr, signedIn.error);
  ASSERT_NE(nullptr, signedIn.response);

  // Change of address, confirmed by the code sent to the new one.
  const std::string newEmail = freshEmail("moved");
  auto change = call(&FIRAuthBackend::getOOBConfirmationCode,
                     FIRGetOOBConfirmationCodeRequest::verifyBeforeUpdateEmailWithAccessToken(
                         signedIn.response->IDToken(), newEmail, &settings, configuration));
  ASSERT_EQ(nullptr, change.error);
  // No access token is set here. The code alone tells the service which account to change and
  // which address to give it.
  auto apply = std::make_shared<FIRSetAccountInfoRequest>(configuration);
  apply->OOBCode = codeOfKind("VERIFY_AND_CHANGE_EMAIL");
  auto applied = call(&FIRAuthBackend::setAccountInfo, apply);
  ASSERT_EQ(nullptr, applied.error);
  ASSERT_NE(nullptr, applied.response);
  EXPECT_EQ(newEmail, applied.response->email());

  // E-mail verification.
  auto verify = call(&FIRAuthBackend::getOOBConfirmationCode,
                     FIRGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken(
                         signedIn.response->IDToken(), nullptr, configuration));
  // The ID token in this request was issued before the address changed and is still accepted. No
  // action code settings were given either, so that pointer may be null.
  ASSERT_EQ(nullptr, verify.error);
  auto confirm = std::make_shared<FIRSetAccountInfoRequest>(configuration);
  confirm->OOBCode = codeOfKind("VERIFY_EMAIL");
  ASSERT_EQ(nullptr, call(&FIRAuthBackend::setAccountInfo, confirm).error);

  // Sign-in link for a new address makes a new account.
  const std::string linkEmail = freshEmail("link");
  // No account exists for this address yet, and asking for a link is not refused because of that.
  // The account appears when the code from the link is used in the next call, which therefore
  // reports a new user.
  auto link = call(&FIRAuthBackend::getOOBConfirmationCode,
                   FIRGetOOBConfirmationCodeRequest::signInWithEmailLinkRequest(
                       linkEmail, &settings, configuration));
  ASSERT_EQ(nullptr, link.error);
  auto linked = call(&FIRAuthBackend::emailLinkSignin,
                     std::make_shared<FIREmailLinkSignInRequest>(
                         linkEmail, codeOfKind("EMAIL_SIGNIN"), configuration));
  ASSERT_EQ(nullptr, linked.error);
  ASSERT_NE(nullptr, linked.response);
  EXPECT_TRUE(linked.response->isNewUser());
  EXPECT_EQ(linkEmail, linked.response->email());
  EXPECT_FALSE(linked.response->refreshToken().empty());

  // Asks which ways of signing in an address has. This account was made through the link and never
  // got a password, so emailLink is the only entry expected.
  auto uri =
      std::make_shared<FIRCreateAuthURIRequest>(linkEmail, "http://localhost", configuration);
  auto providers = call(&FIRAuthBackend::createAuthURI, uri);
  ASSERT_EQ(nullptr, providers.error);
  ASSERT_NE(nullptr, providers.response);
  EXPECT_TRUE(providers.response->registered());
  ASSERT_TRUE(providers.response->signinMethods());
  EXPECT_EQ((os::Array{"emailLink"}), *providers.response->signinMethods());
  // An address without an account is an ordinary answer with registered() false, not an error, so
  // callers have to look at the flag.
  auto unknown = call(&FIRAuthBackend::createAuthURI,
                      std::make_shared<FIRCreateAuthURIRequest>(freshEmail("nobody"),
                                                                "http://localhost", configuration));
  ASSERT_EQ(nullptr, unknown.error);
  ASSERT_NE(nullptr, unknown.response);
  EXPECT_FALSE(unknown.response->registered());

  auto project = call(&FIRAuthBackend::getProjectConfig,
                      std::make_shared<FIRGetProjectConfigRequest>(configuration));
  ASSERT_EQ(nullptr, project.error);
  ASSERT_NE(nullptr, project.response);
  EXPECT_EQ("morvi-local", project.response->projectID());
  EXPECT_EQ((os::Array{"localhost", "127.0.0.1"}), project.response->authorizedDomains());
  // This request goes out as a GET with an empty body, yet it still carries the JSON content type.
  auto sent = lastRequest("/getProjectConfig");
  EXPECT_EQ("GET", sent.method);
  EXPECT_EQ("", sent.body);
  EXPECT_EQ("application/json", sent.header("Content-Type"));
}

TEST_F(FIRAuthBackendTest, IdentityProviderSignInAndLinking) {
  const std::string email = freshEmail("idp");
  // Teaches the service that idp-token-1 stands for the identity fed-1 with this address and name.
  // The sign-in below sends just the token and gets these values back.
  service_->registerProviderToken("idp.example", "idp-token-1", "fed-1", email, "Idp User");
  auto request = std::make_shared<FIRVerifyAssertionRequest>("idp.example", configuration);
  request->providerIDToken = "idp-token-1";
  auto signedIn = call(&FIRAuthBackend::verifyAssertion, request);
  ASSERT_EQ(nullptr, signedIn.error);
  ASSERT_NE(nullptr, signedIn.response);
  EXPECT_TRUE(signedIn.response->isNewUser());
  EXPECT_EQ("fed-1", signedIn.response->federatedID());
  EXPECT_EQ("idp.example", signedIn.response->providerID());
  EXPECT_EQ("idp-token-1", signedIn.response->oauthIDToken());
  ASSERT_TRUE(signedIn.response->profile());
  EXPECT_EQ("Idp User", signedIn.response->profile()->at("name").asString());
  // The provider's token does not get a JSON field of its own. It travels as a form-encoded string
  // inside the JSON field postBody.
  EXPECT_EQ("providerId=idp.example&id_token=idp-token-1",
            bodyOf(lastRequest("/verifyAssertion"))["postBody"].asString());

  // Another user linking the same provider identity: the refusal arrives in a
  // successful answer and carries the provider's credential.
  auto other = signUp(freshEmail("other"), "password 2");
  ASSERT_NE(nullptr, other);
  // The provider token is the same as before, but the access token of the second account turns the
  // sign-in into a link. Since fed-1 already belongs to the first account, the link is refused.
  auto linkRequest = std::make_shared<FIRVerifyAssertionRequest>("idp.example", configuration);
  linkRequest->providerIDToken = "idp-token-1";
  linkRequest->accessToken = other->IDToken();
  auto link = call(&FIRAuthBackend::verifyAssertion, linkRequest);
  ASSERT_NE(nullptr, link.error);
  EXPECT_EQ(FIRAuthErrorCodeCredentialAlreadyInUse, link.error->code);
  // This is the address of the provider identity, not that of the account that tried to link. The
  // lookup with at() throws if the key is missing, which fails the test too.
  EXPECT_EQ(email, link.error->userInfo.at(FIRAuthErrorUserInfoEmailKey).asString());
  // The cast gives null both when the error carries no credential and when it carries another
  // kind, so the one check below covers both cases.
  auto credential = std::dynamic_pointer_cast<const FIROAuthCredential>(
      FIRAuthErrorUtils::updatedCredential(link.error));
  ASSERT_NE(nullptr, credential);
  EXPECT_EQ("idp-token-1", credential->IDToken().value_or(""));

  // Without asking for the credential, the same case is an ordinary refusal.
  linkRequest->returnIDPCredential = false;
  // The same request object is sent again with only that flag changed. The error code stays the
  // same, and what disappears is the credential attached to it.
  auto plain = call(&FIRAuthBackend::verifyAssertion, linkRequest);
  ASSERT_NE(nullptr, plain.error);
  EXPECT_EQ(FIRAuthErrorCodeCredentialAlreadyInUse, plain.error->code);
  EXPECT_EQ(nullptr, FIRAuthErrorUtils::updatedCredential(plain.error));
}

TEST_F(FIRAuthBackendTest, PhoneNumberAndGameCenterSignIn) {
  auto client = call(&FIRAuthBackend::verifyClient, std::make_shared<FIRVerifyClientRequest>(
                                                        "push-token-hex", true, configuration));
  ASSERT_EQ(nullptr, client.error);
  ASSERT_NE(nullptr, client.response);
  EXPECT_FALSE(client.response->receipt().empty());
  ASSERT_TRUE(client.response->suggestedTimeOutDate());
  EXPECT_EQ((os::Value(os::Dictionary{{"appToken", "push-token-hex"}, {"isSandbox", true}})),
            bodyOf(lastRequest("/verifyClient")));
  // Proof of the app comes in two halves: the receipt in the answer above and the secret by push.
  // Only the two together make the app credential used to request an SMS.
  std::string secret = codeOfKind("PUSH");

  const std::string phone = "+15550100123";
  auto appCredential = std::make_shared<FIRAuthAppCredential>(client.response->receipt(), secret);
  // Used twice, since each verification below starts from its own session. The check inside is an
  // EXPECT because gtest's ASSERT macros return without a value, which a lambda that returns a
  // string cannot do. On failure it yields an empty ID.
  auto sendCode = [&] {
    auto sent = call(&FIRAuthBackend::sendVerificationCode,
                     std::make_shared<FIRSendVerificationCodeRequest>(phone, appCredential,
                                                                      std::nullopt, configuration));
    EXPECT_EQ(nullptr, sent.error);
    return sent.response ? sent.response->verificationID() : std::string();
  };
  std::string session = sendCode();
  // The argument passed as std::nullopt leaves no trace in the body: just the number and the two
  // halves of the app credential are sent.
  EXPECT_EQ((os::Value(os::Dictionary{{"phoneNumber", phone},
                                      {"iosReceipt", client.response->receipt()},
                                      {"iosSecret", secret}})),
            bodyOf(lastRequest("/sendVerificationCode")));
  auto verified =
      call(&FIRAuthBackend::verifyPhoneNumber,
           FIRVerifyPhoneNumberRequest::initWithVerificationID(
               session, codeOfKind("SMS"), FIRAuthOperationTypeSignUpOrSignIn, configuration));
  ASSERT_EQ(nullptr, verified.error);
  ASSERT_NE(nullptr, verified.response);
  EXPECT_TRUE(verified.response->isNewUser());
  EXPECT_EQ(phone, verified.response->phoneNumber());
  EXPECT_FALSE(verified.response->IDToken().empty());

  // Linking the number to another account: the answer holds a temporary
  // proof, which the pipeline turns into an error with a phone credential.
  auto other = signUp(freshEmail("phone.other"), "password 3");
  ASSERT_NE(nullptr, other);
  // The first session already served the sign-in, so the link gets a new one. The SMS code is read
  // after this call, because it has to belong to this session.
  session = sendCode();
  auto linkRequest = FIRVerifyPhoneNumberRequest::initWithVerificationID(
      session, codeOfKind("SMS"), FIRAuthOperationTypeLink, configuration);
  // Names the account the number should be linked to. The number already belongs to the account
  // made by the first verification, which is why the link fails.
  linkRequest->accessToken = other->IDToken();
  auto link = call(&FIRAuthBackend::verifyPhoneNumber, linkRequest);
  ASSERT_NE(nullptr, link.error);
  EXPECT_EQ(FIRAuthErrorCodeCredentialAlreadyInUse, link.error->code);
  auto credential = std::dynamic_pointer_cast<const FIRPhoneAuthCredential>(
      FIRAuthErrorUtils::updatedCredential(link.error));
  ASSERT_NE(nullptr, credential);
  EXPECT_EQ(phone, credential->phoneNumber());
  EXPECT_EQ("phone", credential->provider());
  // The proof and the number stand in for a session and an SMS code. The sign-in lands on the
  // account that already owns the number, hence the same local ID as in the first verification and
  // no new user.
  auto withProof = call(
      &FIRAuthBackend::verifyPhoneNumber,
      FIRVerifyPhoneNumberRequest::initWithTemporaryProof(
          credential->temporaryProof(), phone, FIRAuthOperationTypeSignUpOrSignIn, configuration));
  ASSERT_EQ(nullptr, withProof.error);
  ASSERT_NE(nullptr, withProof.response);
  EXPECT_FALSE(withProof.response->isNewUser());
  EXPECT_EQ(verified.response->localID(), withProof.response->localID());

  // Bytes such as 0xfb and 0xff are not valid text, so the signature has to survive the trip as
  // binary data. The space after \xff also ends the escape; a hex digit there would be read as
  // part of it.
  const std::string signature = "\x01\x02\xfb\xff signature";
  const std::string salt = "salt\xfe";
  service_->registerGameCenterPlayer("G:1234", signature, salt);
  auto gameCenter = call(
      &FIRAuthBackend::signInWithGameCenter,
      std::make_shared<FIRSignInWithGameCenterRequest>(
          "G:1234", "https://keys.example/gc.cer", os::Data(signature.begin(), signature.end()),
          os::Data(salt.begin(), salt.end()), 1700000000123ull, "Player One", configuration));
  ASSERT_EQ(nullptr, gameCenter.error);
  ASSERT_NE(nullptr, gameCenter.response);
  EXPECT_EQ("G:1234", gameCenter.response->playerID());
  EXPECT_TRUE(gameCenter.response->isNewUser());
  EXPECT_EQ("Player One", gameCenter.response->displayName());
  // The timestamp is in milliseconds and far above the 32-bit limit of 4294967295, so this fails
  // if it is cut down anywhere on the way into the body.
  EXPECT_EQ(1700000000123ll, bodyOf(lastRequest("/signInWithGameCenter"))["timestamp"].asInt64());

  // Without a callback the call still runs and ends silently.
  size_t before = service_->requests().size();
  FIRAuthBackend::signInWithGameCenter(
      std::make_shared<FIRSignInWithGameCenterRequest>(
          "G:1234", "https://keys.example/gc.cer", os::Data(signature.begin(), signature.end()),
          os::Data(salt.begin(), salt.end()), 1, "", configuration),
      nullptr);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return service_->requests().size() > before; }, 30));
}

// The ID token is an RS256 JWT from the service's key: openssl, an outside
// judge, checks its signature with the service's public key.
TEST_F(FIRAuthBackendTest, IDTokensAreSignedWithTheServiceKey) {
  auto created = call(&FIRAuthBackend::signUpNewUser,
                      std::make_shared<FIRSignUpNewUserRequest>(configuration));
  ASSERT_EQ(nullptr, created.error);
  ASSERT_NE(nullptr, created.response);
  const std::string token = created.response->IDToken();
  // A JWT is header, payload and signature joined by dots. In "aa.bb.cc" the last dot is at 5: the
  // signed part is "aa.bb" and the signature "cc".
  size_t second = token.rfind('.');
  ASSERT_NE(std::string::npos, second);
  // JWTs use the URL variant of Base64, with - and _ in place of + and /. The tool below expects
  // the raw signature bytes, so the text is decoded first.
  auto signature = os::Base64::decodeURL(token.substr(second + 1));
  ASSERT_TRUE(signature);
  auto header = os::Base64::decodeURL(token.substr(0, token.find('.')));
  ASSERT_TRUE(header);
  EXPECT_EQ("RS256",
            os::JSON::parse(std::string(header->begin(), header->end()))["alg"].asString());

  // The folder and one of the files have a space in their names. The tool gets its arguments as
  // separate strings, so the paths need no quoting.
  std::string folder = os::FileManager::join(root_, "jwt check");
  ASSERT_TRUE(os::FileManager::createDirectories(folder));
  std::string key = os::FileManager::join(folder, "key.pem");
  std::string data = os::FileManager::join(folder, "signed part");
  std::string sig = os::FileManager::join(folder, "signature.bin");
  ASSERT_TRUE(os::FileManager::writeAtomically(key, service_->publicKeyPEM()));
  ASSERT_TRUE(os::FileManager::writeAtomically(data, token.substr(0, second)));
  ASSERT_TRUE(
      os::FileManager::writeAtomically(sig, std::string(signature->begin(), signature->end())));
  // RS256 is an RSA signature over the SHA-256 digest, which is what this command checks. It needs
  // the signed part exactly as it stood in the token, still encoded.
  auto verified =
      morvi_test::runTool({"openssl", "dgst", "-sha256", "-verify", key, "-signature", sig, data});
  EXPECT_EQ(0, verified.exitCode()) << verified.output;
  EXPECT_NE(std::string::npos, verified.output.find("Verified OK"));

  // The counter-check: one more character in the signed part, with key and signature unchanged,
  // must be refused. Without it, a check that accepts everything would go unnoticed.
  std::string tampered = token.substr(0, second) + "x";
  ASSERT_TRUE(os::FileManager::writeAtomically(data, tampered));
  EXPECT_NE(0, morvi_test::runTool(
                   {"openssl", "dgst", "-sha256", "-verify", key, "-signature", sig, data})
                   .exitCode());
}

TEST_F(FIRAuthBackendTest, UntrustedPeersAreNeverSentARequest) {
  installIssuer("");  // the stand-in's certificate is not trusted now
  auto outcome = call(&FIRAuthBackend::signUpNewUser,
                      std::make_shared<FIRSignUpNewUserRequest>(configuration));
  ASSERT_NE(nullptr, outcome.error);
  EXPECT_EQ(FIRAuthErrorCodeNetworkError, outcome.error->code);
  // The caller gets the general network error, and the URL loading error that caused it stays
  // reachable underneath.
  auto underlying = FIRAuthErrorUtils::underlyingError(*outcome.error);
  ASSERT_NE(nullptr, underlying);
  EXPECT_EQ(os::net::kURLErrorDomain, underlying->domain);
  // The connection fails while the certificate is being checked, before any HTTP data is sent, so
  // the service has recorded no request at all.
  EXPECT_EQ(0u, service_->requests().size());
}

}  // namespace
