// os::coredata::ManagedObjectContext: a scratch pad of inserted, changed and
// deleted objects over one coordinator, written to the file by save().
//
// What a caller may rely on:
//  - Fetches include pending changes by default: inserted objects that
//    match, changed values, and never an object deleted in this context.
//    The predicate is one equality ("key == value"); results are sorted by
//    the sort descriptors (then by row order) and cut to the fetch limit
//    (0 = no limit). A fetch of an entity the model lacks fails with
//    "NSCocoaErrorDomain" 134060.
//  - count() counts what fetch() would return (without the limit), or -1
//    with an error.
//  - One fetched row is one object: fetching it again gives the same object
//    while anyone holds it.
//  - save() writes every pending change in one SQLite transaction: all or
//    nothing. On failure the file is as before, the pending changes stay
//    (a caller may try again, as after a busy file) and the error comes
//    back; a caller that gives them up calls rollback().
//    A value that does not fit its attribute, or a missing required value,
//    fails the save with "NSCocoaErrorDomain" 1550; for a transformable
//    value the archive refuses (a text holding NUL), the description gives
//    the archive's reason.
//  - obtainPermanentIDs() gives inserted objects their final identifiers
//    before they are saved; unsaved objects are lost with the context.
//  - Keys are taken from the file's key table (Z_PRIMARYKEY) inside a
//    writing transaction: by obtainPermanentIDs() a block at a time in one
//    of its own (the keys of a block serve later calls of the store without
//    a transaction; keys never handed out are never used), for the other
//    inserted objects by save() in the saving one. No other connection, of
//    this process or another, is ever given the same key; a save that fails
//    leaves its objects with temporary identifiers again.
//  - A context (and its objects) belongs to one thread: the caller keeps it
//    there. A context without a store fails every call with an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/coredata/ManagedObject.h"
#include "os/coredata/PersistentStoreCoordinator.h"
#include "os/foundation/Error.h"

namespace os::coredata {

struct SortDescriptor {
  std::string key;
  bool ascending = true;
};

struct FetchRequest {
  std::string entityName;
  // "key == value" when set.
  std::optional<std::pair<std::string, Value>> predicate;
  std::vector<SortDescriptor> sortDescriptors;
  size_t fetchLimit = 0;
  bool includesPendingChanges = true;
  // False: objects come without their values (for deleting).
  bool includesPropertyValues = true;

  explicit FetchRequest(std::string entity = {}) : entityName(std::move(entity)) {}
};

class ManagedObjectContext {
 public:
  explicit ManagedObjectContext(PersistentStoreCoordinatorPtr coordinator);
  ~ManagedObjectContext();
  ManagedObjectContext(const ManagedObjectContext&) = delete;
  ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

  const PersistentStoreCoordinatorPtr& persistentStoreCoordinator() const { return coordinator_; }

  // A new object of the entity, inserted; nullptr when the model lacks it.
  ManagedObjectPtr insertNewObject(const std::string& entityName);
  bool obtainPermanentIDs(const std::vector<ManagedObjectPtr>& objects, ErrorPtr* error = nullptr);
  void deleteObject(const ManagedObjectPtr& object);
  // The object with that identifier when it exists (not deleted), else
  // nullptr (with an error only when the store failed).
  ManagedObjectPtr existingObjectWithID(const ManagedObjectID& objectID, ErrorPtr* error = nullptr);

  std::optional<std::vector<ManagedObjectPtr>> executeFetchRequest(const FetchRequest& request,
                                                                   ErrorPtr* error = nullptr);
  int64_t countForFetchRequest(const FetchRequest& request, ErrorPtr* error = nullptr);

  bool hasChanges() const;
  bool save(ErrorPtr* error = nullptr);
  // Drops every pending change, leaving the context as its last successful
  // save did: inserted objects leave it, deleted ones come back and changed
  // ones take their saved values again (the same objects, so a holder and a
  // later fetch agree).
  void rollback();

 private:
  // Objects given permanent keys, each with the temporary key it had.
  using AssignedKeys = std::vector<std::pair<ManagedObjectPtr, uint64_t>>;
  // Gives the objects with temporary identifiers permanent keys taken from
  // the file inside the caller's write transaction; nothing (and the error)
  // when the keys cannot be taken, and then no object has changed.
  static std::optional<AssignedKeys> assignPermanentKeys(
      StoreState& store, const std::vector<ManagedObjectPtr>& objects, ErrorPtr* error);
  // Undoes assignPermanentKeys() when its transaction did not commit.
  static void restoreTemporaryKeys(const AssignedKeys& assigned);

  PersistentStoreCoordinatorPtr coordinator_;
  std::shared_ptr<ContextState> s_;
};
using ManagedObjectContextPtr = std::shared_ptr<ManagedObjectContext>;

}  // namespace os::coredata
