/*
 * Maps an entity and scope to one keychain item and converts between that item and a token info
 * object. Reading, saving and removing build the item's service name with the same function and
 * use the app identifier as account, so they meet on the same item. Saving reads first, to learn
 * whether the keychain can be read at all. The store keeps no copy in memory, so each lookup goes
 * to the keychain object.
 */
#include "instanceid/FIRInstanceIDTokenStore.h"

#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"

// Makes a new store on each call; the stores share the keychain identifier, not an object.
std::shared_ptr<FIRInstanceIDTokenStore> FIRInstanceIDTokenStore::defaultStore() {
  return std::make_shared<FIRInstanceIDTokenStore>(
      std::make_shared<FIRInstanceIDAuthKeychain>(kFIRInstanceIDTokenKeychainId));
}

// Entity "123" and scope "abc" give "123:abc". Changing this format would leave tokens saved
// earlier out of reach of single lookups.
std::string FIRInstanceIDTokenStore::serviceKeyForAuthorizedEntity(const std::string& entity,
                                                                   const std::string& scope) {
  return entity + ":" + scope;
}

FIRInstanceIDTokenInfoPtr FIRInstanceIDTokenStore::tokenInfoWithAuthorizedEntity(
    const std::string& entity, const std::string& scope, os::ErrorPtr* error) {
  os::ErrorPtr readError;
  auto item = keychain_->dataForService(serviceKeyForAuthorizedEntity(entity, scope),
                                        FIRInstanceIDAppIdentifier(), &readError);
  // Written on every call, so a successful read clears an error left from before. Null with no
  // error means that no usable token is stored.
  if (error) *error = readError;
  if (!item) return nullptr;
  return tokenInfoFromKeychainItem(item);
}

// Items that cannot be parsed are logged and left out, so the list may be shorter than the number
// of stored items.
std::vector<FIRInstanceIDTokenInfoPtr> FIRInstanceIDTokenStore::cachedTokenInfos() {
  std::vector<FIRInstanceIDTokenInfoPtr> infos;
  for (const auto& item : keychain_->itemsMatchingService("*", FIRInstanceIDAppIdentifier())) {
    if (auto info = tokenInfoFromKeychainItem(item)) infos.push_back(info);
  }
  return infos;
}

FIRInstanceIDTokenInfoPtr FIRInstanceIDTokenStore::tokenInfoFromKeychainItem(
    const std::optional<os::Data>& item) {
  if (!item) return nullptr;
  auto info = FIRInstanceIDTokenInfo::fromArchivedData(*item);
  if (!info) {
    FIRInstanceIDLoggerDebug(15015,
                             "Unable to parse token info from Keychain item; item was in an "
                             "invalid format");
  }
  return info;
}

void FIRInstanceIDTokenStore::saveTokenInfo(const FIRInstanceIDTokenInfoPtr& info,
                                            FIRInstanceIDKeychainHandler handler) {
  os::ErrorPtr readError;
  // Only the error matters here. A token found is dropped, and the write below replaces it.
  tokenInfoWithAuthorizedEntity(info->authorizedEntity(), info->scope(), &readError);
  if (readError) {
    FIRInstanceIDLoggerError(15016,
                             "Token not saved for authorizedEntity: %s, scope: %s: the stored one "
                             "cannot be read: %s",
                             info->authorizedEntity().c_str(), info->scope().c_str(),
                             readError->localizedDescription().c_str());
    if (handler) handler(readError);
    return;
  }
  // Must come before archivedData(), so that the archive contains the new time. It changes the
  // caller's object too, but only once the read check has passed.
  info->setCacheTime(os::Date::now());
  keychain_->setData(info->archivedData(),
                     serviceKeyForAuthorizedEntity(info->authorizedEntity(), info->scope()), "",
                     FIRInstanceIDAppIdentifier(), std::move(handler));
}

// Passes no handler, so the caller does not learn how the removal went.
void FIRInstanceIDTokenStore::removeTokenWithAuthorizedEntity(const std::string& entity,
                                                              const std::string& scope) {
  keychain_->removeItemsMatchingService(serviceKeyForAuthorizedEntity(entity, scope),
                                        FIRInstanceIDAppIdentifier(), nullptr);
}

void FIRInstanceIDTokenStore::removeAllTokensWithHandler(FIRInstanceIDKeychainHandler handler) {
  keychain_->removeItemsMatchingService("*", FIRInstanceIDAppIdentifier(), std::move(handler));
}
