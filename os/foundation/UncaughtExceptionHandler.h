// The process's uncaught-exception handler slot, and the terminate handler
// that feeds it.
//
// What a caller may rely on:
//  - One slot per process holding a plain function pointer (nullptr when
//    empty); set and get are atomic and may be called from any thread. Two
//    handlers compare equal when they are the same function, so a component
//    can tell whether its own handler is the one installed.
//  - The default terminate handler is installed when this library starts
//    (and again by installDefaultTerminateHandler(), for a process that
//    replaced it): when an exception escapes and the exception in flight is an
//    os::Exception, it hands it to the handler in the slot (when there is
//    one), writes "*** Terminating app due to uncaught exception '<name>',
//    reason: '<reason>'" to standard error, and aborts. Any other exception
//    only aborts.
//  - A component that installs its own terminate handler and calls the one it
//    replaced (the crash reporter does) keeps that road open.
#pragma once

#include <exception>

#include "os/foundation/Error.h"

namespace os {

using UncaughtExceptionHandler = void (*)(const Exception& exception);

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);
UncaughtExceptionHandler getUncaughtExceptionHandler();

// The terminate handler described above.
[[noreturn]] void defaultTerminateHandler();
// Makes it the process's terminate handler; answers the one it replaced.
std::terminate_handler installDefaultTerminateHandler();

}  // namespace os
