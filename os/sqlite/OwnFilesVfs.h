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
// layer's own. A removal SQLite makes under its reserved or exclusive lock
// (a commit's, a last close's) never waits for it: while a take-away holds
// it, the removal takes its file to its hidden name at once and leaves it
// there for a later take-away. The take-away never waits: it gives way,
// leaving its claim to the next open. Any other removal (one SQLite makes
// under its shared lock, a store's own removals of its database's files,
// see DatabaseRemovals) waits for a take-away only until the take-away has
// held the lock three seconds, then does the same: the take-away says when
// it took the lock, in the database file's lock state, which every process
// sees, so a take-away stopped delays another process's act by three
// seconds once at most, and no wait follows another's.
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

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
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

// A file as the system knows it, whatever name it stands at: its device
// and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file `db`'s main database was opened on (the file found at its name
// then); nothing when the connection was not opened through the file layer
// or the file is not known. A store keeps it from the open that found the
// file damaged, for its delete (DatabaseRemovals).
std::optional<FileIdentity> databaseFileOf(sqlite3* db);

// The removals a store makes itself of its database's files (the database
// given up as damaged, its side files first), of the file it found: the
// database `database` of `folder` that is the file `found` (the one a
// connection of the store opened and found damaged, see databaseFileOf();
// without one, the file of our own standing at the name as the object is
// made). Once another file stands at the name (another process removed
// the one found and made the store anew), nothing is removed any more,
// neither the database nor a side file (they are the new one's), and each
// removal counts as done.
//
// Each removal checks that the database at its name is the file found and
// takes its file out of its name, with no other store's removal of that
// file from its name meanwhile: a removal window, a lock of the file found
// taken alone (flock(2)), waited for only until its holder has held it the
// layer's bound (a process stopped inside it; past that the removal fails,
// and the database stays for a later start). Every file a process makes at
// the name is made after the file found was taken from it, so no removal
// ever takes another's. The window ends before the file taken out is
// unlinked under its hidden name.
//
// Held apart from any take-away as the layer's own removals are: made
// under the layer's lock on the file found, taken (shared) as the object
// is made, waiting for a take-away only until it has held it the layer's
// bound, and let go when it goes; past the bound each file is taken to its
// hidden name and left there for a later take-away. The locks are taken
// through the descriptor a connection of this process holds the file open
// with, else through one opened for it: closing that one lets go of no
// SQLite lock then. A database that is not there (or not a file of our
// own) and no file given take no lock: each removal is then made as
// os::removeOwnFileAt() makes it. One thread at a time; the folder
// outlives the object.
class DatabaseRemovals {
 public:
  DatabaseRemovals(const os::HeldFolder& folder, const std::string& database,
                   std::optional<FileIdentity> found = std::nullopt);
  ~DatabaseRemovals();
  DatabaseRemovals(const DatabaseRemovals&) = delete;
  DatabaseRemovals& operator=(const DatabaseRemovals&) = delete;

  // Removes the file of our own `name` of the folder (the database or one
  // of its side files) while the database at its name is the file found,
  // as os::removeOwnFileAt() does. A file already gone, or a database found
  // that no longer stands at its name, counts as removed. False with the
  // error otherwise: anything that is not ours stays and fails with its
  // kind; a look that failed, or a window held past the bound, fails with
  // the system's reason and removes nothing.
  bool remove(const std::string& name, std::string* movedTo = nullptr,
              os::ErrorPtr* error = nullptr);

  // Whether `fd` is open on the file found, for a change a store makes to
  // it before its removal (its immutable flag).
  bool isFound(int fd) const;

 private:
  bool removeFound(const std::string& name, const std::string& path, std::string* movedTo,
                   os::ErrorPtr* failure);

  const os::HeldFolder& folder_;
  const std::string database_;
  std::optional<FileIdentity> found_;  // the file found, while at its name
  bool gone_ = false;                  // the file found no longer stands at the name
  int failure_ = 0;                    // why nothing can be removed now
  int fd_ = -1;                        // the descriptor the locks are taken through
  bool ownFd_ = false;                 // opened here, closed at the end
  bool held_ = false;                  // the removals lock
};

}  // namespace os::sqlite
