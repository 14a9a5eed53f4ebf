/*
 * Keeps the rows of a SQLite store as live objects: unsaved inserts, changes and deletions are
 * recorded in one ContextState per context, and save() writes them in a single transaction. An
 * object reaches that state through a weak pointer, so setValue() can report a change before and
 * after making it. Fetches read the file, replace a row by the object already held for it, and
 * then merge in pending changes if the request asks for them. Permanent keys come either from
 * blocks reserved ahead by obtainPermanentIDs() or from the saving transaction itself. In-memory
 * bookkeeping is settled after the commit succeeds, while rollback() returns to the values of the
 * last save.
 */
#include "os/coredata/ManagedObjectContext.h"

#include <algorithm>
#include <map>
#include <set>

#include "os/coredata/detail/StoreState.h"
#include "os/foundation/KeyedArchiver.h"

namespace os::coredata {

// The letter before the number tells the two kinds of key apart: primary key 12 ends in "/p12",
// while temporary key 3 ends in "/t3".
std::string ManagedObjectID::uriRepresentation() const {
  return "x-coredata://" + storeIdentifier + "/" + entityName + "/" +
         (isTemporaryID() ? "t" + std::to_string(temporaryKey) : "p" + std::to_string(primaryKey));
}

std::optional<ManagedObjectID> ManagedObjectID::fromURIRepresentation(std::string_view uri) {
  constexpr std::string_view scheme = "x-coredata://";
  if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  size_t a = uri.find('/');
  size_t b = a == uri.npos ? uri.npos : uri.find('/', a + 1);
  // Both slashes must exist and at least one character must follow the second; checking here keeps
  // the substr() offsets below within the text.
  if (a == uri.npos || b == uri.npos || b + 2 > uri.size()) return std::nullopt;
  ManagedObjectID id;
  id.storeIdentifier = std::string(uri.substr(0, a));
  id.entityName = std::string(uri.substr(a + 1, b - a - 1));
  std::string_view key = uri.substr(b + 1);
  // A key is one letter and 1 to 18 digits. Eighteen digits reach at most 999999999999999999,
  // which fits int64_t, so neither the accumulation below nor the cast to primaryKey can overflow.
  if (key.size() < 2 || key.size() > 19 || id.entityName.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is refused for both kinds because primaryKey == 0 is what marks an identifier as
  // temporary: "p0" would otherwise come back as a temporary identifier.
  if (n == 0) return std::nullopt;
  if (key[0] == 'p') {
    id.primaryKey = static_cast<int64_t>(n);
  } else if (key[0] == 't') {
    id.temporaryKey = n;
  } else {
    return std::nullopt;
  }
  return id;
}

// What a context and its objects share. The context owns it and objects refer to it weakly, so an
// object that outlives its context still holds its values but has nowhere to record changes. The
// containers of pending work own their objects strongly, which keeps unsaved work alive after
// callers let go, and keeps an address used as a map key from being reused by another object.
struct ContextState {
  std::shared_ptr<StoreState> store;
  uint64_t nextTemporaryKey = 1;
  // Objects of this context by permanent key (entity, key); weak, so an
  // object nobody holds is read afresh from the file.
  std::map<std::pair<std::string, int64_t>, std::weak_ptr<ManagedObject>> registered;
  // An object stays here until save() succeeds, rollback() runs or it is deleted, even if it
  // already has a permanent key. Having a permanent key therefore does not mean that the row is in
  // the file.
  std::vector<ManagedObjectPtr> inserted;  // in insertion order
  std::map<const ManagedObject*, ManagedObjectPtr> updated;
  std::map<const ManagedObject*, ManagedObjectPtr> deleted;
  // Rows deleted here, whichever object stood for them.
  std::set<std::pair<std::string, int64_t>> deletedKeys;
  // The values each object changed here had at the last save, taken before
  // its first change: what rollback() gives it back.
  std::map<const ManagedObject*, std::pair<ManagedObjectPtr, Dictionary>> savedValues;

  // Compares addresses, not identifiers, and scans the list, so its cost grows with the number of
  // unsaved inserts; setValue() on an object of a context comes through here.
  bool isInserted(const ManagedObject* o) const {
    return std::any_of(inserted.begin(), inserted.end(),
                       [o](const ManagedObjectPtr& p) { return p.get() == o; });
  }
  bool hasChangesFor(const std::string& entity) const {
    auto same = [&](const ManagedObjectPtr& p) { return p->entityName() == entity; };
    return std::any_of(inserted.begin(), inserted.end(), same) ||
           std::any_of(updated.begin(), updated.end(), [&](auto& e) { return same(e.second); }) ||
           std::any_of(deleted.begin(), deleted.end(), [&](auto& e) { return same(e.second); });
  }
  // The object as this context holds it when a change to it is one to save
  // (a registered row, neither inserted nor deleted here), else nullptr.
  ManagedObjectPtr savedObject(ManagedObject* o) {
    // An inserted object is excluded even when obtainPermanentIDs() has registered it: save()
    // writes its current values with the INSERT, so it needs neither an UPDATE nor a saved copy of
    // its values.
    if (o->deleted_ || isInserted(o)) return nullptr;
    auto key = std::make_pair(o->entityName(), o->objectID().primaryKey);
    auto it = registered.find(key);
    // Turns the raw pointer that setValue() has into an owning one, by way of the weak entry in
    // the registry.
    return it == registered.end() ? nullptr : it->second.lock();
  }
  // Must run before the value changes. The first call since the last save keeps a copy of all
  // values and later calls return early: if a value goes from 1 to 2 to 3, the copy still says 1,
  // and that is what rollback() restores.
  void willChange(ManagedObject* o) {
    if (savedValues.count(o)) return;
    if (auto strong = savedObject(o)) savedValues.emplace(o, std::make_pair(strong, o->values_));
  }
  // Runs after the change. Repeated changes to one object overwrite the same entry, so save()
  // issues one UPDATE for it.
  void markUpdated(ManagedObject* o) {
    if (auto strong = savedObject(o)) updated[o] = strong;
  }
};

ManagedObject::ManagedObject(std::string entityName, ManagedObjectID objectID)
    : entityName_(std::move(entityName)), objectID_(std::move(objectID)) {}

// A missing key and Null are the same to a caller. The reference points into the object's own
// values, so setting that key to Null ends its life; copy the value to keep it longer.
const Value& ManagedObject::valueForKey(std::string_view key) const {
  // Allocated once and not destroyed, so the reference stays valid even for code that runs while
  // the process shuts down.
  static const Value& null = *new Value();
  auto it = values_.find(key);
  return it == values_.end() ? null : it->second;
}

// An object without a context (its insert was rolled back, its deletion was saved, or it was
// fetched without property values) changes in memory alone.
void ManagedObject::setValue(Value value, const std::string& key) {
  auto context = context_.lock();
  if (context) context->willChange(this);
  if (value.isNull()) {
    // Null is stored as absence, matching how rows are read from the file, so values() lists just
    // the attributes that are set.
    values_.erase(key);
  } else {
    values_[key] = std::move(value);
  }
  if (context) context->markUpdated(this);
}

namespace {

// Keys taken from the file at a time by obtainPermanentIDs().
constexpr int64_t kReservedKeyBlock = 64;

ErrorPtr noStore() {
  return makeError(kCocoaErrorDomain, 134060,
                   {{kLocalizedDescriptionKey, Value("The context has no persistent store")}});
}

// Also reports an unknown attribute, in which case the name passed in has the form
// "Entity.attribute".
ErrorPtr noEntity(const std::string& name) {
  return makeError(kCocoaErrorDomain, kModelDescriptionError,
                   {{kLocalizedDescriptionKey, Value("The model has no entity named " + name)}});
}

ErrorPtr validation(int64_t code, const std::string& what) {
  return makeError(kCocoaErrorDomain, code, {{kLocalizedDescriptionKey, Value(what)}});
}

// <0, 0, >0 ordering values of one attribute: null first, then by value.
int compareValues(const Value& a, const Value& b) {
  // With one null the null sorts lower: (null, 5) gives -1 and (5, null) gives 1. Two nulls
  // compare as equal.
  if (a.isNull() || b.isNull()) return a.isNull() == b.isNull() ? 0 : (a.isNull() ? -1 : 1);
  if (a.isNumber() && b.isNumber()) {
    double x = a.asDouble(), y = b.asDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isDate() && b.isDate()) {
    double x = a.getDate()->secondsSince1970, y = b.getDate()->secondsSince1970;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isString() && b.isString()) return a.getString()->compare(*b.getString());
  if (a.isData() && b.isData())
    return *a.getData() < *b.getData() ? -1 : (*a.getData() == *b.getData() ? 0 : 1);
  return 0;
}

// Binds a value as its attribute stores it; false with an error when it does
// not fit.
bool bindValue(sqlite3_stmt* stmt, int index, const AttributeDescription& attribute,
               const Value& value, ErrorPtr* error) {
  auto wrongType = [&] {
    if (error) {
      *error = validation(kValidationError, "The value of " + attribute.name + " (" +
                                                value.className() + ") does not fit its attribute");
    }
    return false;
  };
  // Null fits every attribute type here. Whether an attribute may be unset is checked by save()
  // before it starts writing.
  if (value.isNull()) {
    sqlite3_bind_null(stmt, index);
    return true;
  }
  switch (attribute.attributeType) {
    case kInteger64AttributeType:
      // Booleans are accepted and stored as integers, so they read back as integers.
      if (value.isNumber() || value.isBool()) {
        sqlite3_bind_int64(stmt, index, value.asInt64());
        return true;
      }
      return wrongType();
    case kStringAttributeType:
      if (!value.isString()) return wrongType();
      // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the bound text does
      // not depend on how long the caller's value lives.
      sqlite3_bind_text(stmt, index, value.getString()->data(),
                        static_cast<int>(value.getString()->size()), SQLITE_TRANSIENT);
      return true;
    case kDateAttributeType:
      if (!value.isDate()) return wrongType();
      // The column holds seconds counted from the reference date, while Date counts from 1970. A
      // date equal to the reference date is stored as 0, and readValue() adds the same constant
      // back; the two must change together.
      sqlite3_bind_double(stmt, index, value.getDate()->secondsSince1970 - kReferenceDateSince1970);
      return true;
    case kBinaryDataAttributeType:
      if (!value.isData()) return wrongType();
      sqlite3_bind_blob(stmt, index, value.getData()->data(),
                        static_cast<int>(value.getData()->size()), SQLITE_TRANSIENT);
      return true;
    // The dictionary is stored as a keyed archive under the attribute's declared class name, or as
    // NSDictionary if the model names none.
    case kTransformableAttributeType: {
      if (!value.isDictionary()) return wrongType();
      static const std::string* const dictionaryClass = new std::string("NSDictionary");
      const std::string& className = attribute.attributeValueClassName.empty()
                                         ? *dictionaryClass
                                         : attribute.attributeValueClassName;
      ErrorPtr archiveError;
      Data archive = KeyedArchiver::archivedData(className, *value.getDictionary(), &archiveError);
      if (archiveError) {
        // The type fits; what the archive refuses inside it is the reason.
        if (error) {
          *error = validation(kValidationError,
                              "The value of " + attribute.name + " (" + value.className() +
                                  ") cannot be archived: " + archiveError->localizedDescription());
        }
        return false;
      }
      // The archive is local to this block and gone before the statement runs, so SQLite has to
      // copy it.
      sqlite3_bind_blob(stmt, index, archive.data(), static_cast<int>(archive.size()),
                        SQLITE_TRANSIENT);
      return true;
    }
  }
  // Reached for an attribute type that has no case above.
  return wrongType();
}

// The counterpart of bindValue(): both must agree on how each attribute type is laid out in its
// column. A NULL column gives Null, which callers then leave out of the object's values.
Value readValue(sqlite3_stmt* stmt, int column, const AttributeDescription& attribute) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return Value();
  switch (attribute.attributeType) {
    case kInteger64AttributeType:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, column)));
    case kStringAttributeType: {
      // The text is fetched before its byte count, because sqlite3_column_text() may convert the
      // column and the count must describe the converted text. Passing the length also preserves
      // embedded zero bytes.
      const unsigned char* t = sqlite3_column_text(stmt, column);
      return Value(std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case kDateAttributeType:
      return Value(Date{sqlite3_column_double(stmt, column) + kReferenceDateSince1970});
    // Binary and transformable attributes are both blobs. A zero-length blob comes back as a null
    // pointer with size 0, which yields empty Data rather than Null.
    default: {
      const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
      Data data(b, b + sqlite3_column_bytes(stmt, column));
      if (attribute.attributeType == kBinaryDataAttributeType) return Value(std::move(data));
      auto root = KeyedUnarchiver::unarchive(data);
      // An archive that cannot be decoded reads as Null, so the attribute looks unset and the rest
      // of the row still loads.
      return root ? Value(std::move(root->values)) : Value();
    }
  }
}

// Runs a statement of no rows (a transaction's BEGIN or COMMIT) through the
// store's prepared statements: SQLITE_OK, or the code it failed with.
int stepOnce(StoreState& store, std::string_view sql, ErrorPtr& failure) {
  sqlite3_stmt* stmt = store.statement(sql, &failure);
  // If preparing fails, the error is already in failure. If the step fails, just the code is
  // returned and the caller builds the error from it, which is why callers test failure first.
  if (!stmt) return failure ? static_cast<int>(failure->code) : SQLITE_ERROR;
  const int step = sqlite3_step(stmt);
  // The statement is kept by the store for reuse, so it must be reset after the step; the result
  // was saved beforehand.
  sqlite3_reset(stmt);
  return step == SQLITE_DONE ? SQLITE_OK : step;
}

}  // namespace

