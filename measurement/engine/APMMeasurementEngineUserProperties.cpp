// The engine's side of user properties: set and remove on the worker queue
// with the per-origin limits, the read queries and the ad-personalization
// verdict.
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMErrorEvents.h"
#include "measurement/store/APMNameTables.h"
#include "os/foundation/Bundle.h"

namespace {

APMMonitor& propertyMonitor() {
  return *APMMonitor::shared();
}

// Used only in log lines; an attribute without a value reads "nil" there instead of being
// dereferenced.
std::string valueText(const APMUserAttribute& attribute) {
  return attribute.value() ? attribute.value()->description() : "nil";
}

}  // namespace

// The calling thread does no more than the null check and the scheduling. The limits and the write
// belong to setUserAttributeOnWorkerQueue, so a refused or failed set shows up in the log and
// never in a result to the caller.
void APMMeasurementEngine::setUserAttribute(std::shared_ptr<APMUserAttribute> attribute) {
  if (!attribute) {
    propertyMonitor().logWithLevel(4, 23079, "Attempted to set nil user property");
    return;
  }
  // A weak reference keeps a queued block from prolonging the engine's life. If the engine is gone
  // when the block runs, the set is dropped without a log line.
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2763", [weak, attribute] {
    if (auto self = weak.lock()) self->setUserAttributeOnWorkerQueue(attribute);
  });
}

// May run more than once for the same attribute, because the blocks given to holdUntilStoreOpens
// start it again from the top. Whatever is added here must stand being repeated.
void APMMeasurementEngine::setUserAttributeOnWorkerQueue(
    std::shared_ptr<APMUserAttribute> attribute) {
  if (!attribute) return;
  // enabled_ is tested first, so a disabled engine holds nothing back and falls through to the log
  // line below. When the work is held, this pass must end here, or the property would be set now
  // and again later.
  if (enabled_ &&
      holdUntilStoreOpens(false, [this, attribute] { setUserAttributeOnWorkerQueue(attribute); })) {
    return;
  }
  if (!enabled_ || !database_) {
    propertyMonitor().logWithLevel(7, 23081, "Analytics is disabled. User property not set");
    return;
  }
  // The mark has to be taken before the transaction, so that storeStoppedSince below covers a stop
  // that happens during it.
  const uint64_t faultMark = storeFaultMark();
  // A failed transaction alone is no reason to try again: a property refused at the limit also
  // ends in false. Only a store that stopped since the mark gets the set held for later.
  if (!database_->performTransaction(
          [&] { return setUserPropertyInDatabaseOnWorkerQueue(*attribute); }) &&
      storeStoppedSince(faultMark)) {
    // The file takes no writes for now: set once it does.
    holdUntilStoreOpens(false, [this, attribute] { setUserAttributeOnWorkerQueue(attribute); });
  }
}

