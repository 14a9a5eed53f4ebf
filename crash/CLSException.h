// CLSException: the recording of exceptions.
//
//  - Uncaught exceptions end in the C++ terminate handler, which the engine
//    replaces at start (CLSExceptionInitialize). The handler identifies the
//    exception in flight by rethrowing it, records its type, name, reason and
//    frames with the full crash state into `exception.clsrecord`, then hands
//    over to the terminate handler that was in force before (once) and aborts.
//    An os::Exception, the platform's named exception, is recorded as
//    "objective-c" with one frame per return address it kept when it was made;
//    other C++ exceptions are "c++" without frames.
//  - The same record without crash state is written for the app's custom
//    exceptions ("custom") and web-view script errors ("javascript"), into the
//    custom-exception A/B files with their count limit.
// Nothing is recorded before the engine is initialized.
#pragma once

#include <cstdint>
#include <typeinfo>
#include <vector>

#include "crash/CLSContext.h"
#include "crash/CLSStackFrame.h"
#include "os/foundation/Error.h"

enum CLSExceptionType : int {
  kCLSExceptionTypeObjectiveC = 1,
  kCLSExceptionTypeCpp = 2,
  kCLSExceptionTypeJavaScript = 3,
  kCLSExceptionTypeCustom = 4,
};

// Start-time set-up (not under a debugger): resets `exception.clsrecord`,
// installs the terminate handler, keeping the one it replaces, and sets the
// custom-exception counter to 0.
void CLSExceptionInitialize(CLSExceptionReadOnlyContext* exception,
                            uint32_t* customExceptionCounter);
[[noreturn]] void CLSTerminateHandler();
void CLSCatchAndRecordActiveException(const std::type_info* typeInfo);
void CLSExceptionRecordNSException(const os::Exception& exception);
// `name` and `reason` are UTF-8 texts; `frames` may be null.
void CLSExceptionRecord(int type, const char* name, const char* reason,
                        const std::vector<CLSStackFramePtr>* frames, bool attemptSubmission);
// Raises the test exception ("DozedudezarTestException") and traps should the
// raise ever return.
[[noreturn]] void CLSExceptionRaiseTestException();
// Warns on the console when the terminate handler is no longer the engine's,
// or when an uncaught-exception handler is set.
void CLSExceptionCheckHandlers();
// The name written for a type ("objective-c", "c++", "javascript", "custom",
// else "unknown").
const char* CLSExceptionTypeName(int type);
