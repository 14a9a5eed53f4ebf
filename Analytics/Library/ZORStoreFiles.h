// ZORStoreFiles: what the tracker's SQLite stores check before SQLite meets
// their files.
//
// What a caller may rely on:
//  - ZORCheckStoreFiles() answers true when the database at `path` and its
//    "-journal", "-wal" and "-shm" are each absent or a file of the app's
//    own (a regular file with one link, a link not followed). A side file
//    that is anything else is moved aside ("NAME.moved-aside", as it is,
//    never followed or opened) and named in one line given to `say`; the
//    store may then make its own there. A database that is anything else,
//    or that cannot be looked at, answers false with one line given to `say`
//    and stays as it is.
//  - ZORRefusedFileLine() is the line for a file SQLite's file layer refused
//    the store while it was open (os/sqlite/OwnFilesVfs.h): the entry at the
//    database's path or at one of its side files, and what it is.
//  - ZORRemoveStoreFiles() removes the database's side files and then the
//    database at `path` (the side files also when it is absent: they belong
//    to it, and once it is gone a new one may be made there whose side
//    files are not for this removal), each only while it is
//    a file of the app's own, looked at and removed within their folder held
//    open (a link at the folder's name not followed), so a folder swapped
//    meanwhile changes nothing outside. With `clearImmutable`, the
//    database's immutable flag is cleared through the file opened as its own
//    first. Anything else there is named in one line given to `say` and
//    left. True when the database is gone or was never there; false, after
//    a line, when it stays. Each removal holds the SQLite file layer's lock
//    as the layer's own removals do (os::sqlite::DatabaseRemovals), and a
//    file found gone already counts as removed. With `found` (the file the
//    store's connection opened and found damaged), only that file and its
//    side files are removed, each while it stands at the database's name:
//    once another file stands there (another process removed it and made
//    the store anew), nothing more is removed, no flag changed, and the
//    removal is done.
//  - Lines name the file, what it is and what was done. They hold the path
//    as it is: they go to the tracker's logger, which escapes each line once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "os/sqlite/OwnFilesVfs.h"

std::string ZORRefusedFileLine(const std::string& path, const std::string& entry,
                               const std::string& kind);

bool ZORCheckStoreFiles(const std::string& path,
                        const std::function<void(const std::string&)>& say);

bool ZORRemoveStoreFiles(const std::string& path, bool clearImmutable,
                         const std::function<void(const std::string&)>& say,
                         const std::optional<os::sqlite::FileIdentity>& found = std::nullopt);
