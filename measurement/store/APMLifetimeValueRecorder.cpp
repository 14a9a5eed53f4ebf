/*
 * Adds the amount of one purchase event to a running total per currency, stored as a user
 * attribute. Currency and value are checked first, the value is brought to whole micros, and the
 * stored totals are then read to find the one to add to. A currency without a total may push out
 * an old one before the new sum is written. Nothing is kept between calls, so the database passed
 * in holds all the state.
 */
#include "measurement/store/APMLifetimeValueRecorder.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMUserAttribute.h"
#include "os/foundation/Value.h"

namespace {

constexpr const char* kLifetimeValuePrefix = "_ltv_";
// 2^63: every double in [-2^63, 2^63) converts to a signed 64-bit integer.
constexpr double kInt64Bound = 9223372036854775808.0;

APMMonitor& ltvMonitor() {
  return *APMMonitor::shared();
}

// The test is written in this negated form so that NaN, for which every comparison is false, is
// refused along with infinities and values out of range; casting those would be undefined. -2^63
// fits and is accepted, 2^63 is one too many. A fraction would be cut off, so callers round or
// truncate first.
std::optional<int64_t> int64FromWholeDouble(double value) {
  if (!(value >= -kInt64Bound && value < kInt64Bound)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Changes only the bytes a to z, whatever the locale, and leaves multi-byte characters alone. It
// makes "usd" and "USD" share one total.
std::string upperASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A missing or null parameter gives a null context, so the same log call serves both an absent
// parameter and one of the wrong type.
APMMonitorContext parameterContext(const APMParameters& parameters, const char* name) {
  auto it = parameters.find(name);
  if (it == parameters.end() || !it->second) return nullptr;
  return it->second->description();
}

}  // namespace

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || event.name() == "ecommerce_purchase";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database,
                                                             const APMEvent& event) {
  if (!isPurchaseEvent(event)) return true;
  const APMParameters& parameters = event.parameters();
  auto currencyIt = parameters.find("currency");
  std::optional<std::string> currency;
  if (currencyIt != parameters.end() && currencyIt->second && currencyIt->second->isString()) {
    currency = currencyIt->second->stringValue();
  }
  if (!currency || apm_UTF32Length(*currency) != 3) {
    ltvMonitor().logWithLevel(1, 22000, "Cannot record transaction with invalid currency code",
                              parameterContext(parameters, "currency"));
    return true;
  }
  auto valueIt = parameters.find("value");
  if (valueIt == parameters.end() || !valueIt->second ||
      !(valueIt->second->isDouble() || valueIt->second->isInt64())) {
    ltvMonitor().logWithLevel(1, 22001, "Cannot record transaction with invalid transaction value",
                              parameterContext(parameters, "value"));
    return true;
  }
  const APMValue& value = *valueIt->second;

  std::optional<int64_t> amount;
  // Currency units become micros here, so 4.99 gives 4990000. The product is rounded because many
  // decimal prices have no exact double, and truncating one that lands just below the whole number
  // would lose a micro.
  if (event.name() == "ecommerce_purchase") {
    double units = value.isDouble() ? value.doubleValue() : static_cast<double>(value.int64Value());
    amount = int64FromWholeDouble(std::round(units * 1000000.0));
  } else if (value.isInt64()) {
    // Already micros: an integer is taken as it is, without a lossy detour
    // through a double.
    amount = value.int64Value();
  } else {
    // A fraction of a micro is dropped towards zero: 1500.7 counts as 1500.
    amount = int64FromWholeDouble(std::trunc(value.doubleValue()));
  }
  if (!amount) {
    ltvMonitor().logWithLevel(1, 22002,
                              "Cannot record transaction with value that is out of bounds");
    return false;
  }

  std::string name = kLifetimeValuePrefix + upperASCII(*currency);
  os::ErrorPtr error;
  // A failed query must stay distinct from an empty list. Treated as empty, it would make this
  // amount the whole total and overwrite the sum already stored.
  auto existing = database.allLifetimeValueUserAttributes(&error);
  if (!existing) {
    ltvMonitor().logWithLevel(1, 22003, "Failed to query all Lifetime Value User properties. Error",
                              error);
    return false;
  }
  // Stands as it is for the first purchase in a currency; otherwise the loop replaces it with the
  // sum, for example 4990000 + 1000000 = 5990000.
  int64_t total = *amount;
  bool found = false;
  for (const auto& attribute : *existing) {
    if (attribute->name() != name) continue;
    found = true;
    const APMValue& old = *attribute->value();
    std::optional<int64_t> oldTotal = old.isDouble()
                                          ? int64FromWholeDouble(std::trunc(old.doubleValue()))
                                          : std::optional<int64_t>(old.int64Value());
    // The builtin stores a wrapped sum in total even when it reports overflow, so total must not
    // be used after that; returning here leaves the stored total unchanged.
    if (!oldTotal || __builtin_add_overflow(*oldTotal, *amount, &total)) {
      ltvMonitor().logWithLevel(1, 22002,
                                "Cannot record transaction with value that is out of bounds");
      return false;
    }
    break;
  }
  auto attribute = APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(total),
                                                    os::Date::now().secondsSince1970);
  // Checked before the eviction below, so a refused name never costs another currency its total.
  if (!attribute) {
    // A currency that makes no valid property name is no usable currency.
    ltvMonitor().logWithLevel(1, 22000, "Cannot record transaction with invalid currency code",
                              parameterContext(parameters, "currency"));
    return true;
  }
  if (!found) {
    auto limit = static_cast<size_t>(APMMeasurement::remoteConfig()->maxTrackedCurrencies());
    // back() is taken as the total set longest ago, so this depends on the query's order. The
    // emptiness test keeps back() from being called on an empty list when the limit is 0.
    if (existing->size() >= limit && !existing->empty()) {
      const std::string& oldest = existing->back()->name();
      if (!database.deleteUserAttributeWithName(oldest, &error)) {
        ltvMonitor().logWithLevel(1, 22004,
                                  "Unable to delete Lifetime Value User property. Name, error",
                                  APMUserPropertyNameDescription(oldest), error);
        return false;
      }
    }
  }
  // A delete may already have been made above, so a failure must answer false: the caller's
  // rollback then also restores the dropped total.
  if (!database.updateUserAttribute(attribute.get(), &error)) {
    ltvMonitor().logWithLevel(1, 22005,
                              "Unable to upsert Lifetime Value User Attribute in database. Name, "
                              "error",
                              APMUserPropertyNameDescription(name), error);
    return false;
  }
  ltvMonitor().logWithLevel(
      7, 22006, "Lifetime value has been updated in database",
      APMMonitorContext::object("APMUserAttribute", name + " = " + std::to_string(total)));
  return true;
}
