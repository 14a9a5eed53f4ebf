// FOwnFilesEnv: the environment the disk cache gives LevelDB, so that every
// file LevelDB opens by name in a database folder is one of the cache's own
// (os/foundation/OwnFile.h): the folder itself entered without following a
// link, the file opened without following one and without waiting on a
// writer, and used only when it is a regular file with a single link.
//
// What a caller may rely on:
//  - Reading (sequential, random access), writing, appending, LevelDB's
//    info log, the lock, a folder's listing, a size, a rename and a removal
//    each refuse a symbolic link, a FIFO, a socket, a device, a folder in a
//    file's place and a file another name shares as a hard link, in the same
//    way: nothing of it is opened, read, written, truncated, renamed over
//    or removed, the call answers LevelDB an IO error naming the path and
//    the kind, and `refused` is told one line with the path and the kind.
//  - A listing is whole or fails: one the system breaks off (an I/O error,
//    no memory, no descriptors) answers LevelDB an IO error naming the
//    folder and the system's reason, never a part of the folder. A look
//    (an entry's kind, a size, whether a file exists) that fails so is an
//    IO error too, never "absent": only one that finds nothing answers
//    NotFound (FileExists false). Listings and looks go through the folder
//    held open (os::HeldFolder::list, kindOf, sizeOf).
//  - Every entry is reached from its folder's descriptor: the folder the
//    cache holds (FFolderLocks), or a folder below it entered without
//    following a link, so that a cache folder renamed, or its path swapped
//    for a link, during a run changes nothing about what LevelDB creates,
//    reads, renames or removes. A file is read no further than its size at
//    open, and one over 256 MiB is refused with its size.
//  - A new file (a log, a table, a MANIFEST, CURRENT's temporary) is made
//    where LevelDB names it even when something that is not the cache's own
//    stands there: that is moved aside once, told to `refused` in one line
//    starting with kSetAsideWord with a count, and the write goes on. An
//    entry that appears at the name after that look, before the file is
//    opened, is moved aside the same way and the open made again (three
//    opens at most): LevelDB never meets it.
//  - A database folder whose LOCK this process's cache holds (FFolderLocks)
//    is answered by that lock; elsewhere the lock conflicts with LevelDB's
//    own in another process and refuses a second lock of the same file in
//    this one, as LevelDB's does.
//  - Threads, the clock and scheduling are LevelDB's default environment's.
//  - `refused` is called from LevelDB's threads too; it must not call back
//    into LevelDB.
//  - LevelDB's headers stay inside APLevelDB.cpp and FOwnFilesEnv.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace leveldb {
class Env;
}

namespace fownfilesenv {

// One line for each refused call: "Refused LevelDB's read of PATH: it is
// KIND, not a file of the cache's own".
using RefusalSink = std::function<void(const std::string& line)>;

std::unique_ptr<leveldb::Env> make(RefusalSink refused);

// For tests: called between the look at a new file's name and its open,
// with the folder's descriptor and the name (on LevelDB's threads too), to
// put an entry there in that window. None by default; a plain function, so
// that a test sets it with nothing to destroy at exit.
using BeforeNewFileOpen = void (*)(int folder, const char* name);
void setBeforeNewFileOpenForTesting(BeforeNewFileOpen hook);

// The word every refusal line starts with.
inline constexpr const char* kRefusedWord = "Refused LevelDB's";
// The word a line starts with that says an entry at a name LevelDB makes a
// new file under was moved aside: "Set aside PATH, where ...". No damage:
// LevelDB never read it.
inline constexpr const char* kSetAsideWord = "Set aside";

}  // namespace fownfilesenv
