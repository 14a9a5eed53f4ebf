/*
 * Exercises the auth library's plain value objects without signing anyone in: defaults and
 * setters, the operation chosen for a request type, and what survives archiving. The archive cases
 * share one path: an object encodes itself into a dictionary, throughStorage turns that into bytes
 * and back, and an object rebuilt from the outcome is compared with the first one field by field.
 */
#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "auth/FIRActionCodeInfo.h"
#include "auth/FIRActionCodeSettings.h"
#include "auth/FIRAdditionalUserInfo.h"
#include "auth/FIRAuthRequestConfiguration.h"
#include "auth/FIRAuthSettings.h"
#include "auth/FIRAuthTokenResult.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "os/foundation/PropertyList.h"

namespace {

class FIRAuthValueTypesTest : public authtest::AuthTest {};

// Archives go through the stored format (a binary property list) and back.
os::Dictionary throughStorage(const os::Dictionary& archive) {
  // Real bytes in between show that the archived values have types a property list can hold. The
  // expectations are non-fatal: if the read fails, an empty dictionary goes back, so the caller's
  // own comparisons fail instead of a null dictionary being dereferenced.
  os::ErrorPtr error;
  os::Data bytes = os::PropertyList::write(archive, os::PropertyListFormat::Binary, &error);
  EXPECT_EQ(nullptr, error);
  os::Value back = os::PropertyList::read(bytes, &error);
  EXPECT_EQ(nullptr, error);
  return back.isDictionary() ? *back.getDictionary() : os::Dictionary{};
}

TEST_F(FIRAuthValueTypesTest, ActionCodeSettingsStartWithTheBundleIdentifier) {
  FIRActionCodeSettings settings;
  EXPECT_EQ(authtest::kBundleID, settings.iOSBundleID().value_or(""));
  EXPECT_FALSE(settings.handleCodeInApp());
  EXPECT_FALSE(settings.URL());
  settings.setAndroidPackageName("com.morvi.android", true, "12");
  EXPECT_EQ("com.morvi.android", settings.androidPackageName().value_or(""));
  EXPECT_TRUE(settings.androidInstallIfNotAvailable());
  EXPECT_EQ("12", settings.androidMinimumVersion().value_or(""));
}

TEST_F(FIRAuthValueTypesTest, ActionCodeInfo) {
  // The match is exact and case-sensitive: "VERIFY_EMAIL" is known while "verify_email" falls to
  // Unknown, as does the empty string.
  struct Case {
    const char* type;
    FIRActionCodeOperation operation;
  } cases[] = {{"PASSWORD_RESET", FIRActionCodeOperationPasswordReset},
               {"VERIFY_EMAIL", FIRActionCodeOperationVerifyEmail},
               {"RECOVER_EMAIL", FIRActionCodeOperationRecoverEmail},
               {"EMAIL_SIGNIN", FIRActionCodeOperationEmailLink},
               {"", FIRActionCodeOperationUnknown},
               {"verify_email", FIRActionCodeOperationUnknown}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.operation, FIRActionCodeInfo::actionCodeOperationForRequestType(c.type)) << c.type;
  }
  FIRActionCodeInfo changed(FIRActionCodeOperationRecoverEmail, "old@example.com",
                            "new@example.com");
  EXPECT_EQ("new@example.com", changed.dataForKey(FIRActionCodeEmailKey).value_or(""));
  EXPECT_EQ("old@example.com", changed.dataForKey(FIRActionCodeFromEmailKey).value_or(""));
  EXPECT_FALSE(changed.dataForKey(7));
  FIRActionCodeInfo plain(FIRActionCodeOperationVerifyEmail, "a@example.com", std::nullopt);
  EXPECT_EQ("a@example.com", plain.dataForKey(FIRActionCodeEmailKey).value_or(""));
  EXPECT_FALSE(plain.dataForKey(FIRActionCodeFromEmailKey));
}