ManagedObjectContext::ManagedObjectContext(PersistentStoreCoordinatorPtr coordinator)
    : coordinator_(std::move(coordinator)), s_(std::make_shared<ContextState>()) {
  // Without a coordinator the store stays null, and the methods that need one report noStore() or
  // return null.
  if (coordinator_) s_->store = coordinator_->storeState();
}

ManagedObjectContext::~ManagedObjectContext() = default;

// Touches memory only. The temporary key counts up from 1 within this context, so it tells apart
// this context's new objects and means nothing in another one. Returns null, without an error, if
// there is no store or the model lacks the entity.
ManagedObjectPtr ManagedObjectContext::insertNewObject(const std::string& entityName) {
  if (!s_->store || !s_->store->model->entity(entityName)) return nullptr;
  ManagedObjectID id;
  id.storeIdentifier = s_->store->identifier;
  id.entityName = entityName;
  id.temporaryKey = s_->nextTemporaryKey++;
  auto object = std::make_shared<ManagedObject>(entityName, id);
  object->context_ = s_;
  s_->inserted.push_back(object);
  return object;
}

// Used by save() within its transaction. Key ranges are taken for all entities before the first
// object is altered, so a failure leaves the identifiers untouched. Three new objects of an entity
// whose range starts at 41 get 41, 42 and 43 in list order. The result pairs each object with its
// old temporary key, so that restoreTemporaryKeys() can undo the assignment.
std::optional<ManagedObjectContext::AssignedKeys> ManagedObjectContext::assignPermanentKeys(
    StoreState& store, const std::vector<ManagedObjectPtr>& objects, ErrorPtr* error) {
  std::map<std::string, std::vector<ManagedObjectPtr>> byEntity;
  for (const auto& o : objects) {
    // Objects that got their key earlier from obtainPermanentIDs() keep it.
    if (!o || !o->objectID_.isTemporaryID()) continue;
    auto& list = byEntity[o->entityName()];
    if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
  }
  std::map<std::string, int64_t> firstKeys;
  for (const auto& [entity, list] : byEntity) {
    auto first = store.takePrimaryKeys(entity, static_cast<int64_t>(list.size()), error);
    if (!first) return std::nullopt;
    firstKeys[entity] = *first;
  }
  AssignedKeys assigned;
  for (const auto& [entity, list] : byEntity) {
    int64_t key = firstKeys[entity];
    for (const auto& o : list) {
      assigned.emplace_back(o, o->objectID_.temporaryKey);
      o->objectID_.primaryKey = key++;
      o->objectID_.temporaryKey = 0;
    }
  }
  return assigned;
}

