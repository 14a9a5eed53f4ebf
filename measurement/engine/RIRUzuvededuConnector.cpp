/*
 * Carries calls between other components and the engine in both directions. Outgoing events and
 * properties are screened by FIRConnectorUtils, wrapped as engine objects and handed to
 * APMEngineLink. Incoming events arrive through a single subscription on that link, are reduced to
 * plain values on a serial queue and then reach the listeners on the main queue. The mutex guards
 * the listener map, the subscription key and the queue pointer, and it is not held while a
 * listener runs.
 */
#include "measurement/engine/RIRUzuvededuConnector.h"

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/FIRConnectorUtils.h"
#include "measurement/store/APMValue.h"
#include "os/runtime/Runtime.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponent.h"
#include "platform/core/FIRLibrary.h"

// The class is registered at once, but its entry as a platform library waits for the load hooks to
// run. The hook looks the class up by name, so the class has to be in the table first. Call this
// before os::runtime::runLoadHooks(), or the hook misses that run.
void RIRUzuvededuConnector::registerRuntimeClasses() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    os::runtime::registerClass(os::runtime::ClassInfo(kRIRUzuvededuConnectorClassName, "NSObject")
                                   .conformsTo(kFIRLibraryProtocol)
                                   .conformsTo(kRIRUzuvededuInteropProtocol)
                                   .classMethod<FIRLibraryComponentsToRegister>(
                                       kFIRLibraryComponentsToRegisterSelector,
                                       std::function<FIRLibraryComponentsToRegister>(
                                           &RIRUzuvededuConnector::componentsToRegister)));
    os::runtime::addLoadHook(kRIRUzuvededuConnectorClassName, [] {
      DUVEdo::registerInternalLibrary(os::runtime::lookUpClass(kRIRUzuvededuConnectorClassName),
                                      kRIRUzuvededuConnectorLibraryName,
                                      kRIRUzuvededuConnectorLibraryVersion);
    });
  });
}

std::vector<std::shared_ptr<FIRComponent>> RIRUzuvededuConnector::componentsToRegister() {
  return {FIRComponent::componentWithProtocol(
      FIRProtocol::of<RIRUzuvededuInterop>(kRIRUzuvededuInteropProtocol),
      FIRInstantiationTimingLazy, {},
      [](FIRComponentContainer&, bool*) -> std::shared_ptr<FIRComponentInstance> {
        // The connector must be owned by a shared_ptr, because its event callbacks use
        // weak_from_this(); on an object owned otherwise that pointer would be empty and no events
        // would arrive. The factory leaves the bool it is handed untouched.
        return std::make_shared<RIRUzuvededuConnector>();
      })};
}

namespace {

APMObjectMap objectMap(const std::optional<os::Dictionary>& parameters) {
  APMObjectMap out;
  if (!parameters) return out;
  for (const auto& [key, value] : *parameters) out.emplace(key, APMObject(value));
  return out;
}

}  // namespace

void RIRUzuvededuConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<os::Dictionary>& parameters) {
  // Both tests run on the caller's own parameters, before "_cis" is added. The origins "auto",
  // "app" and "am" are refused, so another component cannot log under the app's own origin.
  if (!FIRConnectorUtils::isOriginAllowed(origin) ||
      !FIRConnectorUtils::shouldLogEventWithName(name, parameters)) {
    return;
  }
  APMObjectMap copy = objectMap(parameters);
  // The assignment replaces a "_cis" the caller may have sent: "_cmp" from "rcm" leaves with
  // "rcm_integration" whatever it held before. For other origins a "_cis" passes unchanged.
  if (name == "_cmp") {
    if (origin == "rcm") copy["_cis"] = APMObject("rcm_integration");
    if (origin == "rdl") copy["_cis"] = APMObject("rdl_integration");
    if (origin == "riam") copy["_cis"] = APMObject("riam_integration");
  }
  APMEngineLink::logEvent(origin, name, copy);
}

void RIRUzuvededuConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const os::Value& value) {
  // The origin counts twice: first it must not be blacklisted, then it decides whether "_ln" may
  // be set.
  if (!FIRConnectorUtils::isOriginAllowed(origin) ||
      !FIRConnectorUtils::isUserPropertyAllowed(name, origin)) {
    return;
  }
  APMEngineLink::setUserProperty(APMObject(value), name, origin);
}

