// FABSettings: the cached kit settings document ("settings.json") and what
// the kit framework reads from it.
//
// What a caller may rely on:
//  - settingsDictionary() parses the file on its first read (after creation
//    or clearSettingsDictionary()); no file gives null; a file that does not
//    parse as JSON is deleted (logged) and gives null.
//  - Only a file of the app's own is read (no link followed, never waiting
//    on a FIFO, a regular file with a single link, in a folder that is not
//    a link, at most kMaxSettingsFileBytes): anything else gives null and
//    is named with its kind in one line, left as it is.
//  - Loading and clearing are safe against each other from any thread; the
//    parsed document is never changed, only replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

// The largest settings document the kit saves or reads; the service's run
// to a few kilobytes.
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{4} << 20;

class FABSettings {
 public:
  explicit FABSettings(std::string settingsPath) : settingsPath_(std::move(settingsPath)) {}

  // Null value when there is no usable document.
  os::Value settingsDictionary();
  void clearSettingsDictionary();

  os::Value appSettings();
  std::optional<std::string> appStatus();
  bool appNeedsOnboarding();
  bool appUpdateRequired();

  static std::string appBundleIdentifier();
  static std::string appPlatform() { return "ios"; }
  static std::optional<std::string> appBuildVersion();
  static std::optional<std::string> appDisplayVersion();
  static int64_t appSource();
  static std::optional<std::string> settingsURLForEndpoint(
      const std::string& endpoint, const std::optional<std::string>& appInstanceIdentifier);

  const std::string& settingsPath() const { return settingsPath_; }

 private:
  std::string settingsPath_;
  std::mutex mu_;
  bool loaded_ = false;
  os::Value document_;
};
