// CLSContext: the crash engine's process-wide state, prepared at start.
//
//  - The read-only context holds settings and paths; it lives in the arena's
//    read-only region and cannot be written once start-up protects it.
//  - The writable context holds what crash-time code changes (the SDK log's
//    descriptor, the crashed flag, the image table).
//  - CLSContextMarkAndCheckIfCrashed() is one atomic exchange: of several
//    threads that fault together exactly one records.
//  - The fault-tolerant reads (CLSReadMemory, CLSReadStringSafely) never
//    fault: they copy through the kernel, which answers an error for an
//    unmapped address.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "crash/CLSAllocator.h"
#include "crash/CLSFile.h"
#include "os/dispatch/Dispatch.h"

inline constexpr size_t kCLSStackSize = 262144;
inline constexpr size_t kCLSWritableSize = 544872;
inline constexpr size_t kCLSReadOnlySize = 17056;
inline constexpr int kCLSSignalCount = 7;

// Told at the end of crash recording, synchronously, on the crashing thread.
class CLSCrashCallbackTarget {
 public:
  virtual void deliverCrashDelegateCallback() = 0;

 protected:
  ~CLSCrashCallbackTarget() = default;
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
  const char* documentsPath;
  size_t pageSize;
};

struct CLSReadOnlyContext {
  std::atomic<uint8_t> initialized;
  bool debuggerAttached;
  const char* sdkLogPath;
  void* signalStack;
  void* machServerStack;
  CLSSubmissionTarget* submissionTarget;
  CLSCrashCallbackTarget* crashCallbackTarget;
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

// The engine's three serial queues (made anew by CLSContextBaseInit()).
struct CLSContextQueueSet {
  os::dispatch::QueuePtr logging;
  os::dispatch::QueuePtr binaryImages;
  os::dispatch::QueuePtr exception;
};
CLSContextQueueSet& CLSContextQueues();

// Builds the queues, the allocator, both contexts and both stacks (the first step of the
// engine's start). Also prepares the fault-tolerant read and reads the
// debugger state.
void CLSContextBaseInit();
bool CLSContextIsInitialized();
// False (and nothing set) before initialization; else true when a crash was
// already marked, and marks one when not.
bool CLSContextMarkAndCheckIfCrashed();

// True when another process traces this one (TracerPid in /proc/self/status).
bool CLSProcessDebuggerAttached();

// Async-signal-safe helpers.
const char* CLSDuplicateString(const char* string);
bool CLSUnlinkIfExists(const char* path);
// Prepares CLSReadMemory(): tests whether the kernel allows reading the own
// process through process_vm_readv and, where it does not, sets up the pipe
// it probes through instead. Called at start.
void CLSReadMemoryPrepare();
bool CLSReadMemory(const void* source, void* destination, size_t length);
// While every other thread is stopped (a crash capture), the mappings cannot
// change: within such a session a page that was read once through the kernel
// is then read directly. Outside a session every read goes through the
// kernel.
void CLSReadMemoryBeginSession();
void CLSReadMemoryEndSession();
bool CLSReadStringSafely(const void* address, const char** out, size_t maximumLength);
void CLSHexEncode(const uint8_t* bytes, size_t length, char* output);
// block(symbol name, image path) of the address, each "unknown" when the
// loader knows no name; block(nullptr, nullptr) when no image holds it.
void CLSDladdrNames(const void* address,
                    const std::function<void(const char* symbol, const char* path)>& block);
// Runs the block on `queue` and waits for it; on that queue already, runs it
// at once (a serial queue cannot wait for itself).
void CLSDispatchSync(const os::dispatch::QueuePtr& queue, const os::dispatch::Block& block);
// Runs the block on `queue` after `delay` seconds of the dispatch clock.
void CLSDispatchAfter(const os::dispatch::QueuePtr& queue, os::dispatch::Block block, float delay);
// After `delay` seconds (a timer on the global queue) adds the block to the
// operation queue.
void CLSDispatchAfterOnGlobalQueue(const std::shared_ptr<os::dispatch::OperationQueue>& queue,
                                   os::dispatch::Block block, float delay);
void CLSHexByte(uint8_t byte, char output[2]);
uint8_t CLSHexDigitValue(char c);
