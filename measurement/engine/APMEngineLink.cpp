#include "measurement/engine/APMEngineLink.h"

#include <mutex>

namespace {
std::mutex gLinkMutex;
std::shared_ptr<const APMEngineLink> gLink = std::make_shared<const APMEngineLink>();
}  // namespace

void APMEngineLink::install(APMEngineLink link) {
  auto next = std::make_shared<const APMEngineLink>(std::move(link));
  std::lock_guard lock(gLinkMutex);
  gLink = std::move(next);
}

std::shared_ptr<const APMEngineLink> APMEngineLink::current() {
  std::lock_guard lock(gLinkMutex);
  return gLink;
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
