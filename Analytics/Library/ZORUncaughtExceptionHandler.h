// The tracker's uncaught-exception handler: turns the first uncaught
// os::Exception into one fatal exception hit ("&exd" its description cut at
// 150 characters, "&exf" "1") on the reporter's default tracker, asks the
// reporter for a dispatch and gives it up to 5 seconds, then calls the
// handler that was installed before it. A second exception while the first
// is being handled only logs "Bailing on multiple uncaught exceptions: ".
//
// The reporter is what the installer (the facade) hands in: the handler
// knows nothing above it. An empty member is skipped. Installing again
// replaces the reporter and keeps the first saved handler; uninstalling
// only acts when the tracker's handler is the one in the process's slot
// (os/foundation's uncaught-exception handler slot).
#pragma once

#include <functional>

#include "Analytics/Library/ZORTracker.h"
#include "os/foundation/Error.h"

struct ZORUncaughtExceptionReporter {
  // The tracker that gets the exception hit.
  std::function<ZORTrackerPtr()> exceptionTracker;
  // Asks for a dispatch; the handler gets its outcome (ZORDispatchOutcome).
  std::function<void(std::function<void(int outcome)>)> requestDispatch;
  // Whether hits still wait to be sent.
  std::function<bool()> hitsWaiting;
};

void ZORInstallUncaughtExceptionHandler(ZORUncaughtExceptionReporter reporter);
void ZORUninstallUncaughtExceptionHandler();
void ZORUncaughtExceptionHandler(const os::Exception& exception);
