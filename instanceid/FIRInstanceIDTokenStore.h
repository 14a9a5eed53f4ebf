// FIRInstanceIDTokenStore: the token cache in the keychain, one generic
// password per (entity, scope): service "entity:scope", account the bundle
// identifier, data the keyed archive of the token info. Unreadable items
// count as absent.
#pragma once

#include <memory>
#include <vector>

#include "instanceid/FIRInstanceIDAuthKeychain.h"
#include "instanceid/FIRInstanceIDTokenInfo.h"

inline constexpr const char* kFIRInstanceIDTokenKeychainId = "com.rudivoze.iid.tokens";

class FIRInstanceIDTokenStore {
 public:
  static std::shared_ptr<FIRInstanceIDTokenStore> defaultStore();
  explicit FIRInstanceIDTokenStore(std::shared_ptr<FIRInstanceIDAuthKeychain> keychain)
      : keychain_(std::move(keychain)) {}

  static std::string serviceKeyForAuthorizedEntity(const std::string& entity,
                                                   const std::string& scope);
  FIRInstanceIDTokenInfoPtr tokenInfoWithAuthorizedEntity(const std::string& entity,
                                                          const std::string& scope);
  std::vector<FIRInstanceIDTokenInfoPtr> cachedTokenInfos();
  static FIRInstanceIDTokenInfoPtr tokenInfoFromKeychainItem(const std::optional<os::Data>& item);
  // Stamps the info's cache time with now, then writes it.
  void saveTokenInfo(const FIRInstanceIDTokenInfoPtr& info, FIRInstanceIDKeychainHandler handler);
  void removeTokenWithAuthorizedEntity(const std::string& entity, const std::string& scope);
  void removeAllTokensWithHandler(FIRInstanceIDKeychainHandler handler);

  const std::shared_ptr<FIRInstanceIDAuthKeychain>& keychain() const { return keychain_; }

 private:
  std::shared_ptr<FIRInstanceIDAuthKeychain> keychain_;
};
