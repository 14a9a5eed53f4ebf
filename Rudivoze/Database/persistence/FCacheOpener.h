// FCacheOpener: opens the disk cache's two LevelDB databases ("writes" and
// "server_data" in one cache folder) and repairs or deletes the one found
// damaged; reads and writes the folder's "version" file.
//
// What a caller may rely on:
//  - open() looks at the folder first (FCacheRepair::damageBeforeOpen) and
//    repairs a damaged database before LevelDB opens it, or when LevelDB
//    calls it corrupt; when even that fails the database is deleted and
//    made anew. A damage found says in one line what was kept and what
//    could not be read. A file of the database (CURRENT, a MANIFEST, a
//    log, a table, LOCK) or the version file that could not be read,
//    looked at or opened for now (an I/O error, no memory, no descriptors,
//    an interrupted call), and a folder of the cache that could not be
//    listed whole for now (by LevelDB's open or repair, or by the take-away
//    below), is no damage: nothing is repaired, moved, deleted or made
//    anew, and the open throws kCacheClosedForNowException naming the file
//    or folder and the system's reason, so that it is tried again later.
//    Only what LevelDB calls corrupt is repaired or given up. Any other
//    failure to open throws "RudivozeDatabasePersistenceFailure" and
//    deletes nothing.
//  - After a repair or loss of the server data, every stored tracked query
//    is made incomplete and the tracked keys go; serverCacheRepairs()
//    counts such repairs.
//  - readVersion() answers "" for today's version (written when missing),
//    nullopt for a newer one, else the unreadable text found;
//    adoptUnreadableVersion() writes the version again beside data of this
//    layout and answers false beside data of another.
//  - A failed open leaves no file behind it.
//  - Every open, repair, move and deletion of a database folder holds its
//    lock (lockFolders()).
//  - The cache's folder, "writes" and "server_data" are entered without
//    following a link: a link in their place, and a LOCK that is not a
//    file of the cache's own (a link, a FIFO, a hard-linked file, a
//    folder), are moved aside ("<name>.moved-aside"), each in one line with
//    its path and kind, and the cache makes its own. Anything else in a
//    folder's place (a file, a FIFO) is left and named, and the client
//    runs without its disk cache. Nothing that is not the cache's own is
//    removed: a purge leaves it, named.
//  - Once a database folder is locked, and once both are (for the cache's
//    folder), what a kill left there of the cache's own atomic writes and
//    checked removals (".NAME.tmp.XXXXXX", ".NAME.removing.TOKEN") is
//    taken away, in one line; anything else bearing such a name is named
//    in that line and left. LevelDB's own files are never touched by it.
//  - No locking: one caller (the cache's queue) at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "os/foundation/OwnFile.h"

class FCacheRepair;

class FCacheOpener {
 public:
  explicit FCacheOpener(std::string basePath);
  ~FCacheOpener();
  FCacheOpener(const FCacheOpener&) = delete;
  FCacheOpener& operator=(const FCacheOpener&) = delete;

  // Takes the lock of each database folder (LevelDB's own "LOCK" file,
  // with an open file description lock that conflicts with LevelDB's lock
  // in another process; FFolderLocks) before anything in it is read,
  // checked, moved or repaired, and holds it until unlockFolders(): across
  // every close, failed open, reopen and repair of the database. False, with one line that names
  // the folder, when another process holds one: nothing in it is touched. Held by another client of
  // this process: throws "RudivozeDatabasePersistenceFailure", as LevelDB's lock would.
  bool lockFolders();
  // Lets the locks go (the databases are closed).
  void unlockFolders();

  // Creates `path` and the folders to it without following a link at any
  // step: below Documents, a link in a step's place is moved aside, one
  // line each, and the cache's own is made. Throws with the folder, the
  // system's reason and what stands in the way when it cannot, or when it
  // cannot be flagged as excluded from backups.
  static void ensureDir(const std::string& path, bool markAsDoNotBackup);
  static bool isCorruption(const os::ErrorPtr& error);

  // "" for today's version (written when missing), nullopt for a newer
  // one, else the unreadable text found.
  std::optional<std::string> readVersion();
  // The databases are open: beside data of this layout the version is
  // written again; beside data of another the answer is false.
  bool adoptUnreadableVersion(const std::string& text, APLevelDB& writes, APLevelDB& serverData);

