/*
 * Keeps the process-wide state of the exception path: the handler to chain to, a flag that admits
 * one exception, and the reporter behind a mutex. Installing puts the reporter and the previous
 * handler in place before the slot is switched, so an exception arriving right afterwards finds
 * both. Handling works on a copy of the reporter, records the hit, polls for the dispatch outcome
 * and chains last.
 */
#include "Analytics/Library/ZORUncaughtExceptionHandler.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "Analytics/Library/ZORBatchingDispatcher.h"
#include "Analytics/Library/ZORDictionaryBuilder.h"
#include "Analytics/Library/ZORExceptionParser.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORTrackerImpl.h"
#include "os/foundation/UncaughtExceptionHandler.h"

namespace {
std::atomic<os::UncaughtExceptionHandler> previousHandler{nullptr};
// Goes from 0 to 1 on the first exception and is not set back here, so later ones are turned away
// too.
std::atomic<int32_t> handling{0};

struct ReporterSlot {
  std::mutex mu;
  ZORUncaughtExceptionReporter reporter;
};

ReporterSlot& reporterSlot() {
  static ReporterSlot* slot = new ReporterSlot();  // never destroyed
  return *slot;
}

// Returns a copy so that the reporter's callbacks run without the mutex; one that installs again
// does not deadlock.
ZORUncaughtExceptionReporter currentReporter() {
  ReporterSlot& slot = reporterSlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot.reporter;
}
}  // namespace

void ZORInstallUncaughtExceptionHandler(ZORUncaughtExceptionReporter reporter) {
  {
    ReporterSlot& slot = reporterSlot();
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.reporter = std::move(reporter);
  }
  // Without this check a second install would save this handler as its own predecessor and lose
  // the real one.
  if (os::getUncaughtExceptionHandler() == &ZORUncaughtExceptionHandler) return;
  previousHandler.store(os::getUncaughtExceptionHandler());
  os::setUncaughtExceptionHandler(&ZORUncaughtExceptionHandler);
}

void ZORUninstallUncaughtExceptionHandler() {
  // If another handler has been installed on top, restoring the saved one would throw that handler
  // out.
  if (os::getUncaughtExceptionHandler() != &ZORUncaughtExceptionHandler) return;
  os::setUncaughtExceptionHandler(previousHandler.load());
}

void ZORUncaughtExceptionHandler(const os::Exception& exception) {
  int32_t expected = 0;
  if (!handling.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    ZOR_WARNING("Bailing on multiple uncaught exceptions: " + exception.name());
    return;
  }
  ZOR_WARNING("Uncaught exception: " + exception.name() + ": " + exception.reason());
  const std::string description = ZORExceptionParser::exceptionDescription(exception, 150);
  os::Dictionary hit =
      ZORDictionaryBuilder::zor_exceptionWithDescription(os::Value(description), os::Value(true))
          .build();
  const ZORUncaughtExceptionReporter reporter = currentReporter();
  if (reporter.exceptionTracker) {
    // The cast gives null for a missing tracker or one of another kind; the hit is then skipped,
    // but the dispatch is still asked for.
    if (auto tracker = std::dynamic_pointer_cast<ZORTrackerImpl>(reporter.exceptionTracker())) {
      tracker->zor_send(hit);
    }
  }
  // Give the dispatch up to 5 seconds (less when it ends sooner), running
  // this thread's run loop so that the answer can be taken. A dispatch that
  // found another request in flight is asked again once that one ends.
  auto outcome = std::make_shared<std::atomic<int>>(-1);
  // The callback shares ownership of outcome because an answer may come after the deadline, when
  // this function has returned. -1 means no answer yet, and it is stored before the request so
  // that an answer given during the call is not overwritten.
  auto ask = [&reporter, outcome] {
    outcome->store(-1);
    if (reporter.requestDispatch) {
      reporter.requestDispatch([outcome](int o) { outcome->store(o); });
    } else {
      outcome->store(kZORDispatchOutcomeNone);
    }
  };
  ask();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    os::dispatch::RunLoop::current().runFor(0.01);
    const int o = outcome->load();
    if (o == kZORDispatchOutcomeHandled || o == kZORDispatchOutcomeError) break;
    if (o == kZORDispatchOutcomeNone) {
      if (!reporter.hitsWaiting || !reporter.hitsWaiting()) break;
      ask();
    }
  }
  if (os::UncaughtExceptionHandler previous = previousHandler.load()) previous(exception);
}
