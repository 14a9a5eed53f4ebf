// FIRComponentType: typed access to a container's instances. The components
// reach their own and one another's instances this way:
//
//   auto auth = FIRComponentType<FIRAuthInterop>::instanceForProtocol(
//       kAuthInteropProtocol, *app->container());
//
// nullptr when no component provides the interface, or when the instance is
// not a `T`.
#pragma once

#include <memory>

#include "platform/core/FIRComponentContainer.h"

template <class T>
class FIRComponentType {
 public:
  static std::shared_ptr<T> instanceForProtocol(const FIRProtocol& protocol,
                                                FIRComponentContainer& container) {
    return std::dynamic_pointer_cast<T>(container.instanceForProtocol(protocol));
  }
};
