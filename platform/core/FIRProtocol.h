// FIRProtocol: an interface of the component registry, identified by its name
// string, together with the test of whether an object provides it.
//
//  - FIRProtocol::of<Interface>("FIRAuthInterop") makes the usual kind: an
//    object conforms when it is an `Interface` (dynamic_cast).
//  - FIRProtocol("Name") knows the name only; it cannot test conformance and
//    accepts every object. Enough for declaring dependencies.
//  - Two protocols are equal when their names are.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/core/FIRComponentInstance.h"

class FIRProtocol {
 public:
  using ConformanceTest = std::function<bool(const FIRComponentInstance&)>;

  FIRProtocol() = default;
  explicit FIRProtocol(std::string name) : name_(std::move(name)) {}
  FIRProtocol(std::string name, ConformanceTest test)
      : name_(std::move(name)), test_(std::move(test)) {}

  template <class Interface>
  static FIRProtocol of(std::string name) {
    return FIRProtocol(std::move(name), [](const FIRComponentInstance& object) {
      return dynamic_cast<const Interface*>(&object) != nullptr;
    });
  }

  const std::string& name() const { return name_; }
  bool isConformedBy(const FIRComponentInstance& object) const { return !test_ || test_(object); }
  bool operator==(const FIRProtocol& other) const { return name_ == other.name_; }

 private:
  std::string name_;
  ConformanceTest test_;
};
