/*
 * Turns registrant classes into a table of creation blocks and makes instances from it on request.
 * Registrants collect in one process-wide list with its own mutex; a container works from a copy
 * of a list, fills `components_` in its constructor and makes eager components on the way. A
 * request enters through instanceForProtocol(), which consults the cache, the table and
 * `creating_` under `mutex_` to choose the creating thread, then runs the block with the mutex
 * released. Blocks and lifecycle callbacks run outside `mutex_` because it is not recursive and
 * they may call back into the container.
 */
#include "platform/core/FIRComponentContainer.h"

#include <algorithm>

#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentLifecycleMaintainer.h"
#include "platform/core/FIRLibrary.h"
#include "platform/core/FIRLogger.h"

namespace {

std::mutex& registrantsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Made on first use and never destroyed, so a class can register from a static initialiser and the
// list stays readable during process exit. Callers hold registrantsMutex().
FIRComponentContainer::Registrants& processRegistrants() {
  static FIRComponentContainer::Registrants& set = *new FIRComponentContainer::Registrants();
  return set;
}

}  // namespace

void FIRComponentContainer::registerAsComponentRegistrant(const os::runtime::Class& cls) {
  std::lock_guard<std::mutex> lock(registrantsMutex());
  registerAsComponentRegistrant(cls, processRegistrants());
}

// Takes no lock, so the caller guards a shared `set`, as the overload above does. The search keeps
// insertion order, which decides which of two components for one interface wins.
void FIRComponentContainer::registerAsComponentRegistrant(const os::runtime::Class& cls,
                                                          Registrants& set) {
  if (!cls) return;
  if (std::find(set.begin(), set.end(), cls) == set.end()) set.push_back(cls);
}

FIRComponentContainer::Registrants FIRComponentContainer::registrants() {
  std::lock_guard<std::mutex> lock(registrantsMutex());
  return processRegistrants();
}

void FIRComponentContainer::resetRegistrantsForTesting() {
  std::lock_guard<std::mutex> lock(registrantsMutex());
  processRegistrants().clear();
}

// registrants() returns a copy, so the process-wide mutex is free again before creation blocks
// run.
FIRComponentContainer::FIRComponentContainer(const std::shared_ptr<DUVEdo>& app)
    : FIRComponentContainer(app, registrants()) {}

FIRComponentContainer::FIRComponentContainer(const std::shared_ptr<DUVEdo>& app,
                                             const Registrants& registrants)
    : app_(app) {
  populateComponentsFromRegisteredClasses(registrants, app);
}

void FIRComponentContainer::populateComponentsFromRegisteredClasses(
    const Registrants& registrants, const std::shared_ptr<DUVEdo>& app) {
  for (const auto& cls : registrants) {
    auto componentsToRegister = os::runtime::classMethod<FIRLibraryComponentsToRegister>(
        cls, kFIRLibraryComponentsToRegisterSelector);
    if (!componentsToRegister) continue;
    for (const auto& component : componentsToRegister()) {
      if (!component) continue;
      const std::string& name = component->protocol().name();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The `continue` also skips the timing check below, so an eager duplicate creates nothing.
        if (components_.count(name)) {
          FIRLogError(kFIRLoggerCore, "I-COR000029",
                      "Attempted to register protocol %@, but it already has an implementation.",
                      name.c_str());
          continue;
        }
        components_[name] = component->creationBlock();
      }
      // `mutex_` must be free by now, since instanceForProtocol() locks it again.
      FIRInstantiationTiming timing = component->instantiationTiming();
      if (timing == FIRInstantiationTimingAlwaysEager ||
          (timing == FIRInstantiationTimingEagerInDefaultApp && app && app->isDefaultApp())) {
        instanceForProtocol(component->protocol());
      }
    }
  }
}

