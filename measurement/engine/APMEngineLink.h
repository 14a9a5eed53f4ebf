// APMEngineLink: the operations of the analytics facade and of the running
// engine that the pieces around the engine call (sessions, screens,
// purchases, search ads, the connector, ad exposure, the app-delegate hooks).
// The facade (APMAnalytics), which sits above them all, hands its own
// operations down as the defaults when it is first used: they reach the
// facade and the shared engine (no engine yet: no session reporter, worker
// queue or database). A test may install others.
//
// What a caller may rely on:
//  - Calls may come from any thread and never wait for the worker queue.
//  - install() replaces all operations at once; calls in flight finish with
//    the operations they started with. An operation the installed link
//    leaves empty is the default one, also when the defaults come later.
//  - Until the facade has handed its operations down, an operation nobody
//    installed does nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/store/APMEvent.h"

class APMDatabase;
class APMScheduler;
class APMSessionReporter;

struct APMEngineLink {
  // logInternalEventWithOrigin:name:parameters: (the facade adds the current
  // screen's parameters when the event has none).
  std::function<void(const std::string& origin, const std::string& name,
                     const APMObjectMap& parameters)>
      logInternalEvent{};
  // setInternalUserProperty:forName:withOrigin: (nil removes the property).
  std::function<void(const APMObject& value, const std::string& name, const std::string& origin)>
      setInternalUserProperty{};
  // addLogEventListener: answers the listener's key (nothing when refused);
  // removeLogEventListener: with that key.
  std::function<std::optional<std::string>(std::function<void(const APMEvent&)>)>
      addLogEventListener{};
  std::function<void(const std::string& key)> removeLogEventListener{};
  // handleOpenURL: of the facade.
  std::function<void(const std::string& url)> handleOpenURL{};
  // The engine's session reporter, worker queue and database, when it has
  // made them.
  std::function<std::shared_ptr<APMSessionReporter>()> sessionReporter{};
  std::function<std::shared_ptr<APMScheduler>()> scheduler{};
  std::function<std::shared_ptr<APMDatabase>()> database{};

  // The operations an installed link leaves empty (the facade's).
  static void setDefaults(APMEngineLink defaults);
  // Installs `link`, its empty operations taken from the defaults.
  static void install(APMEngineLink link);
  static std::shared_ptr<const APMEngineLink> current();

  // Shortcuts that do nothing while the operation is not installed.
  static void logEvent(const std::string& origin, const std::string& name,
                       const APMObjectMap& parameters);
  static void setUserProperty(const APMObject& value, const std::string& name,
                              const std::string& origin);
  static std::shared_ptr<APMSessionReporter> engineSessionReporter();
};