  // Opens the database `name`, repaired first when the folder shows
  // damage.
  std::shared_ptr<APLevelDB> open(const std::string& name);
  // Opens it again after a read met damage (`readError`): repaired first.
  // Throws when it cannot be opened.
  std::shared_ptr<APLevelDB> openRepaired(const std::string& name, const std::string& readError);
  // Opens it again as it is, with the sink that takes LevelDB's lines.
  std::shared_ptr<APLevelDB> reopen(const std::string& name, os::ErrorPtr* error);
  void purge(const std::string& name, const std::string& why = {});
  uint64_t serverCacheRepairs() const { return serverCacheRepairs_; }
  // Free bytes on the disk that holds the cache (0 when unknown).
  uint64_t freeBytes() const;
  // Says in one line (once per folder held) when the path of the cache's
  // folder, "writes" or "server_data" no longer leads to the folder the
  // cache holds (renamed, or swapped for a link): the cache goes on in the
  // folder it holds. Looked at once a second at most unless `now`.
  void notePlaces(bool now = false);

 private:
  // Opens a database, repaired first (or when LevelDB calls it corrupt),
  // purged when even that fails; a damage found says in one line what was
  // kept and what could not be read. `seen` is the damage that asked for
  // the repair, reported when LevelDB names none.
  std::shared_ptr<APLevelDB> openDB(FCacheRepair& repair, bool repairFirst, std::string seen = {});
  // The server data was repaired or lost: every stored tracked query is
  // made incomplete and the tracked keys go; counted in serverCacheRepairs_.
  void forgetCompleteness(APLevelDB& db);
  // Makes way at `aside` ("<name>.damaged") for a damaged database folder:
  // an earlier copy of the cache's own is removed; anything else there (or
  // a copy holding what is not the cache's own) is moved aside, said in a
  // line. False, with why, when the place could not be made. A look there
  // that fails closes the cache for now: nothing is moved or given up.
  bool placeForDamaged(const std::string& aside, const std::string& name, std::string* why);
  // The sink that takes LevelDB's lines about one of the databases.
  APLevelDB::LogSink logSink(const std::string& name) const;
  // LevelDB's open; when it fails, what it made in the folder (a new log
  // on a full disk, say) is removed, so that no failed open leaves a file
  // for the next one to recover.
  static std::shared_ptr<APLevelDB> openLeavingNothing(const std::string& path, os::ErrorPtr* error,
                                                       const APLevelDB::LogSink& sink);

  // The cache's folder held open (FFolderLocks) from its first claim;
  // false with why when it cannot be opened as a folder of its own.
  bool claimBase(std::string* why, int* code = nullptr);
  // The database folder `name` entered from the cache's folder without
  // following a link and held open, with LOCK absent or a file of the
  // cache's own. A link in the folder's place and an odd LOCK are moved
  // aside, one line each. nullopt and why when it cannot be.
  std::optional<os::HeldFolder> ownPlace(const std::string& name, std::string* why,
                                         int* code = nullptr);
  // Takes away what a kill left of the cache's own writes and removals in
  // `folder` (a database folder, or the cache's folder), once it holds it
  // locked: only leftovers of names the cache gives its files there (in a
  // database folder, LevelDB's), in one line (I-RDB076083) that also names
  // what bears such a name and is not the cache's own, left as it is.
  // Answers "" once done; when the folder could not be listed (or a
  // leftover removed) for now, why, naming the folder and the system's
  // reason: the cache is closed for now, and the take-away made again.
  std::string takeAwayLeftovers(const os::HeldFolder& folder, bool databaseFolder);
  // Lets the database folder `name` go (its lock and its descriptor).
  void letGo(const std::string& name);
  // Makes `path` and each folder to it, none followed through a link;
  // a link in the place of one below Documents is moved aside (one line
  // each) and the folder made anew.
  static bool makeOwnFolder(const std::string& path, os::ErrorPtr* error);

  // Holds the lock of the database folder `name` (taken once; a deleted
  // or moved folder's LOCK is made and taken anew); empty when held, else
  // who holds it or why it could not be taken.
  std::string hold(const std::string& name);
  // The same, throwing when it cannot be held.
  void holdOrThrow(const std::string& name);

  std::string basePath_;
  uint64_t serverCacheRepairs_ = 0;
  // The system's error when the last hold() failed on a call (0 otherwise).
  int holdError_ = 0;
  // The cache's folder, held open from its claim.
  std::optional<os::HeldFolder> base_;
  int baseFd() const { return base_ ? base_->fd() : -1; }
  bool baseNamed_ = false;
  // What a kill left in the cache's folder was taken away (once locked).
  bool baseSwept_ = false;
  // Each database folder this cache holds: its descriptor and its LOCK's.
  struct Held {
    std::optional<os::HeldFolder> dir;
    int lockFd = -1;
    bool named = false;
    // What a kill left in it was taken away, once it was locked.
    bool swept = false;
    // Why the last take-away failed for now ("" when it did not).
    std::string notSwept{};
  };
  std::map<std::string, Held> held_;
  double placesLookedAt_ = -1;
};
