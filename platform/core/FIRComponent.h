// FIRComponent: one registration of a component: the interface it provides,
// when its instance is made, what it depends on, and the block that makes it.
//
// The creation block gets the container that asks and a flag, false on entry;
// setting it to true lets the container cache the instance (one instance per
// container), leaving it false makes every request run the block again. The
// block may answer nullptr ("cannot provide"), which is never cached.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/core/FIRComponentInstance.h"
#include "platform/core/FIRDependency.h"
#include "platform/core/FIRProtocol.h"

class FIRComponentContainer;

enum FIRInstantiationTiming : int {
  FIRInstantiationTimingLazy = 0,               // on first request
  FIRInstantiationTimingAlwaysEager = 1,        // when the container is built
  FIRInstantiationTimingEagerInDefaultApp = 2,  // when built for the default app
};

using FIRComponentCreationBlock = std::function<std::shared_ptr<FIRComponentInstance>(
    FIRComponentContainer& container, bool* isCacheable)>;

class FIRComponent {
 public:
  FIRComponent(FIRProtocol protocol, FIRInstantiationTiming instantiationTiming,
               std::vector<std::shared_ptr<FIRDependency>> dependencies,
               FIRComponentCreationBlock creationBlock)
      : protocol_(std::move(protocol)),
        instantiationTiming_(instantiationTiming),
        dependencies_(std::move(dependencies)),
        creationBlock_(std::move(creationBlock)) {}

  // Lazy, without dependencies.
  static std::shared_ptr<FIRComponent> componentWithProtocol(
      FIRProtocol protocol, FIRComponentCreationBlock creationBlock) {
    return std::make_shared<FIRComponent>(std::move(protocol), FIRInstantiationTimingLazy,
                                          std::vector<std::shared_ptr<FIRDependency>>{},
                                          std::move(creationBlock));
  }
  static std::shared_ptr<FIRComponent> componentWithProtocol(
      FIRProtocol protocol, FIRInstantiationTiming instantiationTiming,
      std::vector<std::shared_ptr<FIRDependency>> dependencies,
      FIRComponentCreationBlock creationBlock) {
    return std::make_shared<FIRComponent>(std::move(protocol), instantiationTiming,
                                          std::move(dependencies), std::move(creationBlock));
  }

  const FIRProtocol& protocol() const { return protocol_; }
  FIRInstantiationTiming instantiationTiming() const { return instantiationTiming_; }
  const std::vector<std::shared_ptr<FIRDependency>>& dependencies() const { return dependencies_; }
  const FIRComponentCreationBlock& creationBlock() const { return creationBlock_; }

 private:
  FIRProtocol protocol_;
  FIRInstantiationTiming instantiationTiming_;
  std::vector<std::shared_ptr<FIRDependency>> dependencies_;
  FIRComponentCreationBlock creationBlock_;
};
