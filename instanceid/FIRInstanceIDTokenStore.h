// FIRInstanceIDTokenStore: the token cache in the keychain, one generic
// password per (entity, scope): service "entity:scope", account the bundle
// identifier, data the keyed archive of the token info. An item that is there
// but is no token info counts as absent; a keychain that cannot be read (for
// now, or for damage) does not: the read answers its error, and no token is
// saved over one that could not be read.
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
  // Null when no token is stored, or when the keychain cannot be read:
  // then `error` says so (a keychain error with its status).
  FIRInstanceIDTokenInfoPtr tokenInfoWithAuthorizedEntity(const std::string& entity,
                                                          const std::string& scope,
                                                          os::ErrorPtr* error = nullptr);
  std::vector<FIRInstanceIDTokenInfoPtr> cachedTokenInfos();
  static FIRInstanceIDTokenInfoPtr tokenInfoFromKeychainItem(const std::optional<os::Data>& item);
  // Stamps the info's cache time with now, then writes it. When the stored
  // token of its entity and scope cannot be read, nothing is written (it may
  // hold one) and the handler gets the keychain's error.
  void saveTokenInfo(const FIRInstanceIDTokenInfoPtr& info, FIRInstanceIDKeychainHandler handler);
  void removeTokenWithAuthorizedEntity(const std::string& entity, const std::string& scope);
  void removeAllTokensWithHandler(FIRInstanceIDKeychainHandler handler);

  const std::shared_ptr<FIRInstanceIDAuthKeychain>& keychain() const { return keychain_; }

 private:
  std::shared_ptr<FIRInstanceIDAuthKeychain> keychain_;
};