void ManagedObjectContext::restoreTemporaryKeys(const AssignedKeys& assigned) {
  for (const auto& [o, temporaryKey] : assigned) {
    o->objectID_.primaryKey = 0;
    o->objectID_.temporaryKey = temporaryKey;
  }
}

// Works in three steps: group the temporary objects by entity, refill the reserved blocks that are
// too short, then hand out keys from memory. Objects change in the last step, after all that can
// fail is done. The rows themselves are still unsaved afterwards.
bool ManagedObjectContext::obtainPermanentIDs(const std::vector<ManagedObjectPtr>& objects,
                                              ErrorPtr* error) {
  if (!s_->store || !s_->store->db) {
    if (error) *error = noStore();
    return false;
  }
  StoreState& store = *s_->store;
  // The objects still temporary, per entity, each once.
  std::map<std::string, std::vector<ManagedObjectPtr>> byEntity;
  for (const auto& o : objects) {
    if (!o || !o->objectID_.isTemporaryID()) continue;
    auto& list = byEntity[o->entityName()];
    if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
  }
  // An entity whose reserved keys do not reach gets a new block, taken in a
  // transaction of its own: from its commit on the keys are this store's
  // alone, whoever else writes to the file. A block serves many objects, so
  // most objects cost no transaction.
  std::vector<std::pair<std::string, int64_t>> wanted;
  for (const auto& [entity, list] : byEntity) {
    const int64_t need = static_cast<int64_t>(list.size());
    auto block = store.reservedKeys.find(entity);
    // A block is the half-open range [first, second). With {60, 64} there are 4 keys left; a need
    // of 6 requests a new block of 64, and a need of 100 requests 100. The new block replaces the
    // old one, so the 4 leftover keys are skipped and key numbers may have gaps.
    if (block == store.reservedKeys.end() || block->second.second - block->second.first < need) {
      wanted.emplace_back(entity, std::max(need, kReservedKeyBlock));
    }
  }
  if (!wanted.empty()) {
    ErrorPtr failure;
    auto run = [&](std::string_view sql) { return stepOnce(store, sql, failure); };
    // IMMEDIATE takes the write lock at once, so no other connection can take keys between reading
    // the next free key and committing.
    int rc = run("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
      if (error) *error = failure ? failure : store.sqliteError(rc, "Cannot take permanent keys");
      return false;
    }
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> taken;
    for (const auto& [entity, count] : wanted) {
      auto first = store.takePrimaryKeys(entity, count, &failure);
      if (!first) break;
      taken.push_back({entity, {*first, *first + count}});
    }
    // A list of taken blocks shorter than the wanted one is the sign of failure. Clearing it after
    // a failed COMMIT sends that case through the same rollback branch below.
    if (taken.size() == wanted.size() && (rc = run("COMMIT")) != SQLITE_OK) {
      if (!failure) failure = store.sqliteError(rc, "Cannot take permanent keys");
      taken.clear();
    }
    if (taken.size() != wanted.size()) {
      sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (error) *error = failure;
      return false;
    }
    // Blocks become usable only after the commit; handing out keys earlier could give two writers
    // the same key if the transaction were undone.
    for (auto& [entity, block] : taken) store.reservedKeys[entity] = block;
  }
  for (const auto& [entity, list] : byEntity) {
    auto& block = store.reservedKeys[entity];
    for (const auto& o : list) {
      o->objectID_.primaryKey = block.first++;
      o->objectID_.temporaryKey = 0;
      // Registering ties the new key to this object, so a later fetch of the row finds this object
      // instead of making a second one.
      s_->registered[{o->entityName(), o->objectID_.primaryKey}] = o;
    }
  }
  return true;
}

