// FIRDependency: a component's declared dependency on an interface, required
// or optional. The container stores it with the component and does not act on
// it; it documents what a creation block will ask the container for.
#pragma once

#include <memory>

#include "platform/core/FIRProtocol.h"

class FIRDependency {
 public:
  FIRDependency(FIRProtocol protocol, bool isRequired)
      : protocol_(std::move(protocol)), isRequired_(isRequired) {}

  // A required dependency.
  static std::shared_ptr<FIRDependency> dependencyWithProtocol(FIRProtocol protocol) {
    return std::make_shared<FIRDependency>(std::move(protocol), true);
  }
  static std::shared_ptr<FIRDependency> dependencyWithProtocol(FIRProtocol protocol,
                                                               bool isRequired) {
    return std::make_shared<FIRDependency>(std::move(protocol), isRequired);
  }

  const FIRProtocol& protocol() const { return protocol_; }
  bool isRequired() const { return isRequired_; }

 private:
  FIRProtocol protocol_;
  bool isRequired_;
};