// The existence check, the count and the write run inside one transaction of the caller, so the
// count that admits a new property still holds when it is written. False tells that transaction
// the set did not go through; the reason is logged here.
bool APMMeasurementEngine::setUserPropertyInDatabaseOnWorkerQueue(
    const APMUserAttribute& attribute) {
  APMMonitor& monitor = propertyMonitor();
  const std::string name = APMUserPropertyNameDescription(attribute.name());
  monitor.logWithLevel(7, 23080, "Setting user property. Name, value", name, valueText(attribute));
  os::ErrorPtr error;
  // The result has three states: empty when the query failed, false when no property has this
  // name, true when one does. Hence the separate tests of exists and *exists.
  auto exists = database_->containsUserAttributeWithName(attribute.name(), &error);
  if (!exists) {
    monitor.logWithLevel(1, 23082, "Unable to query existence of user property. Name, error", name,
                         error);
    return false;
  }
  // Only a new name is held to the limit. Giving an existing property another value adds no entry,
  // so it works even when the limit is reached.
  if (!*exists) {
    // Public properties share one count that takes no origin; the others are counted for their own
    // origin.
    auto count = attribute.isPublic()
                     ? database_->publicUserAttributeCount(&error)
                     : database_->userAttributeCountForOrigin(attribute.origin(), &error);
    if (!count) {
      monitor.logWithLevel(1, 23083, "Unable to query user property count. Origin, error",
                           attribute.origin(), error);
      return false;
    }
    // The count is taken before the new property is added, hence >= and not >. With
    // kMaxUserProperties - 1 stored, one more is accepted; with kMaxUserProperties stored, it is
    // refused.
    if (*count >= kMaxUserProperties) {
      monitor.logWithLevel(4, 23084,
                           "Unable to set user property. Reached limit on set user properties for "
                           "origin. Origin, name, value",
                           attribute.origin(), name, valueText(attribute));
      // Of the ways to fail here, only the limit also records an error event; failed queries and
      // writes go to the monitor alone.
      APMLogErrorEvent(9);
      return false;
    }
  }
  if (!database_->updateUserAttribute(&attribute, &error)) {
    monitor.logWithLevel(1, 23085, "Unable to set user property. Name, value, error", name,
                         valueText(attribute), error);
    return false;
  }
  monitor.logWithLevel(7, 23087, "User property set. Name, value", name, valueText(attribute));
  return true;
}

// Works like setUserAttribute: null is refused on the calling thread, and the rest happens on the
// worker queue if the engine still exists by then.
void APMMeasurementEngine::removeUserAttribute(std::shared_ptr<APMUserAttribute> attribute) {
  if (!attribute) {
    propertyMonitor().logWithLevel(4, 23074, "Attempted to remove nil user property");
    return;
  }
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2719", [weak, attribute] {
    if (auto self = weak.lock()) self->removeUserAttributeOnWorkerQueue(attribute);
  });
}

// Only the attribute's name decides what is deleted; its value and origin play no part. Like the
// set, this may start again from the top once the store opens.
void APMMeasurementEngine::removeUserAttributeOnWorkerQueue(
    std::shared_ptr<APMUserAttribute> attribute) {
  APMMonitor& monitor = propertyMonitor();
  if (!attribute) return;
  if (enabled_ && holdUntilStoreOpens(
                      false, [this, attribute] { removeUserAttributeOnWorkerQueue(attribute); })) {
    return;
  }
  const std::string name = APMUserPropertyNameDescription(attribute->name());
  monitor.logWithLevel(7, 23075, "Removing user property. Name", name);
  if (!enabled_ || !database_) {
    monitor.logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  os::ErrorPtr error;
  // Taken before the delete for the same reason as in the set: a stop during the delete must count
  // as later than the mark.
  const uint64_t faultMark = storeFaultMark();
  if (!database_->deleteUserAttributeWithName(attribute->name(), &error)) {
    // Tested before the error is logged, so a removal that is merely put off is not reported as
    // failed.
    if (storeStoppedSince(faultMark)) {
      // The file takes no writes for now: removed once it does.
      holdUntilStoreOpens(false,
                          [this, attribute] { removeUserAttributeOnWorkerQueue(attribute); });
      return;
    }
    monitor.logWithLevel(1, 23077, "Unable to remove user property. Name, error", name, error);
  } else {
    monitor.logWithLevel(7, 23078, "User property removed. Name", name);
  }
}

// The callback gets null when there is no such property, but also when the query failed, the
// engine is gone or it has no database, so a caller cannot tell these apart. Reads are not held
// until the store opens, unlike set and remove.
void APMMeasurementEngine::userAttributeWithName(
    const std::string& name, std::function<void(std::shared_ptr<APMUserAttribute>)> callback) {
  if (!callback) {
    propertyMonitor().logWithLevel(1, 23088, "userAttributeWithName callback is nil");
    return;
  }
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2881", [weak, name, callback] {
    std::shared_ptr<APMUserAttribute> attribute;
    auto self = weak.lock();
    if (self && self->database_) {
      os::ErrorPtr error;
      attribute = self->database_->userAttributeWithName(name, &error);
      // Null without an error just means that the property is not set, which is not worth a log
      // line.
      if (!attribute && error) {
        propertyMonitor().logWithLevel(1, 23089, "Unable to get user attribute by name. Name",
                                       APMUserPropertyNameDescription(name));
      }
    }
    // The callback runs on a global queue, so a slow one does not hold up the worker queue.
    os::dispatch::Queue::global()->async([callback, attribute] { callback(attribute); });
  });
}

