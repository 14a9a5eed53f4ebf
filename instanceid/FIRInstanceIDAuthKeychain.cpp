/*
 * Keeps a memory cache, by service and then account, in front of the shared keychain. Reads of an
 * exact pair try the cache first and fill it from the keychain; writes and removals change the
 * cache under the lock and then pass the work on to the keychain. The lock is released before each
 * keychain call, so a read has to look at the cache again once its query returns.
 */
#include "instanceid/FIRInstanceIDAuthKeychain.h"

#include "instanceid/FIRInstanceIDError.h"

using namespace os::security;

namespace {
constexpr const char* kWildcard = "*";
constexpr int64_t kErrSecNoSuchAttr = -1301;
}  // namespace

FIRInstanceIDAuthKeychain::FIRInstanceIDAuthKeychain(std::string generic)
    : generic_(std::move(generic)) {}

os::Dictionary FIRInstanceIDAuthKeychain::keychainQueryForService(const std::string& service,
                                                                  const std::string& account,
                                                                  const std::string& generic) {
  os::Dictionary q{{kSecClass, os::Value(kSecClassGenericPassword)}};
  // A wildcard is expressed by leaving the attribute out, so the query matches every value of it.
  // Service "S" with account "*" gives a query with the class, the generic attribute and the
  // service only.
  if (!generic.empty() && generic != kWildcard) q[kSecAttrGeneric] = os::Value(generic);
  if (!account.empty() && account != kWildcard) q[kSecAttrAccount] = os::Value(account);
  if (!service.empty() && service != kWildcard) q[kSecAttrService] = os::Value(service);
  return q;
}

os::Dictionary FIRInstanceIDAuthKeychain::keychainQueryForService(
    const std::string& service, const std::string& account) const {
  return keychainQueryForService(service, account, generic_);
}

std::vector<os::Data> FIRInstanceIDAuthKeychain::itemsMatchingService(const std::string& service,
                                                                      const std::string& account,
                                                                      os::ErrorPtr* error) {
  if (error) *error = nullptr;
  bool wildcard = service == kWildcard || account == kWildcard;
  if (!wildcard) {
    std::lock_guard lock(mu_);
    auto s = cache_.find(service);
    if (s != cache_.end()) {
      auto a = s->second.find(account);
      // An empty list counts as a hit too: it records that nothing was found.
      if (a != s->second.end()) return a->second;
    }
  }
  os::Dictionary q = keychainQueryForService(service, account);
  q[kSecReturnData] = os::Value(true);
  q[kSecReturnAttributes] = os::Value(true);
  q[kSecMatchLimit] = os::Value(kSecMatchLimitAll);
  OSStatus status = errSecSuccess;
  auto result = FIRInstanceIDKeychain::sharedInstance().itemWithQuery(q, &status);
  if (FIRInstanceIDKeychainReadFailed(status)) {
    if (error) *error = FIRInstanceIDKeychainError(status);
    return {};
  }
  std::vector<os::Data> items;
  if (result) {
    if (const os::Array* list = result->getArray()) {
      for (const auto& item : *list) {
        // Entries without data bytes are skipped, and a result that is not an array gives an empty
        // list.
        if (const os::Value* d = item.find(kSecValueData); d && d->getData()) {
          items.push_back(*d->getData());
        }
      }
    }
  }
  if (!wildcard) {
    std::lock_guard lock(mu_);
    // A write that raced this read wins: keep what it put in the cache.
    auto& slot = cache_[service];
    // If the query read old data A while setData() cached B, the account is already in the slot,
    // so B stays and is also what this call returns.
    if (!slot.count(account)) slot[account] = items;
    return slot[account];
  }
  return items;
}

std::optional<os::Data> FIRInstanceIDAuthKeychain::dataForService(const std::string& service,
                                                                  const std::string& account,
                                                                  os::ErrorPtr* error) {
  auto items = itemsMatchingService(service, account, error);
  if (items.empty()) return std::nullopt;
  return items.front();
}

void FIRInstanceIDAuthKeychain::removeItemsMatchingService(const std::string& service,
                                                           const std::string& account,
                                                           FIRInstanceIDKeychainHandler handler) {
  {
    std::lock_guard lock(mu_);
    // The cache is keyed by service first, so a wildcard service drops all of it, even when the
    // account is exact. That costs later reads a new query, nothing more.
    if (service == kWildcard) {
      cache_.clear();
    } else if (account == kWildcard) {
      auto s = cache_.find(service);
      if (s != cache_.end()) s->second.clear();
    } else {
      // The exact pair keeps an empty entry, which later reads take as a known miss; the wildcard
      // branches drop entries instead, so later reads query again.
      cache_[service][account].clear();
    }
  }
  FIRInstanceIDKeychain::sharedInstance().removeItemWithQuery(
      keychainQueryForService(service, account), std::move(handler));
}

void FIRInstanceIDAuthKeychain::setData(const os::Data& data, const std::string& service,
                                        const std::string& accessibility,
                                        const std::string& account,
                                        FIRInstanceIDKeychainHandler handler) {
  if (service == kWildcard || account == kWildcard) {
    // Refused before the cache is touched; the handler runs here, before setData() returns.
    if (handler) handler(FIRInstanceIDKeychainError(kErrSecNoSuchAttr));
    return;
  }
  os::Dictionary query = keychainQueryForService(service, account);
  std::string access =
      accessibility.empty() ? kSecAttrAccessibleAlwaysThisDeviceOnly : accessibility;
  // Data and accessibility go only into the item to add. In the query they would narrow the match,
  // and an old item with other values would not be found for replacement.
  os::Dictionary add = query;
  add[kSecValueData] = os::Value(data);
  add[kSecAttrAccessible] = os::Value(access);
  {
    std::lock_guard lock(mu_);
    cache_[service][account] = {data};
  }
  // Removal and addition run as one step on the keychain's serial queue, so
  // two writes of one item in a row leave exactly the later one.
  FIRInstanceIDKeychain::sharedInstance().replaceItemWithQuery(
      std::move(query), data.empty() ? os::Dictionary() : std::move(add), std::move(handler));
}
