// CLSContext: the crash engine's process-wide state (its types and
// `_clsContext` are CLSContextData.h's), prepared at start, and the helpers
// every part of the engine shares.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "crash/CLSAllocator.h"
#include "crash/CLSContextData.h"
#include "crash/CLSRecordFolder.h"
#include "os/dispatch/Dispatch.h"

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
// Holds `folder` as the live launch's report folder (CLSLaunchFolder), for
// the records whose path is `path`, a slash and one name: the engine's from
// here on (a new one of `folder`'s folder; the caller's stays its own); -1
// forgets it.
void CLSContextSetLaunchFolder(int folder, const char* path);
// The live launch's folder the context holds, which every record helper is
// handed (never null; holding none before CLSContextSetLaunchFolder).
const CLSLaunchFolder* CLSContextLaunchFolder();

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
