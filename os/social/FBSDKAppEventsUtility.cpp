/*
 * Keeps an advertising tracking status and an optional identifier in one process-wide record.
 * Setters and getters take that record's mutex for their whole body, so a reader on another thread
 * sees a complete value, and a reset changes both fields in one step.
 */
#include "os/social/FBSDKAppEventsUtility.h"

#include <mutex>

namespace {

struct AdvertisingState {
  std::mutex mu;
  FBSDKAdvertisingTrackingStatus status = FBSDKAdvertisingTrackingUnspecified;
  std::optional<std::string> identifier;
};

AdvertisingState& advertising() {
  // Never deleted, so threads still running during exit can lock the mutex.
  static auto* state = new AdvertisingState;  // used until exit
  return *state;
}

}  // namespace

int FBSDKAppEventsUtility::advertisingTrackingStatus() {
  std::lock_guard lock(advertising().mu);
  return advertising().status;
}

void FBSDKAppEventsUtility::setAdvertisingTrackingStatus(FBSDKAdvertisingTrackingStatus status) {
  std::lock_guard lock(advertising().mu);
  advertising().status = status;
}

std::optional<std::string> FBSDKAppEventsUtility::advertiserID() {
  std::lock_guard lock(advertising().mu);
  return advertising().identifier;
}

void FBSDKAppEventsUtility::setAdvertiserID(std::optional<std::string> identifier) {
  std::lock_guard lock(advertising().mu);
  advertising().identifier = std::move(identifier);
}

void FBSDKAppEventsUtility::resetForTesting() {
  std::lock_guard lock(advertising().mu);
  advertising().status = FBSDKAdvertisingTrackingUnspecified;
  advertising().identifier.reset();
}
