/*
 * Records exceptions, both those that end the process and those the app merely reports. A fatal
 * one travels from the terminate handler through a rethrow, which finds its type, to
 * CLSExceptionRecord, which writes the exception file and the crash state on the exception queue.
 * Other types take a shorter path into the rotating custom-exception files. Both paths share one
 * section writer and the global context, and CLSExceptionInitialize must have run for the handler
 * to know its predecessor.
 */
#include "crash/CLSException.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSDemangleOperation.h"
#include "crash/CLSFile.h"
#include "crash/CLSProcess.h"
#include "crash/CLSSDKLog.h"
#include "crash/CLSUserLogging.h"
#include "os/foundation/UncaughtExceptionHandler.h"

namespace {

// Falls back to the mangled name when demangling gives nothing, and to empty text for a null type.
std::string demangledTypeName(const std::type_info* type) {
  if (!type) return "";
  const char* name = type->name();
  if (auto demangled = CLSDemangleOperation::demangleCppSymbol(name)) return *demangled;
  return name;
}

// Writes the one "exception" section used by both fatal and custom records. Null texts become
// empty strings, and the frames array is opened and closed even without frames, so the key is
// present in every record.
void writeExceptionSection(CLSFile* file, int type, const char* name, const char* reason,
                           const std::vector<CLSStackFramePtr>* frames) {
  CLSFileWriteSectionStart(file, "exception");
  CLSFileWriteHashStart(file);
  CLSFileWriteHashEntryString(file, "type", CLSExceptionTypeName(type));
  CLSFileWriteHashEntryHexEncodedString(file, "name", name ? name : "");
  CLSFileWriteHashEntryHexEncodedString(file, "reason", reason ? reason : "");
  CLSFileWriteHashEntryUint64(file, "time", static_cast<uint64_t>(time(nullptr)));
  CLSFileWriteHashKey(file, "frames");
  CLSFileWriteArrayStart(file);
  if (frames) {
    for (const CLSStackFramePtr& frame : *frames) {
      if (!frame) continue;
      CLSFileWriteHashStart(file);
      CLSFileWriteHashEntryUint64(file, "pc", frame->address);
      // Symbol, library and file are left out when unknown, while pc, offset and line are written
      // for each frame that is not null.
      if (frame->symbol)
        CLSFileWriteHashEntryHexEncodedString(file, "symbol", frame->symbol->c_str());
      CLSFileWriteHashEntryUint64(file, "offset", frame->offset);
      if (frame->library) {
        CLSFileWriteHashEntryHexEncodedString(file, "library", frame->library->c_str());
      }
      if (frame->fileName) {
        CLSFileWriteHashEntryHexEncodedString(file, "file", frame->fileName->c_str());
      }
      CLSFileWriteHashEntryUint64(file, "line", frame->lineNumber);
      CLSFileWriteHashEnd(file);
    }
  }
  CLSFileWriteArrayEnd(file);
  CLSFileWriteHashEnd(file);
  CLSFileWriteSectionEnd(file);
}

}  // namespace

const char* CLSExceptionTypeName(int type) {
  switch (type) {
    case kCLSExceptionTypeObjectiveC:
      return "objective-c";
    case kCLSExceptionTypeCpp:
      return "c++";
    case kCLSExceptionTypeJavaScript:
      return "javascript";
    case kCLSExceptionTypeCustom:
      return "custom";
    default:
      return "unknown";
  }
}

void CLSExceptionInitialize(CLSExceptionReadOnlyContext* exception,
                            uint32_t* customExceptionCounter) {
  if (!exception) return;
  // A record left at this path would otherwise look like one from this run. Failure to remove it
  // is only logged, and the handler is still installed.
  if (exception->path && !CLSUnlinkIfExists(CLSContextLaunchFolder(), exception->path)) {
    CLS_LOG_WARN("Unable to reset the exception file %s\n", strerror(errno));
  }
  exception->originalTerminateHandler = std::set_terminate(CLSTerminateHandler);
  if (customExceptionCounter) *customExceptionCounter = 0;
}

