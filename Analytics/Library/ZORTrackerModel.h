// ZORTrackerModel: a tracker's permanent field values, and the application
// and device fields every hit gets.
//
// What a caller may rely on:
//  - buildDictionary() gives the complete hit: every required field (from
//    the parameters when set there, explicit null included, else computed:
//    "&ul", "&idfa" and "&ate" (only when the advertising-identifier class
//    "DUVAdavuvEzUvEzodev" is registered), "&dm", "&sr", "&a", "&_crc",
//    "&cid", "&ds", then the defaults "&an", "&av", "&aid", "zorVersion"),
//    then every parameter, then "&_v" "mi3.1.7" and "&v" "1"; an empty or
//    null "&cid" becomes the store's client identifier; "&z" is a new cache
//    buster each time.
//  - The advertising identifier is read only while allowIDFACollection() is
//    true. A changed identifier rotates the client identifier and counts one
//    change ("&_crc", reset a day after the last reset).
//  - The advertising-identifier class answers "retrieveId"
//    (std::function<os::Value()>: a string, or Null) and
//    "retrieveTrackingFlag" (std::function<int64_t()>: non-zero is true).
//  - The screen counter ("&a") is process-wide, starts at a random value in
//    1...2147483646 and wraps from 2147483647 to 1.
//  - A model is used by one thread at a time (its tracker's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Value.h"

class ZORDataStore;

inline constexpr const char* kZORIdfaClassName = "DUVAdavuvEzUvEzodev";

class ZORTrackerModel {
 public:
  explicit ZORTrackerModel(std::shared_ptr<ZORDataStore> dataStore);

  os::Dictionary buildDictionary();
  void willSendScreenView();

  static const os::Dictionary& forcedParameters();
  static std::vector<std::string> requiredParameters();
  static os::Dictionary defaultParameters();

  std::string crc();
  std::string clientId();
  std::string deviceModelVersion();
  std::string screenResolution();
  std::string language();
  std::string dataSource() { return "app"; }
  std::string cacheBuster();
  std::optional<std::string> idfa();
  std::optional<std::string> adTargetingEnabled();
  std::string rudidId();

  std::shared_ptr<ZORTrackerModel> copy() const;
  std::shared_ptr<ZORTrackerModel> copyWithOverride(const os::Dictionary& overrides) const;

  // A parameter (possibly the explicit null), else a computed field, else
  // Null.
  os::Value objectForKeyedSubscript(const std::string& key);
  // Stores the value; Null stores the explicit null. An empty key does
  // nothing.
  void setObject(const os::Value& value, const std::string& key);

  bool allowIDFACollection() const { return allowIDFACollection_; }
  void setAllowIDFACollection(bool allow) { allowIDFACollection_ = allow; }
  const os::Dictionary& parameters() const { return parameters_; }
  void setParameters(os::Dictionary parameters) { parameters_ = std::move(parameters); }
  const std::shared_ptr<ZORDataStore>& dataStore() const { return dataStore_; }

  // Process-wide tables are built once; tests that register or remove the
  // advertising-identifier class rebuild them.
  static void rebuildProcessTables();
  // The screen counter, for tests of its wrap.
  static int32_t screenCounter();
  static void setScreenCounter(int32_t value);

 private:
  struct NoStore {};
  ZORTrackerModel(std::shared_ptr<ZORDataStore> dataStore, NoStore);
  bool allowIDFACollection_ = false;
  os::Dictionary parameters_;
  std::shared_ptr<ZORDataStore> dataStore_;
};
