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
// A side file's removal, and the first read-write open's take-away of what
// a kill left of the database's own files, keep apart through a lock of the
// layer's own; a removal waits for it at most three seconds (tried every
// few milliseconds), so a process stopped in its take-away delays no other
// by more: past that the removal takes its file to its hidden name and
// leaves it there for a later take-away. The take-away never waits: it
// gives way, leaving its claim to the next open. A store's own removals of
// its database's files take the same lock (DatabaseRemovals).
//
// A read the system failed (an I/O error, no memory) is answered as
// SQLITE_IOERR_READ with the system's error number, never as damage, and
// noted for its database (failedReadsOf()).
//
// Each refusal is told to the connection's refusal handler (on the thread
// running the statement, with no lock of ours held): the entry's path, what
// it is, and the system's error number. The handler must not use the
// connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/foundation/Error.h"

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

// The reads of a database's files (the database itself, its rollback
// journal, its write-ahead log) that the system failed in this process,
// through any connection, noted under the path the database was opened by:
// how many so far, and the last one's error number. A store compares the
// count before and after what found its file damaged (an integrity check
// reports a page it could not read as a finding): when a read failed in
// between, what it found was not damage in bytes that were read.
struct FailedReads {
  unsigned long count = 0;
  int lastError = 0;
};
FailedReads failedReadsOf(const std::string& databasePath);

// The removals a store makes itself of its database's files (the database
// given up as damaged, then its side files), held apart from any take-away
// as the layer's own removals are: made under the layer's lock on the
// database `database` of `folder`, taken (shared) as the object is made,
// waiting for it at most the layer's bound, and let go when it goes. The
// lock is taken through the descriptor a connection of this process holds
// the file open with, else through one opened for it: closing that one lets
// go of no SQLite lock then. A database that is not there (or not a file of
// our own) takes no lock: no open of it has a take-away to keep apart.
// One thread at a time; the folder outlives the object.
class DatabaseRemovals {
 public:
  DatabaseRemovals(const os::HeldFolder& folder, const std::string& database);
  ~DatabaseRemovals();
  DatabaseRemovals(const DatabaseRemovals&) = delete;
  DatabaseRemovals& operator=(const DatabaseRemovals&) = delete;

  // Removes the file of our own `name` of the folder (the database or one
  // of its side files), as os::removeOwnFileAt() does; past the bound
  // (another process holds the lock still, stopped in its take-away, say)
  // it is taken to its hidden name and left there for a later take-away.
  // A file already gone counts as removed. False with the error
  // otherwise: anything that is not ours stays and fails with its kind.
  bool remove(const std::string& name, std::string* movedTo = nullptr,
              os::ErrorPtr* error = nullptr);

 private:
  const os::HeldFolder& folder_;
  int fd_ = -1;         // the descriptor the lock is taken through
  bool ownFd_ = false;  // opened here, closed at the end
  bool held_ = false;
  bool timedOut_ = false;
  int error_ = 0;
};

}  // namespace os::sqlite
