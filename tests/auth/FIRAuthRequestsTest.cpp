// Request bodies and URLs, and how responses read answers, without a network:
// the exact bodies each request class builds and the edge cases of reading.
#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRCreateAuthURIRequest.h"
#include "auth/FIRGetAccountInfoResponse.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetProjectConfigRequest.h"
#include "auth/FIRGetProjectConfigResponse.h"
#include "auth/FIRSecureTokenRequest.h"
#include "auth/FIRSecureTokenResponse.h"
#include "auth/FIRSetAccountInfoRequest.h"
#include "auth/FIRSetAccountInfoResponse.h"
#include "auth/FIRSignInWithGameCenterRequest.h"
#include "auth/FIRSignInWithGameCenterResponse.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyPasswordRequest.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "auth/FIRVerifyPhoneNumberRequest.h"

namespace {

// Requests and responses are driven directly here: a test builds a request and inspects its URL or
// body, or hands a dictionary to a response and reads its fields. Nothing is sent, so no backend
// or canned reply is needed.
class FIRAuthRequestsTest : public authtest::AuthTest {
 protected:
  // The hosts are set through static functions, so a change outlives the request that needed it
  // and would leak into later tests. Restoring them here rather than at the end of the test also
  // covers a failed ASSERT, which returns early.
  void TearDown() override {
    FIRIdentityToolkitRequest::setHost(FIRIdentityToolkitRequest::kDefaultHost);
    FIRSecureTokenRequest::setHost(FIRSecureTokenRequest::kDefaultHost);
    AuthTest::TearDown();
  }
  // GoogleTest builds a new fixture object per test, so this configuration is fresh for each one.
  // Its key is the one expected after "?key=" in the URLs.
  FIRAuthRequestConfigurationPtr configuration =
      std::make_shared<FIRAuthRequestConfiguration>("api-key-1");
};

// An absent result becomes a default os::Value, so a failed build shows up as a mismatch in the
// caller's comparison instead of a dereference of nothing. Exceptions pass straight through, which
// VerifyAssertionBody relies on.
os::Value body(const FIRAuthRPCRequest& request) {
  auto value = request.unencodedHTTPRequestBodyWithError(nullptr);
  return value ? *value : os::Value();
}

TEST_F(FIRAuthRequestsTest, URLsUseTheSettableHosts) {
  FIRVerifyPasswordRequest password("a@example.com", "pw", configuration);
  EXPECT_EQ(std::string("https://") + FIRIdentityToolkitRequest::kDefaultHost +
                "/identitytoolkit/v3/relyingparty/verifyPassword?key=api-key-1",
            password.requestURL());
  FIRIdentityToolkitRequest::setHost("127.0.0.1:4443");
  FIRGetProjectConfigRequest config(configuration);
  EXPECT_EQ("https://127.0.0.1:4443/identitytoolkit/v3/relyingparty/getProjectConfig?key=api-key-1",
            config.requestURL());
  EXPECT_FALSE(config.containsPostBody());

  auto refresh = FIRSecureTokenRequest::refreshRequestWithRefreshToken("r-1", configuration);
  ASSERT_NE(nullptr, refresh);
  FIRSecureTokenRequest::setHost("tokens.example:8443");
  EXPECT_EQ("https://tokens.example:8443/v1/token?key=api-key-1", refresh->requestURL());
  // Comparing the whole dictionary makes an unexpected extra key fail as well as a missing one.
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((os::Value(os::Dictionary{{"grantType", "refresh_token"}, {"refreshToken", "r-1"}})),
            body(*refresh));
  auto code = FIRSecureTokenRequest::authCodeRequestWithCode("c-1", configuration);
  ASSERT_NE(nullptr, code);
  EXPECT_EQ((os::Value(os::Dictionary{{"grantType", "authorization_code"}, {"code", "c-1"}})),
            body(*code));
}

TEST_F(FIRAuthRequestsTest, VerifyAssertionBody) {
  FIRVerifyAssertionRequest request("idp.example", configuration);
  request.providerIDToken = "idp-id-token";
  EXPECT_EQ((os::Value(os::Dictionary{{"requestUri", "http://localhost"},
                                      {"postBody", "providerId=idp.example&id_token=idp-id-token"},
                                      {"returnSecureToken", true},
                                      {"returnIdpCredential", true},
                                      {"autoCreate", true}})),
            body(request));

  // The same request object is changed and asked again, so the body has to be rebuilt from the
  // current fields on each call.
  request.autoCreate = false;
  request.returnSecureToken = false;
  request.providerAccessToken = "at";
  request.providerOAuthTokenSecret = "s";
  request.inputEmail = "a@example.com";
  request.accessToken = "user-id-token";
  request.pendingToken = "pending";
  request.sessionID = "session";
  request.requestURI = "https://app.example/cb";
  os::Value full = body(request);
  EXPECT_EQ(false, full["autoCreate"]);
  // The two flags differ when false: autoCreate is still written as false, while returnSecureToken
  // is left out altogether.
  EXPECT_FALSE(full.find("returnSecureToken"));
  // The order of the parts is fixed, since this is a plain string comparison. Two similar names go
  // to different places: providerAccessToken becomes access_token in here, while accessToken, the
  // user's own token, becomes the top-level idToken. inputEmail appears here as identifier, with
  // its "@" unescaped.
  EXPECT_EQ(
      "providerId=idp.example&id_token=idp-id-token&access_token=at&oauth_token_secret=s&"
      "identifier=a@example.com",
      full["postBody"].asString());
  EXPECT_EQ("user-id-token", full["idToken"].asString());
  EXPECT_EQ("pending", full["pendingToken"].asString());
  EXPECT_EQ("session", full["sessionId"].asString());
  EXPECT_EQ("https://app.example/cb", full["requestUri"].asString());

  // A provider name alone is not enough to build a body. The refusal is a thrown exception rather
  // than an error result, so the FAIL after the call is reached only if nothing was thrown.
  FIRVerifyAssertionRequest empty("idp.example", configuration);
  try {
    body(empty);
    FAIL() << "no token is a programming error";
  } catch (const os::Exception& e) {
    EXPECT_EQ(os::kInvalidArgumentException, e.name());
    EXPECT_EQ("One of IDToken, accessToken, pendingToken, or requestURI must be supplied.",
              e.reason());
  }
}

TEST_F(FIRAuthRequestsTest, OtherSignInBodies) {
  // The bytes are chosen to tell the base64 variants apart. fb ff 01 splits into the 6-bit values
  // 62, 63, 60, 1, giving "-_8B" in the URL-safe alphabet where the standard one gives "+/8B". The
  // single byte 3e gives "Pg", without the "==" padding.
  FIRSignInWithGameCenterRequest gameCenter("player-1", "https://keys.example/k.cer",
                                            os::Data{0xfb, 0xff, 0x01}, os::Data{0x3e}, 0, "Ada",
                                            configuration);
  // The timestamp passed as 0 leaves no key in the body, so zero counts as not set.
  EXPECT_EQ((os::Value(os::Dictionary{{"playerId", "player-1"},
                                      {"publicKeyUrl", "https://keys.example/k.cer"},
                                      {"signature", "-_8B"},
                                      {"salt", "Pg"},
                                      {"displayName", "Ada"}})),
            body(gameCenter));
  // This value does not fit in 32 bits, so a narrowing anywhere on the way to the body would show.
  gameCenter.timestamp = 1700000000123ull;
  EXPECT_EQ(1700000000123ull, body(gameCenter)["timestamp"].asUInt64());

  auto proof = FIRVerifyPhoneNumberRequest::initWithTemporaryProof(
      "proof", "+15551234567", FIRAuthOperationTypeSignUpOrSignIn, configuration);
  EXPECT_EQ((os::Value(os::Dictionary{{"temporaryProof", "proof"},
                                      {"phoneNumber", "+15551234567"},
                                      {"operation", "SIGN_UP_OR_IN"}})),
            body(*proof));
  // A std::string on one side makes the comparison go by content; two C strings would be compared
  // by address.
  EXPECT_EQ(std::string("VERIFY_OP_UNSPECIFIED"),
            FIRVerifyPhoneNumberRequest::operationName(FIRAuthOperationTypeUnspecified));
  EXPECT_EQ(std::string("LINK"),
            FIRVerifyPhoneNumberRequest::operationName(FIRAuthOperationTypeLink));

  FIRVerifyPasswordRequest password("a@example.com", "pw", configuration);
  // As with the assertion request, a false returnSecureToken drops the key instead of sending
  // false.
  password.returnSecureToken = false;
  EXPECT_EQ((os::Value(os::Dictionary{{"email", "a@example.com"}, {"password", "pw"}})),
            body(password));
}

TEST_F(FIRAuthRequestsTest, AccountAndCodeBodies) {
  // Fields that were never set leave no key behind; the one entry left comes from a flag that
  // defaults to true.
  FIRSetAccountInfoRequest bare(configuration);
  EXPECT_EQ((os::Value(os::Dictionary{{"returnSecureToken", true}})), body(bare));

  FIRActionCodeSettings settings;
  settings.setURL("https://morvi.example/done");
  auto reset = FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
      "a@example.com", &settings, configuration);
  // The settings hold just a URL, yet iOSBundleId is present too, while the in-app, Android and
  // link-domain keys stay out until they are set below.
  EXPECT_EQ((os::Value(os::Dictionary{{"requestType", "PASSWORD_RESET"},
                                      {"email", "a@example.com"},
                                      {"continueUrl", "https://morvi.example/done"},
                                      {"iOSBundleId", authtest::kBundleID}})),
            body(*reset));

