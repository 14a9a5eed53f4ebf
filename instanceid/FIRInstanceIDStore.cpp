#include "instanceid/FIRInstanceIDStore.h"

#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/Strings.h"

std::shared_ptr<FIRInstanceIDStore> FIRInstanceIDStore::initWithDelegate(
    std::weak_ptr<FIRInstanceIDStoreDelegate> delegate) {
  return initWithCheckinStore(std::make_shared<FIRInstanceIDCheckinStore>(
                                  kFIRInstanceIDCheckinFileName, kFIRInstanceIDSubDirectoryName),
                              FIRInstanceIDTokenStore::defaultStore(), std::move(delegate));
}

std::shared_ptr<FIRInstanceIDStore> FIRInstanceIDStore::initWithCheckinStore(
    std::shared_ptr<FIRInstanceIDCheckinStore> checkinStore,
    std::shared_ptr<FIRInstanceIDTokenStore> tokenStore,
    std::weak_ptr<FIRInstanceIDStoreDelegate> delegate) {
  std::shared_ptr<FIRInstanceIDStore> store(new FIRInstanceIDStore());
  store->checkinStore_ = std::move(checkinStore);
  store->tokenStore_ = std::move(tokenStore);
  store->delegate_ = std::move(delegate);
  store->resetCredentialsIfNeeded();
  return store;
}

void FIRInstanceIDStore::resetCredentialsIfNeeded() {
  if (checkinStore_->hasCheckinPlist()) {
    checkinStore_->migrateCheckinItemIfNeeded();
    return;
  }
  auto old = checkinStore_->cachedCheckinPreferences();
  if (!old) return;
  std::weak_ptr<FIRInstanceIDStore> weakSelf = weak_from_this();
  auto delegate = delegate_;
  checkinStore_->removeCheckinPreferencesWithHandler([weakSelf, delegate, old](os::ErrorPtr error) {
    if (!error) {
      FIRInstanceIDLoggerDebug(13002,
                               "Removed cached checkin preferences from Keychain because this is a "
                               "fresh install.");
    } else {
      FIRInstanceIDLoggerError(13003,
                               "Couldn't remove cached checkin preferences for a fresh install. "
                               "Error: %s",
                               error->localizedDescription().c_str());
    }
    if (!old->deviceID().empty() && !old->secretToken().empty()) {
      FIRInstanceIDLoggerDebug(13006, "App reset detected. Will delete server registrations.");
      auto self = weakSelf.lock();
      if (auto d = delegate.lock(); d && self)
        d->storeDidDeleteRCMScopedTokensForCheckin(*self, old);
    } else {
      FIRInstanceIDLoggerDebug(13009,
                               "App reset detected but no valid checkin auth preferences found. "
                               "Will not delete server registrations.");
    }
  });
}

FIRInstanceIDTokenInfoPtr FIRInstanceIDStore::tokenInfoWithAuthorizedEntity(
    const std::string& entity, const std::string& scope) {
  if (entity.empty() || scope.empty()) return nullptr;
  return tokenStore_->tokenInfoWithAuthorizedEntity(entity, scope);
}

std::vector<FIRInstanceIDTokenInfoPtr> FIRInstanceIDStore::cachedTokenInfos() {
  return tokenStore_->cachedTokenInfos();
}

void FIRInstanceIDStore::saveTokenInfo(const FIRInstanceIDTokenInfoPtr& info,
                                       FIRInstanceIDKeychainHandler handler) {
  tokenStore_->saveTokenInfo(info, std::move(handler));
}

void FIRInstanceIDStore::removeCachedTokenWithAuthorizedEntity(const std::string& entity,
                                                               const std::string& scope) {
  if (entity.empty() || scope.empty()) {
    FIRInstanceIDLoggerError(13012, "Will not delete token with invalid entity: %s, scope: %s",
                             entity.c_str(), scope.c_str());
    return;
  }
  tokenStore_->removeTokenWithAuthorizedEntity(entity, scope);
}

void FIRInstanceIDStore::removeAllCachedTokensWithHandler(FIRInstanceIDKeychainHandler handler) {
  tokenStore_->removeAllTokensWithHandler(std::move(handler));
}

void FIRInstanceIDStore::saveCheckinPreferences(
    const FIRInstanceIDCheckinPreferencesPtr& preferences, FIRInstanceIDKeychainHandler handler) {
  checkinStore_->saveCheckinPreferences(preferences, std::move(handler));
}

FIRInstanceIDCheckinPreferencesPtr FIRInstanceIDStore::cachedCheckinPreferences() {
  return checkinStore_->cachedCheckinPreferences();
}

void FIRInstanceIDStore::removeCheckinPreferencesWithHandler(FIRInstanceIDKeychainHandler handler) {
  checkinStore_->removeCheckinPreferencesWithHandler([handler](os::ErrorPtr error) {
    if (handler) handler(error);
  });
}

bool FIRInstanceIDStore::hasSubDirectory(const std::string& name) {
  return os::FileManager::isDirectory(pathForSupportSubDirectory(name));
}

std::string FIRInstanceIDStore::supportedDirectory() {
  return os::Container::applicationSupport();
}

std::string FIRInstanceIDStore::pathForSupportSubDirectory(const std::string& name) {
  return os::FileManager::join(supportedDirectory(), name);
}

bool FIRInstanceIDStore::createSubDirectory(const std::string& name) {
  std::string path = pathForSupportSubDirectory(name);
  if (os::FileManager::exists(path)) {
    if (os::FileManager::isDirectory(path)) return true;
    FIRInstanceIDLoggerError(13001, "Found file instead of directory at %s", path.c_str());
    return false;
  }
  os::ErrorPtr error;
  if (!os::FileManager::createDirectories(path, &error)) {
    FIRInstanceIDLoggerError(13000, "Cannot create directory %s, error: %s", path.c_str(),
                             error ? error->localizedDescription().c_str() : "");
    return false;
  }
  return true;
}

bool FIRInstanceIDStore::removeSubDirectory(const std::string& name, os::ErrorPtr* error) {
  std::string path = pathForSupportSubDirectory(name);
  if (!os::FileManager::exists(path)) return true;
  return os::FileManager::remove(path, error);
}
