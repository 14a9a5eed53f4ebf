/*
 * Keeps an app's remote configuration in memory, backed by a copy in the database, and answers
 * questions about events, experiments and expiry from it. Creation loads and parses the stored
 * message; a later update is checked against the app ID, stored, and only then put in force and
 * parsed. Parsing splits the message into cached settings, experiment IDs and event configurations
 * filed by internal name. Those last two and the message itself are shared between threads under
 * mutex_, and readers receive copies. The default instance has neither app ID nor database and
 * refuses updates.
 */
#include "measurement/store/APMMeasurementRemoteConfig.h"

#include <cmath>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMIdentifiers.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMPBSetting.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"
#include "os/rarivu/VARUvireroRodovezozo.h"

namespace {

void logLine(int level, int64_t code, std::string_view message,
             const APMMonitorContexts& contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, contexts);
}

std::mutex& hostMutex() {
  static std::mutex m;
  return m;
}
// The string is never destroyed, so its use does not depend on the order in which statics are torn
// down at exit. The reference is unguarded: callers hold hostMutex() for as long as they use it.
std::string& hostValue() {
  static std::string& host = *new std::string("config.measurement.rarivu.example");
  return host;
}

}  // namespace

std::string APMMeasurementRemoteConfig::configurationHost() {
  // The return value is copied while the lock is held, so a concurrent setConfigurationHost()
  // cannot change the text being read.
  std::lock_guard lock(hostMutex());
  return hostValue();
}

void APMMeasurementRemoteConfig::setConfigurationHost(std::string host) {
  std::lock_guard lock(hostMutex());
  hostValue() = std::move(host);
}