  settings.setHandleCodeInApp(true);
  settings.setAndroidPackageName("com.morvi.android", true, "3");
  settings.setDynamicLinkDomain("links.example");
  // The address goes under newEmail and the account is identified by the ID token, so a plain
  // email key must not appear.
  auto change = FIRGetOOBConfirmationCodeRequest::verifyBeforeUpdateEmailWithAccessToken(
      "id-token", "new@example.com", &settings, configuration);
  os::Value changeBody = body(*change);
  EXPECT_EQ("VERIFY_AND_CHANGE_EMAIL", changeBody["requestType"].asString());
  EXPECT_EQ("new@example.com", changeBody["newEmail"].asString());
  EXPECT_EQ("id-token", changeBody["idToken"].asString());
  EXPECT_FALSE(changeBody.find("email"));
  EXPECT_EQ(true, changeBody["canHandleCodeInApp"]);
  EXPECT_EQ(true, changeBody["androidInstallApp"]);
  EXPECT_EQ("3", changeBody["androidMinimumVersion"].asString());
  EXPECT_EQ("links.example", changeBody["dynamicLinkDomain"].asString());

  // Null settings are allowed and add no keys at all, not even iOSBundleId.
  auto verify = FIRGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken(
      "id-token", nullptr, configuration);
  EXPECT_EQ((os::Value(os::Dictionary{{"requestType", "VERIFY_EMAIL"}, {"idToken", "id-token"}})),
            body(*verify));

