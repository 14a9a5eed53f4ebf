// GULSwizzler: method swizzling as the utility library offers it, over the
// swizzle points of os/runtime (a stand-in class exposes a hookable operation
// as a named slot; see os/runtime/Runtime.h).
//
//  - currentImplementationForClass: the slot's implementation now; empty when
//    the class exposes no such slot (or Sig is not the slot's signature).
//  - swizzleClass: replaces the slot's implementation with `block`, whose
//    first argument is the receiver; answers false (nothing changed) when
//    there is no such slot or the signature differs. A block that wants the
//    original behaviour takes currentImplementationForClass() first and calls
//    it.
// Thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "os/foundation/Error.h"
#include "os/runtime/Runtime.h"

class GULSwizzler {
 public:
  template <class Sig>
  static std::function<Sig> currentImplementationForClass(std::string_view className,
                                                          std::string_view selector,
                                                          bool isClassSelector) {
    try {
      return os::runtime::currentImplementation<Sig>(className, selector, isClassSelector);
    } catch (const os::Exception&) {
      return {};
    }
  }

  template <class Sig>
  static bool swizzleClass(std::string_view className, std::string_view selector,
                           bool isClassSelector, std::function<Sig> block) {
    if (!block) return false;
    try {
      os::runtime::swizzle<Sig>(className, selector, isClassSelector, std::move(block));
      return true;
    } catch (const os::Exception&) {
      return false;
    }
  }
};
