// APMMeasurementRemoteConfig: the measurement settings (APMRemoteConfig) of
// one app, filled from the configuration the measurement server sent for it:
// the configuration is checked against the app, stored in the database and
// parsed into the settings cache and the per-event configurations (blocked,
// custom conversion, sampling rate). It also builds the fetch URL and tells
// when the stored configuration has expired.
//
// What a caller may rely on:
//  - initWithAppID() answers null without an app ID or a database (logged).
//    A new instance starts from the configuration stored in the database.
//  - updateMeasurementConfig() refuses, as a whole and with everything left
//    as it was, a configuration of another app (or of another RuDid app when
//    the measurement origin is "am") and one that could not be stored.
//  - Event configurations are found by internal name: a configuration named
//    with a public event name that has an internal short name is kept under
//    the short name.
//  - The fetch URL is https://<configurationHost()>/config/app/<app ID> with
//    the query pairs "app_instance_id", "platform" and "viz_version", each
//    percent-escaped.
//  - Lookups may run on any thread; updates and loads on the worker queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMPBEventConfig.h"
#include "measurement/store/APMPBMeasurementConfig.h"

class APMMeasurementRemoteConfig : public APMRemoteConfig {
 public:
  // The host the configuration is fetched from; a setting that tests point at
  // 127.0.0.1 (with a port: "127.0.0.1:8443").
  static std::string configurationHost();
  static void setConfigurationHost(std::string host);

  static std::shared_ptr<APMMeasurementRemoteConfig> initWithAppID(
      std::string_view appID, std::shared_ptr<APMDatabase> database);
  static std::shared_ptr<APMMeasurementRemoteConfig> initWithAppID(
      std::string_view appID, std::shared_ptr<APMDatabase> database,
      std::shared_ptr<APMPBMeasurementConfig> measurementConfig);

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appID() const { return appID_; }

  bool updateMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config);
  void parseRemoteConfigFromMeasurementConfig(const APMPBMeasurementConfig& config);
  std::shared_ptr<APMPBMeasurementConfig> measurementConfigFromDatabase();
  void reset();
  // The configuration in force (a copy), or null.
  std::shared_ptr<APMPBMeasurementConfig> remoteConfigProto() const;

  std::shared_ptr<APMPBEventConfig> eventConfigWithName(std::string_view name) const;
  bool isEventBlacklisted(std::string_view name) const;
  bool isEventCustomConversion(std::string_view name) const;
  bool eventHasSamplingRate(std::string_view name) const;
  int32_t samplingRateForEvent(std::string_view name) const;

  bool isExpired() const;
  int64_t version() const;
  double lastRemoteConfigUpdateTimestamp() const;
  std::vector<int64_t> experimentIDs() const;

  // Nothing when the app instance ID or the platform is missing (logged).
  std::optional<std::string> remoteConfigURLWithAppInstanceID(
      const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
      int64_t sdkVersion) const;

  APMMeasurementRemoteConfig(std::string appID, std::weak_ptr<APMDatabase> database,
                             bool isDefaultInstance);

 private:
  const bool isDefaultInstance_;
  const std::string appID_;
  const std::weak_ptr<APMDatabase> database_;
  mutable std::mutex mutex_;  // guards the event map and the configuration in force
  std::map<std::string, std::shared_ptr<const APMPBEventConfig>, std::less<>> eventConfigs_;
  std::shared_ptr<const APMPBMeasurementConfig> config_;
  std::set<int64_t> cachedExperimentIDs_;
  std::map<std::string, int64_t, std::less<>> experimentIDMap_;
};