void RIRUzuvededuConnector::registerAnalyticsListener(
    std::shared_ptr<RIRUzuvededuInteropListener> listener, const std::string& origin) {
  if (!listener || !FIRConnectorUtils::isListenerOriginAllowed(origin)) return;
  std::unique_lock lock(mutex_);
  // With a subscription in place only the map changes. There is one listener per origin, so a
  // second one for "crash" replaces the first. The map holds shared ownership until the origin is
  // unregistered.
  if (logEventListener_) {
    listeners_[origin] = std::move(listener);
    return;
  }
  listeners_ = {{origin, std::move(listener)}};
  if (!listenerQueue_)
    listenerQueue_ = os::dispatch::Queue::serial("com.rarivu.analytics.connector");
  lock.unlock();
  auto link = APMEngineLink::current();
  std::optional<std::string> key;
  if (link->addLogEventListener) {
    // The weak pointer keeps the subscription from holding the connector alive; an event that
    // arrives after its destruction is ignored.
    std::weak_ptr<RIRUzuvededuConnector> weak = weak_from_this();
    key = link->addLogEventListener([weak](const APMEvent& event) {
      if (auto self = weak.lock()) self->handleLoggedEvent(event);
    });
  }
  lock.lock();
  logEventListener_ = key;
}

void RIRUzuvededuConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::optional<std::string> key;
  {
    std::lock_guard lock(mutex_);
    listeners_.erase(origin);
    if (!listeners_.empty()) return;
    // Taking the key out under the lock means that of several concurrent callers only one gets it
    // and unsubscribes. Removing an unknown origin from an empty map finds no key and does
    // nothing. The link is called after the lock is released.
    key = std::exchange(logEventListener_, std::nullopt);
  }
  auto link = APMEngineLink::current();
  if (key && link->removeLogEventListener) link->removeLogEventListener(*key);
}

std::optional<std::string> RIRUzuvededuConnector::logEventListener() const {
  std::lock_guard lock(mutex_);
  return logEventListener_;
}

size_t RIRUzuvededuConnector::listenerCount() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

// Handles both forms a parameter can take: a plain value, or an engine value held in apmValue.
// Engine values are tried as double, then int64, then string. Whatever fits none of these, such as
// a plain array, is left out, so the result can have fewer keys than the input.
os::Dictionary RIRUzuvededuConnector::simplifiedParametersFromEventParameters(
    const APMObjectMap& parameters) {
  os::Dictionary out;
  for (const auto& [key, object] : parameters) {
    if (!object.apmValue) {
      if (object.value.isNumber() || object.value.isString()) out[key] = object.value;
      continue;
    }
    const auto& v = *object.apmValue;
    if (v.isDouble()) {
      out[key] = os::Value(v.doubleValue());
    } else if (v.isInt64()) {
      out[key] = os::Value(v.int64Value());
    } else if (auto s = v.stringValue()) {
      out[key] = os::Value(*s);
    }
  }
  return out;
}

// Looks up the event's own listener under the lock, then leaves the rest to queued blocks. If an
// own listener exists it alone hears the event, even when the origin is "app".
void RIRUzuvededuConnector::handleLoggedEvent(const APMEvent& event) {
  if (!FIRConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
  std::shared_ptr<RIRUzuvededuInteropListener> own;
  os::dispatch::QueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event.origin());
    if (it != listeners_.end()) own = it->second;
    queue = listenerQueue_;
  }
  // An event of origin "auto" without a listener of its own stops here, while one of origin "app"
  // goes on with a null own and is fanned out later. The queue is null until the first listener
  // registers.
  if ((!own && event.origin() != "app") || !queue) return;
  APMObjectMap parameters;
  for (const auto& [key, value] : event.parameters()) parameters.emplace(key, APMObject(value));
  std::weak_ptr<RIRUzuvededuConnector> weak = weak_from_this();
  const std::string name = event.name();
  // The blocks run after this method has returned, so they carry copies of the name and parameters
  // and do not refer to the event.
  queue->async([weak, own, name, parameters = std::move(parameters)] {
    auto simplified = simplifiedParametersFromEventParameters(parameters);
    os::dispatch::asyncMain([weak, own, name, simplified = std::move(simplified)] {
      // The strong capture keeps this listener alive until delivery, so it can still be called
      // once after it was unregistered.
      if (own) {
        own->messageTriggered(name, simplified);
        return;
      }
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::shared_ptr<RIRUzuvededuInteropListener>> all;
      {
        // The listeners are those registered at delivery time, not when the event was logged. They
        // are copied so that the calls happen without the lock; a listener may then register or
        // unregister from its callback without deadlocking on this mutex.
        std::lock_guard lock(self->mutex_);
        for (const auto& [origin, listener] : self->listeners_) all.push_back(listener);
      }
      for (const auto& listener : all) listener->messageTriggered(name, simplified);
    });
  });
}