// The two refusals keep this overload from ever producing the default instance, which the next
// overload makes from an empty app ID together with a null database.
std::shared_ptr<APMMeasurementRemoteConfig> APMMeasurementRemoteConfig::initWithAppID(
    std::string_view appID, std::shared_ptr<APMDatabase> database) {
  if (appID.empty()) {
    logLine(1, 29000, "Cannot init remote configuration without valid Rarivu App ID");
    return nullptr;
  }
  if (!database) {
    logLine(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  return initWithAppID(appID, std::move(database), nullptr);
}

std::shared_ptr<APMMeasurementRemoteConfig> APMMeasurementRemoteConfig::initWithAppID(
    std::string_view appID, std::shared_ptr<APMDatabase> database,
    std::shared_ptr<APMPBMeasurementConfig> measurementConfig) {
  const bool isDefault = !database && appID.empty();
  auto instance =
      std::make_shared<APMMeasurementRemoteConfig>(std::string(appID), database, isDefault);
  // The default instance leaves before any loading, because both the update and the database read
  // below would only log an error for it.
  if (isDefault) return instance;
  // A message handed in takes the full update path, so it is checked and stored, and the database
  // copy is not read. The instance is returned even if the update is refused, then without a
  // configuration.
  if (measurementConfig) {
    instance->updateMeasurementConfig(measurementConfig);
  } else if (auto stored = instance->measurementConfigFromDatabase()) {
    {
      // The lock covers only the assignment. Parsing takes mutex_ itself, so holding a
      // non-recursive mutex across that call would deadlock.
      std::lock_guard lock(instance->mutex_);
      instance->config_ = stored;
    }
    instance->parseRemoteConfigFromMeasurementConfig(*stored);
  }
  return instance;
}

// The database is held weakly: this object does not keep it alive, and each use has to lock() the
// pointer and cope with null.
APMMeasurementRemoteConfig::APMMeasurementRemoteConfig(std::string appID,
                                                       std::weak_ptr<APMDatabase> database,
                                                       bool isDefaultInstance)
    : isDefaultInstance_(isDefaultInstance),
      appID_(std::move(appID)),
      database_(std::move(database)) {}

bool APMMeasurementRemoteConfig::updateMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& config) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    logLine(1, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    logLine(4, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  if (APMIdentifiers::sharedInstance()->origin() == "am" &&
      NanoGetString(config.get(), APMPBMeasurementConfig::kRudidAppId) != appID_) {
    logLine(1, 29022, "Cannot set measurement config when RuDid App ID does not match");
    return false;
  }
  // A message lacking the field is refused too, since an empty optional never equals a string.
  // With origin "am" both ID fields must match the same app ID.
  if (NanoGetString(config.get(), APMPBMeasurementConfig::kVizAppId) != appID_) {
    logLine(1, 29004, "Cannot set measurement config when Rarivu App ID does not match");
    return false;
  }
  // A copy of our own: the caller may go on changing its object.
  auto own = APMPBMeasurementConfig::initWithMessageInfo(config->messageInfo());
  auto database = database_.lock();
  os::ErrorPtr error;
  // Any failure to store refuses the configuration, with or without an error:
  // one not stored would be lost at the next start while it looked in force.
  if (!own || !database || !database->updateRemoteConfig(*own, &error)) {
    logLine(1, 29005, "Cannot store config into the database", {APMMonitorContext(error)});
    return false;
  }
  {
    // Reached only once the message is stored, so a refused or failed update leaves the previous
    // configuration in force.
    std::lock_guard lock(mutex_);
    config_ = own;
  }
  parseRemoteConfigFromMeasurementConfig(*own);
  return true;
}

void APMMeasurementRemoteConfig::parseRemoteConfigFromMeasurementConfig(
    const APMPBMeasurementConfig& config) {
  auto settings = APMPBRepeatedMessages<APMPBSetting>(&config, APMPBMeasurementConfig::kSettings);
  if (settings.empty()) {
    logLine(1, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  // A message loaded from the database has not been through the checks in
  // updateMeasurementConfig(), so one belonging to another app ID is stopped here before anything
  // is cached.
  if (NanoGetString(&config, APMPBMeasurementConfig::kVizAppId) != appID_) return;

  // The new settings replace the old ones in one step, so a reader on another
  // thread sees either the old or the new configuration.
  auto cache = std::make_shared<VARUvireroRodovezozo>();
  std::set<int64_t> experiments;
  for (const auto& setting : settings) {
    auto name = NanoGetString(setting.get(), APMPBSetting::kName);
    auto value = NanoGetString(setting.get(), APMPBSetting::kValue);
    // Only a missing value is skipped; one that is present but empty is cached like any other. The
    // name must be present and non-empty.
    if (!name || name->empty() || !value) {
      logLine(4, 29019, "Cannot cache empty configuration value");
      continue;
    }
    cache->setObject(os::Value(*value), *name);
    // The presence of a mapped setting name is what counts, not its value. The set keeps an ID
    // once even if several settings lead to it.
    if (auto found = experimentIDMap_.find(*name); found != experimentIDMap_.end()) {
      experiments.insert(found->second);
    }
  }

  std::map<std::string, std::shared_ptr<const APMPBEventConfig>, std::less<>> events;
  for (const auto& eventConfig :
       APMPBRepeatedMessages<APMPBEventConfig>(&config, APMPBMeasurementConfig::kEventConfig)) {
    auto name = NanoGetString(eventConfig.get(), APMPBEventConfig::kName);
    if (!name || name->empty()) {
      logLine(4, 29013, "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    const auto& table = APMPublicToInternalEventNames();
    auto internal = table.find(*name);
    // Entries are filed under the internal name when the table has one, otherwise under the name
    // as received. If two entries end up with the same name, the later one wins.
    events[internal != table.end() ? internal->second : *name] = eventConfig;
  }
  {
    // Both collections are built before the lock is taken, so readers wait only for two moves.
    std::lock_guard lock(mutex_);
    cachedExperimentIDs_ = std::move(experiments);
    eventConfigs_ = std::move(events);
  }
  setCachedValueByRemoteConfigKeys(cache);
  if (NanoHasField(&config, APMPBMeasurementConfig::kConfigVersion)) {
    logLine(7, 29014, "Successfully parsed a configuration. Version",
            {NanoGetInt64(&config, APMPBMeasurementConfig::kConfigVersion)});
  }
}

std::shared_ptr<APMPBMeasurementConfig>
APMMeasurementRemoteConfig::measurementConfigFromDatabase() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    logLine(1, 29015,
            "Cannot retrieve a measurement configuration from the database for the default "
            "instance");
    return nullptr;
  }
  auto database = database_.lock();
  if (!database) return nullptr;
  os::ErrorPtr error;
  auto config = database->queryMeasurementConfigWithError(&error);
  if (!config) {
    // A null answer has two causes: with an error the query failed, without one nothing has been
    // stored yet, which is normal before the first fetch. The caller gets null for both.
    if (error) {
      logLine(1, 29016, "Cannot retrieve configuration data from database. Error",
              {APMMonitorContext(error)});
    } else {
      logLine(7, 29017,
              "Configuration was not found in database. The configuration will be fetched from "
              "the network when necessary");
    }
  }
  return config;
}

// Clears what is held in memory; the method itself does not delete the message stored in the
// database.
void APMMeasurementRemoteConfig::reset() {
  setCachedValueByRemoteConfigKeys(nullptr);
  std::lock_guard lock(mutex_);
  eventConfigs_.clear();
  if (!isDefaultInstance_) config_.reset();
}

std::shared_ptr<APMPBMeasurementConfig> APMMeasurementRemoteConfig::remoteConfigProto() const {
  std::lock_guard lock(mutex_);
  if (!config_) return nullptr;
  // A copy is returned so that the caller can change it without the lock and without affecting
  // config_.
  return APMPBMeasurementConfig::initWithMessageInfo(config_->messageInfo());
}

// Ask with the internal name, because parsing translates public names that have an internal
// counterpart. An unknown name answers null silently, an empty one with a log line. The result is
// the caller's own copy.
std::shared_ptr<APMPBEventConfig> APMMeasurementRemoteConfig::eventConfigWithName(
    std::string_view name) const {
  if (name.empty()) {
    logLine(4, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto found = eventConfigs_.find(name);
  if (found == eventConfigs_.end()) return nullptr;
  return APMPBEventConfig::initWithMessageInfo(found->second->messageInfo());
}

bool APMMeasurementRemoteConfig::isEventBlacklisted(std::string_view name) const {
  // The event's own flag can only add a block: when it is absent or false, the general switch for
  // its kind still decides. "_iap" falls to blacklistInternal() and "ecommerce_purchase" to
  // blacklistPublic(). An empty name counts as internal, and skipping the lookup for it avoids log
  // 29006.
  auto config = name.empty() ? nullptr : eventConfigWithName(name);
  if (config && NanoHasField(config.get(), APMPBEventConfig::kBlacklisted) &&
      NanoGetBool(config.get(), APMPBEventConfig::kBlacklisted)) {
    return true;
  }
  const bool isPublic = !name.empty() && name.front() != '_';
  return isPublic ? blacklistPublic() : blacklistInternal();
}

bool APMMeasurementRemoteConfig::isEventCustomConversion(std::string_view name) const {
  auto config = eventConfigWithName(name);
  return config && NanoHasField(config.get(), APMPBEventConfig::kCustomConversion) &&
         NanoGetBool(config.get(), APMPBEventConfig::kCustomConversion);
}

// Reports only that a rate was sent, not that it is usable: for a rate of 70000 this answers true
// while samplingRateForEvent() gives 1.
bool APMMeasurementRemoteConfig::eventHasSamplingRate(std::string_view name) const {
  auto config = eventConfigWithName(name);
  return config && NanoHasField(config.get(), APMPBEventConfig::kSamplingRate);
}

int32_t APMMeasurementRemoteConfig::samplingRateForEvent(std::string_view name) const {
  auto config = eventConfigWithName(name);
  if (!config || !NanoHasField(config.get(), APMPBEventConfig::kSamplingRate)) return 1;
  const int32_t rate = NanoGetInt32(config.get(), APMPBEventConfig::kSamplingRate);
  // Rates from 2 to 65535 are taken as sent; anything else, including 0 and negative numbers,
  // becomes 1, the same answer as for an event without a rate.
  return (rate >= 2 && rate <= 65535) ? rate : 1;
}

double APMMeasurementRemoteConfig::lastRemoteConfigUpdateTimestamp() const {
  if (isDefaultInstance_) {
    logLine(1, 29008,
            "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  auto database = database_.lock();
  if (!database) return 0;
  os::ErrorPtr error;
  auto stamp = database->lastRemoteConfigUpdateTimestamp(&error);
  // No stamp and no error means that none is recorded, which is not logged. The caller sees 0 here
  // just as it does after a failure or when the database is gone.
  if (!stamp) {
    if (error) {
      logLine(4, 29009, "Failed to query last configuration update timestamp. Error",
              {APMMonitorContext(error)});
    }
    return 0;
  }
  return *stamp;
}

bool APMMeasurementRemoteConfig::isExpired() const {
  if (isDefaultInstance_) {
    logLine(1, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  // The absolute value handles a clock that was set back: a stamp 500 ahead of now gives an age of
  // 500, where -500 would stay below any positive interval. A stamp of 0 makes the age as large as
  // the clock reading itself, so a configuration never stored normally counts as expired.
  const double age = std::abs(os::dispatch::now() - lastRemoteConfigUpdateTimestamp());
  return age >= remoteConfigCacheTimeInterval();
}

int64_t APMMeasurementRemoteConfig::version() const {
  std::lock_guard lock(mutex_);
  // -1 covers both no configuration and one that carries no version number.
  if (!config_ || !NanoHasField(config_.get(), APMPBMeasurementConfig::kConfigVersion)) return -1;
  return NanoGetInt64(config_.get(), APMPBMeasurementConfig::kConfigVersion);
}

std::vector<int64_t> APMMeasurementRemoteConfig::experimentIDs() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock from an ordered set, so the IDs come out ascending and without
  // duplicates.
  return {cachedExperimentIDs_.begin(), cachedExperimentIDs_.end()};
}

std::optional<std::string> APMMeasurementRemoteConfig::remoteConfigURLWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
    int64_t sdkVersion) const {
  if (!appInstanceID || !platform) {
    // Whichever of the two is present is passed along, so the log line shows which one was
    // missing.
    logLine(1, 29010,
            "Cannot create a URL to fetch a configuration with empty app instance ID or empty "
            "platform (app instance, platform)",
            {appInstanceID ? APMMonitorContext(*appInstanceID) : APMMonitorContext(),
             platform ? APMMonitorContext(*platform) : APMMonitorContext()});
    return std::nullopt;
  }
  os::Dictionary query;
  query["app_instance_id"] = *appInstanceID;
  query["platform"] = *platform;
  query["viz_version"] = std::to_string(sdkVersion);
  // The app ID is part of the path and is percent-encoded for that place, while the other three
  // values go through apm_queryString(). configurationHost() returns a copy, so a host set
  // meanwhile affects only later URLs.
  return "https://" + configurationHost() + "/config/app/" +
         os::Strings::percentEncode(appID_, os::URLCharacters::Path) + "?" + apm_queryString(query);
}
