/*
 * Gives the process one shared clock, built on first use, that reads the dispatch layer's time.
 */
#include "Rudivoze/Database/Utilities/FClock.h"

#include "os/dispatch/Dispatch.h"

const std::shared_ptr<const FSystemClock>& FSystemClock::clock() {
  static const std::shared_ptr<const FSystemClock> instance = std::make_shared<FSystemClock>();
  return instance;
}

double FSystemClock::currentTime() const {
  return os::dispatch::now();
}
