#include "measurement/engine/APMEngineLink.h"

#include <map>
#include <mutex>

#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurementEngine.h"

namespace {
std::mutex gLinkMutex;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<const APMEngineLink>& gLink() {
  static auto* p = new std::shared_ptr<const APMEngineLink>(
      std::make_shared<const APMEngineLink>(APMEngineLink::engineDefaults()));
  return *p;
}

// The facade's listener tokens under the keys the link hands out.
std::mutex gTokensMutex;
std::map<std::string, APMLogEventListenerTokenPtr>& tokens() {
  static std::map<std::string, APMLogEventListenerTokenPtr>& map =
      *new std::map<std::string, APMLogEventListenerTokenPtr>();
  return map;
}
}  // namespace

APMEngineLink APMEngineLink::engineDefaults() {
  APMEngineLink link;
  link.logInternalEvent = [](const std::string& origin, const std::string& name,
                             const APMObjectMap& parameters) {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  };
  link.setInternalUserProperty = [](const APMObject& value, const std::string& name,
                                    const std::string& origin) {
    if (auto facade = APMAnalytics::sharedInstance()) {
      facade->setInternalUserProperty(value, name, origin);
    }
  };
  link.addLogEventListener =
      [](std::function<void(const APMEvent&)> listener) -> std::optional<std::string> {
    auto token =
        APMAnalytics::addLogEventListener([listener](const std::shared_ptr<APMEvent>& event) {
          if (event) listener(*event);
        });
    if (!token) return std::nullopt;
    static uint64_t next = 0;
    std::lock_guard lock(gTokensMutex);
    const std::string key = "listener-" + std::to_string(++next);
    tokens()[key] = token;
    return key;
  };
  link.removeLogEventListener = [](const std::string& key) {
    APMLogEventListenerTokenPtr token;
    {
      std::lock_guard lock(gTokensMutex);
      auto it = tokens().find(key);
      if (it == tokens().end()) return;
      token = it->second;
      tokens().erase(it);
    }
    APMAnalytics::removeLogEventListener(token);
  };
  link.handleOpenURL = [](const std::string& url) { APMAnalytics::handleOpenURL(url); };
  link.sessionReporter = []() -> std::shared_ptr<APMSessionReporter> {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->sessionReporter() : nullptr;
  };
  link.scheduler = []() -> std::shared_ptr<APMScheduler> {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->scheduler() : nullptr;
  };
  link.database = []() -> std::shared_ptr<APMDatabase> {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->database() : nullptr;
  };
  return link;
}

void APMEngineLink::install(APMEngineLink link) {
  APMEngineLink defaults = engineDefaults();
  if (!link.logInternalEvent) link.logInternalEvent = defaults.logInternalEvent;
  if (!link.setInternalUserProperty)
    link.setInternalUserProperty = defaults.setInternalUserProperty;
  if (!link.addLogEventListener) link.addLogEventListener = defaults.addLogEventListener;
  if (!link.removeLogEventListener) link.removeLogEventListener = defaults.removeLogEventListener;
  if (!link.handleOpenURL) link.handleOpenURL = defaults.handleOpenURL;
  if (!link.sessionReporter) link.sessionReporter = defaults.sessionReporter;
  if (!link.scheduler) link.scheduler = defaults.scheduler;
  if (!link.database) link.database = defaults.database;
  auto next = std::make_shared<const APMEngineLink>(std::move(link));
  std::lock_guard lock(gLinkMutex);
  gLink() = std::move(next);
}

std::shared_ptr<const APMEngineLink> APMEngineLink::current() {
  std::lock_guard lock(gLinkMutex);
  return gLink();
}

void APMEngineLink::logEvent(const std::string& origin, const std::string& name,
                             const APMObjectMap& parameters) {
  auto link = current();
  if (link->logInternalEvent) link->logInternalEvent(origin, name, parameters);
}

void APMEngineLink::setUserProperty(const APMObject& value, const std::string& name,
                                    const std::string& origin) {
  auto link = current();
  if (link->setInternalUserProperty) link->setInternalUserProperty(value, name, origin);
}

std::shared_ptr<APMSessionReporter> APMEngineLink::engineSessionReporter() {
  auto link = current();
  return link->sessionReporter ? link->sessionReporter() : nullptr;
}
