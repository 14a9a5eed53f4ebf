// os::coredata::PersistentStoreCoordinator: one model over one SQLite store
// file (Debian's SQLite 3).
//
// What a caller may rely on:
//  - addSQLiteStore() opens (or creates) the file, checks it with SQLite's
//    quick check, and creates one table per entity (and an index per indexed
//    attribute) and the key table Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX:
//    one row per entity, Z_MAX the largest key given out); a file from
//    before the key table gains it, its Z_MAX the entity's largest key. The
//    file is in WAL mode: a saved change survives the process being killed
//    at any moment.
//  - Failures answer false with an error, and leave the file as it is:
//      "NSSQLiteErrorDomain", the SQLite result code: the file could not be
//        opened or read (SQLITE_CORRUPT 11 and SQLITE_NOTADB 26 mean damage;
//        SQLITE_BUSY 5 or SQLITE_LOCKED 6 mean another process holds it,
//        SQLITE_CANTOPEN 14 a missing folder or permission, SQLITE_IOERR 10
//        an I/O failure). A quick check that runs and reports problems
//        answers SQLITE_CORRUPT with the report under "NSSQLiteQuickCheck";
//        a quick check that cannot run answers its own code.
//      "NSCocoaErrorDomain" 134100: a table of the file does not match its
//        entity (another model wrote it).
//    isCorruptionError() tells damage (worth deleting the file) from the
//    rest (worth keeping it).
//  - One store per coordinator; the coordinator is used from one thread at a
//    time (its contexts' thread).
#pragma once

#include <memory>
#include <string>

#include "os/coredata/ManagedObjectModel.h"
#include "os/foundation/Error.h"

namespace os::coredata {

struct StoreState;

class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(ManagedObjectModelPtr model);
  ~PersistentStoreCoordinator();
  PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
  PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

  bool addSQLiteStore(const std::string& path, ErrorPtr* error = nullptr);
  bool hasStore() const;
  const std::string& storePath() const;
  const ManagedObjectModelPtr& model() const { return model_; }
  // Closes the file; contexts on the coordinator fail from then on.
  void removeStore();

  // True for errors that mean the file itself is damaged.
  static bool isCorruptionError(const ErrorPtr& error);

  // Internal: the open store, for contexts.
  std::shared_ptr<StoreState> storeState() const { return store_; }

 private:
  ManagedObjectModelPtr model_;
  std::shared_ptr<StoreState> store_;
  std::string path_;
};
using PersistentStoreCoordinatorPtr = std::shared_ptr<PersistentStoreCoordinator>;

}  // namespace os::coredata