  FIRCreateAuthURIRequest uri("a@example.com", "http://localhost", configuration);
  uri.providerID = "password";
  EXPECT_EQ((os::Value(os::Dictionary{{"identifier", "a@example.com"},
                                      {"continueUri", "http://localhost"},
                                      {"providerId", "password"}})),
            body(uri));
}

TEST_F(FIRAuthRequestsTest, ResponsesReadOnlyWhatTheyKnow) {
  FIRVerifyPasswordResponse password;
  // A value of the wrong type does not make the call fail: the number 3600 leaves the expiration
  // date unset and the number 12 leaves localID empty, while the valid idToken beside them is
  // still read.
  ASSERT_TRUE(password.setWithDictionary(
      os::Dictionary{{"idToken", "t"}, {"expiresIn", 3600}, {"localId", 12}}, nullptr));
  EXPECT_EQ("t", password.IDToken());
  EXPECT_FALSE(password.approximateExpirationDate()) << "a number is not a lifetime";
  EXPECT_EQ("", password.localID()) << "only strings are read";

  // The expiry is the clock at parse time plus the lifetime. Readings taken before and after the
  // call bracket it, so the check needs no guessed tolerance, and the .5 shows that fractions of a
  // second are kept.
  double before = os::Date::now().secondsSince1970;
  password.setWithDictionary(os::Dictionary{{"expiresIn", "3600.5"}}, nullptr);
  ASSERT_TRUE(password.approximateExpirationDate());
  EXPECT_GE(password.approximateExpirationDate()->secondsSince1970, before + 3600.5);
  EXPECT_LE(password.approximateExpirationDate()->secondsSince1970,
            os::Date::now().secondsSince1970 + 3600.5);

  // A text lifetime that cannot be parsed still yields a date, roughly the moment of the call; the
  // 5 seconds allow for a slow run.
  password.setWithDictionary(os::Dictionary{{"expiresIn", "soon"}}, nullptr);
  ASSERT_TRUE(password.approximateExpirationDate()) << "text without a number reads as 0";
  EXPECT_NEAR(0, password.approximateExpirationDate()->timeIntervalSinceNow(), 5);

  // Unlike the password response, this one drops the fraction: "10.9" counts as 10 seconds. The
  // lower bound of 9 leaves nearly a second for the test itself to run, and also rules out a
  // lifetime that was lost.
  FIRSignInWithGameCenterResponse gameCenter;
  gameCenter.setWithDictionary(os::Dictionary{{"expiresIn", "10.9"}}, nullptr);
  ASSERT_TRUE(gameCenter.approximateExpirationDate());
  double left = gameCenter.approximateExpirationDate()->timeIntervalSinceNow();
  EXPECT_LE(left, 10.0 + 1e-3) << "whole seconds only";
  EXPECT_GT(left, 9.0);

  // rawUserInfo may arrive as an object or as JSON text holding one, and both must give the same
  // profile. Text that parses to something else, such as "[1,2]", gives no profile.
  FIRVerifyAssertionResponse fromObject, fromText, fromArray;
  os::Dictionary profile{{"id", "1"}, {"tags", os::Array{"a"}}};
  fromObject.setWithDictionary(os::Dictionary{{"rawUserInfo", profile}}, nullptr);
  fromText.setWithDictionary(os::Dictionary{{"rawUserInfo", "{\"id\":\"1\",\"tags\":[\"a\"]}"},
                                            {"verifiedProvider", "[\"password\"]"}},
                             nullptr);
  fromArray.setWithDictionary(os::Dictionary{{"rawUserInfo", "[1,2]"}}, nullptr);
  EXPECT_EQ(profile, fromObject.profile());
  EXPECT_EQ(profile, fromText.profile());
  EXPECT_FALSE(fromArray.profile());
  EXPECT_EQ((os::Array{"password"}), fromText.verifiedProvider());

  FIRGetProjectConfigResponse asArray, asText;
  asArray.setWithDictionary(os::Dictionary{{"authorizedDomains", os::Array{"a.example"}}}, nullptr);
  asText.setWithDictionary(os::Dictionary{{"authorizedDomains", "[\"a.example\"]"}}, nullptr);
  EXPECT_EQ(asArray.authorizedDomains(), asText.authorizedDomains());
}

