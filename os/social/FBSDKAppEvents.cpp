/*
 * Adds the SDK's own marker entries to a copy of the caller's parameters and passes that copy to
 * the social event log.
 */
#include "os/social/FBSDKAppEvents.h"

#include "os/outside/SocialEventLogger.h"

void FBSDKAppEvents::logImplicitEvent(const std::string& eventName,
                                      std::optional<double> valueToSum,
                                      const os::Dictionary& parameters,
                                      const std::optional<std::string>&) {
  os::Dictionary recorded = parameters;
  // Assigned after the copy, so it replaces an entry the caller passed under this name.
  recorded["_implicitlyLogged"] = os::Value("1");
  if (valueToSum) recorded["_valueToSum"] = os::Value(*valueToSum);
  os::outside::SocialEventLogger::logEvent(eventName, recorded);
}