// Restores the earlier handler first, then records, then calls that handler. With this order, a
// second terminate during recording goes to the earlier handler instead of coming back here.
void CLSTerminateHandler() {
  CLS_LOG_WARN("C++ terminate handler invoked\n");
  std::terminate_handler previous =
      _clsContext.readonly ? _clsContext.readonly->exception.originalTerminateHandler : nullptr;
  // Calling ourselves as the predecessor would recurse without end, so this case is treated as
  // having no predecessor.
  if (previous == CLSTerminateHandler) {
    CLS_LOG_WARN("Error: original handler was set recursively\n");
    previous = nullptr;
  }
  if (previous) {
    CLS_LOG_WARN("restoring pre-existing handler\n");
    // std::set_terminate returns the handler it replaces. Getting the predecessor back means it
    // was already in force, for example because another thread came through here first, so this
    // call aborts without recording.
    if (std::set_terminate(previous) == previous) {
      CLS_LOG_WARN("handler has already been restored, aborting\n");
      abort();
    }
  }
  // Null when terminate was called with no exception in flight, such as by a direct call. Nothing
  // is recorded then, but the earlier handler still runs.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) {
    CLS_LOG_WARN("no active exception\n");
  } else if (reinterpret_cast<uintptr_t>(type) < 4096) {
    CLS_LOG_WARN("Error: invalid parameter\n");
  } else {
    CLSCatchAndRecordActiveException(type);
  }
  if (previous) {
    CLS_LOG_WARN("invoking pre-existing handler\n");
    // A terminate handler is not meant to return. If this one does, the abort below still ends the
    // process.
    previous();
  }
  CLS_LOG_WARN("aborting\n");
  abort();
}

// Must be called while an exception is being handled, because a bare rethrow without one calls
// std::terminate. The type passed in serves only the log line and the final catch-all.
void CLSCatchAndRecordActiveException(const std::type_info* typeInfo) {
  CLS_LOG_WARN("Recording exception of type '%s'\n", typeInfo ? typeInfo->name() : "(null)");
  try {
    // The rethrow lets the catch clauses sort the exception by type. Their order matters:
    // std::bad_alloc derives from std::exception, so it has to come first to be matched by its own
    // clause.
    throw;
  } catch (const os::Exception& exception) {
    CLSExceptionRecordNSException(exception);
  } catch (const char* text) {
    CLSExceptionRecord(kCLSExceptionTypeCpp, "const char *", text, nullptr, true);
  } catch (const std::string& text) {
    CLSExceptionRecord(kCLSExceptionTypeCpp, "std::string", text.c_str(), nullptr, true);
  } catch (const std::bad_alloc& exception) {
    CLSExceptionRecord(kCLSExceptionTypeCpp, "std::bad_alloc", exception.what(), nullptr, true);
  } catch (const std::exception& exception) {
    // typeid on a polymorphic reference gives the type actually thrown, so a std::out_of_range is
    // named as such and not as std::exception.
    const std::string name = demangledTypeName(&typeid(exception));
    CLSExceptionRecord(kCLSExceptionTypeCpp, name.c_str(), exception.what(), nullptr, true);
  } catch (...) {
    // Nothing can be read from an object of unknown type, so only its type name is kept and the
    // reason stays empty.
    const std::string name = demangledTypeName(typeInfo);
    CLSExceptionRecord(kCLSExceptionTypeCpp, name.c_str(), "", nullptr, true);
  }
}

void CLSExceptionRecordNSException(const os::Exception& exception) {
  CLS_LOG_WARN("Recording an NSException\n");
  std::vector<CLSStackFramePtr> frames;
  // Uses the addresses stored in the exception, since the current stack is that of the handler and
  // not of the place that raised it.
  for (uintptr_t address : exception.callStackReturnAddresses()) {
    frames.push_back(CLSStackFrame::stackFrameWithAddress(address));
  }
  CLSExceptionRecord(kCLSExceptionTypeObjectiveC, exception.name().c_str(),
                     exception.reason().c_str(), &frames, true);
}

