// FIRAuth: the authentication object of one configured app. It owns the
// signed-in user, keeps it in the keychain across launches, tells listeners
// and the other components when the signed-in user or its ID token changes,
// and answers the other components' token requests (FIRAuthInterop), renewing
// the token shortly before it expires.
//
// What a caller may rely on:
//  - One instance per app, made by the app's component container under
//    "FIRAuthInterop" (authWithApp); auth() is the default app's and throws
//    NSInternalInconsistencyException without one.
//  - Start-up loads the saved user on the auth work queue before any later
//    operation runs; a load failure is logged ("I-AUT000001") and the
//    instance starts signed out.
//  - The saved user lives in the keychain service "rudivoze_auth_" + the app
//    ID under "<app name>_rudivoze_user", or, with an access group in use, in
//    the shared store (FIRAuthStoredUserManager).
//  - Every change of the announced access token posts, on the main queue,
//    "FIRAuthStateDidChangeInternalNotification" (user info: token, app,
//    user ID) and then "FIRAuthStateDidChangeNotification", both sent by the
//    FIRAuthInterop part of this object (interopSender()).
//  - currentUser(), signOut() and the setters wait for the auth work queue:
//    never call them from it. Listeners and completions run on the main queue.
//  - Once a token was asked for, the token is renewed 300 s before it
//    expires; failures retry after 60, 120, 240, 480, 960, 960... s; nothing is
//    renewed while the app is in the background.
//  - Tokens and codes never reach the log.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/FIRActionCodeInfo.h"
#include "auth/FIRActionCodeSettings.h"
#include "auth/FIRAuthCredential.h"
#include "auth/FIRAuthDataResult.h"
#include "auth/FIRAuthKeychain.h"
#include "auth/FIRAuthRequestConfiguration.h"
#include "auth/FIRAuthSettings.h"
#include "auth/FIRAuthStoredUserManager.h"
#include "auth/FIRUser.h"
#include "os/foundation/NotificationCenter.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "platform/core/FIRAuthInterop.h"
#include "platform/core/FIRComponent.h"
#include "platform/core/FIRComponentLifecycleMaintainer.h"

class DUVEdo;
class FIRAuthAPNSTokenManager;
class FIRAuthAppCredentialManager;
class FIRAuthNotificationManager;
class FIRAuthURLPresenter;
namespace os::ui {
class UIApplication;
}
class FIRAuthUIDelegate;
class FIRFederatedAuthProvider;
class FIRGameCenterAuthCredential;
class FIRPhoneAuthCredential;

inline constexpr const char* kFIRAuthStateDidChangeNotification =
    "FIRAuthStateDidChangeNotification";
inline constexpr const char* kFIRAuthClassName = "FIRAuth";
inline constexpr const char* kFIRAuthInteropProtocol = "FIRAuthInterop";
inline constexpr const char* kFIRAuthLibraryName = "rudi-auth";
inline constexpr const char* kFIRAuthLibraryVersion = "6.1.0";

class FIRAuth;
using FIRAuthStateDidChangeListenerBlock =
    std::function<void(const std::shared_ptr<FIRAuth>& auth, const FIRUserPtr& user)>;
using FIRIDTokenDidChangeListenerBlock = FIRAuthStateDidChangeListenerBlock;
using FIRAuthStateDidChangeListenerHandle = os::ObserverToken;
using FIRAuthResultCallback = std::function<void(FIRUserPtr user, os::ErrorPtr error)>;
using FIRProviderQueryCallback =
    std::function<void(std::optional<std::vector<std::string>> providers, os::ErrorPtr error)>;
using FIRSignInMethodQueryCallback = FIRProviderQueryCallback;
using FIRSendPasswordResetCallback = std::function<void(os::ErrorPtr error)>;
using FIRSendSignInLinkToEmailCallback = FIRSendPasswordResetCallback;
using FIRConfirmPasswordResetCallback = FIRSendPasswordResetCallback;
using FIRApplyActionCodeCallback = FIRSendPasswordResetCallback;
using FIRUserUpdateCallback = FIRSendPasswordResetCallback;
using FIRCheckActionCodeCallBack =
    std::function<void(std::shared_ptr<FIRActionCodeInfo> info, os::ErrorPtr error)>;
using FIRVerifyPasswordResetCodeCallback =
    std::function<void(std::optional<std::string> email, os::ErrorPtr error)>;
