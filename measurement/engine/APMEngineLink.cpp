/*
 * Keeps one process-wide table of operations, built from two sources: what was installed and the
 * defaults. Each change to either source rebuilds a merged, read-only snapshot under the mutex,
 * and current() hands out that snapshot. The shortcuts at the end take a snapshot first and call
 * its operation after the mutex is released, so an operation may itself call back into this code.
 */
#include "measurement/engine/APMEngineLink.h"

#include <mutex>

namespace {

// The installed link, the defaults and what callers get: the installed
// operations, each empty one taken from the defaults.
struct LinkState {
  std::mutex mutex;
  APMEngineLink installed;
  APMEngineLink defaults;
  // Starts as an empty link, so current() never returns null, even before the first setDefaults()
  // or install().
  std::shared_ptr<const APMEngineLink> current = std::make_shared<const APMEngineLink>();
};

// Never destroyed: threads may still use it while the process exits.
LinkState& linkState() {
  static auto* state = new LinkState;
  return *state;
}

template <typename Operation>
void fill(Operation& operation, const Operation& fallback) {
  if (!operation) operation = fallback;
}

// With the state's mutex held.
void mergeLocked(LinkState& state) {
  // Works on a copy so that the installed link keeps its gaps and a later setDefaults() can fill
  // them again. If only handleOpenURL was installed, it stays in place while the other operations
  // follow the newest defaults. An operation added to the struct needs its own fill line below.
  APMEngineLink link = state.installed;
  const APMEngineLink& defaults = state.defaults;
  fill(link.logInternalEvent, defaults.logInternalEvent);
  fill(link.setInternalUserProperty, defaults.setInternalUserProperty);
  fill(link.addLogEventListener, defaults.addLogEventListener);
  fill(link.removeLogEventListener, defaults.removeLogEventListener);
  fill(link.handleOpenURL, defaults.handleOpenURL);
  fill(link.sessionReporter, defaults.sessionReporter);
  fill(link.scheduler, defaults.scheduler);
  fill(link.database, defaults.database);
  // A new object replaces the old one instead of changing it, because callers read their snapshot
  // without the lock.
  state.current = std::make_shared<const APMEngineLink>(std::move(link));
}

}  // namespace

void APMEngineLink::setDefaults(APMEngineLink defaults) {
  LinkState& state = linkState();
  std::lock_guard lock(state.mutex);
  state.defaults = std::move(defaults);
  mergeLocked(state);
}

void APMEngineLink::install(APMEngineLink link) {
  LinkState& state = linkState();
  std::lock_guard lock(state.mutex);
  state.installed = std::move(link);
  mergeLocked(state);
}

std::shared_ptr<const APMEngineLink> APMEngineLink::current() {
  LinkState& state = linkState();
  std::lock_guard lock(state.mutex);
  return state.current;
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
  // Null can mean that the operation is not set or that the operation itself answered null.
  return link->sessionReporter ? link->sessionReporter() : nullptr;
}
