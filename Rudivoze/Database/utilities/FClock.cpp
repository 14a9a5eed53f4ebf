#include "Rudivoze/Database/utilities/FClock.h"

#include "os/dispatch/Dispatch.h"

const std::shared_ptr<const FSystemClock>& FSystemClock::clock() {
  // Never destroyed: work still running at exit may use it.
  static const auto* instance =
      new std::shared_ptr<const FSystemClock>(std::make_shared<FSystemClock>());
  return *instance;
}

double FSystemClock::currentTime() const {
  return os::dispatch::now();
}