void CLSExceptionRecord(int type, const char* name, const char* reason,
                        const std::vector<CLSStackFramePtr>* frames, bool attemptSubmission) {
  if (!CLSContextIsInitialized()) return;
  // Only these two types stop the process. They decide the file written, the thread used and
  // whether crash state is added.
  const bool fatal = type == kCLSExceptionTypeObjectiveC || type == kCLSExceptionTypeCpp;
  CLS_LOG_WARN("Recording an exception structure (%d, %d)\n", attemptSubmission ? 1 : 0,
               fatal ? 1 : 0);
  CLSReadOnlyContext* ro = _clsContext.readonly;
  if (fatal) {
    // The recording runs on the exception queue's thread; the thread that
    // terminates is captured as the crashed one.
    const auto crashedThread = static_cast<pid_t>(syscall(SYS_gettid));
    auto queue = CLSContextQueues().exception;
    // Captures by reference, including the caller's text pointers and frames, so it must finish
    // before this function returns. That is why it is dispatched synchronously.
    auto record = [&] {
      CLSFile file;
      if (!CLSFileInitWithPathMode(&file, CLSContextLaunchFolder(), ro->exception.path, true,
                                   false)) {
        CLS_LOG_WARN("Unable to open exception file\n");
        return;
      }
      writeExceptionSection(&file, type, name, reason, frames);
      // Adds the crash state to the same open file, after the exception section, for the thread id
      // taken before the switch to the queue.
      CLSHandler(&file, crashedThread, nullptr);
      CLSFileClose(&file);
      // Comes after the close, so that the submission target finds a finished file. If the file
      // could not be opened, this step is not reached.
      if (attemptSubmission && ro->submissionTarget) {
        ro->submissionTarget->potentiallySubmittableCrashOccurred();
      }
    };
    CLSDispatchSync(queue, record);
  } else {
    // The process goes on after these types, so no crash state is captured and attemptSubmission
    // has no effect beyond the log line above.
    CLSUserLoggingWriteAndCheckABFiles(
        &ro->logging.customExceptionStorage,
        &_clsContext.writable->logging.activeCustomExceptionPath,
        [&](CLSFile* file) { writeExceptionSection(file, type, name, reason, frames); });
  }
  CLS_LOG_WARN("Finished recording an exception structure\n");
}

void CLSExceptionRaiseTestException() {
  throw os::Exception("DozedudezarTestException",
                      "This is an Objective-C exception using for testing.");
  __builtin_trap();
}

void CLSExceptionCheckHandlers() {
  // Under a debugger the engine does not install its handler, so a different one there is no
  // reason to warn.
  if (!_clsContext.readonly || _clsContext.readonly->debuggerAttached) return;
  std::terminate_handler current = std::get_terminate();
  if (current != CLSTerminateHandler) {
    CLSDladdrNames(
        reinterpret_cast<const void*>(current), [](const char* symbol, const char* path) {
          CLSConsoleLog(std::string("[Dozedudezar:Crash] Warning: std::get_terminate is '") +
                        (symbol ? symbol : "(null)") + "' in '" + (path ? path : "(null)") + "'");
        });
  }
  // Any handler set here draws the warning, as there is none of the engine's own to compare it
  // with.
  if (os::UncaughtExceptionHandler handler = os::getUncaughtExceptionHandler()) {
    CLSDladdrNames(reinterpret_cast<const void*>(handler), [](const char* symbol,
                                                              const char* path) {
      CLSConsoleLog(std::string("[Dozedudezar:Crash] Warning: NSUncaughtExceptionHandler is '") +
                    (symbol ? symbol : "(null)") + "' in '" + (path ? path : "(null)") + "'");
    });
  }
}
