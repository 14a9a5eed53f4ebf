#include <gtest/gtest.h>

#include "auth/FIRAuthBackendRPCImplementation.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyPasswordResponse.h"

namespace {

os::ErrorPtr mapMessage(const std::string& message, const os::Dictionary& errorDictionary = {},
                        FIRAuthRPCResponse* response = nullptr) {
  return FIRAuthBackendRPCImplementation::clientErrorWithServerErrorMessage(
      message, errorDictionary, response);
}
std::string mappedDescription(const os::ErrorPtr& e) {
  return e->userInfo.at(os::kLocalizedDescriptionKey).asString();
}

struct Row {
  const char* code;
  int64_t clientCode;
};

// Every server code with a detail argument: the detail becomes the message.
const Row kDetailRows[] = {
    {"USER_NOT_FOUND", 17011},
    {"EMAIL_NOT_FOUND", 17011},
    {"INVALID_LOCAL_ID", 17011},
    {"TOKEN_EXPIRED", 17021},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", 17010},
    {"INVALID_CUSTOM_TOKEN", 17000},
    {"CREDENTIAL_MISMATCH", 17002},
    {"INVALID_IDP_RESPONSE", 17004},
    {"INVALID_PENDING_TOKEN", 17004},
    {"USER_DISABLED", 17005},
    {"OPERATION_NOT_ALLOWED", 17006},
    {"PASSWORD_LOGIN_DISABLED", 17006},
    {"INVALID_EMAIL", 17008},
    {"INVALID_IDENTIFIER", 17008},
    {"INVALID_PASSWORD", 17009},
    {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", 17014},
    {"INVALID_ID_TOKEN", 17017},
    {"EXPIRED_OOB_CODE", 17029},
    {"INVALID_OOB_CODE", 17030},
    {"MISSING_EMAIL", 17034},
    {"INVALID_SENDER", 17032},
    {"INVALID_MESSAGE_PAYLOAD", 17031},
    {"INVALID_RECIPIENT_EMAIL", 17033},
    {"MISSING_IOS_BUNDLE_ID", 17036},
    {"MISSING_ANDROID_PACKAGE_NAME", 17037},
    {"UNAUTHORIZED_DOMAIN", 17038},
    {"INVALID_CONTINUE_URI", 17039},
    {"INVALID_PROVIDER_ID", 17071},
    {"INVALID_DYNAMIC_LINK_DOMAIN", 17074},
    {"MISSING_CONTINUE_URI", 17040},
    {"INVALID_PHONE_NUMBER", 17042},
    {"INVALID_SESSION_INFO", 17046},
    {"INVALID_CODE", 17044},
    {"SESSION_EXPIRED", 17051},
    {"MISSING_APP_CREDENTIAL", 17047},
    {"INVALID_APP_CREDENTIAL", 17048},
};

TEST(FIRServerErrorMapTest, EachServerCodeMapsToItsClientErrorWithTheDetail) {
  for (const Row& row : kDetailRows) {
    SCOPED_TRACE(row.code);
    auto bare = mapMessage(row.code);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(FIRAuthErrorDomain, bare->domain);
    EXPECT_EQ(row.clientCode, bare->code);
    EXPECT_EQ(FIRAuthErrorUtils::nameForCode(row.clientCode),
              bare->userInfo.at(FIRAuthErrorUserInfoNameKey).asString());

    auto detailed = mapMessage(std::string(row.code) + " :  the server's detail  ");
    ASSERT_NE(nullptr, detailed);
    EXPECT_EQ(row.clientCode, detailed->code);
    EXPECT_EQ("the server's detail", mappedDescription(detailed));
  }
  // The weak-password detail is the failure reason, not the message.
  auto weak = mapMessage("WEAK_PASSWORD : Password should be at least 6 characters");
  EXPECT_EQ(17026, weak->code);
  EXPECT_EQ("Password should be at least 6 characters",
            weak->userInfo.at(os::kLocalizedFailureReasonKey).asString());
}

TEST(FIRServerErrorMapTest, CodesWithFixedArguments) {
  auto exists = mapMessage("EMAIL_EXISTS");
  EXPECT_EQ(17007, exists->code);
  EXPECT_EQ(0u, exists->userInfo.count(FIRAuthErrorUserInfoEmailKey));

  for (const char* code : {"QUOTA_EXCEEDED", "APP_NOT_VERIFIED", "CAPTCHA_CHECK_FAILED"}) {
    std::string message = std::string(code) + ": the detail";
    auto error = mapMessage(message);
    ASSERT_NE(nullptr, error) << code;
    EXPECT_EQ(message, mappedDescription(error)) << "the whole message, code and colon included";
  }
  auto missing = mapMessage("MISSING_CLIENT_IDENTIFIER : whatever");
  EXPECT_EQ(17055, missing->code);
  EXPECT_EQ(0u, mappedDescription(missing).find("Missing app verification via web challenge"));
  EXPECT_EQ(17053, mapMessage("MISSING_IOS_APP_TOKEN")->code);
  EXPECT_NE(std::string::npos, std::string(FIRAuthErrorUtils::defaultMessageForCode(17053))
                                   .find("please make sure to follow the instructions found at "));
}

TEST(FIRServerErrorMapTest, SplitsAtTheFirstColonAndMatchesExactly) {
  auto twoColons = mapMessage("USER_DISABLED: a: b");
  EXPECT_EQ(17005, twoColons->code);
  EXPECT_EQ("a: b", mappedDescription(twoColons));
  EXPECT_EQ(nullptr, mapMessage("user_disabled"));
  EXPECT_EQ(nullptr, mapMessage("USER_DISABLED_SOMEHOW"));
}

TEST(FIRServerErrorMapTest, UnmappedCodesFallBackToTheReasons) {
  auto reasons = [](os::Array list) { return os::Dictionary{{"errors", std::move(list)}}; };
  struct Case {
    os::Dictionary errorDictionary;
    int64_t expected;  // 0: no error
  } cases[] = {
      {reasons({os::Dictionary{{"reason", "keyInvalid"}}}), 17023},
      {reasons({os::Dictionary{{"reason", "keyInvalidForThisProject"}}}), 17023},
      {reasons(
           {os::Dictionary{{"domain", "global"}}, os::Dictionary{{"reason", "ipRefererBlocked"}}}),
       17028},
      {reasons({os::Dictionary{{"reason", "ipRefererBlockedNow"}}}), 0},
      {reasons({"not an object", os::Dictionary{{"reason", "keyInvalid"}}}), 17023},
      {reasons({os::Dictionary{{"reason", "ipRefererBlocked"}},
                os::Dictionary{{"reason", "keyInvalid"}}}),
       17028},
      {os::Dictionary{{"errors", os::Dictionary{{"reason", "keyInvalid"}}}}, 0},
      {os::Dictionary{}, 0},
  };
  for (const auto& c : cases) {
    auto error = mapMessage("SOMETHING_NEW", c.errorDictionary);
    if (c.expected == 0) {
      EXPECT_EQ(nullptr, error) << os::Value(c.errorDictionary).description();
    } else {
      ASSERT_NE(nullptr, error) << os::Value(c.errorDictionary).description();
      EXPECT_EQ(c.expected, error->code);
    }
  }
}

TEST(FIRServerErrorMapTest, AlreadyLinkedCarriesTheAssertionsCredentialAndEmail) {
  FIRVerifyAssertionResponse assertion;
  assertion.setWithDictionary(os::Dictionary{{"providerId", "idp.example"},
                                             {"email", "linked@example.com"},
                                             {"oauthAccessToken", "provider-access"}},
                              nullptr);
  auto error = mapMessage("FEDERATED_USER_ID_ALREADY_LINKED", {}, &assertion);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(17025, error->code);
  EXPECT_EQ("linked@example.com", error->userInfo.at(FIRAuthErrorUserInfoEmailKey).asString());
  auto credential = std::dynamic_pointer_cast<const FIROAuthCredential>(
      FIRAuthErrorUtils::updatedCredential(error));
  ASSERT_NE(nullptr, credential);
  EXPECT_EQ("idp.example", credential->provider());
  EXPECT_EQ("provider-access", credential->accessToken().value_or(""));

  FIRVerifyPasswordResponse other;
  auto plain = mapMessage("FEDERATED_USER_ID_ALREADY_LINKED : in use", {}, &other);
  EXPECT_EQ(17025, plain->code);
  EXPECT_EQ("in use", mappedDescription(plain));
  EXPECT_EQ(0u, plain->userInfo.count(FIRAuthErrorUserInfoEmailKey));
}

}  // namespace
