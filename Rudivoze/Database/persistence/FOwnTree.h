// FOwnTree: the disk cache's own folders inside a database folder ("lost",
// its "repair-<n>" folders, "<name>.damaged"), made, kept and removed
// without following a link at any step. Only what the cache could have
// made is touched: a folder, and a regular file with a single link. A link,
// a FIFO, a socket, a device or a hard-linked file found there is left as
// it is and reported by path and kind, for the caller's line.
//
// What a caller may rely on:
//  - The folder that holds these is the caller's, locked while it calls.
//  - ownFolderAt() answers the kind of what stands at `path` when it is no
//    folder of the cache's own ("a symbolic link"), "" when it is one, and
//    nullopt when nothing is there or it could not be looked at (then
//    `why` says so: nothing is known of what is there).
//  - removeOwnFolder() removes a folder of the cache's own, depth first;
//    what is not the cache's own stays, named in `left`, and with it the
//    folders that hold it. True once `path` is gone.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace fowntree {

// "" for a folder of the cache's own at `path` (a link there not
// followed), its kind for anything else, nullopt when nothing is there
// (`why` empty) or it cannot be looked at now (`why` has the path and the
// system's reason).
std::optional<std::string> ownFolderAt(const std::string& path, std::string* why = nullptr);

// Removes the folder `path` with every file of the cache's own and every
// folder in it. Each entry that is not the cache's own is left, and named
// in `left` as "<path> is <kind>" (escaped). False, with the path and the
// system's reason in `why`, when `path` could not be removed.
bool removeOwnFolder(const std::string& path, std::vector<std::string>* left, std::string* why);

// Removes the file `path` when it is a file of the cache's own (a regular
// file with a single link, and, with `expected`, that very file), looked
// at and removed through its folder's descriptor (reached from the folder
// the cache holds, FFolderLocks). Anything else there stays: false, with
// its kind in `kind` ("" when nothing is there or the system refused, with
// errno).
bool removeOwnFile(const std::string& path, std::string* kind,
                   const struct stat* expected = nullptr);

}  // namespace fowntree
