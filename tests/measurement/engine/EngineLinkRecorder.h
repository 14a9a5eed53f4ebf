// Test support: an engine link that records what the pieces around the
// engine log (events and user properties) and, when given, offers a worker
// queue and a database as the running engine would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/engine/APMEngineLink.h"
#include "measurement/store/APMValue.h"
#include "os/dispatch/Dispatch.h"

namespace engine_test {

struct LoggedEvent {
  std::string origin;
  std::string name;
  APMObjectMap parameters;
  bool onMain = false;

  // A parameter may be held as an APMValue or as a plain value; the APMValue is read first. A
  // missing key gives INT64_MIN, so it cannot pass for a logged 0.
  int64_t intParam(const std::string& key) const {
    auto it = parameters.find(key);
    if (it == parameters.end()) return INT64_MIN;
    if (it->second.apmValue) return it->second.apmValue->int64Value();
    return it->second.value.asInt64();
  }
  std::string stringParam(const std::string& key) const {
    auto it = parameters.find(key);
    if (it == parameters.end()) return "<none>";
    if (it->second.apmValue) return it->second.apmValue->stringValue().value_or("<not text>");
    return it->second.value.isString() ? it->second.value.asString() : "<not text>";
  }
  bool has(const std::string& key) const { return parameters.contains(key); }
};

struct LoggedProperty {
  std::string name;
  APMObject value;
  std::string origin;
};

// The installed callbacks share ownership of the state, so a copy of the link that outlives the
// recorder still writes to valid memory. Use one recorder at a time, since the link is installed
// globally.
class EngineLinkRecorder {
 public:
  // Replaces the two logging callbacks of the given link and keeps its others, such as listener
  // registration.
  explicit EngineLinkRecorder(APMEngineLink link = {}) : state_(std::make_shared<State>()) {
    auto state = state_;
    link.logInternalEvent = [state](const std::string& origin, const std::string& name,
                                    const APMObjectMap& parameters) {
      std::lock_guard lock(state->mutex);
      // The thread is noted during the call itself, as it cannot be told later.
      state->events.push_back({origin, name, parameters, os::dispatch::isMainThread()});
    };
    link.setInternalUserProperty = [state](const APMObject& value, const std::string& name,
                                           const std::string& origin) {
      std::lock_guard lock(state->mutex);
      state->properties.push_back({name, value, origin});
    };
    APMEngineLink::install(std::move(link));
  }
  // Installs an empty link; one installed before this recorder does not come back.
  ~EngineLinkRecorder() { APMEngineLink::install({}); }

  // Returns a copy made under the lock, so callers can iterate while other threads go on logging.
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::vector<LoggedEvent> eventsNamed(const std::string& name) const {
    std::vector<LoggedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::vector<LoggedProperty> properties() const {
    std::lock_guard lock(state_->mutex);
    return state_->properties;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
    state_->properties.clear();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<LoggedEvent> events;
    std::vector<LoggedProperty> properties;
  };
  std::shared_ptr<State> state_;
};

}  // namespace engine_test
