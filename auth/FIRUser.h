// FIRUser: the signed-in account as the client knows it: identifier,
// profile, linked providers, dates, the anonymous and password flags, and
// its tokens (one FIRSecureTokenService, replaced whole when the server
// issues new ones). Its FIRAuth keeps it in the keychain and announces its
// changes; the user saves itself through that FIRAuth after every change and
// is signed out when the server says its credentials are no longer good.
//
// What a caller may rely on:
//  - Public operations run on the auth global work queue and answer on the
//    main queue; a null completion is skipped. refreshToken() waits for the
//    work queue: never call it from there.
//  - A token renewed through the token plumbing is saved before it is handed
//    out; errors 17005, 17011, 17017 and 17021 sign this user out (notice
//    "I-AUT000016"); other errors, 17020 (network) included, sign nobody out.
//  - The archive (class "FIRUser") holds "userID", "anonymous",
//    "hasEmailPassword", "providerData", "email", "phoneNumber",
//    "emailVerified", "photoURL", "displayName", "metadata", "APIKey" and the
//    nested "tokenService". Without "userID" or "tokenService" it does not
//    decode; allowedArchiveClasses() are the classes it may hold.
//  - ID token results are read from the token's payload without checking
//    its signature; a token that is not three dot-separated parts with a
//    base64 JSON object in the middle is error 18000, whose user info holds
//    the token for the caller; the library never logs that user info.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/FIRActionCodeSettings.h"
#include "auth/FIRAuthCredential.h"
#include "auth/FIRAuthDataResult.h"
#include "auth/FIRAuthRequestConfiguration.h"
#include "auth/FIRAuthSerialTaskQueue.h"
#include "auth/FIRAuthTokenResult.h"
#include "auth/FIRGetAccountInfoResponse.h"
#include "auth/FIRSecureTokenService.h"
#include "auth/FIRUserInfo.h"
#include "auth/FIRUserInfoImpl.h"
#include "auth/FIRUserMetadata.h"

class FIRAuth;
class FIRUser;
class FIRPhoneAuthCredential;
class FIRSetAccountInfoRequest;
class FIRUserProfileChangeRequest;
using FIRUserPtr = std::shared_ptr<FIRUser>;

inline constexpr const char* kFIRUserClassName = "FIRUser";
inline constexpr const char* kFIRUserProviderID = "Rudivoze";

using FIRUserCallback = std::function<void(FIRUserPtr user, os::ErrorPtr error)>;
using FIRTokenCallback =
    std::function<void(const std::optional<std::string>& token, const os::ErrorPtr& error)>;
using FIRAuthTokenResultCallback =
    std::function<void(std::shared_ptr<FIRAuthTokenResult> result, os::ErrorPtr error)>;
using FIRUserProfileChangeCallback = std::function<void(os::ErrorPtr error)>;
using FIRAuthDataResultCallback =
    std::function<void(std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error)>;
using FIRSendEmailVerificationCallback = FIRUserProfileChangeCallback;
// The change step of an account update: fills the set-account-info request
// from the freshly refreshed account.
using FIRUserUpdateChanges = std::function<void(const FIRGetAccountInfoResponseUser& user,
                                                FIRSetAccountInfoRequest& request)>;
using FIRGetAccountInfoUserCallback =
    std::function<void(std::optional<FIRGetAccountInfoResponseUser> user, os::ErrorPtr error)>;

class FIRUser : public FIRUserInfo, public std::enable_shared_from_this<FIRUser> {
 public:
  explicit FIRUser(FIRSecureTokenServicePtr tokenService);  // initWithTokenService

  // The user of a successful sign-in: its tokens, then its account info.
  // Not saved here; the caller makes it current. Call on the work queue.
  static void retrieveUserWithAuth(const std::shared_ptr<FIRAuth>& auth,
                                   const std::string& accessToken,
                                   std::optional<os::Date> accessTokenExpirationDate,
                                   const std::string& refreshToken, bool anonymous,
                                   FIRUserCallback callback);

  // ---- FIRUserInfo
  std::string providerID() const override { return kFIRUserProviderID; }
  std::string uid() const override { return userID_; }
  std::optional<std::string> displayName() const override { return displayName_; }
  std::optional<std::string> photoURL() const override { return photoURL_; }
  std::optional<std::string> email() const override { return email_; }
  std::optional<std::string> phoneNumber() const override { return phoneNumber_; }

  bool isAnonymous() const { return anonymous_; }
  bool isEmailVerified() const { return emailVerified_; }
  bool hasEmailPasswordCredential() const { return hasEmailPasswordCredential_; }
  std::shared_ptr<FIRUserMetadata> metadata() const { return metadata_; }
  // The linked providers, in no fixed order.
  std::vector<std::shared_ptr<FIRUserInfoImpl>> providerData() const;
  // Waits for the auth global work queue.
  std::string refreshToken() const;

  // ---- internal
  std::string rawAccessToken() const { return tokenService_->rawAccessToken(); }
  std::optional<os::Date> accessTokenExpirationDate() const {
    return tokenService_->accessTokenExpirationDate();
  }
  const FIRSecureTokenServicePtr& tokenService() const { return tokenService_; }
  std::shared_ptr<FIRAuth> auth() const { return auth_.lock(); }
  void setAuth(const std::shared_ptr<FIRAuth>& auth);
  FIRAuthRequestConfigurationPtr requestConfiguration() const { return requestConfiguration_; }
  void setRequestConfiguration(FIRAuthRequestConfigurationPtr c) {
    requestConfiguration_ = std::move(c);
  }
  void setAnonymous(bool anonymous) { anonymous_ = anonymous; }
  void setDisplayName(std::optional<std::string> name) { displayName_ = std::move(name); }
  void setPhotoURL(std::optional<std::string> url) { photoURL_ = std::move(url); }