TEST_F(FIRAuthValueTypesTest, AdditionalUserInfoKeepsItsOwnProfileAndArchives) {
  os::Dictionary profile{{"name", "Ada"}, {"nested", os::Dictionary{{"k", 1}}}};
  FIRAdditionalUserInfo info("idp.example", profile, "ada", true);
  // Changed only after construction: `info` must still say "Ada", which fails if it refers to the
  // caller's dictionary.
  profile["name"] = "changed";
  ASSERT_TRUE(info.profile());
  EXPECT_EQ("Ada", info.profile()->at("name").asString());

  os::Dictionary archive;
  info.encodeWithCoder(archive);
  // Read from the archive itself, since a round trip cannot tell under which key or as what number
  // the flag was stored.
  EXPECT_EQ(1, archive.at("newUser").asInt64());
  auto back = FIRAdditionalUserInfo::initWithCoder(throughStorage(archive));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(info.providerID(), back->providerID());
  EXPECT_EQ(info.profile(), back->profile());
  EXPECT_EQ(info.username(), back->username());
  EXPECT_TRUE(back->isNewUser());
  // An archive without any keys still gives an object, not null, and the missing flag counts as
  // false.
  auto empty = FIRAdditionalUserInfo::initWithCoder({});
  ASSERT_NE(nullptr, empty);
  EXPECT_FALSE(empty->isNewUser());

  FIRVerifyAssertionResponse response;
  // rawUserInfo is a string of JSON, not a dictionary. It has to be parsed on the way to the
  // profile, where {"id":"7"} becomes the entry "id" with the string "7".
  response.setWithDictionary(os::Dictionary{{"providerId", "idp.example"},
                                            {"rawUserInfo", "{\"id\":\"7\"}"},
                                            {"username", "u"},
                                            {"isNewUser", true}},
                             nullptr);
  auto fromResponse = FIRAdditionalUserInfo::userInfoWithVerifyAssertionResponse(response);
  ASSERT_NE(nullptr, fromResponse);
  EXPECT_EQ("idp.example", fromResponse->providerID().value_or(""));
  ASSERT_TRUE(fromResponse->profile());
  EXPECT_EQ("7", fromResponse->profile()->at("id").asString());
  EXPECT_TRUE(fromResponse->isNewUser());
}

TEST_F(FIRAuthValueTypesTest, TokenResultArchivesAllThreeDates) {
  // All three dates differ, so a decoder that mixed them up would fail below, and the half second
  // in 1700003600.5 shows that fractions are kept.
  FIRAuthTokenResult result("header.payload.sig", os::Date{1700003600.5}, os::Date{1699990000},
                            os::Date{1700000000}, "password",
                            os::Dictionary{{"exp", 1700003600.5}, {"sub", "uid"}});
  os::Dictionary archive;
  result.encodeWithCoder(archive);
  // The keys are pinned letter by letter. If encoder and decoder changed one together, the round
  // trip would still pass, but archives already stored would lose that date.
  EXPECT_TRUE(archive.count("expiratinDate"));
  EXPECT_TRUE(archive.count("issuedDate"));
  auto back = FIRAuthTokenResult::initWithCoder(throughStorage(archive));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(result.token(), back->token());
  EXPECT_EQ(result.expirationDate(), back->expirationDate());
  EXPECT_EQ(result.authDate(), back->authDate());
  EXPECT_EQ(result.issuedAtDate(), back->issuedAtDate());
  EXPECT_EQ(result.signInProvider(), back->signInProvider());
  EXPECT_EQ(result.claims(), back->claims());
}

TEST_F(FIRAuthValueTypesTest, SettingsAndRequestConfiguration) {
  FIRAuthSettings settings;
  EXPECT_FALSE(settings.isAppVerificationDisabledForTesting());
  settings.setAppVerificationDisabledForTesting(true);
  // Copied while the flag is true; resetting the original afterwards must leave the copy at true,
  // so the two share no state.
  FIRAuthSettings copy = settings;
  settings.setAppVerificationDisabledForTesting(false);
  EXPECT_TRUE(copy.isAppVerificationDisabledForTesting());

  FIRAuthRequestConfiguration configuration("key-1");
  EXPECT_EQ("key-1", configuration.APIKey());
  EXPECT_EQ("", configuration.languageCode());
  configuration.setLanguageCode("de");
  configuration.setAdditionalFrameworkMarker("Morvi-UI");
  EXPECT_EQ("de", configuration.languageCode());
  EXPECT_EQ("Morvi-UI", configuration.additionalFrameworkMarker());
}

}  // namespace
