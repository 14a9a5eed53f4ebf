/*
 * Finds the platform's manager by a runtime class lookup on first use, wraps it in one
 * process-wide object and forwards queries to it. sharedInstance() does the lookup under a mutex
 * and stores the wrapper even when nothing was found, so an absent service is neither looked up
 * nor reported again until the slot is reset. The query methods take no lock, because the wrapped
 * pointer is set at construction and not changed afterwards.
 */
#include "measurement/runtime/APMASIdentifierManager.h"

#include <mutex>

#include "measurement/runtime/APMMonitor.h"
#include "os/runtime/Runtime.h"

namespace {

// The mutex and the slot below are allocated once and never freed, so code that runs during static
// destruction can still use them.
std::mutex& sharedMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<APMASIdentifierManager>& sharedSlot() {
  static auto* slot = new std::shared_ptr<APMASIdentifierManager>;
  return *slot;
}

std::shared_ptr<APMPlatformAdvertisingIdentifierManager> lookUpPlatformManager() {
  auto cls = os::runtime::lookUpClass(kASIdentifierManagerClassName);
  // All three operations are checked before the first call, so a class that has the name but lacks
  // one of them counts as absent.
  if (cls && os::runtime::respondsTo(cls, "sharedManager") &&
      os::runtime::instancesRespondTo(cls, "isAdvertisingTrackingEnabled") &&
      os::runtime::instancesRespondTo(cls, "advertisingIdentifier")) {
    if (auto fn =
            os::runtime::classMethod<ASIdentifierManagerSharedManagerFn>(cls, "sharedManager")) {
      if (auto manager = fn()) return manager;
    }
  }
  APMMonitor::shared()->logWithLevel(
      7, 5000,
      "The AdSupport Framework is not currently linked. Some features will not function "
      "properly. Learn more at https://rarivu.example/docs/measurement/ad-support");
  return nullptr;
}

}  // namespace

std::shared_ptr<APMASIdentifierManager> APMASIdentifierManager::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  // The lookup may log while the mutex is held. The mutex is not recursive, so nothing reached
  // from that logging may call sharedInstance().
  if (!slot) slot = std::make_shared<APMASIdentifierManager>(lookUpPlatformManager());
  return slot;
}

void APMASIdentifierManager::resetSharedInstanceForTesting() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
}

APMASIdentifierManager::APMASIdentifierManager(
    std::shared_ptr<APMPlatformAdvertisingIdentifierManager> manager)
    : sharedIdentifierManager_(std::move(manager)) {}

std::optional<std::string> APMASIdentifierManager::advertisingIdentifierString() const {
  if (!sharedIdentifierManager_) return std::nullopt;
  return sharedIdentifierManager_->advertisingIdentifier();
}

bool APMASIdentifierManager::hasLimitedAdTracking() const {
  return sharedIdentifierManager_ != nullptr;
}

bool APMASIdentifierManager::limitedAdTracking() const {
  // Without a manager this is false, just as when tracking is allowed; hasLimitedAdTracking()
  // tells the two apart.
  return sharedIdentifierManager_ && !sharedIdentifierManager_->isAdvertisingTrackingEnabled();
}
