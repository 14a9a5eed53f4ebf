// CLSContextInitialize: the one start-up call of the crash capture engine.
// It prepares the arena and contexts, runs the independent set-up tasks in
// parallel on the global queue (host facts, user logging, binary images, the
// crash handlers, the launch's metadata record), installs no crash handler
// while a debugger traces the process, and returns after at most five seconds
// whatever the tasks' progress. When every task has finished, the context is
// marked initialized and its read-only region write-protected.
//
// The tasks run on the start data's task queue when it names one (the
// global queue otherwise); the final step runs on the global queue.
//
// The signal handlers' alternate stack belongs to the thread that starts the
// engine (a signal stack is a per-thread setting), so that set-up runs on the
// calling thread before the parallel tasks.
//
// `metadata.clsrecord` holds four lines: identity, host, application and
// executable.
#pragma once

#include <cstdint>
#include <memory>

#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "os/dispatch/Dispatch.h"

inline constexpr const char* kCLSGeneratorName = "Dozedudezar iOS SDK/3.13.1";
inline constexpr const char* kCLSBuildVersion = "140";
inline constexpr const char* kCLSDisplayVersion = "3.13.1";

struct CLSContextInitData {
  const char* apiKey;
  CLSSubmissionTarget* submissionTarget;
  bool firstInstall;
  CLSCrashCallback crashCallback;
  const char* customBundleId;
  const char* reportPath;
  const char* sessionId;
  const char* installId;
  const char* betaToken;
  uint32_t machExceptionMaskExclusions;
  bool errorReportingEnabled;
  bool customExceptionsEnabled;
  uint32_t maxCustomExceptions;
  uint32_t errorLogBufferSize;
  uint32_t logBufferSize;
  uint32_t maxCustomKeys;
  // Where the set-up tasks run (nullptr: the global queue).
  std::shared_ptr<os::dispatch::Queue> taskQueue;
};

// False for missing start data or a missing report path; else true, also
// when the wait timed out.
bool CLSContextInitialize(const CLSContextInitData* initData);
void CLSContextRecordMetadata(const char* reportPath, const CLSContextInitData* initData);
void CLSHostInitialize();
bool CLSHostRecordHost(CLSFile* file);
// Waits (up to `seconds` of real time) until the last start's tasks and its
// final step have run; true when they have.
bool CLSContextWaitForInitialization(double seconds);
