// FBSDKMarketingLogger: codeless debug events to the social SDK's event
// logger.
//
// What a caller may rely on:
//  - logEvent(kind) is logEventParameters(kind, {}); logEventParamters is
//    the same as logEventParameters (the older, misspelt name).
//  - logEventParameters() does nothing unless both
//    FBSDKSettings::autoLogAppEventsEnabled() and codelessDebugLogEnabled()
//    are true, or when `kind` is not one of FBSDKCodelessDebugEvent.
//    Otherwise it writes one informational log line "[Codeless] <name>"
//    and logs the implicit event "fb_codeless_debug" with the parameters
//    plus "_activity_name" (the class name of the visible view controller
//    under the application delegate's window, "" when none) and
//    "_codeless_action" (the kind's name).
//  - findAbove() answers the visible view controller above a window or a
//    view controller: presented controllers first, then a navigation
//    controller's top controller; nullptr for anything else.
// Main thread only (it reads the view controllers).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

namespace os::ui {
class NSObject;
class UIViewController;
}  // namespace os::ui

enum FBSDKCodelessDebugEvent : int {
  FBSDKCodelessDebugEventSDKInitialized = 0,
  FBSDKCodelessDebugEventGestureTriggered = 1,
  FBSDKCodelessDebugEventSessionReady = 2,
  FBSDKCodelessDebugEventIndexingStart = 3,
  FBSDKCodelessDebugEventIndexingComplete = 4,
  FBSDKCodelessDebugEventIndexingCancelled = 5,
};

class FBSDKMarketingLogger {
 public:
  static void logEvent(int kind);
  static void logEventParameters(int kind, const os::Dictionary& parameters);
  static void logEventParamters(int kind, const os::Dictionary& parameters);
  static std::shared_ptr<os::ui::UIViewController> findAbove(
      const std::shared_ptr<os::ui::NSObject>& windowOrController);
  static void printDebugMessage(const std::string& message);
  // The kind's name ("sdk_initialized", ...), nullopt outside 0 to 5.
  static std::optional<std::string> nameOf(int kind);
};
