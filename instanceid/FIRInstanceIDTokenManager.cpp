/*
 * Carries token requests from the caller to the operation queue and their results into the store.
 * A fetch or delete becomes an operation built with the check-in credentials known at that moment;
 * its completion hops to the main queue, and a fetched token is saved before the caller hears of
 * it. Two sweeps over the cache, one for age and app state and one for a changed APNs token, drop
 * records that no longer fit. The queue, the store and the auth service are set up in a fixed
 * order by create(), which has to be the way a manager is made.
 */
#include "instanceid/FIRInstanceIDTokenManager.h"

#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"

namespace {
void asyncOnMain(std::function<void()> block) {
  os::dispatch::asyncMain(std::move(block));
}
}  // namespace

// The order matters. The store may call storeDidDeleteRCMScopedTokensForCheckin() while it is
// being created, and that adds to tokenOperations_, so the queue comes first; the auth service
// needs the finished store. The work is done here and not in the constructor because the delegate
// pointer can only be made once a shared_ptr owns the manager. It is weak, so the store does not
// keep its owner alive.
std::shared_ptr<FIRInstanceIDTokenManager> FIRInstanceIDTokenManager::create() {
  std::shared_ptr<FIRInstanceIDTokenManager> manager(new FIRInstanceIDTokenManager());
  manager->configureTokenOperations();
  manager->instanceIDStore_ =
      FIRInstanceIDStore::initWithDelegate(std::weak_ptr<FIRInstanceIDStoreDelegate>(manager));
  manager->authService_ = std::make_shared<FIRInstanceIDAuthService>(manager->instanceIDStore_);
  return manager;
}

FIRInstanceIDTokenManager::~FIRInstanceIDTokenManager() {
  stopAllTokenOperations();
}

void FIRInstanceIDTokenManager::configureTokenOperations() {
  tokenOperations_ =
      std::make_shared<FIRInstanceIDTokenOperationQueue>("com.rudivoze.iid.token-operations");
}

// The completion captures the store but not the manager, so a queued operation does not keep the
// manager alive and a late result never touches a destroyed one.
void FIRInstanceIDTokenManager::fetchNewTokenWithAuthorizedEntity(
    const std::string& entity, const std::string& scope, const FIRInstanceIDKeyPairPtr& keyPair,
    const os::Dictionary& options, FIRInstanceIDTokenHandler handler) {
  FIRInstanceIDLoggerDebug(14000, "Fetch new token for authorizedEntity: %s, scope: %s",
                           entity.c_str(), scope.c_str());
  auto operation = createFetchOperationWithAuthorizedEntity(entity, scope, options, keyPair);
  auto store = instanceIDStore_;
  operation->addCompletionHandler(
      [store, entity, scope, options, handler](
          FIRInstanceIDTokenOperationResult, std::optional<std::string> token, os::ErrorPtr error) {
        asyncOnMain([store, entity, scope, options, handler, token, error] {
          // A result with neither token nor error also ends here, so a handler has to test the
          // token and not rely on the error alone.
          if (error || !token) {
            if (handler) handler(std::nullopt, error);
            return;
          }
          // The app ID comes from the request's options. When it is absent there, the record is
          // saved without one, and isFresh() will report it stale.
          std::optional<std::string> appID;
          if (auto it = options.find(kFIRInstanceIDTokenOptionsRudivozeAppIDKey);
              it != options.end() && it->second.isString()) {
            appID = *it->second.getString();
          }
          auto info = std::make_shared<FIRInstanceIDTokenInfo>(
              entity, scope, *token, FIRInstanceIDCurrentAppVersion(), appID);
          info->setAPNSInfo(FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary(options));
          store->saveTokenInfo(info, [handler, token, entity, scope](os::ErrorPtr saveError) {
            // A failed save counts as a failed fetch: the caller gets the save error and not the
            // token, so a token reported as fetched has also been stored.
            if (saveError) {
              if (handler) handler(std::nullopt, saveError);
              return;
            }
            FIRInstanceIDLoggerDebug(
                14001, "Token fetch successful, token: %s, authorizedEntity: %s, scope:%s",
                kFIRInstanceIDRedactedMark, entity.c_str(), scope.c_str());
            if (handler) handler(token, nullptr);
          });
        });
      });
  tokenOperations_->addOperation(operation);
}

