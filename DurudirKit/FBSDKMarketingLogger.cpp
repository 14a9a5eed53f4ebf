/*
 * Turns a numeric event kind into a log line and an implicit app event, tagged with the class of
 * the screen now showing. Both shorter entry points pass through logEventParameters(), which
 * checks the settings, then takes the name from nameOf() and the screen from findAbove() before it
 * writes anything, so a refused call leaves no trace. No state is kept between calls.
 */
#include "DurudirKit/FBSDKMarketingLogger.h"

#include "os/social/FBSDKAppEvents.h"
#include "os/social/FBSDKLogger.h"
#include "os/social/FBSDKSettings.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"

std::optional<std::string> FBSDKMarketingLogger::nameOf(int kind) {
  // The position in this table is the event number, so its order must match
  // FBSDKCodelessDebugEvent: 3 gives "indexing_start".
  static const char* const kNames[] = {"sdk_initialized",   "gesture_triggered",
                                       "session_ready",     "indexing_start",
                                       "indexing_complete", "indexing_cancelled"};
  if (kind < 0 || kind >= int(std::size(kNames))) return std::nullopt;
  return kNames[kind];
}

void FBSDKMarketingLogger::logEvent(int kind) {
  logEventParameters(kind, {});
}

void FBSDKMarketingLogger::logEventParamters(int kind, const os::Dictionary& parameters) {
  logEventParameters(kind, parameters);
}

void FBSDKMarketingLogger::logEventParameters(int kind, const os::Dictionary& parameters) {
  if (!FBSDKSettings::autoLogAppEventsEnabled() || !FBSDKSettings::codelessDebugLogEnabled())
    return;
  std::optional<std::string> name = nameOf(kind);
  if (!name) return;
  std::shared_ptr<os::ui::UIWindow> window;
  if (auto app = os::ui::UIApplication::sharedApplication())
    if (auto delegate = app->delegate()) window = delegate->window();
  auto visible = findAbove(window);
  // The two entries are added to a copy, so the caller's dictionary stays unchanged; an entry the
  // caller put under either name is overwritten.
  os::Dictionary logged = parameters;
  logged["_activity_name"] = os::Value(visible ? visible->className() : std::string());
  logged["_codeless_action"] = os::Value(*name);
  printDebugMessage(*name);
  FBSDKAppEvents::logImplicitEvent("fb_codeless_debug", std::nullopt, logged, std::nullopt);
}

std::shared_ptr<os::ui::UIViewController> FBSDKMarketingLogger::findAbove(
    const std::shared_ptr<os::ui::NSObject>& object) {
  if (!object) return nullptr;
  if (auto window = std::dynamic_pointer_cast<os::ui::UIWindow>(object))
    return findAbove(window->rootViewController());
  // Tested before the plain controller case: a navigation controller is a view controller too and
  // would end there without its top controller being looked at.
  if (auto navigation = std::dynamic_pointer_cast<os::ui::UINavigationController>(object)) {
    if (auto presented = navigation->presentedViewController()) return findAbove(presented);
    if (auto top = navigation->topViewController()) return findAbove(top);
    return navigation;
  }
  if (auto controller = std::dynamic_pointer_cast<os::ui::UIViewController>(object)) {
    if (auto presented = controller->presentedViewController()) return findAbove(presented);
    return controller;
  }
  return nullptr;
}

void FBSDKMarketingLogger::printDebugMessage(const std::string& message) {
  FBSDKLogger::singleShotLogEntry(kFBSDKLoggingBehaviorInformational, "[Codeless] " + message);
}
