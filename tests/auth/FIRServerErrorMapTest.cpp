/*
 * Feeds server error messages directly to the backend's mapping function, with no network, and
 * checks the client error that comes out. A message is split into a code and an optional detail; a
 * known code decides the error, and an unknown one leaves the choice to the reasons in the error
 * dictionary, or gives null. The table of codes comes from a shared header, and its text column
 * tells which tests apply to a row. The response object matters only for the code that can carry a
 * credential.
 */
#include <gtest/gtest.h>

#include "auth/FIRAuthBackendRPCImplementation.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "tests/auth/ServerMessages.h"

namespace {

// The defaults stand for a bare message: no reasons to fall back on and no response to draw a
// credential from. A null result means that the message was not mapped.
os::ErrorPtr mapMessage(const std::string& message, const os::Dictionary& errorDictionary = {},
                        FIRAuthRPCResponse* response = nullptr) {
  return FIRAuthBackendRPCImplementation::clientErrorWithServerErrorMessage(
      message, errorDictionary, response);
}
// Reports a null error as a test failure and returns an empty string, so a caller's comparison
// fails without a crash. An error that has no description makes at() throw.
std::string mappedDescription(const os::ErrorPtr& e) {
  if (!e) {
    ADD_FAILURE() << "no error to describe";
    return {};
  }
  return e->userInfo.at(os::kLocalizedDescriptionKey).asString();
}

using authtest::kServerMessages;
using authtest::MessageText;

// Every mapped server code: its client error, and the text after the colon
// where the code takes it.
TEST(FIRServerErrorMapTest, EachServerCodeMapsToItsClientErrorWithTheDetail) {
  for (const auto& row : kServerMessages) {
    SCOPED_TRACE(row.message);
    auto bare = mapMessage(row.message);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(FIRAuthErrorDomain, bare->domain);
    EXPECT_EQ(row.code, bare->code);
    EXPECT_EQ(FIRAuthErrorUtils::nameForCode(row.code),
              bare->userInfo.at(FIRAuthErrorUserInfoNameKey).asString());
    // Only these rows take the server's text as their description. WholeMessage rows are checked
    // in the next test.
    if (row.text != MessageText::Detail) continue;

    // The spaces on both sides of the colon and at the end are deliberate: the code must still be
    // recognised and the detail must come out trimmed.
    auto detailed = mapMessage(std::string(row.message) + " :  the server's detail  ");
    ASSERT_NE(nullptr, detailed);
    EXPECT_EQ(row.code, detailed->code);
    EXPECT_EQ("the server's detail", mappedDescription(detailed));
  }
  // The weak-password detail is the failure reason, not the message.
  auto weak = mapMessage("WEAK_PASSWORD : Password should be at least 6 characters");
  ASSERT_NE(nullptr, weak);
  EXPECT_EQ(17026, weak->code);
  EXPECT_EQ("Password should be at least 6 characters",
            weak->userInfo.at(os::kLocalizedFailureReasonKey).asString());
}

// Codes whose error is built from something other than the text after the colon: a fixed message,
// the message as a whole, or no extra value at all.
TEST(FIRServerErrorMapTest, CodesWithFixedArguments) {
  auto exists = mapMessage("EMAIL_EXISTS");
  ASSERT_NE(nullptr, exists);
  EXPECT_EQ(17007, exists->code);
  // The bare message names no address, so the key must be absent and not present with an empty
  // value.
  EXPECT_EQ(0u, exists->userInfo.count(FIRAuthErrorUserInfoEmailKey));

  for (const auto& row : kServerMessages) {
    if (row.text != MessageText::WholeMessage) continue;
    std::string message = std::string(row.message) + ": the detail";
    auto error = mapMessage(message);
    ASSERT_NE(nullptr, error) << row.message;
    EXPECT_EQ(message, mappedDescription(error)) << "the whole message, code and colon included";
  }
  auto missing = mapMessage("MISSING_CLIENT_IDENTIFIER : whatever");
  ASSERT_NE(nullptr, missing);
  EXPECT_EQ(17055, missing->code);
  // A result of 0 means that the description begins with this text; the detail "whatever" has not
  // replaced it.
  EXPECT_EQ(0u, mappedDescription(missing).find("Missing app verification via web challenge"));
  auto noToken = mapMessage("MISSING_IOS_APP_TOKEN");
  ASSERT_NE(nullptr, noToken);
  EXPECT_EQ(17053, noToken->code);
  // Looks at the default text for the code, not at the error just mapped.
  EXPECT_NE(std::string::npos, std::string(FIRAuthErrorUtils::defaultMessageForCode(17053))
                                   .find("please make sure to follow the instructions found at "));
}

// Only the first colon divides: "USER_DISABLED: a: b" gives the code USER_DISABLED and the detail
// "a: b". A code in lower case or with a longer ending is unknown, and with no reasons given the
// result is null.
TEST(FIRServerErrorMapTest, SplitsAtTheFirstColonAndMatchesExactly) {
  auto twoColons = mapMessage("USER_DISABLED: a: b");
  ASSERT_NE(nullptr, twoColons);
  EXPECT_EQ(17005, twoColons->code);
  EXPECT_EQ("a: b", mappedDescription(twoColons));
  EXPECT_EQ(nullptr, mapMessage("user_disabled"));
  EXPECT_EQ(nullptr, mapMessage("USER_DISABLED_SOMEHOW"));
}

TEST(FIRServerErrorMapTest, UnmappedCodesFallBackToTheReasons) {
  // Wraps a list in the shape the mapper reads, a dictionary with the list under "errors".
  auto reasons = [](os::Array list) { return os::Dictionary{{"errors", std::move(list)}}; };
  // The rows show that the list is read in order and the first known reason wins, so
  // ipRefererBlocked before keyInvalid gives 17028. Entries that are not objects or have no reason
  // are passed over, a longer reason does not match, and "errors" must be a list.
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
    // The message must stay one that no code matches, since a mapped code would settle the error
    // before the reasons are read.
    auto error = mapMessage("SOMETHING_NEW", c.errorDictionary);
    if (c.expected == 0) {
      EXPECT_EQ(nullptr, error) << os::Value(c.errorDictionary).description();
    } else {
      ASSERT_NE(nullptr, error) << os::Value(c.errorDictionary).description();
      EXPECT_EQ(c.expected, error->code);
    }
  }
}

// The same code gives two kinds of error, depending on the type of the response handed in.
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
  // The cast also checks the type: it gives null unless the error carries an OAuth credential,
  // built here from the provider and access token of the assertion.
  auto credential = std::dynamic_pointer_cast<const FIROAuthCredential>(
      FIRAuthErrorUtils::updatedCredential(error));
  ASSERT_NE(nullptr, credential);
  EXPECT_EQ("idp.example", credential->provider());
  EXPECT_EQ("provider-access", credential->accessToken().value_or(""));

  // A response of another type has no credential to offer, so the mapper uses the detail as the
  // description and adds no email.
  FIRVerifyPasswordResponse other;
  auto plain = mapMessage("FEDERATED_USER_ID_ALREADY_LINKED : in use", {}, &other);
  EXPECT_EQ(17025, plain->code);
  EXPECT_EQ("in use", mappedDescription(plain));
  EXPECT_EQ(0u, plain->userInfo.count(FIRAuthErrorUserInfoEmailKey));
}

}  // namespace
