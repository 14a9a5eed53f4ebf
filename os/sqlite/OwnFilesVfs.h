// The SQLite file layer of the app's stores: the system's default one, made
// to reach only files of the app's own, through the database's folder held
// open.
//
// openOwnDatabase() holds the database's folder open (its own name not
// followed, as os::HeldFolder::openHolding() holds it) once, as it opens
// the database, and keeps it for the connection's life. Every name SQLite
// then uses for the connection (the database, its rollback journal at each
// write transaction, its write-ahead log and its shared-memory index, the
// folder itself for a sync) is answered for the entry of that very folder:
// looked at, opened, synced and removed through its descriptor, never by a
// path again, so the folder's path swapped for a link, a FIFO or a folder on
// another file system changes nothing SQLite reads or writes. No name is
// resolved through a link, and no look follows one.
//
// A file is opened without following a link and without waiting on a FIFO,
// and used only when it is a regular file with a single link. Anything else
// is refused: the open fails with SQLITE_CANTOPEN (the system error ELOOP
// for a link, EMLINK for a file with more links, EISDIR for a folder, EINVAL
// for a FIFO, a socket or a device), so the statement that needed it fails
// with SQLITE_CANTOPEN and nothing waits. An entry that is not ours is never
// removed: where SQLite would delete a side file that is no longer its own,
// it is left as it is. A folder that cannot be held fails the open with
// SQLITE_CANTOPEN and the system's reason (sqlite3_system_errno()).
//
// At the start of each transaction (the shared lock in a rollback journal
// mode, a read lock in write-ahead-log mode) the database's entry in its
// folder is looked at again: when it no longer is the file the connection
// holds (a link, a hard link made to it, a FIFO or another file in its
// place), the transaction fails with SQLITE_IOERR_LOCK (rollback) or
// SQLITE_IOERR_SHMLOCK (write-ahead log), as long as that lasts. An entry
// that is gone is left to SQLite.
//
// Each refusal is told to the connection's refusal handler (on the thread
// running the statement, with no lock of ours held): the entry's path, what
// it is, and the system's error number. The handler must not use the
// connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct sqlite3;

namespace os {
class HeldFolder;
}

namespace os::sqlite {

// The name the file layer is registered under; the first call registers it
// (once, whichever thread comes first).
const char* ownFilesVfsName();

// sqlite3_open_v2() through the file layer: the same answer and handle.
int openOwnDatabase(const std::string& path, sqlite3** db, int flags);

struct Refusal {
  std::string path;  // the entry refused, as SQLite names it
  std::string kind;  // "a symbolic link", "a FIFO", "a file with 2 links", ...
  int systemError = 0;
};

// Sets the handler told of each file refused for `db`'s main database
// (replacing an earlier one; an empty function removes it). False when the
// connection was not opened through the file layer.
bool setRefusalHandler(sqlite3* db, std::function<void(const Refusal&)> handler);

// The folder `db`'s main database is reached through, held since it was
// opened (its descriptor stays open as long as the answer or the
// connection lives); null when the connection was not opened through the
// file layer. For a look at the store's entries without walking to them
// again: the answer's descriptor is shared, so a caller only reads through
// it (fstatat, openat, ...) and never changes its offset or flags.
std::shared_ptr<const os::HeldFolder> heldFolderOf(sqlite3* db);

}  // namespace os::sqlite
