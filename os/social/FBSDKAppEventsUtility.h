// FBSDKAppEventsUtility: the device's advertising facts as the social SDK
// reports them.
//
// This machine has no advertising identifier of its own, so the stand-in
// answers what was set: advertisingTrackingStatus() is Unspecified until set
// (a caller that needs Allowed does nothing), advertiserID() is absent until
// set. resetForTesting() returns to those defaults. Thread-safe.
#pragma once

#include <optional>
#include <string>

enum FBSDKAdvertisingTrackingStatus : int {
  FBSDKAdvertisingTrackingAllowed = 0,
  FBSDKAdvertisingTrackingDisallowed = 1,
  FBSDKAdvertisingTrackingUnspecified = 2,
};

class FBSDKAppEventsUtility {
 public:
  static int advertisingTrackingStatus();
  static void setAdvertisingTrackingStatus(FBSDKAdvertisingTrackingStatus status);
  static std::optional<std::string> advertiserID();
  static void setAdvertiserID(std::optional<std::string> identifier);
  static void resetForTesting();
};
