// FFolderLocks: the locks this process's disk caches hold on their
// database folders. Each is an open file description lock (F_OFD_SETLK)
// on the folder's LevelDB "LOCK" file, taken before anything in the folder
// is read and held, through one descriptor that only the cache closes,
// until the cache lets the folder go. Unlike the per-process lock LevelDB
// takes itself, it is not dropped when some other descriptor of that file
// in this process is closed (LevelDB closing a database, a failed open),
// and it conflicts with LevelDB's lock in any other process.
//
// What a caller may rely on:
//  - note() registers a descriptor that holds such a lock, forget() takes
//    it out again before it is closed.
//  - isLockedHere() tells whether `lockPath` names (the same file as) a
//    LOCK this process holds that way: LevelDB's own lock call on it is
//    then answered by the held lock (APLevelDB), instead of a second lock
//    that would conflict with it.
//  - A child made by fork() shares the lock while it lives (its
//    descriptor refers to the same open file description).
//  - Thread-safe.
#pragma once

#include <string>

namespace ffolderlocks {

void note(int fd);
void forget(int fd);
bool isLockedHere(const std::string& lockPath);

}  // namespace ffolderlocks
