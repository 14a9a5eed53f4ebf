/*
 * Keeps the one engine instance in a mutex-guarded slot and answers settings requests from it, or
 * from the default configuration when it has none.
 */
#include "measurement/runtime/APMMeasurement.h"

#include <mutex>

#include "measurement/runtime/APMRemoteConfig.h"

namespace {

struct EngineSlot {
  std::mutex startUpMutex;
  std::shared_ptr<APMMeasurement> instance;
};

EngineSlot& engineSlot() {
  // Never freed, so the mutex and the instance stay usable while static objects are destroyed at
  // exit.
  static EngineSlot* slot = new EngineSlot;
  return *slot;
}

}  // namespace

APMMeasurement::~APMMeasurement() = default;

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  // The copied pointer keeps the engine alive while it is asked for its settings without the mutex
  // held.
  if (auto engine = sharedInstance()) {
    if (auto config = engine->currentRemoteConfig()) return config;
  }
  return APMRemoteConfig::defaultInstance();
}

bool APMMeasurement::hasSharedInstance() {
  EngineSlot& slot = engineSlot();
  std::lock_guard lock(slot.startUpMutex);
  return slot.instance != nullptr;
}

std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  EngineSlot& slot = engineSlot();
  std::lock_guard lock(slot.startUpMutex);
  return slot.instance;
}

void APMMeasurement::setSharedInstance(std::shared_ptr<APMMeasurement> instance) {
  EngineSlot& slot = engineSlot();
  std::lock_guard lock(slot.startUpMutex);
  slot.instance = std::move(instance);
}