// Calls back with an empty dictionary when the engine, its database or the query fails. As with
// userAttributeWithName, nothing waits for the store to open.
void APMMeasurementEngine::userPropertiesIncludingInternal(
    bool includingInternal, std::function<void(os::Dictionary)> callback) {
  if (!callback) {
    propertyMonitor().logWithLevel(1, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2931", [weak, includingInternal,
                                                                   callback] {
    os::Dictionary result;
    auto self = weak.lock();
    if (self && self->database_) {
      os::ErrorPtr error;
      auto attributes = self->database_->userAttributesIncludingInternal(includingInternal, &error);
      if (error) {
        propertyMonitor().logWithLevel(1, 23091, "Unable to retrieve user properties. Error",
                                       error);
        // Drops whatever was read before the error, so the callback does not get a partial set
        // that looks complete.
        attributes.clear();
      }
      for (const auto& attribute : attributes) {
        // One unusable entry is skipped and logged; the others are still delivered.
        if (!attribute || attribute->name().empty() || !attribute->value()) {
          propertyMonitor().logWithLevel(1, 23092,
                                         "Cannot add invalid public user property name or value.");
          continue;
        }
        const APMValue& value = *attribute->value();
        // The value keeps its stored type, so an integer is not turned into a double. A value of a
        // type not listed here is left out without a log line.
        if (value.isString()) {
          result[attribute->name()] = os::Value(value.stringValue().value_or(""));
        } else if (value.isDouble()) {
          result[attribute->name()] = os::Value(value.doubleValue());
        } else if (value.isInt64()) {
          result[attribute->name()] = os::Value(value.int64Value());
        }
      }
    }
    os::dispatch::Queue::global()->async(
        [callback, result = std::move(result)] { callback(result); });
  });
}

// The limit is one constant for all origins; the origin is checked and logged but does not affect
// the answer. With an empty origin the callback is not run at all, so a caller must not wait for
// it.
void APMMeasurementEngine::maxUserPropertiesForOrigin(const std::string& origin,
                                                      std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    propertyMonitor().logWithLevel(1, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    propertyMonitor().logWithLevel(1, 23094, "MaxUserProperties callback cannot be nil. Origin",
                                   origin);
    return;
  }
  os::dispatch::Queue::global()->async([callback] { callback(kMaxUserProperties); });
}

// The settings say "allow" and the result says "disable", so the sense is turned round: allow =
// true gives 0, allow = false gives 1. Null means that neither source has a setting.
os::Value APMMeasurementEngine::shouldDisableAdPersonalization() const {
  if (persistedConfig_) {
    os::Value allow = persistedConfig_->allowPersonalizedAds();
    // A persisted bool or number wins over the app's Info dictionary; anything else, null
    // included, falls through to it.
    if (allow.isBool() || allow.isNumber()) return os::Value(allow.asBool() ? 0 : 1);
  }
  auto bundle = os::Bundle::mainBundle();
  os::Value value = bundle ? bundle->objectForInfoDictionaryKey(
                                 "RARIVU_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS")
                           : os::Value();
  if (value.isNull()) return os::Value();
  if (value.isBool() || value.isNumber()) return os::Value(value.asBool() ? 0 : 1);
  return os::Value(0);
}
