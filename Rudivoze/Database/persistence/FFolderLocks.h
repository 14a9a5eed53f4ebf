// FFolderLocks: the one registry of what this process's disk caches hold:
// their folders, held open from when they are claimed, and the locks on
// their database folders.
//
// Each database folder's lock is an open file description lock
// (F_OFD_SETLK) on its LevelDB "LOCK" file, taken before anything in the
// folder is read and held, through one descriptor that only the cache
// closes, until the cache lets the folder go. Unlike the per-process lock
// LevelDB takes itself, it is not dropped when some other descriptor of
// that file in this process is closed (LevelDB closing a database, a
// failed open), and it conflicts with LevelDB's lock in any other process.
//
// What a caller may rely on:
//  - holdFolder() keeps a folder's descriptor under its path until
//    releaseFolder(); openFolder() answers a descriptor of the folder a
//    path names, reached from the held folder it lies in (the held folder
//    itself, or each step below it entered without following a link), so
//    that the path swapped for a link meanwhile leads nowhere else. A path
//    in no held folder is opened by its path, its last step not followed.
//  - note() registers a descriptor that holds a lock, forget() takes it
//    out again before it is closed. isLockedHere() tells whether the entry
//    `name` of the folder `dirFd` (not followed) is a LOCK this process
//    holds that way: LevelDB's own lock call on it is then answered by the
//    held lock, instead of a second lock that would conflict with it. A
//    look at the entry that failed (no memory, an I/O error) answers false
//    with its error: a lock then tried on the file conflicts with one held
//    here, and fails for now.
//  - take() claims a LOCK's path for one client of this process (false
//    when another has it), give() lets it go.
//  - A child made by fork() shares the locks and the folders while it
//    lives (its descriptors refer to the same open file descriptions).
//  - Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/OwnFile.h"

namespace ffolderlocks {

// Keeps `fd` (an open folder, now the registry's to close) as the folder
// `path`, in place of one held there before.
void holdFolder(const std::string& path, int fd);
void releaseFolder(const std::string& path);
// The folder held for `path` itself, opened anew through the held
// descriptor (the caller's to close); -1 when none is held there.
int heldFolder(const std::string& path);
// A descriptor of the folder `path` (the caller's to close), as above; -1
// with errno (ELOOP or ENOTDIR for a link or anything else at a step).
int openFolder(const std::string& path);
// The folder that holds `path` opened as openFolder() does, and the last
// component of `path` in `name`.
int openParent(const std::string& path, std::string* name);
// The same two, held (named by the path): nullopt with `error`, which
// names what stands at a step that is not a folder, with its kind.
std::optional<os::HeldFolder> folder(const std::string& path, os::ErrorPtr* error = nullptr);
std::optional<os::HeldFolder> parent(const std::string& path, std::string* name,
                                     os::ErrorPtr* error = nullptr);

void note(int fd);
void forget(int fd);
bool isLockedHere(int dirFd, const std::string& name, os::ErrorPtr* error = nullptr);

bool take(const std::string& lockPath);
void give(const std::string& lockPath);

}  // namespace ffolderlocks
