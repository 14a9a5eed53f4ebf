/*
 * Turns application notifications into named events and makes the install and launch events under
 * fixed names. The name given at construction is the only thing the flush decision looks at later,
 * so the strings here must agree with each other.
 */
#include "DurudirKit/ANSLifecycleEvent.h"

#include "os/foundation/Application.h"

std::shared_ptr<ANSLifecycleEvent> ANSLifecycleEvent::eventWithNotification(
    const std::string& notification) {
  return std::make_shared<ANSLifecycleEvent>(nameFromNotification(notification));
}

std::shared_ptr<ANSLifecycleEvent> ANSLifecycleEvent::installEvent() {
  return std::make_shared<ANSLifecycleEvent>("app_installed");
}

std::shared_ptr<ANSLifecycleEvent> ANSLifecycleEvent::appLaunchedEvent() {
  return std::make_shared<ANSLifecycleEvent>("app_launched");
}

// Never destroyed: events may still be made while the process exits.
const std::map<std::string, std::string>& ANSLifecycleEvent::notificationNameMap() {
  static const auto* map = new std::map<std::string, std::string>{
      {os::kApplicationWillTerminateNotification, "app_terminated"},
      {"UIApplicationDidReceiveMemoryWarningNotification", "app_memory_warning"},
      {os::kApplicationWillEnterForegroundNotification, "app_entered_foreground"},
      {os::kApplicationDidEnterBackgroundNotification, "app_entered_background"},
      {os::kApplicationWillResignActiveNotification, "app_became_inactive"},
      {os::kApplicationDidBecomeActiveNotification, "app_became_active"},
  };
  return *map;
}

std::string ANSLifecycleEvent::nameFromNotification(const std::string& notification) {
  const auto& map = notificationNameMap();
  auto it = map.find(notification);
  // An unmapped notification still gives an event, not a null pointer or an exception.
  return it == map.end() ? "unknown-notification" : it->second;
}

os::Dictionary ANSLifecycleEvent::dictionaryRepresentation() const {
  // Only the identifier is put in; the event's name has to be read through name().
  return os::Dictionary{{kANSEventIdentifierKey, identifier()}};
}

bool ANSLifecycleEvent::triggersFlush() const {
  // Compares against the strings set above: renaming one there alone would silently stop its
  // flush. "app_terminated" and "app_entered_background" do not flush.
  return name_ == "app_became_inactive" || name_ == "app_became_active" || name_ == "app_installed";
}