  // Token plumbing (work queue; callbacks there too).
  void internalGetTokenWithCallback(FIRTokenCallback callback);
  void internalGetTokenForcingRefresh(bool forceRefresh, FIRTokenCallback callback);
  void setTokenService(FIRSecureTokenServicePtr service,
                       std::function<void(os::ErrorPtr)> callback);
  void getAccountInfoRefreshingCache(FIRGetAccountInfoUserCallback callback);
  void updateWithGetAccountInfoResponse(const FIRGetAccountInfoResponse& response);
  bool updateKeychain(os::ErrorPtr* error);
  void signOutIfTokenIsInvalidWithError(const os::ErrorPtr& error);

  // Public operations.
  void reloadWithCompletion(FIRUserProfileChangeCallback completion);
  void getIDTokenWithCompletion(FIRTokenCallback completion);
  void getIDTokenForcingRefresh(bool forceRefresh, FIRTokenCallback completion);
  void getIDTokenResultWithCompletion(FIRAuthTokenResultCallback completion);
  void getIDTokenResultForcingRefresh(bool forceRefresh, FIRAuthTokenResultCallback completion);
  static std::shared_ptr<FIRAuthTokenResult> parseIDToken(const std::string& token,
                                                          os::ErrorPtr* error);

  // ---- account updates, linking, reauthentication and deletion
  // Public: each starts on the auth work queue (unlinking on this user's
  // task queue) and answers on the main queue; an empty completion is
  // skipped. Updates, identity-provider links and unlinks of one user run one
  // after another, each against freshly refreshed account info. Local checks
  // (empty new password 17026, provider already linked 17015, provider not
  // linked 17016) answer before any request.
  void updateEmail(const std::string& email, FIRUserProfileChangeCallback completion);
  void updatePassword(const std::string& password, FIRUserProfileChangeCallback completion);
  void updatePhoneNumberCredential(std::shared_ptr<const FIRPhoneAuthCredential> credential,
                                   FIRUserProfileChangeCallback completion);
  // Made on the auth work queue: never call from there.
  std::shared_ptr<FIRUserProfileChangeRequest> profileChangeRequest();
  void sendEmailVerificationWithCompletion(FIRSendEmailVerificationCallback completion);
  void sendEmailVerificationWithActionCodeSettings(
      std::shared_ptr<const FIRActionCodeSettings> settings,
      FIRSendEmailVerificationCallback completion);
  void internalVerifyBeforeUpdateEmailWithNewEmail(
      const std::string& newEmail, std::shared_ptr<const FIRActionCodeSettings> settings,
      FIRSendEmailVerificationCallback completion);
  void linkWithCredential(FIRAuthCredentialPtr credential, FIRAuthDataResultCallback completion);
  void linkAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                         FIRAuthDataResultCallback completion);
  void unlinkFromProvider(const std::string& provider, FIRUserCallback completion);
  // The new sign-in must be this user's own account (17024 otherwise); its
  // tokens then replace this user's.
  void reauthenticateWithCredential(FIRAuthCredentialPtr credential,
                                    FIRAuthDataResultCallback completion);
  void reauthenticateAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                                   FIRAuthDataResultCallback completion);
  // Signs this user out only after the service confirmed the deletion.
  void deleteWithCompletion(FIRUserProfileChangeCallback completion);

  // Internal (work queue; callbacks there too).
  void executeUserUpdateWithChanges(FIRUserUpdateChanges changes,
                                    std::function<void(os::ErrorPtr)> callback);
  void updateEmailPassword(const std::optional<std::string>& email,
                           const std::optional<std::string>& password,
                           std::function<void(os::ErrorPtr)> callback);
  void internalUpdateOrLinkPhoneNumberCredential(
      std::shared_ptr<const FIRPhoneAuthCredential> credential, bool isLinkOperation,
      std::function<void(os::ErrorPtr)> completion);
  void sendEmailVerificationWithNullableActionCodeSettings(
      std::shared_ptr<const FIRActionCodeSettings> settings,
      FIRSendEmailVerificationCallback completion);

  // ---- archive
  static bool supportsSecureCoding() { return true; }
  os::ArchiveNode encodeWithCoder() const;
  static FIRUserPtr initWithCoder(const os::ArchiveNode& coder);
  static const std::set<std::string>& allowedArchiveClasses();

 private:
  void linkWithProviderCredential(FIRAuthCredentialPtr credential,
                                  std::shared_ptr<FIRAuthDataResult> result,
                                  FIRAuthDataResultCallback answer);
  void linkWithGameCenterCredential(FIRAuthCredentialPtr credential,
                                    std::shared_ptr<FIRAuthDataResult> result,
                                    FIRAuthDataResultCallback answer);
  // Refreshes the account with a get-account-info request, clears the
  // anonymous flag, applies the answer and saves.
  void refreshClearingAnonymousThenSave(std::function<void(os::ErrorPtr)> callback);

  bool hasEmailPasswordCredential_ = false;
  std::map<std::string, std::shared_ptr<FIRUserInfoImpl>> providerData_;
  std::shared_ptr<FIRAuthSerialTaskQueue> taskQueue_;
  FIRSecureTokenServicePtr tokenService_;
  bool anonymous_ = false;
  bool emailVerified_ = false;
  std::string userID_;
  std::optional<std::string> displayName_, photoURL_, email_, phoneNumber_;
  std::shared_ptr<FIRUserMetadata> metadata_;
  std::weak_ptr<FIRAuth> auth_;
  FIRAuthRequestConfigurationPtr requestConfiguration_;
};