// Marks the object and leaves the file alone until save(). Deleting twice has no further effect.
void ManagedObjectContext::deleteObject(const ManagedObjectPtr& object) {
  if (!object || object->deleted_) return;
  object->deleted_ = true;
  // A row about to be removed needs no UPDATE. Its entry in savedValues stays, so rollback() can
  // restore the values as well as the object.
  s_->updated.erase(object.get());
  auto it = std::find(s_->inserted.begin(), s_->inserted.end(), object);
  if (it != s_->inserted.end()) {
    s_->inserted.erase(it);  // never reached the file
    return;
  }
  s_->deleted[object.get()] = object;
  // The key is recorded besides the object so that lookups can skip the row, which is still in the
  // file until save().
  s_->deletedKeys.insert({object->entityName(), object->objectID().primaryKey});
}

// Looks in memory first and reads the file last. Null without an error means that no such object
// exists; an error is set if there is no open store or the read fails.
ManagedObjectPtr ManagedObjectContext::existingObjectWithID(const ManagedObjectID& objectID,
                                                            ErrorPtr* error) {
  if (!s_->store || !s_->store->db) {
    if (error) *error = noStore();
    return nullptr;
  }
  // Unsaved inserts are searched by full identifier, since neither a temporary identifier nor a
  // permanent one obtained ahead of saving has a row to find yet.
  for (const auto& o : s_->inserted) {
    if (o->objectID() == objectID) return o;
  }
  if (objectID.isTemporaryID() || objectID.storeIdentifier != s_->store->identifier) {
    return nullptr;
  }
  const EntityDescription* entity = s_->store->model->entity(objectID.entityName);
  if (!entity) return nullptr;
  if (s_->deletedKeys.count({objectID.entityName, objectID.primaryKey})) return nullptr;
  if (auto it = s_->registered.find({objectID.entityName, objectID.primaryKey});
      it != s_->registered.end()) {
    // A live object is returned as it is, with its unsaved changes. An expired entry falls through
    // and the row is read again.
    if (auto strong = it->second.lock()) return strong->deleted_ ? nullptr : strong;
  }
  // The key is column 0 and attributes follow in model order, so attribute i is read from column i
  // + 1 below. executeFetchRequest() uses the same layout.
  std::string sql = "SELECT Z_PK";
  for (const auto& a : entity->properties) sql += ", " + quoteIdentifier(a.name);
  sql += " FROM " + quoteIdentifier(entity->name) + " WHERE Z_PK = ?";
  sqlite3_stmt* stmt = s_->store->statement(sql, error);
  if (!stmt) return nullptr;
  sqlite3_bind_int64(stmt, 1, objectID.primaryKey);
  int rc = sqlite3_step(stmt);
  ManagedObjectPtr object;
  if (rc == SQLITE_ROW) {
    object = std::make_shared<ManagedObject>(entity->name, objectID);
    for (size_t i = 0; i < entity->properties.size(); ++i) {
      Value v = readValue(stmt, static_cast<int>(i + 1), entity->properties[i]);
      if (!v.isNull()) object->values_[entity->properties[i].name] = std::move(v);
    }
    object->context_ = s_;
    s_->registered[{entity->name, objectID.primaryKey}] = object;
  } else if (rc != SQLITE_DONE && error) {
    *error = s_->store->sqliteError(rc, "Cannot read an object");
  }
  sqlite3_reset(stmt);
  return object;
}

