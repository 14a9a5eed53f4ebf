// FBSDKAppEvents: the social SDK's event logger, as far as other libraries
// log through it.
//
// logImplicitEvent() records an event the SDK logs on its own behalf: it
// goes to the SDK's event log (os::outside::SocialEventLogger, in call
// order) with the parameters plus "_implicitlyLogged" = "1" and, when a
// value to sum is given, "_valueToSum" (a number). An access token is used
// for nothing here and never recorded. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Value.h"

class FBSDKAppEvents {
 public:
  static void logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                               const os::Dictionary& parameters,
                               const std::optional<std::string>& accessToken);
};