TEST_F(FIRAuthRequestsTest, RefusalsCarryTheWholeAnswer) {
  // Acceptance takes a non-empty access_token and a text expires_in. An id_token does not stand in
  // for a missing or empty access token, and the number 3600 is refused where "3600" passes.
  struct Case {
    const char* why;
    os::Dictionary answer;
    bool accepted;
  } tokenCases[] = {
      {"complete", {{"access_token", "a"}, {"expires_in", "3600"}, {"refresh_token", "r"}}, true},
      {"no access token", {{"id_token", "i"}, {"expires_in", "3600"}}, false},
      {"empty access token", {{"access_token", ""}, {"id_token", "i"}, {"expires_in", "1"}}, false},
      {"numeric lifetime", {{"access_token", "a"}, {"expires_in", 3600}}, false},
      {"no lifetime", {{"access_token", "a"}}, false},
  };
  for (const auto& c : tokenCases) {
    FIRSecureTokenResponse response;
    os::ErrorPtr error;
    EXPECT_EQ(c.accepted, response.setWithDictionary(c.answer, &error)) << c.why;
    if (!c.accepted) {
      ASSERT_NE(nullptr, error) << c.why;
      // The returned error is a wrapper; the rejected answer is found one level down, in the
      // userInfo of the underlying error, and it is the complete dictionary rather than the
      // offending field.
      auto inner = FIRAuthErrorUtils::underlyingError(*error);
      ASSERT_NE(nullptr, inner) << c.why;
      EXPECT_EQ(4, inner->code);
      EXPECT_EQ(os::Value(c.answer),
                inner->userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));
    }
  }

  // createdAt is text and lastLoginAt a number on purpose: the checks at the end of this test
  // expect the first to be read and the second to be ignored.
  os::Dictionary user{{"localId", "u1"}, {"createdAt", "1700000000123"}, {"lastLoginAt", 5}};
  // users is a plain os::Value because some rows are deliberately not arrays. A list is accepted
  // when it holds exactly one element and that element is an object.
  struct UsersCase {
    const char* why;
    os::Value users;
    bool accepted;
  } userCases[] = {
      {"one user", os::Array{user}, true},
      {"two users", os::Array{user, user}, false},
      {"no users", os::Array{}, false},
      {"not an array", user, false},
      {"missing", os::Value(), false},
      {"the one element is not an object", os::Array{"u1"}, false},
  };
  for (const auto& c : userCases) {
    FIRGetAccountInfoResponse response;
    os::Dictionary answer;
    // A null value stands for the "missing" row: the key is left out of the answer instead of
    // being sent as null.
    if (!c.users.isNull()) answer["users"] = c.users;
    os::ErrorPtr error;
    EXPECT_EQ(c.accepted, response.setWithDictionary(answer, &error)) << c.why;
    // An error must be set exactly when the answer is refused, so an accepted one has to leave it
    // null.
    EXPECT_EQ(c.accepted, error == nullptr) << c.why;
  }
  FIRGetAccountInfoResponse one;
  ASSERT_TRUE(one.setWithDictionary(os::Dictionary{{"users", os::Array{user}}}, nullptr));
  ASSERT_EQ(1u, one.users().size());
  ASSERT_TRUE(one.users()[0].creationDate());
  // The text counts milliseconds and the date seconds: 1700000000123 / 1000 = 1700000000.123, with
  // the fraction kept.
  EXPECT_DOUBLE_EQ(1700000000.123, one.users()[0].creationDate()->secondsSince1970);
  EXPECT_FALSE(one.users()[0].lastLoginDate()) << "a number is not read";
  EXPECT_FALSE(one.users()[0].providerUserInfo()) << "absent key, no list";
}

