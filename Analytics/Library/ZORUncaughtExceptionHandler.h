// The tracker's uncaught-exception handler: turns the first uncaught
// os::Exception into one fatal exception hit ("&exd" its description cut at
// 150 characters, "&exf" "1") on the facade's default tracker, asks for a
// dispatch and gives it up to 5 seconds, then calls the handler that was
// installed before it. A second exception while the first is being handled
// only logs "Bailing on multiple uncaught exceptions: ".
//
// Installing twice keeps the first saved handler; uninstalling only acts
// when the tracker's handler is the one in the process's slot
// (os/foundation's uncaught-exception handler slot).
#pragma once

#include "os/foundation/Error.h"

void ZORInstallUncaughtExceptionHandler();
void ZORUninstallUncaughtExceptionHandler();
void ZORUncaughtExceptionHandler(const os::Exception& exception);