// No freshness check is made here; a stale record can be returned until
// checkForTokenRefreshPolicy() has dealt with it.
FIRInstanceIDTokenInfoPtr FIRInstanceIDTokenManager::cachedTokenInfoWithAuthorizedEntity(
    const std::string& entity, const std::string& scope) {
  return instanceIDStore_->tokenInfoWithAuthorizedEntity(entity, scope);
}

// The cached copy is removed before the server is asked, so a failed request does not bring the
// token back into use locally. The request is queued even when nothing was cached, as the server
// may still know the token.
void FIRInstanceIDTokenManager::deleteTokenWithAuthorizedEntity(
    const std::string& entity, const std::string& scope, const FIRInstanceIDKeyPairPtr& keyPair,
    FIRInstanceIDDeleteTokenHandler handler) {
  if (instanceIDStore_->tokenInfoWithAuthorizedEntity(entity, scope)) {
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(entity, scope);
  }
  auto operation =
      createDeleteOperationWithAuthorizedEntity(entity, scope, authService_->checkinPreferences(),
                                                keyPair, FIRInstanceIDTokenAction::DeleteToken);
  if (handler) {
    operation->addCompletionHandler(
        [handler](FIRInstanceIDTokenOperationResult, std::optional<std::string>,
                  os::ErrorPtr error) { asyncOnMain([handler, error] { handler(error); }); });
  }
  tokenOperations_->addOperation(operation);
}

// Asks the server to delete the tokens together with the instance identifier, with "*" for both
// entity and scope. The local cache is left alone; deleteAllTokensLocallyWithHandler() clears
// that.
void FIRInstanceIDTokenManager::deleteAllTokensWithKeyPair(
    const FIRInstanceIDKeyPairPtr& keyPair, FIRInstanceIDDeleteTokenHandler handler) {
  auto checkin = authService_->checkinPreferences();
  // Without check-in credentials no request is made and the handler gets no error. It is still
  // posted to the main queue, so it does not run inside the caller's own call.
  if (!checkin) {
    if (handler) asyncOnMain([handler] { handler(nullptr); });
    return;
  }
  auto operation = createDeleteOperationWithAuthorizedEntity(
      std::string("*"), std::string("*"), checkin, keyPair,
      FIRInstanceIDTokenAction::DeleteTokenAndIID);
  if (handler) {
    operation->addCompletionHandler(
        [handler](FIRInstanceIDTokenOperationResult, std::optional<std::string>,
                  os::ErrorPtr error) { asyncOnMain([handler, error] { handler(error); }); });
  }
  tokenOperations_->addOperation(operation);
}

void FIRInstanceIDTokenManager::deleteAllTokensLocallyWithHandler(
    FIRInstanceIDKeychainHandler handler) {
  instanceIDStore_->removeAllCachedTokensWithHandler(std::move(handler));
}

// Also called by the destructor, where the null tests cover a manager whose create() was cut
// short. The check-in request is stopped before the operations are cancelled.
void FIRInstanceIDTokenManager::stopAllTokenOperations() {
  if (authService_) authService_->stopCheckinRequest();
  if (tokenOperations_) tokenOperations_->cancelAllOperations();
}

// Uses the credentials passed in and not those of authService_, which is still null when the store
// calls this during create(). No entity, scope or key pair is given, and the outcome is only
// logged, as no caller is waiting for it.
void FIRInstanceIDTokenManager::storeDidDeleteRCMScopedTokensForCheckin(
    FIRInstanceIDStore&, const FIRInstanceIDCheckinPreferencesPtr& preferences) {
  auto operation = createDeleteOperationWithAuthorizedEntity(
      std::nullopt, std::nullopt, preferences, nullptr, FIRInstanceIDTokenAction::DeleteToken);
  operation->addCompletionHandler([](FIRInstanceIDTokenOperationResult, std::optional<std::string>,
                                     os::ErrorPtr error) {
    if (error) {
      FIRInstanceIDLoggerDebug(14006, "Failed to delete RCM server registrations on app reset.");
    } else {
      FIRInstanceIDLoggerDebug(14007, "Successfully deleted RCM server registrations on app reset");
    }
  });
  tokenOperations_->addOperation(operation);
}

