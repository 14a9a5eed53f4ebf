/*
 * Sends one named event to three receivers and turns an alarm into the string properties that go
 * with it. logEvent makes a single scrubbed copy of the properties and hands that same copy to
 * each receiver in turn. alarmProperties builds a dictionary fit to be passed to it and takes the
 * action list from actionsText. The tracker pointer taken at construction is the object's only
 * state.
 */
#include "app/core/EventManager.h"

#include <cstdio>

#include "app/core/SharedInstance.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/outside/SocialEventLogger.h"
#include "os/runtime/Runtime.h"

namespace app {
namespace {
SharedInstance<EventManager>& sharedSlot() {
  static auto* s = new SharedInstance<EventManager>;
  return *s;
}
}  // namespace

std::shared_ptr<EventManager> EventManager::shared() {
  return sharedSlot().get([] { return std::make_shared<EventManager>(); });
}

void EventManager::resetShared() {
  sharedSlot().reset();
}

EventManager::EventManager() : mixpanel_(os::outside::EventAnalyticsClient::sharedInstance()) {}

void EventManager::logEvent(const std::string& name,
                            const std::optional<os::Dictionary>& properties) {
  // The key is erased from a copy, so the caller's dictionary keeps it. Each receiver below must
  // be given props, not properties, or the PIN would go out.
  std::optional<os::Dictionary> props = properties;
  if (props) props->erase(std::string(kAlarmPasswordProperty));

  if (mixpanel_) mixpanel_->track(name, props);

  if (auto facade = os::runtime::lookUpClass(kRIRUzuvededuClassName)) {
    try {
      if (auto log = os::runtime::classMethod<RIRUzuvededuLogEventWithName>(
              facade, kLogEventWithNameSelector)) {
        log(name, props);
      }
    } catch (const std::exception& e) {
      // A facade of another shape is a build mismatch; the other receivers
      // still get the event.
      std::fprintf(stderr, "EventManager: measurement facade refused \"%s\": %s\n", name.c_str(),
                   e.what());
    }
  }

  // This receiver takes a plain dictionary, so absent properties become an empty one here, while
  // the other two receive the empty optional.
  os::outside::SocialEventLogger::logEvent(name, props.value_or(os::Dictionary{}));
}

os::Dictionary EventManager::alarmProperties(const Alarm& alarm) {
  os::Dictionary d;
  if (alarm.name) d["Alarm Name"] = os::Value(*alarm.name);
  if (alarm.armDelay) d["Alarm arm timer"] = os::Value(std::to_string(*alarm.armDelay));
  if (alarm.disarmDelay) d["Alarm disarm timer"] = os::Value(std::to_string(*alarm.disarmDelay));
  // Set even when the alarm has no actions, with empty text; the other keys are left out when
  // their field is unset.
  d["Alarm actions"] = os::Value(actionsText(alarm));
  if (alarm.sensitivity) d["Alarm sensitivity"] = os::Value(floatDescription(*alarm.sensitivity));
  return d;
}

std::string EventManager::actionsText(const Alarm& alarm) {
  std::string text;
  if (!alarm.actions) return text;
  for (Action a : *alarm.actions) {
    if (!text.empty()) text += ", ";
    text += rawValue(a);
  }
  return text;
}

}  // namespace app