// Names in the request are checked against the model before the SQL is built, and an unknown one
// is an error rather than an empty result. An empty list means that nothing matched; nullopt means
// failure.
std::optional<std::vector<ManagedObjectPtr>> ManagedObjectContext::executeFetchRequest(
    const FetchRequest& request, ErrorPtr* error) {
  if (!s_->store || !s_->store->db) {
    if (error) *error = noStore();
    return std::nullopt;
  }
  const EntityDescription* entity = s_->store->model->entity(request.entityName);
  if (!entity) {
    if (error) *error = noEntity(request.entityName);
    return std::nullopt;
  }
  const AttributeDescription* predicateAttribute = nullptr;
  if (request.predicate) {
    predicateAttribute = entity->attribute(request.predicate->first);
    if (!predicateAttribute) {
      if (error) *error = noEntity(request.entityName + "." + request.predicate->first);
      return std::nullopt;
    }
  }
  for (const auto& sd : request.sortDescriptors) {
    if (!entity->attribute(sd.key)) {
      if (error) *error = noEntity(request.entityName + "." + sd.key);
      return std::nullopt;
    }
  }
  // Decides who finishes the work: if false, the file's own filter, order and limit are final; if
  // true, the limit is left out of the SQL and the merged list is filtered, sorted and cut below.
  const bool pending = request.includesPendingChanges && s_->hasChangesFor(entity->name);

  std::string sql = "SELECT Z_PK";
  for (const auto& a : entity->properties) sql += ", " + quoteIdentifier(a.name);
  sql += " FROM " + quoteIdentifier(entity->name);
  if (predicateAttribute) sql += " WHERE " + quoteIdentifier(predicateAttribute->name) + " = ?";
  sql += " ORDER BY ";
  for (const auto& sd : request.sortDescriptors) {
    sql += quoteIdentifier(sd.key) + (sd.ascending ? " ASC, " : " DESC, ");
  }
  // The key as last criterion gives rows that tie on the other descriptors a fixed order, and also
  // ends the list correctly when there are no descriptors.
  sql += "Z_PK ASC";
  // Without pending changes the file answers the limit itself.
  if (!pending && request.fetchLimit > 0) sql += " LIMIT " + std::to_string(request.fetchLimit);
  sqlite3_stmt* stmt = s_->store->statement(sql, error);
  if (!stmt) return std::nullopt;
  if (predicateAttribute &&
      !bindValue(stmt, 1, *predicateAttribute, request.predicate->second, error)) {
    return std::nullopt;
  }
  std::vector<ManagedObjectPtr> results;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int64_t pk = sqlite3_column_int64(stmt, 0);
    auto key = std::make_pair(entity->name, pk);
    if (request.includesPendingChanges && s_->deletedKeys.count(key)) continue;
    ManagedObjectPtr object;
    // A held object wins over the row just read: its columns are not copied, so unsaved changes
    // survive and the caller gets the same pointer as before.
    if (auto it = s_->registered.find(key); it != s_->registered.end()) object = it->second.lock();
    if (!object) {
      ManagedObjectID id{s_->store->identifier, entity->name, pk, 0};
      object = std::make_shared<ManagedObject>(entity->name, id);
      // Without property values the object carries just its identifier. It is neither registered
      // nor tied to the context, as a later lookup would otherwise find it and take its missing
      // values for unset ones.
      if (request.includesPropertyValues) {
        for (size_t i = 0; i < entity->properties.size(); ++i) {
          Value v = readValue(stmt, static_cast<int>(i + 1), entity->properties[i]);
          if (!v.isNull()) object->values_[entity->properties[i].name] = std::move(v);
        }
        object->context_ = s_;
        s_->registered[key] = object;
      }
    }
    if (request.includesPendingChanges && object->deleted_) continue;
    results.push_back(std::move(object));
  }
  sqlite3_reset(stmt);
  // The loop also ends on an error, so rows gathered up to that point are dropped instead of being
  // returned as a complete result.
  if (rc != SQLITE_DONE) {
    if (error) *error = s_->store->sqliteError(rc, "Cannot fetch " + entity->name);
    return std::nullopt;
  }
  if (!pending) return results;

  for (const auto& o : s_->inserted) {
    if (o->entityName() == entity->name) results.push_back(o);
  }
  // The WHERE clause judged saved values. This pass drops objects whose unsaved change moved them
  // off the predicate, and inserted objects that the file could not test.
  if (predicateAttribute) {
    std::erase_if(results, [&](const ManagedObjectPtr& o) {
      return compareValues(o->valueForKey(predicateAttribute->name), request.predicate->second) !=
                 0 ||
             o->valueForKey(predicateAttribute->name).isNull() !=
                 request.predicate->second.isNull();
    });
  }
  // Stable: file rows keep their order and come before inserted objects on
  // ties, as they were written first.
  std::stable_sort(results.begin(), results.end(),
                   [&](const ManagedObjectPtr& a, const ManagedObjectPtr& b) {
                     // The first descriptor on which the two differ decides. For 7 against 5, c is
                     // 1: descending puts 7 first, ascending does not.
                     for (const auto& sd : request.sortDescriptors) {
                       int c = compareValues(a->valueForKey(sd.key), b->valueForKey(sd.key));
                       if (c != 0) return sd.ascending ? c < 0 : c > 0;
                     }
                     return false;
                   });
  // Cut after merging and sorting, so an inserted object can push out a file row: with limit 2,
  // saved values 1 and 3 and an inserted 2, ascending order gives 1 and 2.
  if (request.fetchLimit > 0 && results.size() > request.fetchLimit) {
    results.resize(request.fetchLimit);
  }
  return results;
}

