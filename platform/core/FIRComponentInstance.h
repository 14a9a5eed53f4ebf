// FIRComponentInstance: the root of every object a component container hands
// out. An interface (a "protocol" of the registry) is an abstract class that
// derives virtually from this root, so one object may provide several
// interfaces and still convert to the root unambiguously:
//
//   class FIRAuthInterop : public virtual FIRComponentInstance { ... };
//   class FIRAuth : public FIRAuthInterop, public FIRComponentLifecycleMaintainer { ... };
#pragma once

class FIRComponentInstance {
 public:
  virtual ~FIRComponentInstance() = default;
};
