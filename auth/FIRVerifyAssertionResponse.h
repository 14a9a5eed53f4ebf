// FIRVerifyAssertionResponse: the answer of an identity-provider sign-in: the
// account, the provider's profile and tokens, and the new token pair.
// Reads the keys it knows and ignores the rest; never refuses. "rawUserInfo"
// may be an object or JSON text holding one; "verifiedProvider" an array or
// JSON text holding one. A successful answer may still carry an
// "errorMessage" that the pipeline turns into an error.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

// Holds the parsed answer as plain values. Text fields have no unset state, so a key that was
// absent reads as ""; dates, the profile and the provider list are optionals and can show absence.
// Most fields change only through setWithDictionary(); the four flags and the pending token also
// have setters.
class FIRVerifyAssertionResponse : public FIRAuthRPCResponse {
 public:
  // Overwrites every field, including values placed earlier through the setters, so call those
  // after parsing.
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  // This and the other accessors returning const references point into the response. Copy the
  // value if it must outlive the object or another parse.
  const std::string& federatedID() const { return federatedID_; }
  const std::string& providerID() const { return providerID_; }
  const std::string& localID() const { return localID_; }
  const std::string& email() const { return email_; }
  const std::string& inputEmail() const { return inputEmail_; }
  const std::string& originalEmail() const { return originalEmail_; }
  const std::string& oauthRequestToken() const { return oauthRequestToken_; }
  const std::string& oauthScope() const { return oauthScope_; }
  const std::string& firstName() const { return firstName_; }
  const std::string& lastName() const { return lastName_; }
  const std::string& fullName() const { return fullName_; }
  const std::string& nickName() const { return nickName_; }
  const std::string& displayName() const { return displayName_; }
  // Read from "idToken", the account's own token; oauthIDToken() is the provider's, read from
  // "oauthIdToken".
  const std::string& IDToken() const { return IDToken_; }
  // Unset when no date could be derived from "expiresIn", so check it before dereferencing.
  const std::optional<os::Date>& approximateExpirationDate() const {
    return approximateExpirationDate_;
  }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& action() const { return action_; }
  const std::string& language() const { return language_; }
  const std::string& timeZone() const { return timeZone_; }
  const std::string& photoURL() const { return photoURL_; }
  const std::string& dateOfBirth() const { return dateOfBirth_; }
  const std::string& context() const { return context_; }
  // Unset means the answer held no array; an empty array is a set value.
  const std::optional<os::Array>& verifiedProvider() const { return verifiedProvider_; }
  // False covers both an explicit false and a missing key, as for the other three flags.
  bool needConfirmation() const { return needConfirmation_; }
  void setNeedConfirmation(bool v) { needConfirmation_ = v; }
  bool emailRecycled() const { return emailRecycled_; }
  void setEmailRecycled(bool v) { emailRecycled_ = v; }
  bool emailVerified() const { return emailVerified_; }
  void setEmailVerified(bool v) { emailVerified_ = v; }
  bool isNewUser() const { return isNewUser_; }
  void setIsNewUser(bool v) { isNewUser_ = v; }
  // The provider's raw profile, kept as a dictionary with its keys untouched; unset when
  // "rawUserInfo" held no dictionary.
  const std::optional<os::Dictionary>& profile() const { return profile_; }
  const std::string& username() const { return username_; }
  const std::string& oauthIDToken() const { return oauthIDToken_; }
  // Expiry of the provider's token, separate from approximateExpirationDate(). It comes from
  // "oauthExpireIn".
  const std::optional<os::Date>& oauthExpirationDate() const { return oauthExpirationDate_; }
  const std::string& oauthAccessToken() const { return oauthAccessToken_; }
  // Read from "oauthTokenSecret"; the word order differs from the accessor's name.
  const std::string& oauthSecretToken() const { return oauthSecretToken_; }
  const std::string& pendingToken() const { return pendingToken_; }
  // Takes the token by value and moves it in, so a caller passing a temporary pays for no copy.
  void setPendingToken(std::string token) { pendingToken_ = std::move(token); }

 private:
  std::string federatedID_, providerID_, localID_, email_, inputEmail_, originalEmail_,
      oauthRequestToken_, oauthScope_, firstName_, lastName_, fullName_, nickName_, displayName_,
      IDToken_;
  std::optional<os::Date> approximateExpirationDate_;
  std::string refreshToken_, action_, language_, timeZone_, photoURL_, dateOfBirth_, context_;
  std::optional<os::Array> verifiedProvider_;
  // Initialised because a bool member would otherwise be indeterminate until the answer is parsed.
  bool needConfirmation_ = false, emailRecycled_ = false, emailVerified_ = false,
       isNewUser_ = false;
  std::optional<os::Dictionary> profile_;
  std::string username_, oauthIDToken_;
  std::optional<os::Date> oauthExpirationDate_;
  std::string oauthAccessToken_, oauthSecretToken_, pendingToken_;
};
