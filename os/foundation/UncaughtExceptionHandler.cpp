#include "os/foundation/UncaughtExceptionHandler.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "os/foundation/Strings.h"

namespace os {
namespace {

std::atomic<UncaughtExceptionHandler> uncaughtHandler{nullptr};

// At start, so that a terminate handler installed later (the crash
// reporter's) finds this one to call on.
const std::terminate_handler replacedAtStart = std::set_terminate(&defaultTerminateHandler);

}  // namespace

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
  uncaughtHandler.store(handler);
}

UncaughtExceptionHandler getUncaughtExceptionHandler() {
  return uncaughtHandler.load();
}

void defaultTerminateHandler() {
  if (std::exception_ptr inFlight = std::current_exception()) {
    try {
      std::rethrow_exception(inFlight);
    } catch (const Exception& exception) {
      if (UncaughtExceptionHandler handler = uncaughtHandler.load()) handler(exception);
      // One line, whatever names from outside the reason holds.
      std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
                   Strings::escapingStrayBytes(exception.name()).c_str(),
                   Strings::escapingStrayBytes(exception.reason()).c_str());
      std::fflush(stderr);
    } catch (...) {
    }
  }
  std::abort();
}

std::terminate_handler installDefaultTerminateHandler() {
  (void)replacedAtStart;
  return std::set_terminate(&defaultTerminateHandler);
}

}  // namespace os