// Counts matches without regard to fetchLimit on either path, and returns -1 on failure, which
// keeps it distinct from a true count of 0.
int64_t ManagedObjectContext::countForFetchRequest(const FetchRequest& request, ErrorPtr* error) {
  if (!s_->store || !s_->store->db) {
    if (error) *error = noStore();
    return -1;
  }
  const EntityDescription* entity = s_->store->model->entity(request.entityName);
  if (!entity) {
    if (error) *error = noEntity(request.entityName);
    return -1;
  }
  if (!(request.includesPendingChanges && s_->hasChangesFor(entity->name))) {
    const AttributeDescription* predicateAttribute =
        request.predicate ? entity->attribute(request.predicate->first) : nullptr;
    if (request.predicate && !predicateAttribute) {
      if (error) *error = noEntity(request.entityName + "." + request.predicate->first);
      return -1;
    }
    std::string sql = "SELECT count(*) FROM " + quoteIdentifier(entity->name);
    if (predicateAttribute) sql += " WHERE " + quoteIdentifier(predicateAttribute->name) + " = ?";
    sqlite3_stmt* stmt = s_->store->statement(sql, error);
    if (!stmt) return -1;
    if (predicateAttribute &&
        !bindValue(stmt, 1, *predicateAttribute, request.predicate->second, error)) {
      return -1;
    }
    int rc = sqlite3_step(stmt);
    int64_t n = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    if (rc != SQLITE_ROW && error) *error = s_->store->sqliteError(rc, "Cannot count");
    sqlite3_reset(stmt);
    return n;
  }
  FetchRequest all = request;
  all.fetchLimit = 0;
  // The predicate is applied again to the objects in memory. Objects loaded without values would
  // look unset there and be filtered out, so values are requested whatever the caller asked for.
  all.includesPropertyValues = true;
  auto results = executeFetchRequest(all, error);
  return results ? static_cast<int64_t>(results->size()) : -1;
}

