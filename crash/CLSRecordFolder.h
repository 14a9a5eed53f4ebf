// CLSRecordFolder: the folder a record file of the crash engine is reached
// through. The record writer, the record reader and the SDK log stand on it;
// it stands on nothing of the engine's, so each of them is handed the live
// launch's folder (CLSLaunchFolder, which the context holds and fills) and
// never reaches up for it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"

// The live launch's report folder, held open: every record of the launch
// (whose path begins with `path` and a slash, one name below it) is made,
// opened, renamed and removed through `fd`, never by its path, so the
// folder's path (or a stage above it) swapped for a link leads nothing
// outside. Trivially destroyed and constant-initialized: -1 holds none.
struct CLSLaunchFolder {
  std::atomic<int> fd{-1};
  char path[4096] = {};
};

// Holds `folder` (a new description of it: the caller's descriptor, and any
// lock on it, stay the caller's) as `launch`'s, for records below `path`;
// -1 lets the one held go.
void CLSLaunchFolderHold(CLSLaunchFolder* launch, int folder, const char* path);
// For a record's path: `launch`'s descriptor and the record's name in it
// (true), or false for a path elsewhere or no folder held (`launch` null
// too). Async-signal-safe.
bool CLSLaunchFolderEntry(const CLSLaunchFolder* launch, const char* path, int* folder,
                          const char** name);

// The folder a record's file is reached through, and its name there: the
// live launch's folder held open when the record is one of its entries
// (async-signal-safe, nothing allocated: every record a crash handler
// writes is one), else the folder that holds `path`, opened as the app's
// own folders are (from the container's root, no folder on the way
// followed). The latter allocates. Not copied or moved: name() points into
// it.
class CLSRecordFolder {
 public:
  CLSRecordFolder(const CLSLaunchFolder* launch, const char* path);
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

// Removes the record at `path` (reached as CLSRecordFolder reaches it) when
// it is the reporter's own (a regular file with one link); true when it is
// gone or was never there. Anything else there is left, and the answer is
// false with errno EEXIST. Async-signal-safe for a record of `launch`.
bool CLSUnlinkIfExists(const CLSLaunchFolder* launch, const char* path);