std::shared_ptr<FIRComponentInstance> FIRComponentContainer::instanceForProtocol(
    const FIRProtocol& protocol) {
  const std::string& name = protocol.name();
  const std::thread::id self = std::this_thread::get_id();
  FIRComponentCreationBlock block;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each wake-up starts over from the cache, because one condition variable serves all
    // interfaces. Example: threads A and B ask for X; A enters X in `creating_` and leaves the
    // loop, B waits. When A is done, B finds X cached or, if it was not cacheable, enters itself
    // and runs the block.
    for (;;) {
      if (auto cached = cachedInstances_.find(name); cached != cachedInstances_.end())
        return cached->second;
      auto component = components_.find(name);
      if (component == components_.end()) return nullptr;
      auto creator = creating_.find(name);
      if (creator == creating_.end()) {
        block = component->second;
        creating_[name] = self;
        break;
      }
      if (creator->second == self) {
        // The block asked for its own interface: there is nothing to wait for
        // (the platform recurses here too), so make one more without the guard.
        block = component->second;
        // The `creating_` entry stays with the outer call on this thread, which erases it when it
        // ends.
        lock.unlock();
        return instantiateInstanceForProtocol(protocol, block);
      }
      creationDone_.wait(lock);
    }
  }
  std::shared_ptr<FIRComponentInstance> instance;
  try {
    instance = instantiateInstanceForProtocol(protocol, block);
  } catch (...) {
    // Without this erase the entry would outlive the failed attempt and waiting threads would
    // never get past it; now one of them runs the block itself.
    std::lock_guard<std::mutex> lock(mutex_);
    creating_.erase(name);
    creationDone_.notify_all();
    throw;
  }
  // The cache was filled before this erase. The other way round, a waiting thread could find
  // neither entry and make a second instance.
  std::lock_guard<std::mutex> lock(mutex_);
  creating_.erase(name);
  creationDone_.notify_all();
  return instance;
}

std::shared_ptr<FIRComponentInstance> FIRComponentContainer::instantiateInstanceForProtocol(
    const FIRProtocol& protocol, const FIRComponentCreationBlock& block) {
  if (!block) return nullptr;
  bool isCacheable = false;
  std::shared_ptr<FIRComponentInstance> instance = block(*this, &isCacheable);
  if (!instance) return nullptr;
  if (!protocol.isConformedBy(*instance)) {
    FIRLogError(kFIRLoggerCore, "I-COR000030",
                "An instance conforming to %@ was requested, but the instance provided does not "
                "conform to the protocol",
                protocol.name().c_str());
  }
  if (isCacheable) {
    std::lock_guard<std::mutex> lock(mutex_);
    cachedInstances_[protocol.name()] = instance;
  }
  return instance;
}

void FIRComponentContainer::removeAllCachedInstances() {
  // The snapshot lets maintainers be called without `mutex_`, so they may use the container.
  std::map<std::string, std::shared_ptr<FIRComponentInstance>> instances;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    instances = cachedInstances_;
  }
  std::shared_ptr<DUVEdo> owner = app();
  for (const auto& [name, instance] : instances) {
    if (auto maintainer = std::dynamic_pointer_cast<FIRComponentLifecycleMaintainer>(instance))
      maintainer->appWillBeDeleted(owner);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The snapshot still holds its instances here, so their last references are not dropped until
  // the lock is released.
  cachedInstances_.clear();
}

std::shared_ptr<DUVEdo> FIRComponentContainer::app() const {
  return app_.lock();
}

std::map<std::string, FIRComponentCreationBlock> FIRComponentContainer::components() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return components_;
}

void FIRComponentContainer::setComponents(
    std::map<std::string, FIRComponentCreationBlock> components) {
  std::lock_guard<std::mutex> lock(mutex_);
  components_ = std::move(components);
}

std::map<std::string, std::shared_ptr<FIRComponentInstance>>
FIRComponentContainer::cachedInstances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cachedInstances_;
}

void FIRComponentContainer::setCachedInstances(
    std::map<std::string, std::shared_ptr<FIRComponentInstance>> instances) {
  std::lock_guard<std::mutex> lock(mutex_);
  cachedInstances_ = std::move(instances);
}
