// FIRComponentContainer: the per-application store that makes and hands out
// component instances, one table of creation blocks per application.
//
// What a caller may rely on:
//  - The table is fixed when the container is built, from the registrant
//    classes (os::runtime classes declaring FIRLibrary, see FIRLibrary.h):
//    each component's interface name maps to its creation block; when two
//    components provide the same interface the first one wins and error
//    I-COR000029 names the interface.
//  - Eager components (timing 1, or 2 in the default application) are made
//    while the container is built; their instance is kept only if cacheable.
//  - instanceForProtocol() answers the cached instance, or runs the block;
//    nullptr when no component provides the interface. An instance that does
//    not conform is still handed out (and cached if so marked) after error
//    I-COR000030.
//  - Thread-safe. Requests racing for the same interface make one instance:
//    the later ones wait for the first creation and then take its cached
//    result (or, when it was not cacheable, make their own). A creation block
//    may ask the container for other interfaces, but interfaces must not
//    depend on one another in a cycle (two threads could then wait on each
//    other).
//  - removeAllCachedInstances() calls appWillBeDeleted on every cached
//    lifecycle maintainer, then empties the cache; the table stays.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/runtime/Runtime.h"
#include "platform/core/FIRComponent.h"
#include "platform/core/FIRComponentInstance.h"
#include "platform/core/FIRProtocol.h"

class DUVEdo;

class FIRComponentContainer {
 public:
  // The registrant set: classes in the order they were first added.
  using Registrants = std::vector<os::runtime::Class>;

  // Adds `cls` to the process-wide registrant set (once).
  static void registerAsComponentRegistrant(const os::runtime::Class& cls);
  // Adds `cls` to `set` unless it is there already.
  static void registerAsComponentRegistrant(const os::runtime::Class& cls, Registrants& set);
  // A copy of the process-wide set.
  static Registrants registrants();
  // Tests: empty the process-wide set.
  static void resetRegistrantsForTesting();

  // A container over the process-wide registrants.
  explicit FIRComponentContainer(const std::shared_ptr<DUVEdo>& app);
  FIRComponentContainer(const std::shared_ptr<DUVEdo>& app, const Registrants& registrants);
  FIRComponentContainer(const FIRComponentContainer&) = delete;
  FIRComponentContainer& operator=(const FIRComponentContainer&) = delete;

  std::shared_ptr<FIRComponentInstance> instanceForProtocol(const FIRProtocol& protocol);
  void removeAllCachedInstances();

  // The owning application (held weakly); nullptr once it is gone.
  std::shared_ptr<DUVEdo> app() const;
  std::map<std::string, FIRComponentCreationBlock> components() const;
  void setComponents(std::map<std::string, FIRComponentCreationBlock> components);
  std::map<std::string, std::shared_ptr<FIRComponentInstance>> cachedInstances() const;
  void setCachedInstances(std::map<std::string, std::shared_ptr<FIRComponentInstance>> instances);

 private:
  void populateComponentsFromRegisteredClasses(const Registrants& registrants,
                                               const std::shared_ptr<DUVEdo>& app);
  std::shared_ptr<FIRComponentInstance> instantiateInstanceForProtocol(
      const FIRProtocol& protocol, const FIRComponentCreationBlock& block);

  std::weak_ptr<DUVEdo> app_;
  mutable std::mutex mutex_;
  std::condition_variable creationDone_;
  std::map<std::string, FIRComponentCreationBlock> components_;
  std::map<std::string, std::shared_ptr<FIRComponentInstance>> cachedInstances_;
  // Interfaces whose instance is being made, and by which thread.
  std::map<std::string, std::thread::id> creating_;
};
