// CLSContextData: the types of the crash engine's process-wide state and the
// one variable that holds it (`_clsContext`, defined with the state's set-up
// in CLSContext.cpp). Data only: everything that logs, allocates or sets the
// state up stands above it (CLSContext.h), so the SDK log can read its
// descriptor, level and the folder it is written in here.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "crash/CLSFileHandle.h"

struct CLSAllocator;
struct CLSLaunchFolder;

inline constexpr size_t kCLSStackSize = 262144;
inline constexpr size_t kCLSWritableSize = 544872;
inline constexpr size_t kCLSReadOnlySize = 17056;
inline constexpr int kCLSSignalCount = 7;

// Told at the end of crash recording, synchronously, on the crashing thread:
// function(context), both given at start by whoever asked for the call.
struct CLSCrashCallback {
  void (*function)(void* context);
  void* context;
};

struct CLSSignalPreviousAction {
  struct sigaction action;
  bool saved;
};

struct CLSSignalReadOnlyContext {
  const char* path;
  // How the signal record's bytes reach its file (null: write(2)).
  CLSFileWriteBlock write;
  CLSSignalPreviousAction previousActions[kCLSSignalCount];
  stack_t previousStack;
};

inline constexpr uint32_t kCLSMachPreviousPortsMax = 14;

struct CLSMachReadOnlyContext {
  uint32_t port;
  uint64_t thread;
  const char* path;
  uint32_t installedMask;
  uint32_t previousCount;
  uint32_t previousMasks[kCLSMachPreviousPortsMax];
  uint32_t previousPorts[kCLSMachPreviousPortsMax];
  int32_t previousBehaviors[kCLSMachPreviousPortsMax];
  int32_t previousFlavors[kCLSMachPreviousPortsMax];
};

// An A/B pair of user-logging files (logs, errors, custom exceptions).
struct CLSUserLoggingABStorage {
  const char* aPath;
  const char* bPath;
  uint32_t maxSize;
  uint32_t maxEntries;
  bool restrictBySize;
  uint32_t* entryCount;
};

// A key-value store: an incremental file compacted into a second one.
struct CLSUserLoggingKVStorage {
  const char* incrementalPath;
  const char* compactedPath;
  uint32_t compactionThreshold;
  uint32_t maxCount;
};

struct CLSUserLoggingReadOnlyContext {
  CLSUserLoggingKVStorage userKVStorage;
  CLSUserLoggingKVStorage internalKVStorage;
  CLSUserLoggingABStorage logStorage;
  CLSUserLoggingABStorage errorStorage;
  CLSUserLoggingABStorage customExceptionStorage;
};

struct CLSUserLoggingWritableContext {
  const char* activeUserLogPath;
  const char* activeErrorLogPath;
  const char* activeCustomExceptionPath;
  uint32_t userKVCount;
  uint32_t internalKVCount;
  uint32_t errorsCount;
};

struct CLSExceptionReadOnlyContext {
  const char* path;
  std::terminate_handler originalTerminateHandler;
};

// Told after an uncaught exception was recorded.
class CLSSubmissionTarget {
 public:
  virtual void potentiallySubmittableCrashOccurred() = 0;

 protected:
  ~CLSSubmissionTarget() = default;
};

struct CLSHostReadOnlyContext {
  const char* documentsPath;  // set together with documentsFd
  int documentsFd;            // the container's Documents, held open for the storage record
  size_t pageSize;
};

struct CLSReadOnlyContext {
  std::atomic<uint8_t> initialized;
  bool debuggerAttached;
  const char* sdkLogPath;
  // The live launch's folder held open (the context's), handed to the SDK
  // log with its path: its file is reached through it while it is one of
  // the launch's records.
  const CLSLaunchFolder* launchFolder;
  void* signalStack;
  void* machServerStack;
  CLSSubmissionTarget* submissionTarget;
  CLSCrashCallback crashCallback;
  const char* binaryImagesPath;
  CLSExceptionReadOnlyContext exception;
  CLSHostReadOnlyContext host;
  CLSSignalReadOnlyContext signal;
  CLSMachReadOnlyContext mach;
  CLSUserLoggingReadOnlyContext logging;
};

struct CLSBinaryImageRuntimeNode {
  std::atomic<uint64_t> baseAddress;
  uint64_t size;
  uint64_t ehFrame;
  uint64_t unwindInfo;
  uint64_t crashInfo;
};

inline constexpr int kCLSBinaryImageCount = 512;

struct CLSWritableContext {
  int32_t sdkLogFd;
  uint32_t sdkLogMinimumLevel;
  std::atomic<uint8_t> crashed;
  CLSFile binaryImageFile;
  // One past the highest image node ever claimed: lookups scan no further.
  std::atomic<uint32_t> binaryImageHighWater;
  CLSBinaryImageRuntimeNode binaryImages[kCLSBinaryImageCount];
  CLSUserLoggingWritableContext logging;
  uint32_t exceptionCount;
};

struct CLSContext {
  CLSAllocator* allocator;
  CLSReadOnlyContext* readonly;
  CLSWritableContext* writable;
};

extern CLSContext _clsContext;