bool ManagedObjectContext::hasChanges() const {
  return !s_->inserted.empty() || !s_->updated.empty() || !s_->deleted.empty();
}

void ManagedObjectContext::rollback() {
  // Inserted objects leave the context, with any permanent key they were
  // given (the key is not given out again).
  for (auto& o : s_->inserted) {
    // Detached objects stay usable for whoever holds them, but later changes to them no longer
    // reach this context.
    o->context_.reset();
    if (!o->objectID_.isTemporaryID()) {
      s_->registered.erase({o->entityName(), o->objectID_.primaryKey});
    }
  }
  // Changed objects take their saved values again, deleted ones come back:
  // the same objects, so a holder and a later fetch agree.
  for (auto& [p, saved] : s_->savedValues) saved.first->values_ = std::move(saved.second);
  for (auto& [p, o] : s_->deleted) o->deleted_ = false;
  // Cleared after the loops above, which still need the lists; clearing may release the last owner
  // of an object.
  s_->inserted.clear();
  s_->updated.clear();
  s_->deleted.clear();
  s_->deletedKeys.clear();
  s_->savedValues.clear();
  // The registry holds weak pointers, so entries whose objects are gone have to be swept out or
  // they would pile up.
  std::erase_if(s_->registered, [](const auto& e) { return e.second.expired(); });
}

