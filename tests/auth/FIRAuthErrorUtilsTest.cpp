/*
 * Checks the functions that build auth errors and raise auth exceptions. A public error carries
 * its code directly and its name and message in the user info, while an internal error arrives as
 * the underlying error of a public one with code 17999, so the tests unwrap it layer by layer. Two
 * small helpers read the message and the name. There is no fixture: each test builds the errors it
 * needs.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRPhoneAuthCredential.h"

namespace {

// Accepts null so that a test can pass a result straight in: null is recorded as a failure instead
// of crashing. A missing key gives an empty string without a failure, so the caller has to compare
// the text.
std::string description(const os::ErrorPtr& e) {
  if (!e) {
    ADD_FAILURE() << "no error to describe";
    return {};
  }
  return e->userInfo.count(os::kLocalizedDescriptionKey)
             ? e->userInfo.at(os::kLocalizedDescriptionKey).asString()
             : std::string();
}
std::string name(const os::ErrorPtr& e) {
  if (!e) {
    ADD_FAILURE() << "no error to name";
    return {};
  }
  return e->userInfo.count(FIRAuthErrorUserInfoNameKey)
             ? e->userInfo.at(FIRAuthErrorUserInfoNameKey).asString()
             : std::string();
}

// Goes through the whole list of public codes, so a code added there without a message, or with a
// name already in use, fails here.
TEST(FIRAuthErrorUtilsTest, EveryPublicCodeHasADistinctNameAndAMessage) {
  const auto& codes = FIRAuthErrorUtils::allPublicCodes();
  // The count is fixed, so adding or removing a public code means changing this number too.
  EXPECT_EQ(62u, codes.size());
  std::set<std::string> names;
  for (int64_t code : codes) {
    // The flag marks the code as a public one and is not part of the result: the error's code must
    // equal the bare value.
    auto error = FIRAuthErrorUtils::errorWithCode(FIRAuthPublicErrorCodeFlag | code);
    ASSERT_NE(nullptr, error) << code;
    EXPECT_EQ(FIRAuthErrorDomain, error->domain);
    EXPECT_EQ(code, error->code);
    EXPECT_FALSE(description(error).empty()) << code;
    // insert reports false in second when the name is already in the set, which exposes two codes
    // sharing one.
    EXPECT_TRUE(names.insert(name(error)).second) << "duplicate name for " << code;
  }
  // Shared messages, distinct names.
  EXPECT_EQ(std::string(FIRAuthErrorUtils::defaultMessageForCode(17030)),
            FIRAuthErrorUtils::defaultMessageForCode(17033));
  EXPECT_EQ(std::string(FIRAuthErrorUtils::defaultMessageForCode(17059)),
            FIRAuthErrorUtils::defaultMessageForCode(17063));
}

// An empty message selects the default text for the code.
TEST(FIRAuthErrorUtilsTest, AMessageReplacesTheDefaultButNotTheName) {
  auto plain = FIRAuthErrorUtils::userNotFoundErrorWithMessage("");
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(17011, plain->code);
  EXPECT_EQ(FIRAuthErrorUtils::defaultMessageForCode(17011), description(plain));
  auto custom = FIRAuthErrorUtils::userNotFoundErrorWithMessage("abc");
  EXPECT_EQ("abc", description(custom));
  EXPECT_EQ("ERROR_USER_NOT_FOUND", name(custom));

  // A name supplied by the caller is overwritten by the one belonging to the code, so "MINE" is
  // lost, while unrelated entries such as "extra" are kept.
  auto replaced = FIRAuthErrorUtils::errorWithCode(
      FIRAuthPublicErrorCodeFlag | 17005,
      os::Dictionary{{FIRAuthErrorUserInfoNameKey, "MINE"}, {"extra", 1}});
  ASSERT_NE(nullptr, replaced);
  EXPECT_EQ("ERROR_USER_DISABLED", name(replaced));
  EXPECT_EQ(1, replaced->userInfo.at("extra").asInt64());
}

// Callers see the same public code for each of these; the number that tells them apart is on the
// underlying error.
TEST(FIRAuthErrorUtilsTest, InternalErrorsComeWrappedInTheInternalError) {
  os::Value answer = os::Array{1, "two"};
  auto error = FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(answer);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(FIRAuthErrorDomain, error->domain);
  EXPECT_EQ(17999, error->code);
  EXPECT_EQ("ERROR_INTERNAL_ERROR", name(error));
  auto underlying = FIRAuthErrorUtils::underlyingError(*error);
  ASSERT_NE(nullptr, underlying);
  EXPECT_EQ(FIRAuthInternalErrorDomain, underlying->domain);
  EXPECT_EQ(4, underlying->code);
  EXPECT_EQ(answer, underlying->userInfo.at(FIRAuthErrorUserInfoDeserializedResponseKey));

  // Several functions share an internal code, as with the two JSON ones that give 2, so the code
  // names the kind of failure and not the function called.
  struct Case {
    os::ErrorPtr error;
    int64_t internalCode;
  };
  auto parseError = os::makeError("NSCocoaErrorDomain", 3840);
  Case cases[] = {
      {FIRAuthErrorUtils::RPCRequestEncodingErrorWithUnderlyingError(parseError), 1},
      {FIRAuthErrorUtils::JSONSerializationErrorForUnencodableType(), 2},
      {FIRAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(parseError), 2},
      {FIRAuthErrorUtils::unexpectedErrorResponseWithData("x", parseError), 3},
      {FIRAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(answer), 3},
      {FIRAuthErrorUtils::unexpectedResponseWithData("x", parseError), 4},
      {FIRAuthErrorUtils::RPCResponseDecodingErrorWithDeserializedResponse(answer, parseError), 5},
  };
  for (const auto& c : cases) {
    ASSERT_NE(nullptr, c.error) << c.internalCode;
    EXPECT_EQ(17999, c.error->code);
    auto inner = FIRAuthErrorUtils::underlyingError(*c.error);
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(c.internalCode, inner->code);
  }
  // Index 3 is the row built from the data "x" and parseError. Moving the rows above means
  // changing this index.
  auto withData = FIRAuthErrorUtils::underlyingError(*cases[3].error);
  ASSERT_NE(nullptr, withData);
  ASSERT_NE(nullptr, withData->userInfo.at(FIRAuthErrorUserInfoDataKey).getData());
  EXPECT_EQ((os::Data{'x'}), *withData->userInfo.at(FIRAuthErrorUserInfoDataKey).getData());
  // A third layer: 17999 wraps internal code 3, which in turn wraps the original 3840.
  auto cause = FIRAuthErrorUtils::underlyingError(*withData);
  ASSERT_NE(nullptr, cause);
  EXPECT_EQ(3840, cause->code);
}

TEST(FIRAuthErrorUtilsTest, ErrorsWithFurtherUserInfo) {
  auto keychain = FIRAuthErrorUtils::keychainErrorWithFunction("SecItemAdd", -25299);
  ASSERT_NE(nullptr, keychain);
  EXPECT_EQ(17995, keychain->code);
  // The reason is put together from the function's name and the status in brackets.
  EXPECT_EQ("SecItemAdd (-25299)",
            keychain->userInfo.at(os::kLocalizedFailureReasonKey).asString());

  auto messageOnly =
      FIRAuthErrorUtils::credentialAlreadyInUseErrorWithMessage("taken", nullptr, "");
  EXPECT_EQ("taken", description(messageOnly));
  auto withEmail =
      FIRAuthErrorUtils::credentialAlreadyInUseErrorWithMessage("taken", nullptr, "a@b.co");
  ASSERT_NE(nullptr, withEmail);
  // With an email given, the message "taken" is dropped for the default text; it is used only when
  // the email is empty, as above.
  EXPECT_EQ(FIRAuthErrorUtils::defaultMessageForCode(17025), description(withEmail));
  EXPECT_EQ("a@b.co", withEmail->userInfo.at(FIRAuthErrorUserInfoEmailKey).asString());

  auto credential = FIRPhoneAuthCredential::initWithTemporaryProof("proof-secret", "+15551234567",
                                                                   FIRPhoneAuthProviderID);
  auto withCredential =
      FIRAuthErrorUtils::credentialAlreadyInUseErrorWithMessage("", credential, "");
  ASSERT_NE(nullptr, withCredential);
  // Compares pointers, so the error has to give back the very credential it was made with.
  EXPECT_EQ(credential, FIRAuthErrorUtils::updatedCredential(withCredential));
  // The user info holds only a summary of the credential, which must not reveal the temporary
  // proof.
  const os::Value& summary = withCredential->userInfo.at(FIRAuthErrorUserInfoUpdatedCredentialKey);
  EXPECT_EQ("phone", summary["provider"].asString());
  EXPECT_EQ(std::string::npos, summary.description().find("proof-secret"));
  // A new error with the same domain, code and user info does not have the credential. Code that
  // rebuilds an error this way loses it, so the original object has to be passed on.
  os::ErrorPtr copy =
      os::makeError(withCredential->domain, withCredential->code, withCredential->userInfo);
  EXPECT_EQ(nullptr, FIRAuthErrorUtils::updatedCredential(copy));

  auto noEmail = FIRAuthErrorUtils::emailAlreadyInUseErrorWithEmail("");
  ASSERT_NE(nullptr, noEmail);
  // An empty email leaves the key out altogether instead of storing "".
  EXPECT_EQ(0u, noEmail->userInfo.count(FIRAuthErrorUserInfoEmailKey));
  auto weak = FIRAuthErrorUtils::weakPasswordErrorWithServerResponseReason("too short");
  ASSERT_NE(nullptr, weak);
  EXPECT_EQ("too short", weak->userInfo.at(os::kLocalizedFailureReasonKey).asString());

  auto jwt = FIRAuthErrorUtils::malformedJWTErrorWithToken("a.b", nullptr);
  ASSERT_NE(nullptr, jwt);
  EXPECT_EQ(18000, jwt->code);
  EXPECT_EQ("a.b", jwt->userInfo.at(FIRAuthErrorUserInfoDataKey).asString());

  auto invalidClient =
      FIRAuthErrorUtils::URLResponseErrorWithCode("auth/invalid-oauth-client-id", "");
  ASSERT_NE(nullptr, invalidClient);
  EXPECT_EQ(17060, invalidClient->code);
  auto network = FIRAuthErrorUtils::URLResponseErrorWithCode("auth/network-request-failed", "");
  ASSERT_NE(nullptr, network);
  EXPECT_EQ(17061, network->code);
  auto internal = FIRAuthErrorUtils::URLResponseErrorWithCode("auth/internal-error", "boom");
  EXPECT_EQ("boom", description(internal));
  // An unknown code string gives null and not a general error, so callers must be ready for null.
  EXPECT_EQ(nullptr, FIRAuthErrorUtils::URLResponseErrorWithCode("auth/other", "x"));
}

TEST(FIRAuthErrorUtilsTest, ExceptionsAreNamed) {
  // FAIL is reached only if nothing was thrown.
  try {
    FIRAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason("no");
    FAIL();
  } catch (const os::Exception& e) {
    EXPECT_EQ(FIRMethodNotImplementedException, e.name());
    EXPECT_EQ("no", e.reason());
  }
  // The reason contains a format specifier, and raising with it must still end in the exception.
  EXPECT_THROW(FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason("%@ literal"),
               os::Exception);
}

}  // namespace
