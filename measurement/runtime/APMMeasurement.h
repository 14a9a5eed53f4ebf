// APMMeasurement: the measurement engine. This part of it answers the
// class-level questions every piece of the engine asks: the settings in
// force, and whether an engine exists. The engine proper
// derives from it and installs its one instance once its creation completed.
//
// What a caller may rely on:
//  - remoteConfig(): the running engine's settings when its shared instance
//    exists and holds some, else APMRemoteConfig::defaultInstance(); never
//    null. Read settings at each use; cache nothing.
//  - hasSharedInstance(): whether the engine's shared instance exists and its
//    creation has completed; never creates it.
//  - sharedInstance(): the one engine object, or null before it exists.
#pragma once

#include <memory>

class APMRemoteConfig;
class APMIdentity;
class APMScheduler;

class APMMeasurement {
 public:
  virtual ~APMMeasurement();

  static std::shared_ptr<APMRemoteConfig> remoteConfig();
  static bool hasSharedInstance();
  static std::shared_ptr<APMMeasurement> sharedInstance();

  // What the engine has made so far; null until then.
  virtual std::shared_ptr<APMIdentity> identity() const { return nullptr; }
  virtual std::shared_ptr<APMScheduler> scheduler() const { return nullptr; }
  // The settings of the running engine; null while it has none.
  virtual std::shared_ptr<APMRemoteConfig> currentRemoteConfig() const { return nullptr; }

 protected:
  APMMeasurement() = default;
  // The engine installs its instance (under the start-up mutex) when its
  // creation has completed; null removes it (tests).
  static void setSharedInstance(std::shared_ptr<APMMeasurement> instance);
};