using FIRIDTokenDidChangeListenerHandle = os::ObserverToken;

class FIRAuth : public FIRAuthInterop,
                public FIRComponentLifecycleMaintainer,
                public GULApplicationDelegateInterceptor,
                public std::enable_shared_from_this<FIRAuth> {
 public:
  // Refresh margin and retry delays of the automatic token refresh.
  static constexpr double kTokenRefreshMargin = 300.0;
  static constexpr double kFirstRetryDelay = 60.0;
  static constexpr double kRetryCap = 960.0;

  // ---- class side
  // Registers the class with the runtime (idempotent); its load hook
  // registers the library with the platform core.
  static void registerRuntimeClasses();
  static void load();
  static std::shared_ptr<FIRAuth> auth();
  static std::shared_ptr<FIRAuth> authWithApp(const std::shared_ptr<DUVEdo>& app);
  static std::vector<std::shared_ptr<FIRComponent>> componentsToRegister();
  static void configureWithApp(const std::shared_ptr<DUVEdo>&) {}
  static void setKeychainServiceNameForApp(const DUVEdo& app);
  static std::optional<std::string> keychainServiceNameForAppName(const std::string& appName);
  static void deleteKeychainServiceNameForAppName(const std::string& appName);

  // Made and started (the start-up task queued); the container calls these.
  static std::shared_ptr<FIRAuth> initWithApp(const std::shared_ptr<DUVEdo>& app);
  static std::shared_ptr<FIRAuth> initWithAPIKey(const std::string& APIKey,
                                                 const std::string& appName);
  ~FIRAuth() override;

  FIRUserPtr currentUser();
  void appWillBeDeleted(const std::shared_ptr<DUVEdo>& app) override;

  // ---- the current user (run these on the auth work queue)
  bool getUser(FIRUserPtr* user, os::ErrorPtr* error);
  bool saveUser(const FIRUserPtr& user, os::ErrorPtr* error);
  bool updateCurrentUser(const FIRUserPtr& user, bool byForce, bool savingToDisk,
                         os::ErrorPtr* error);
  bool updateKeychainWithUser(const FIRUserPtr& user, os::ErrorPtr* error);
  void possiblyPostAuthStateChangeNotification();
  bool signOutByForceWithUserID(const std::string& userID, os::ErrorPtr* error);
  bool useUserAccessGroup(const std::optional<std::string>& accessGroup, os::ErrorPtr* error);
  FIRUserPtr getStoredUserForAccessGroup(const std::optional<std::string>& accessGroup,
                                         os::ErrorPtr* error);

  // Waits for the work queue.
  bool signOut(os::ErrorPtr* error);

  // ---- sign-in and account operations
  // Each queues its work on the auth work queue and answers on the main
  // queue; an empty completion is skipped. A sign-in makes the new user
  // current and saves it before the completion runs; a failed save answers
  // the save error and leaves the current user as it was. Checks that need
  // no server (empty password, missing email, missing phone verification
  // code or ID, null user) answer without a request. Misuse raises on the
  // caller's thread, before anything is queued: a null e-mail for a reset or
  // sign-in link and unset handleCodeInApp (NSInvalidArgumentException), a
  // link that is not a sign-in link (in every entry that takes one, a
  // credential's included).
  void fetchProvidersForEmail(const std::string& email, FIRProviderQueryCallback completion);
  void fetchSignInMethodsForEmail(const std::string& email,
                                  FIRSignInMethodQueryCallback completion);
  void signInWithEmailPassword(const std::string& email, const std::string& password,
                               FIRAuthDataResultCallback completion);
  void signInWithEmailLink(const std::string& email, const std::string& link,
                           FIRAuthDataResultCallback completion);
  void signInWithCredential(FIRAuthCredentialPtr credential, FIRAuthDataResultCallback completion);
  void signInAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                           FIRAuthDataResultCallback completion);
  void signInWithProvider(std::shared_ptr<FIRFederatedAuthProvider> provider,
                          std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                          FIRAuthDataResultCallback completion);
  void signInAnonymouslyWithCompletion(FIRAuthDataResultCallback completion);
  void signInWithCustomToken(const std::string& token, FIRAuthDataResultCallback completion);
  void createUserWithEmail(const std::string& email, const std::string& password,
                           FIRAuthDataResultCallback completion);
  void confirmPasswordResetWithCode(const std::string& code, const std::string& newPassword,
                                    FIRConfirmPasswordResetCallback completion);
  void checkActionCode(const std::string& code, FIRCheckActionCodeCallBack completion);
  void verifyPasswordResetCode(const std::string& code,
                               FIRVerifyPasswordResetCodeCallback completion);
  void applyActionCode(const std::string& code, FIRApplyActionCodeCallback completion);
  void sendPasswordResetWithEmail(const std::optional<std::string>& email,
                                  FIRSendPasswordResetCallback completion);
  void sendPasswordResetWithEmail(const std::optional<std::string>& email,
                                  std::shared_ptr<const FIRActionCodeSettings> actionCodeSettings,
                                  FIRSendPasswordResetCallback completion);
  void sendSignInLinkToEmail(const std::optional<std::string>& email,
                             std::shared_ptr<const FIRActionCodeSettings> actionCodeSettings,
                             FIRSendSignInLinkToEmailCallback completion);
  // Installs a user of this or another auth object as this one's current
  // user; it then belongs to this object (its token renewals are saved
  // here). Another API key's user is reloaded with this object's first.
  void updateCurrentUser(FIRUserPtr user, FIRUserUpdateCallback completion);
  static bool isSignInWithEmailLink(const std::string& link);
  // The query parameters of a link as the e-mail link sign-in reads them.
  static std::map<std::string, std::string> queryParametersOfLink(const std::string& link);

  // The continue URI sent when asking for an address's providers: a page of
  // the service's site. A setting.
  static std::string continueURI();
  static void setContinueURI(const std::string& uri);

  // ---- internal sign-in roads (work queue; callbacks on the work queue)
  void internalSignInAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                                   bool isReauthentication,
                                                   FIRAuthDataResultCallback callback);
  void internalSignInWithCredential(FIRAuthCredentialPtr credential,
                                    FIRAuthResultCallback callback);
  void completeSignInWithAccessToken(const std::string& accessToken,
                                     std::optional<os::Date> accessTokenExpirationDate,
                                     const std::string& refreshToken, bool anonymous,
                                     FIRAuthResultCallback callback);
  FIRAuthDataResultCallback signInFlowAuthDataResultCallbackByDecoratingCallback(
      FIRAuthDataResultCallback callback);
  FIRAuthResultCallback signInFlowAuthResultCallbackByDecoratingCallback(
      FIRAuthResultCallback callback);
  // Raises NSInvalidArgumentException when `credential` is an e-mail link
  // credential whose link is not a sign-in link; the public entries call it
  // on the caller's thread.
  static void checkCredentialForSignIn(const FIRAuthCredentialPtr& credential);

  // ---- listeners (main queue)
  FIRAuthStateDidChangeListenerHandle addAuthStateDidChangeListener(
      FIRAuthStateDidChangeListenerBlock listener);
  void removeAuthStateDidChangeListener(FIRAuthStateDidChangeListenerHandle handle);
  FIRIDTokenDidChangeListenerHandle addIDTokenDidChangeListener(
      FIRIDTokenDidChangeListenerBlock listener);
  void removeIDTokenDidChangeListener(FIRIDTokenDidChangeListenerHandle handle);

  // ---- settings
  std::string languageCode() const { return requestConfiguration_->languageCode(); }
  void setLanguageCode(const std::string& code);
  void useAppLanguage();
  std::string additionalFrameworkMarker() const {
    return requestConfiguration_->additionalFrameworkMarker();
  }
  void setAdditionalFrameworkMarker(const std::string& marker);

  // ---- token interop and automatic refresh
  void getTokenForcingRefresh(bool forceRefresh, TokenCallback callback) override;
  std::optional<std::string> getUserID() override;
  void scheduleAutoTokenRefresh();
  void scheduleAutoTokenRefreshWithDelay(double delay, bool retry);

  // ---- accessors
  std::shared_ptr<DUVEdo> app() const { return app_.lock(); }
  const std::string& rudivozeAppName() const { return rudivozeAppName_; }
  FIRAuthSettings settings() const;
  void setSettings(const FIRAuthSettings& settings);
  std::optional<std::string> userAccessGroup() const { return userAccessGroup_; }
  std::shared_ptr<FIRAuthStoredUserManager> storedUserManager() const { return storedUserManager_; }
  void setStoredUserManager(std::shared_ptr<FIRAuthStoredUserManager> manager) {
    storedUserManager_ = std::move(manager);
  }
  const FIRAuthRequestConfigurationPtr& requestConfiguration() const {
    return requestConfiguration_;
  }
  std::shared_ptr<FIRAuthKeychain> keychain() const { return keychain_; }
  // ---- phone number and web sign-in: the app delegate's calls, forwarded by
  // the app-delegate proxy (this object is one of its interceptors), and the
  // objects of those flows (made by the start-up task).
  os::Data APNSToken();
  void setAPNSToken(const os::Data& token, int type);
  bool canHandleNotification(const os::Dictionary& userInfo);
  bool canHandleURL(const std::string& url);
  bool applicationOpenURLOptions(const std::string& url, const os::Dictionary& options) override;
  bool applicationOpenURLSourceApplication(const std::string& url,
                                           const std::string& sourceApplication,
                                           const os::Value& annotation) override;
  void applicationDidRegisterForRemoteNotificationsWithDeviceToken(
      const os::Data& deviceToken) override;
  void applicationDidFailToRegisterForRemoteNotificationsWithError(
      const os::ErrorPtr& error) override;
  void applicationDidReceiveRemoteNotification(const os::Dictionary& userInfo) override;
  std::shared_ptr<FIRAuthAPNSTokenManager> tokenManager() const { return tokenManager_; }
  std::shared_ptr<FIRAuthAppCredentialManager> appCredentialManager() const {
    return appCredentialManager_;
  }
  std::shared_ptr<FIRAuthNotificationManager> notificationManager() const {
    return notificationManager_;
  }
  std::shared_ptr<FIRAuthURLPresenter> authURLPresenter() const { return authURLPresenter_; }

  // The sender of this object's notifications.
  const void* interopSender() const { return static_cast<const FIRAuthInterop*>(this); }

  // The object is made through the factories above.
  FIRAuth(const std::string& APIKey, const std::string& appName);

 private:
  void start();
  // The start-up steps of the phone number and web sign-in flows: the
  // application object and the app-delegate proxy (on the creating thread),
  // then, in the start-up task, the token, credential and notification
  // managers and the registration as an app-delegate interceptor.
  void prepareApplication();
  void startPhoneAndWebFlows();
  void setCurrentUser(FIRUserPtr user);
  void signInWithEmailPasswordCallback(const std::string& email, const std::string& password,
                                       FIRAuthResultCallback callback);
  void internalSignInAndRetrieveDataWithEmailLink(const std::string& email, const std::string& link,
                                                  FIRAuthDataResultCallback callback);
  void signInAndRetrieveDataWithGameCenterCredential(
      std::shared_ptr<const FIRGameCenterAuthCredential> credential,
      FIRAuthDataResultCallback callback);
  void signInWithPhoneCredential(std::shared_ptr<const FIRPhoneAuthCredential> credential,
                                 int operation, FIRAuthDataResultCallback callback);
  void sendPasswordResetWithNullableActionCodeSettings(
      std::shared_ptr<const FIRActionCodeSettings> settings, const std::string& email,
      FIRSendPasswordResetCallback completion);
  std::string userKey() const;

  mutable std::mutex mu_;  // currentUser_ for readers off the work queue, listenerHandles_
  FIRUserPtr currentUser_;
  std::string rudivozeAppName_;
  std::vector<os::ObserverToken> listenerHandles_;
  std::shared_ptr<FIRAuthKeychain> keychain_;
  std::optional<std::string> lastNotifiedUserToken_;
  bool autoRefreshTokens_ = false;
  bool autoRefreshScheduled_ = false;
  std::atomic<bool> isAppInBackground_{false};
  os::ObserverToken applicationDidBecomeActiveObserver_, applicationDidEnterBackgroundObserver_;
  std::weak_ptr<DUVEdo> app_;
  FIRAuthSettings settings_;
  std::optional<std::string> userAccessGroup_;
  std::shared_ptr<FIRAuthStoredUserManager> storedUserManager_;
  FIRAuthRequestConfigurationPtr requestConfiguration_;
  std::shared_ptr<os::ui::UIApplication> application_;
  std::shared_ptr<FIRAuthAPNSTokenManager> tokenManager_;
  std::shared_ptr<FIRAuthAppCredentialManager> appCredentialManager_;
  std::shared_ptr<FIRAuthNotificationManager> notificationManager_;
  std::shared_ptr<FIRAuthURLPresenter> authURLPresenter_;
};
