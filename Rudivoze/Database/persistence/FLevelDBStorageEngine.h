// FLevelDBStorageEngine: the on-disk cache of one database client in two
// LevelDB databases, "writes" (pending user writes as JSON records by write
// id) and "server_data" (server data as one key per primitive leaf under
// "/server_cache/", tracked queries and their keys), in the folder
// <Documents>/rudivoze/<name> with a "version" file.
//
// What a caller may rely on:
//  - engineWithPath() answers nullptr (and logs an error) instead of an
//    engine when the folder name is unusable ("", ".", "..", or containing
//    "/") or the version file holds a newer version; the database client
//    then runs without its disk cache and no file is touched.
//  - engineForSession() keeps a database's cache in <session>/<repoKey>,
//    each piece checked as above (never re-encoded); a folder of the name
//    earlier builds used, "<session>_<repoKey>", is moved there once,
//    only while its database folders are locked: held by another process,
//    it stays as it is, one line (I-RDB076072) names it, and nullptr.
//  - A damaged database (LevelDB reports it corrupt at open or while it is
//    read, its CURRENT is missing, unreadable or names no readable
//    MANIFEST, a log holds a record that fails its checksum or ends inside
//    a record) is repaired with LevelDB's repair, which keeps what it can
//    read; its logs are first cut down to the records that pass their
//    checksums (FCacheRepair), so no write whose path or value differs
//    from what was written comes back. The repair runs in a child process:
//    when that ends without finishing (LevelDB aborted), the folder is
//    moved aside to "<name>.damaged" (replacing an older one) and the
//    database starts empty (one line, I-RDB076053, names the folder and the
//    reason). When the repaired database cannot be opened either, it is
//    deleted and recreated. Either way one warning line (I-RDB076050, or
//    I-RDB076009 for a deletion) says how many pending writes (cached
//    values) were kept and names each damaged file with LevelDB's reason.
//    No damaged file ends the process.
//  - After any repair or loss of the server data, no stored tracked query
//    is complete and no tracked key is stored, until the server answers
//    again; serverCacheRepairs() counts such repairs, so that the tracked
//    query manager can forget what it holds in memory too.
//    LevelDB's own lines reach the client's log (I-RDB076051): the damage
//    it passes over as warnings, the rest as debug. Any other open failure
//    deletes nothing and raises "RudivozeDatabasePersistenceFailure".
//  - A version file that holds no version number beside databases of this
//    layout is written again (one warning line with the writes kept); beside
//    keys of another layout, and for a higher version number, the files are
//    left alone and the client runs without its disk cache.
//  - Every multi-key update is one atomic LevelDB batch; a failed batch or
//    put answers false and is logged with LevelDB's reason.
//  - A write LevelDB refused may have left half a record at the end of its
//    log, after which later writes would be lost at the next open: that
//    database is closed and opened again (LevelDB's recovery drops the half
//    record) before anything else is written to it, and until it opens
//    again every write to it answers false. What a write answered true for
//    is there after a restart. It is opened again by a retry every second
//    once the disk has more room than at the last failure (or by a write
//    once it gained kReopenRoom), and, since a lifted quota frees no byte,
//    after a wait that doubles from kFirstTry to kLongestWait while the
//    tries fail; never once per write (a refusal for another reason is
//    tried at once, then the same way). A try first takes back the room the
//    record of acknowledged writes keeps in reserve, if it went, and is not
//    made while that fails. The first failure
//    line of each kind is written, the rest counted in one line
//    (I-RDB076070) when it opens again or closes.
//  - Nothing in a database folder is read before its lock is held
//    (FCacheOpener::lockFolders()); a folder another process holds gives
//    nullptr and one line, with no file touched.
//  - A pending write whose removal failed is no pending write any more
//    (userWrites() leaves it out), so that a write acknowledged once is
//    never restored. Its id is written, and synced, into a file of fixed
//    size made at open (FAcknowledgedWrites, 4,095 ids), which needs no room
//    on the disk (on a copy-on-write file system, once it keeps the
//    no-copy-on-write attribute): it holds whatever LevelDB needs and the
//    process ends or is killed before the disk has room again. At the next
//    open the writes it names are removed (or, while the disk refuses,
//    skipped) before anything is read, and the file is emptied once LevelDB
//    holds the removals (a synced batch); a file found missing, damaged or
//    full is said in one line with the count of writes restored that may
//    have been acknowledged. lowestUnusedWriteId() keeps new writes off
//    those ids. Where a write of that file is refused (a quota takes even
//    blocks written in place), the room the file keeps in reserve is given
//    up and the ids written again; neither database then writes until that
//    room is taken back. Where an id still cannot be kept (the file is full
//    or could not be made or written), one line names the writes that may
//    be sent again after a restart, together in ranges (FOwedRemovals): at
//    once when the file refused it, at the next retry when it is full. A
//    write whose record never reached the disk has nothing to remove and is
//    neither kept nor named. What is owed (removals, records of pending
//    writes the disk refused, marks) is tried again on the engine's queue
//    every second, as often as the databases are opened again to try
//    (FRemovalRetry), and goes with the next
//    write to the writes database that succeeds and at close(); a close
//    that leaves some owed says so in one line. A pending write that could
//    not be stored is stored the same way, unless it is removed first; it
//    is lost if the process ends before that.
//  - Data stored at a path replaces any leaf stored at its ancestors, as it
//    does in memory; a cache of an older build that holds a leaf and deeper
//    data at one place reads as the deeper data.
//  - Unreadable stored records (writes, tracked queries) are logged, dropped
//    and deleted; the rest loads.
//  - The cache folder is flagged as excluded from backups; when the flag
//    cannot be set, "Error marking as do not backup" is raised and nothing
//    else is touched.
//  - runLegacyMigration() moves the pending writes of the old single-file
//    cache (<rudivozeDir>/1/<host>_<namespace>/v1, "outstanding_puts") into
//    this cache under their write ids, each old entry removed once its write
//    is stored here, and removes the old folder once every write is stored.
//    Stopped at any point (a crash), it resumes at the next start and stores
//    each write once. An old write never replaces a record the cache holds
//    under its id (a newer write has it: the old one is dropped, logged).
//    A write that could not be stored stays in the old folder and is
//    answered by userWrites() from memory, under its id, so that the repo
//    sends it in order and gives newer writes higher ids; once it (or a
//    moved write whose old entry could not be deleted) is acknowledged,
//    a mark in the writes database keeps any later start from sending it
//    again, and its old entry goes. The old folder goes with the last one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FStorageEngine.h"
#include "Rudivoze/Database/persistence/FWritesAccess.h"

