// FIRInstanceID: the public face of the instance identity client. It
// registers the client with the platform core ("rudi-iid" 4.1.0) from its
// load hook, is made lazily by the default application's component container
// under "FIRInstanceIDInstanceProvider", is configured with the default
// application, and answers: a registration token for an entity and a scope,
// the deletion of such a token, the instance identifier, and the deletion of
// the whole identity. It keeps the default token (the application's own
// sender, scope "*") and the current APNs device token.
//
// What a caller may rely on:
//  - Every handler given to a public operation runs once, on the main queue.
//  - Notifications are posted on os::NotificationCenter::defaultCenter() from
//    the main queue; their "object" travels in the user info under
//    kFIRInstanceIDNotificationObjectKey (the token, the error as a
//    dictionary {"domain","code"}, or the APNs token bytes).
//  - Other components reach it by class name: the os::runtime class
//    "FIRInstanceID" answers "instanceID" (FIRInstanceIDSharedInstanceFn) and
//    "appInstanceID:" (FIRInstanceIDAppInstanceIDFn, synchronous).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "instanceid/FIRInstanceIDCombinedHandler.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDTokenManager.h"
#include "os/foundation/NotificationCenter.h"
#include "platform/core/FIRComponent.h"
#include "platform/core/FIRComponentInstance.h"

class DUVEdo;
class FIROptions;

inline constexpr const char* kFIRInstanceIDInstanceProviderProtocol =
    "FIRInstanceIDInstanceProvider";
inline constexpr const char* kFIRInstanceIDClassName = "FIRInstanceID";
inline constexpr const char* kFIRInstanceIDDefaultGCMTokenNotification =
    "com.rudivoze.iid.notif.default-token";
inline constexpr const char* kFIRInstanceIDTokenRefreshNotification =
    "com.rudivoze.iid.notif.refresh-token";
inline constexpr const char* kFIRInstanceIDDefaultGCMTokenFailNotification =
    "com.rudivoze.iid.notif.fetch-failed";
inline constexpr const char* kFIRInstanceIDAPNSTokenNotification =
    "com.rudivoze.iid.notif.apns-token";
inline constexpr const char* kFIRInstanceIDAPNSTokenTypeKey = "APNSTokenType";
inline constexpr const char* kFIRInstanceIDNotificationObjectKey = "object";
inline constexpr const char* kFIRInstanceIDExceptionName = "com.rudivoze.iid.exception";

class FIRInstanceIDInstanceProvider : public virtual FIRComponentInstance {};

struct FIRInstanceIDResult {
  std::string instanceID;
  std::string token;
};

using FIRInstanceIDSharedInstanceFn = std::shared_ptr<FIRComponentInstance>();
using FIRInstanceIDAppInstanceIDFn = std::optional<std::string>(os::ErrorPtr*);

class FIRInstanceID : public FIRInstanceIDInstanceProvider,
                      public std::enable_shared_from_this<FIRInstanceID> {
 public:
  using TokenHandler = std::function<void(std::optional<std::string>, os::ErrorPtr)>;
  using ResultHandler = std::function<void(std::optional<FIRInstanceIDResult>, os::ErrorPtr)>;
  using ErrorHandler = std::function<void(os::ErrorPtr)>;

  // Registers the os::runtime class and its load hook (idempotent); the
  // app's start and the tests call it.
  static void registerRuntimeClasses();
  // The load hook: registers the library with the platform core.
  static void load();
  static std::vector<std::shared_ptr<FIRComponent>> componentsToRegister();
  static std::shared_ptr<FIRInstanceID> instanceID();
  static std::shared_ptr<FIRInstanceID> instanceIDForTests();
  static void resetForTests();
  static void configureWithApp(const std::shared_ptr<DUVEdo>& app);
  static os::ErrorPtr configureErrorWithReason(const std::string& reason);
  [[noreturn]] static void exitWithReason(const std::string& reason,
                                          const std::shared_ptr<DUVEdo>& app);

  static std::shared_ptr<FIRInstanceID> initPrivately();
  ~FIRInstanceID() override;
  void start();
  void configureInstanceIDWithOptions(const std::shared_ptr<FIROptions>& options,
                                      const std::shared_ptr<DUVEdo>& app);
  void didCompleteConfigure();
  bool isRCMAutoInitEnabled() const;

  std::optional<std::string> token();
  void instanceIDWithHandler(ResultHandler handler);
  void tokenWithAuthorizedEntity(const std::string& entity, const std::string& scope,
                                 const os::Dictionary& options, TokenHandler handler);
  void deleteTokenWithAuthorizedEntity(const std::string& entity, const std::string& scope,
                                       ErrorHandler handler);
  void getIDWithHandler(TokenHandler handler);
  void deleteIDWithHandler(ErrorHandler handler);
  std::optional<std::string> appInstanceID(os::ErrorPtr* error);
  void fetchCheckinInfoWithHandler(FIRInstanceIDCheckinCompletion handler);
  bool tryToLoadValidCheckinInfo();
  std::string deviceAuthID();
  std::string secretToken();
  std::string versionInfo();
  std::optional<std::string> cachedTokenIfAvailable();
  void setDefaultRCMToken(std::optional<std::string> token);
  std::optional<std::string> defaultRCMToken() const;
  void notifyIdentityReset();
  void deleteIdentityWithHandler(ErrorHandler handler);
  void asyncLoadKeyPairWithHandler(
      std::function<void(FIRInstanceIDKeyPairPtr, os::ErrorPtr)> handler);

  // Default token and APNs intake.
  static int maxRetryCountForDefaultToken() { return 5; }
  static int minIntervalForDefaultTokenRetry() { return 10; }
  static int maxRetryIntervalForDefaultTokenInSeconds() { return 1200; }
  void defaultTokenWithHandler(TokenHandler handler);
  void defaultTokenWithRetry(bool retry, TokenHandler handler);
  void performDefaultTokenHandlerWithToken(std::optional<std::string> token, os::ErrorPtr error);
  void retryGetDefaultTokenAfter(double seconds);
  int64_t retryIntervalToFetchDefaultToken() const;
  void notifyAPNSTokenIsSet(const os::Notification& notification);
  static bool isSandboxApp();
  static bool isProductionApp();
  static void logAPNSConfigurationError(const std::string& message);
  static void resetSandboxFlagForTests();

  const std::string& rcmSenderID() const { return rcmSenderID_; }
  const std::string& rudivozeAppID() const { return rudivozeAppID_; }
  int retryCountForDefaultToken() const;
  const std::shared_ptr<FIRInstanceIDTokenManager>& tokenManager() const { return tokenManager_; }
  const std::shared_ptr<FIRInstanceIDKeyPairStore>& keyPairStore() const { return keyPairStore_; }
  std::optional<std::string> APNSTupleString() const;

 private:
  FIRInstanceID() = default;
  void setupTokenManager();
  void setupKeyPairManager();
  void setupNotificationListeners();

  std::string rcmSenderID_;
  std::string rudivozeAppID_;
  mutable std::mutex mu_;
  std::optional<os::Data> apnsTokenData_;
  int64_t apnsTokenType_ = 0;
  std::optional<std::string> APNSTupleString_;
  std::optional<std::string> defaultRCMToken_;
  std::shared_ptr<FIRInstanceIDTokenManager> tokenManager_;
  std::shared_ptr<FIRInstanceIDKeyPairStore> keyPairStore_;
  int retryCountForDefaultToken_ = 0;
  std::shared_ptr<FIRInstanceIDCombinedHandler<std::optional<std::string>>>
      defaultTokenFetchHandler_;
};
