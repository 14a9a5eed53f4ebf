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
#include <optional>
#include <string>

#include "crash/CLSAllocator.h"
#include "crash/CLSContextData.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/OwnFile.h"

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
// Removes the file at `path` when it is the reporter's own (a regular
// file with one link); true when it is gone or was never there. Anything
// else there is left, and the answer is false with errno EEXIST.
bool CLSUnlinkIfExists(const char* path);
// The live launch's report folder, held open: every record of the launch
// (whose path begins with `path` and a slash, one name below it) is made,
// opened, renamed and removed through `folder`, never by its path, so the
// folder's path (or a stage above it) swapped for a link leads nothing
// outside. The descriptor is the engine's from here on (a new one of
// `folder`'s folder; the caller's stays its own); -1 forgets it.
void CLSContextSetLaunchFolder(int folder, const char* path);
// For a record's path: the launch folder's descriptor and the record's
// name in it (true), or false for a path elsewhere. Async-signal-safe.
bool CLSLaunchFolderEntry(const char* path, int* folder, const char** name);

// The folder a record's file is reached through, and its name there: the
// live launch's folder held open when the record is one of its entries
// (async-signal-safe, nothing allocated: every record a crash handler
// writes is one), else the folder that holds `path`, opened as the app's
// own folders are (from the container's root, no folder on the way
// followed). The latter allocates. Not copied or moved: name() points into
// it.
class CLSRecordFolder {
 public:
  explicit CLSRecordFolder(const char* path);
  // Keeps errno: the helpers answer with it after this is gone.
  ~CLSRecordFolder();
  CLSRecordFolder(const CLSRecordFolder&) = delete;
  CLSRecordFolder& operator=(const CLSRecordFolder&) = delete;

  // False when the folder that holds the record could not be opened (a
  // symbolic link or a file on the way fails with ELOOP or ENOTDIR, named
  // in error() with what it is); errno then says why.
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const char* name() const { return name_; }
  // Why the folder could not be opened (null for a launch's record).
  const os::ErrorPtr& error() const { return error_; }

 private:
  std::optional<os::HeldFolder> held_;
  std::string heldName_;
  os::ErrorPtr error_;
  int fd_ = -1;
  const char* name_ = "";
};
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
