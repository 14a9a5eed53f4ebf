// APMASIdentifierManager: the platform's advertising-identifier service,
// looked up by class name so that the engine works where it is absent (as on
// this platform, unless something registers it).
//
// The platform class is the os::runtime class "ASIdentifierManager"; it is
// used only when it answers the class operation "sharedManager"
// (ASIdentifierManagerSharedManagerFn) and declares the instance operations
// "isAdvertisingTrackingEnabled" and "advertisingIdentifier". Without it
// (reported once, level 7, code 5000) every answer is nothing or false.
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

// What the platform's manager object answers.
class APMPlatformAdvertisingIdentifierManager {
 public:
  virtual ~APMPlatformAdvertisingIdentifierManager() = default;
  virtual bool isAdvertisingTrackingEnabled() const = 0;
  // The identifier as UUID text ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
  virtual std::optional<std::string> advertisingIdentifier() const = 0;
};
using ASIdentifierManagerSharedManagerFn =
    std::shared_ptr<APMPlatformAdvertisingIdentifierManager>();
inline constexpr const char* kASIdentifierManagerClassName = "ASIdentifierManager";

class APMASIdentifierManager {
 public:
  // Made once per process (see resetSharedInstanceForTesting).
  static std::shared_ptr<APMASIdentifierManager> sharedInstance();
  explicit APMASIdentifierManager(std::shared_ptr<APMPlatformAdvertisingIdentifierManager> manager);

  std::optional<std::string> advertisingIdentifierString() const;
  // Whether a platform manager is present (limitedAdTracking is meaningful).
  bool hasLimitedAdTracking() const;
  bool limitedAdTracking() const;
  // Answered as the platform manager would, for callers that treat this
  // object as one: false and nothing.
  bool isAdvertisingTrackingEnabled() const { return false; }
  std::optional<std::string> advertisingIdentifier() const { return std::nullopt; }
  static std::shared_ptr<APMPlatformAdvertisingIdentifierManager> sharedManager() {
    return nullptr;
  }

  // Tests: the next sharedInstance() looks the platform class up again.
  static void resetSharedInstanceForTesting();

 private:
  std::shared_ptr<APMPlatformAdvertisingIdentifierManager> sharedIdentifierManager_;
};
