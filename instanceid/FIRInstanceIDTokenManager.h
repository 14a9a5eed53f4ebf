// FIRInstanceIDTokenManager: between the facade and the network and storage.
// It runs token operations one at a time on its own operation queue, stores
// fetched tokens as token infos, drops cached tokens that are stale or bound
// to an old APNs token, owns the auth service that provides check-in
// credentials, and, as the store's delegate, unregisters the tokens of a
// previous installation.
//
// Every handler given to it runs on the main queue. Callers may come from
// any thread; the APNs info it keeps is guarded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instanceid/FIRInstanceIDAuthService.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "instanceid/FIRInstanceIDTokenOperationQueue.h"

using FIRInstanceIDTokenHandler =
    std::function<void(std::optional<std::string> token, os::ErrorPtr error)>;
using FIRInstanceIDDeleteTokenHandler = std::function<void(os::ErrorPtr error)>;

class FIRInstanceIDTokenManager : public FIRInstanceIDStoreDelegate,
                                  public std::enable_shared_from_this<FIRInstanceIDTokenManager> {
 public:
  static std::shared_ptr<FIRInstanceIDTokenManager> create();
  ~FIRInstanceIDTokenManager() override;

  void fetchNewTokenWithAuthorizedEntity(const std::string& entity, const std::string& scope,
                                         const FIRInstanceIDKeyPairPtr& keyPair,
                                         const os::Dictionary& options,
                                         FIRInstanceIDTokenHandler handler);
  FIRInstanceIDTokenInfoPtr cachedTokenInfoWithAuthorizedEntity(const std::string& entity,
                                                                const std::string& scope);
  void deleteTokenWithAuthorizedEntity(const std::string& entity, const std::string& scope,
                                       const FIRInstanceIDKeyPairPtr& keyPair,
                                       FIRInstanceIDDeleteTokenHandler handler);
  void deleteAllTokensWithKeyPair(const FIRInstanceIDKeyPairPtr& keyPair,
                                  FIRInstanceIDDeleteTokenHandler handler);
  void deleteAllTokensLocallyWithHandler(FIRInstanceIDKeychainHandler handler);
  void stopAllTokenOperations();
  void storeDidDeleteRCMScopedTokensForCheckin(
      FIRInstanceIDStore& store, const FIRInstanceIDCheckinPreferencesPtr& preferences) override;
  FIRInstanceIDTokenOperationPtr createFetchOperationWithAuthorizedEntity(
      const std::string& entity, const std::string& scope, const os::Dictionary& options,
      const FIRInstanceIDKeyPairPtr& keyPair);
  FIRInstanceIDTokenOperationPtr createDeleteOperationWithAuthorizedEntity(
      std::optional<std::string> entity, std::optional<std::string> scope,
      const FIRInstanceIDCheckinPreferencesPtr& checkin, const FIRInstanceIDKeyPairPtr& keyPair,
      FIRInstanceIDTokenAction action);
  bool checkForTokenRefreshPolicy();
  std::vector<FIRInstanceIDTokenInfoPtr> updateTokensToAPNSDeviceToken(const os::Data& token,
                                                                       bool isSandbox);

  const std::shared_ptr<FIRInstanceIDAuthService>& authService() const { return authService_; }
  const std::shared_ptr<FIRInstanceIDStore>& instanceIDStore() const { return instanceIDStore_; }
  const std::shared_ptr<FIRInstanceIDTokenOperationQueue>& tokenOperations() const {
    return tokenOperations_;
  }

 private:
  FIRInstanceIDTokenManager() = default;
  void configureTokenOperations();

  std::shared_ptr<FIRInstanceIDAuthService> authService_;
  std::shared_ptr<FIRInstanceIDStore> instanceIDStore_;
  std::shared_ptr<FIRInstanceIDTokenOperationQueue> tokenOperations_;
  std::mutex apnsMutex_;
  FIRInstanceIDAPNSInfoPtr currentAPNSInfo_;
};
