/*
 * Keeps one date per product identifier in a preferences suite, with the identifier itself as the
 * key.
 */
#include "measurement/engine/APMPurchaseDatesStore.h"

#include "measurement/runtime/APMUserDefaults.h"
#include "os/foundation/Value.h"

std::shared_ptr<APMPurchaseDatesStore> APMPurchaseDatesStore::sharedInstance() {
  // Allocated and never deleted, so the instance remains usable while other statics are destroyed
  // at exit.
  static const auto& instance = *new auto(std::make_shared<APMPurchaseDatesStore>(
      APMUserDefaults::make(std::string(kAPMPurchaseDatesSuiteName))));
  return instance;
}

std::optional<double> APMPurchaseDatesStore::dateForProduct(
    std::string_view productIdentifier) const {
  const os::Value value = defaults_->objectForKey(productIdentifier);
  // An entry that is not a date counts as no entry.
  if (const auto* date = value.getDate()) return date->secondsSince1970;
  return std::nullopt;
}

void APMPurchaseDatesStore::setDate(double secondsSince1970, std::string_view productIdentifier) {
  defaults_->setObject(os::Value(os::Date{secondsSince1970}), productIdentifier);
  defaults_->synchronize();
}