FIRInstanceIDTokenOperationPtr FIRInstanceIDTokenManager::createFetchOperationWithAuthorizedEntity(
    const std::string& entity, const std::string& scope, const os::Dictionary& options,
    const FIRInstanceIDKeyPairPtr& keyPair) {
  // The credentials are read when the operation is created, not when its turn in the queue comes.
  return std::make_shared<FIRInstanceIDTokenFetchOperation>(
      entity, scope, options, authService_->checkinPreferences(), keyPair);
}

FIRInstanceIDTokenOperationPtr FIRInstanceIDTokenManager::createDeleteOperationWithAuthorizedEntity(
    std::optional<std::string> entity, std::optional<std::string> scope,
    const FIRInstanceIDCheckinPreferencesPtr& checkin, const FIRInstanceIDKeyPairPtr& keyPair,
    FIRInstanceIDTokenAction action) {
  return std::make_shared<FIRInstanceIDTokenDeleteOperation>(std::move(entity), std::move(scope),
                                                             checkin, keyPair, action);
}

// Stale tokens are removed, except those of the default scope, which stay cached and are reported
// through the result so that the caller can refresh them. With one stale default-scope token and
// two other stale ones, the two are removed and true is returned; with only the two, false.
bool FIRInstanceIDTokenManager::checkForTokenRefreshPolicy() {
  bool refreshDefault = false;
  std::vector<FIRInstanceIDTokenInfoPtr> stale;
  for (const auto& info : instanceIDStore_->cachedTokenInfos()) {
    if (info->isFresh()) continue;
    if (info->scope() == kFIRInstanceIDDefaultScope) {
      refreshDefault = true;
    } else {
      stale.push_back(info);
    }
    FIRInstanceIDLoggerDebug(
        14012, "Invalidating cached token for %s (%s) due to token is no longer fresh.",
        info->authorizedEntity().c_str(), info->scope().c_str());
  }
  for (const auto& info : stale) {
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(info->authorizedEntity(),
                                                            info->scope());
  }
  return refreshDefault;
}

std::vector<FIRInstanceIDTokenInfoPtr> FIRInstanceIDTokenManager::updateTokensToAPNSDeviceToken(
    const os::Data& token, bool isSandbox) {
  auto info = std::make_shared<FIRInstanceIDAPNSInfo>(token, isSandbox);
  {
    // Comparing and replacing under one lock lets only one of two simultaneous calls with the same
    // new token go on to the sweep. The lock is released before the store is used, so storage work
    // does not hold up other callers.
    std::lock_guard lock(apnsMutex_);
    if (info->isEqualToAPNSInfo(currentAPNSInfo_)) return {};
    currentAPNSInfo_ = info;
  }
  std::vector<FIRInstanceIDTokenInfoPtr> invalidated;
  for (const auto& cached : instanceIDStore_->cachedTokenInfos()) {
    // A record without APNs info counts as a mismatch. Of three tokens, one registered with the
    // new info, one with an older one and one with none, the last two are removed and returned.
    // Unlike in checkForTokenRefreshPolicy(), the default scope gets no exception.
    if (cached->APNSInfo() && cached->APNSInfo()->isEqualToAPNSInfo(info)) continue;
    FIRInstanceIDLoggerDebug(14011,
                             "Invalidating cached token for %s (%s) due to APNs token change.",
                             cached->authorizedEntity().c_str(), cached->scope().c_str());
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(cached->authorizedEntity(),
                                                            cached->scope());
    // The removed record is handed back because its entity and scope can no longer be looked up in
    // the cache.
    invalidated.push_back(cached);
  }
  return invalidated;
}