class FCacheOpener;
class FLegacyMigration;
class FOwedRemovals;
class FRemovalRetry;

class FLevelDBStorageEngine : public FStorageEngine,
                              private FWritesAccess,
                              public std::enable_shared_from_this<FLevelDBStorageEngine> {
 public:
  static std::shared_ptr<FLevelDBStorageEngine> engineWithPath(const std::string& name);
  static std::shared_ptr<FLevelDBStorageEngine> engineForSession(const std::string& session,
                                                                 const std::string& repoKey);
  ~FLevelDBStorageEngine() override;

  // <Documents>/rudivoze.
  static std::string rudivozeDir();
  static bool isUsableFolderName(const std::string& name);
  // The folder of a database's cache below rudivozeDir(): "<session>/<repoKey>".
  static std::string sessionFolder(const std::string& session, const std::string& repoKey);
  const std::string& basePath() const { return basePath_; }

  void purgeEverything();
  void close() override;

  // The old single-file cache's folder of a database.
  static std::string legacyFolder(const std::string& host, const std::string& ns);
  // Called after a migrated write is stored here, before its old entry goes.
  using LegacyWriteStored = std::function<void(int64_t writeId)>;
  void runLegacyMigration(const std::string& host, const std::string& ns,
                          const LegacyWriteStored& writeStored = {});

  bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) override;
  bool saveUserMerge(const FCompoundWrite& merge, const FPath& path, int64_t writeId) override;
  bool removeUserWrite(int64_t writeId) override;
  bool removeAllUserWrites() override;
  std::vector<FWriteRecordPtr> userWrites() override;
  int64_t lowestUnusedWriteId() override;

  FNodePtr serverCacheAtPath(const FPath& path) override;
  FNodePtr serverCacheForKeys(const std::set<std::string>& keys, const FPath& path) override;
  bool updateServerCache(const FNodePtr& node, const FPath& path, bool merge) override;
  bool updateServerCacheWithMerge(const FCompoundWrite& merge, const FPath& path) override;
  uint64_t serverCacheEstimatedSizeInBytes() override;
  bool pruneCache(const FPruneForest& forest, const FPath& path) override;

  std::vector<FTrackedQueryPtr> loadTrackedQueries() override;
  bool saveTrackedQuery(const FTrackedQuery& query) override;
  bool removeTrackedQuery(uint64_t queryId) override;
  bool setTrackedQueryKeys(const std::set<std::string>& keys, uint64_t queryId) override;
  bool updateTrackedQueryKeys(const std::set<std::string>& added,
                              const std::set<std::string>& removed, uint64_t queryId) override;
  std::set<std::string> trackedQueryKeysForQuery(uint64_t queryId) override;
  uint64_t serverCacheRepairs() const override;

  // The double a stored number text came back as, made an integer when it
  // is one exactly (doubles outside the 64-bit range stay doubles).
  static os::Value fixDoubleParsing(const os::Value& value);

 private:
  enum class Store { kWrites, kServerData };
  // A read of the cached values failed for now: said once.
  bool serverDataReadFailed_ = false;

  explicit FLevelDBStorageEngine(std::string basePath);
  static std::shared_ptr<FLevelDBStorageEngine> openAt(const std::string& basePath);
  void openDatabases();
  // A database read as damaged (`readError`): closed, repaired and opened
  // again, once per start; false when it was not.
  bool repairStore(Store store, const std::string& readError);
  void saveNodeInternal(const FNodePtr& node, const FPath& path, APLevelDBWriteBatch& batch,
                        uint64_t* counter);
  void removeAllLeafNodesOnPath(const FPath& path, APLevelDBWriteBatch& batch, APLevelDB& db);
  void removeAllWithPrefix(const std::string& prefix, APLevelDBWriteBatch& batch, APLevelDB& db);
  FNodePtr internalNodeForPath(const FPath& path);
  bool saveUserWrite(const os::Value& record, int64_t writeId);

  // A database that refused a write: why, whether for lack of room, the
  // free bytes then, and the failures since its first line.
  struct Refusal {
    bool refused = false;
    std::string reason;
    bool forRoom = false;
    uint64_t freeAtFailure = 0;
    std::set<std::string> named;
    unsigned long quieted = 0;
    // When the disk is tried again without having gained room (a quota
    // lifted frees no byte), in seconds of uptime.
    double nextTry = 0;
    // Whether a refusal for another reason than room was tried once.
    bool tried = false;
  };
  // The wait between tries while the disk has gained no room: doubled from
  // the first to the longest, and back to the first once a write succeeds.
  static constexpr double kFirstTry = 1;
  static constexpr double kLongestWait = 8;
  static const char* storeName(Store store);
  // The database to write to; null (with the reason) while it refuses
  // writes (see reopenRefused()), when it cannot be opened now or the
  // engine is closed.
  std::shared_ptr<APLevelDB> writable(Store store, std::string* why);
  // Closes and opens a database again (LevelDB's recovery drops a half
  // record its log may end in).
  std::shared_ptr<APLevelDB> reopen(Store store, std::string* why);
  // A refusing database may be opened again: the refusal was not for
  // room, or the disk has gained more than `gained` bytes since the last
  // failure, or the wait since the last try is over; and the room the
  // record of acknowledged writes keeps in reserve could be taken again.
  bool reopenDue(Store store, uint64_t gained);
  // What a write needs the disk to have gained to open a refusing database.
  static constexpr uint64_t kReopenRoom = 64 * 1024;
  // The retry's attempt: opens the refusing databases again when due;
  // true when none refuses.
  bool reopenRefused();
  Refusal& refusalOf(Store store);
  // Whether a failure line (`code`) about `store` is left out: after the
  // first of its kind in a refusal, each is counted instead.
  bool quiet(Store store, const char* code, const std::string& why);
  // The refusal ends (opened again, or closed): one line counts the
  // failures left out.
  void endRefusal(Store store, bool closing = false);
  // The record of acknowledged writes gave up the room it kept in reserve
  // to write: neither database writes into that room, as if the disk had
  // refused them, until the reserve is taken again (reopenDue()).
  void leaveRoomToTheRecord();
  // The database to read: the open one, even after a failed write.
  std::shared_ptr<APLevelDB> readable(Store store);
  std::shared_ptr<APLevelDB>& field(Store store);
  // Commits a batch, marking the database for reopening when it fails.
  bool commit(Store store, APLevelDB& db, APLevelDBWriteBatch& batch, std::string* why);
  // The same for the result of a single put or delete.
  bool succeeded(Store store, APLevelDB& db, bool ok, std::string* why);

  // FWritesAccess: the writes database, for the owed removals and the
  // legacy migration.
  std::shared_ptr<APLevelDB> readableWrites() override;
  std::shared_ptr<APLevelDB> writableWrites(std::string* why) override;
  bool commitWrites(APLevelDB& db, APLevelDBWriteBatch& batch, std::string* why) override;
  bool storeWriteRecord(const std::string& json, int64_t writeId, std::string* why) override;
  bool isClosed() const override { return closed_; }

  std::string basePath_;
  std::unique_ptr<FCacheOpener> opener_;
  std::unique_ptr<FOwedRemovals> owed_;
  std::unique_ptr<FLegacyMigration> legacy_;
  std::shared_ptr<APLevelDB> writesDB_;
  std::shared_ptr<APLevelDB> serverCacheDB_;
  bool closed_ = false;
  // The writes database's, then the server data's.
  Refusal refusals_[2];
  // The wait before the next try of each, while it refuses for room.
  double waits_[2] = {kFirstTry, kFirstTry};
  // Whether the last refused record of a pending write was refused by a
  // sync, after LevelDB wrote it to its log.
  bool lastStoreReachedLog_ = false;
  std::unique_ptr<FRemovalRetry> reopenRetry_;
  bool writesRepaired_ = false;
  bool serverDataRepaired_ = false;
};