// Runs in the order validate, begin, assign keys, insert, update, delete, commit. Until the commit
// succeeds the pending lists are left as they were, so after a failure the same changes can be
// saved again or rolled back.
bool ManagedObjectContext::save(ErrorPtr* error) {
  if (!hasChanges()) return true;
  StoreState* store = s_->store.get();
  if (!store || !store->db) {
    if (error) *error = noStore();
    return false;
  }
  // Validate before touching the file.
  auto validate = [&](const ManagedObjectPtr& o) {
    const EntityDescription* entity = store->model->entity(o->entityName());
    for (const auto& a : entity->properties) {
      if (!a.optional && o->valueForKey(a.name).isNull()) {
        if (error) {
          *error = validation(1570, a.name + " is a required value of " + entity->name);
        }
        return false;
      }
    }
    return true;
  };
  for (const auto& o : s_->inserted) {
    if (!validate(o)) return false;
  }
  for (const auto& [p, o] : s_->updated) {
    if (!validate(o)) return false;
  }
  ErrorPtr failure;
  // The transaction's own statements are prepared once per store, as the
  // writes are.
  auto run = [&](std::string_view sql) { return stepOnce(*store, sql, failure); };
  // Taking the write lock up front makes a busy file fail here, before keys are assigned, and
  // keeps other writers out until the commit.
  int rc = run("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    if (error) *error = failure ? failure : store->sqliteError(rc, "Cannot start saving");
    return false;
  }
  // Binds and runs one INSERT or UPDATE. The flag follows where Z_PK stands in the SQL: with two
  // attributes, an INSERT binds the key at 1 and the attributes at 2 and 3, while an UPDATE binds
  // the attributes at 1 and 2 and the key at 3. Attributes go in model order, which the SQL text
  // must match.
  auto runWrite = [&](const std::string& sql, const ManagedObjectPtr& o, bool withKeyLast) {
    const EntityDescription* entity = store->model->entity(o->entityName());
    sqlite3_stmt* stmt = store->statement(sql, &failure);
    if (!stmt) return false;
    int index = 1;
    if (!withKeyLast) sqlite3_bind_int64(stmt, index++, o->objectID().primaryKey);
    for (const auto& a : entity->properties) {
      if (!bindValue(stmt, index++, a, o->valueForKey(a.name), &failure)) {
        sqlite3_reset(stmt);
        return false;
      }
    }
    if (withKeyLast) sqlite3_bind_int64(stmt, index++, o->objectID().primaryKey);
    int step = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) {
      failure = store->sqliteError(step, "Cannot save " + entity->name);
      return false;
    }
    return true;
  };
  // Objects inserted without permanent keys get them here, inside the
  // saving transaction: no other writer of the file can have taken them.
  auto assigned = assignPermanentKeys(*store, s_->inserted, &failure);
  // From here on ok carries the outcome: the first failure ends its loop and skips the later
  // steps, leaving the cause in failure.
  bool ok = assigned.has_value();
  for (auto it = s_->inserted.begin(); ok && it != s_->inserted.end(); ++it) {
    const auto& o = *it;
    // Each entity's insert text is built once per store.
    auto found = store->insertSql.find(o->entityName());
    if (found == store->insertSql.end()) {
      const EntityDescription* entity = store->model->entity(o->entityName());
      std::string sql = "INSERT INTO " + quoteIdentifier(entity->name) + " (Z_PK";
      std::string marks = "?";
      for (const auto& a : entity->properties) {
        sql += ", " + quoteIdentifier(a.name);
        marks += ", ?";
      }
      sql += ") VALUES (" + marks + ")";
      found = store->insertSql.emplace(o->entityName(), std::move(sql)).first;
    }
    ok = runWrite(found->second, o, false);
  }
  // Writes all attributes of the row, not just the changed ones, so the SQL is the same for each
  // object of an entity; unset attributes are written as NULL.
  for (auto it = s_->updated.begin(); ok && it != s_->updated.end(); ++it) {
    const auto& o = it->second;
    const EntityDescription* entity = store->model->entity(o->entityName());
    std::string sql = "UPDATE " + quoteIdentifier(entity->name) + " SET ";
    bool first = true;
    for (const auto& a : entity->properties) {
      sql += (first ? "" : ", ") + quoteIdentifier(a.name) + " = ?";
      first = false;
    }
    sql += " WHERE Z_PK = ?";
    ok = runWrite(sql, o, true);
  }
  for (auto it = s_->deleted.begin(); ok && it != s_->deleted.end(); ++it) {
    const auto& o = it->second;
    sqlite3_stmt* stmt = store->statement(
        "DELETE FROM " + quoteIdentifier(o->entityName()) + " WHERE Z_PK = ?", &failure);
    if (!(ok = stmt != nullptr)) break;
    sqlite3_bind_int64(stmt, 1, o->objectID().primaryKey);
    int step = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    // A row that is already gone still ends in SQLITE_DONE, so deleting it again is not an error.
    if (step != SQLITE_DONE) {
      failure = store->sqliteError(step, "Cannot delete from " + o->entityName());
      ok = false;
    }
  }
  if (ok) {
    rc = run("COMMIT");
    if (rc != SQLITE_OK) {
      if (!failure) failure = store->sqliteError(rc, "Cannot commit the save");
      ok = false;
    }
  }
  if (!ok) {
    sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
    // The keys went back with the transaction: so do the objects'.
    if (assigned) restoreTemporaryKeys(*assigned);
    if (error) *error = failure;
    return false;
  }
  // Keys are final once committed, so new objects join the registry here and later fetches return
  // them rather than fresh copies.
  for (const auto& o : s_->inserted) {
    s_->registered[{o->entityName(), o->objectID().primaryKey}] = o;
  }
  for (auto& [p, o] : s_->deleted) {
    s_->registered.erase({o->entityName(), o->objectID().primaryKey});
    // The row no longer exists, so changes to a deleted object must not be recorded here any more.
    o->context_.reset();
  }
  s_->inserted.clear();
  s_->updated.clear();
  s_->deleted.clear();
  s_->deletedKeys.clear();
  // Dropping the copies makes the values just saved the new baseline for rollback().
  s_->savedValues.clear();
  std::erase_if(s_->registered, [](const auto& e) { return e.second.expired(); });
  return true;
}

}  // namespace os::coredata
