/*
 * Keeps the installed engine instance behind a mutex; shared() returns a counted copy, which stays
 * valid for its caller even if setShared() replaces the instance.
 */
#include "measurement/store/APMEngineOperations.h"

#include <mutex>

namespace {

std::mutex& operationsMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<APMEngineOperations>& installedOperations() {
  // Allocated once and not destroyed, so calls during process exit still find it.
  static auto* installed = new std::shared_ptr<APMEngineOperations>();
  return *installed;
}

}  // namespace

std::shared_ptr<APMEngineOperations> APMEngineOperations::shared() {
  std::lock_guard<std::mutex> lock(operationsMutex());
  return installedOperations();
}

void APMEngineOperations::setShared(std::shared_ptr<APMEngineOperations> operations) {
  std::lock_guard<std::mutex> lock(operationsMutex());
  installedOperations() = std::move(operations);
}