TEST_F(FIRAuthRequestsTest, NonObjectListElementsAreSkippedWithAWarning) {
  // The 42 sits between two valid entries, so the checks below show that reading carries on past
  // it and that the survivors keep their order: "phone" moves from index 2 to index 1.
  os::Dictionary user{{"localId", "u1"},
                      {"providerUserInfo", os::Array{os::Dictionary{{"providerId", "password"}}, 42,
                                                     os::Dictionary{{"providerId", "phone"}}}}};
  FIRGetAccountInfoResponse info;
  ASSERT_TRUE(info.setWithDictionary(os::Dictionary{{"users", os::Array{user}}}, nullptr));
  ASSERT_EQ(1u, info.users().size());
  ASSERT_TRUE(info.users()[0].providerUserInfo());
  ASSERT_EQ(2u, info.users()[0].providerUserInfo()->size());
  EXPECT_EQ("phone", (*info.users()[0].providerUserInfo())[1].providerID());
  EXPECT_EQ(1u, countCode("I-AUT000101"));

  // Here the bad element comes first, and the warning has a code of its own, so the log tells
  // which response dropped something.
  FIRSetAccountInfoResponse update;
  ASSERT_TRUE(update.setWithDictionary(
      os::Dictionary{{"providerUserInfo", os::Array{"text", os::Dictionary{{"providerId", "p"}}}}},
      nullptr));
  ASSERT_TRUE(update.providerUserInfo());
  ASSERT_EQ(1u, update.providerUserInfo()->size());
  EXPECT_EQ(1u, countCode("I-AUT000102"));

  // Skipping does not rescue the outer list: one usable user remains after the 7, yet the answer
  // is still refused, in addition to the warning.
  FIRGetAccountInfoResponse mixed;
  EXPECT_FALSE(mixed.setWithDictionary(os::Dictionary{{"users", os::Array{7, user}}}, nullptr));
  EXPECT_EQ(1u, countCode("I-AUT000100"));
}

}  // namespace
