// FIRComponentLifecycleMaintainer: an instance that wants to hear that its
// application is being deleted. The container calls appWillBeDeleted once per
// cached instance before it drops its cache.
#pragma once

#include <memory>

#include "platform/core/FIRComponentInstance.h"

class DUVEdo;

class FIRComponentLifecycleMaintainer : public virtual FIRComponentInstance {
 public:
  virtual void appWillBeDeleted(const std::shared_ptr<DUVEdo>& app) = 0;
};
