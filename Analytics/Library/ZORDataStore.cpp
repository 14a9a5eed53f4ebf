/*
 * Keeps hits and a few named properties in two SQLite files, each behind its own managed object
 * context. The old file holds the properties for good and may hold hits from before; new hits go
 * to the other file. currentContext_ says which file hits are read from: it starts at the old one
 * while that has hits, and save() moves it on once they are gone. The contexts are used on the
 * tracker thread, after setUpCoreData() has run there, while cached property values are shared
 * under cacheMu_. Adding and deleting hits leaves changes pending until save().
 */
#include "Analytics/Library/ZORDataStore.h"

#include <sqlite3.h>

#include <cstring>

#include "Analytics/Library/ZORExceptionParser.h"
#include "Analytics/Library/ZORHitUtil.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStoreFiles.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "Analytics/Library/ZORThread.h"
#include "Analytics/Library/ZORUtil.h"
#include "os/foundation/Application.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"
#include "os/sqlite/OwnFilesVfs.h"

using os::coredata::FetchRequest;
using os::coredata::ManagedObjectContext;
using os::coredata::ManagedObjectContextPtr;
using os::coredata::ManagedObjectPtr;
using os::coredata::PersistentStoreCoordinator;

namespace {

// Both models give their hit entity this name, so the same fetch and count requests work on either
// context.
constexpr const char* kHitEntity = "ZORHit";
constexpr const char* kPropertyEntity = "ZORProperty";
constexpr double kStaleHitAge = 2592000.0;  // 30 days

os::Value attribute(const char* name, int64_t type, bool indexed, bool optional,
                    const char* valueClass = nullptr) {
  os::Dictionary d{
      {"name", name}, {"attributeType", type}, {"indexed", indexed}, {"optional", optional}};
  if (valueClass) d["attributeValueClassName"] = valueClass;
  return os::Value(std::move(d));
}

// Oldest hits come first, and two callers depend on it: a limited fetch takes the oldest ones, and
// removeStaleHitsIn() stops at the first hit that is young enough. Pending changes are included so
// that hits not yet saved are found too.
FetchRequest hitsRequest(uint64_t limit) {
  FetchRequest request(kHitEntity);
  request.fetchLimit = limit;
  request.sortDescriptors = {{"timestamp", true}};
  request.includesPendingChanges = true;
  return request;
}

std::string describe(const os::ErrorPtr& error) {
  return ZORUtil::descriptionFromError(error).value_or("(null)");
}

// A failure of the file that passes (busy, locked, full, input/output),
// not one of the changes themselves.
bool isPassingFailure(const os::ErrorPtr& error) {
  if (!error || error->domain != os::coredata::kSQLiteErrorDomain) return false;
  // The low byte is SQLite's primary result code; extended codes add detail above it.
  // SQLITE_IOERR_READ is 266, and 266 & 0xff gives 10, SQLITE_IOERR.
  switch (error->code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The model must keep matching the files already on disk: contextWithModel() replaces a store
// written with an incompatible model, and its hits go with it.
os::Value ZORDataStore::modelDescription() {
  return os::Value(os::Dictionary{
      {"entities",
       os::Array{os::Dictionary{{"name", kHitEntity},
                                {"properties", os::Array{attribute("timestamp", 900, true, true),
                                                         attribute("parameters", 1800, false, true,
                                                                   "NSDictionary")}}}}}});
}

// Describes the old file, whose hits keep their parameters as archived data next to a dispatch
// URL. The property entity has one column for text and one for numbers, and writeProperty() fills
// the one that fits the value.
os::Value ZORDataStore::oldModelDescription() {
  return os::Value(os::Dictionary{
      {"entities",
       os::Array{
           os::Dictionary{{"name", kPropertyEntity},
                          {"properties", os::Array{attribute("name", 700, true, false),
                                                   attribute("string", 700, false, true),
                                                   attribute("number", 300, false, true),
                                                   attribute("zorVersion", 700, true, false)}}},
           os::Dictionary{{"name", kHitEntity},
                          {"properties", os::Array{attribute("timestamp", 900, true, false),
                                                   attribute("parametersData", 1000, false, false),
                                                   attribute("dispatchUrl", 700, true, false),
                                                   attribute("zorVersion", 700, true, false)}}}}}});
}

std::string ZORDataStore::databaseFullPath(const std::string& fileName) {
  return os::FileManager::join(os::Container::library(), fileName);
}

// Returns before the store is set up, since the setup is only queued on the tracker thread. The
// observers and the queued block hold weak references, so none of them keeps the store alive after
// its owners let go.
std::shared_ptr<ZORDataStore> ZORDataStore::dataStore() {
  auto store = std::shared_ptr<ZORDataStore>(new ZORDataStore());
  auto& center = os::NotificationCenter::defaultCenter();
  std::weak_ptr<ZORDataStore> weak = store;
  auto onExit = [weak](const os::Notification&) {
    if (auto s = weak.lock()) s->onExit();
  };
  center.addObserver(store.get(), onExit, os::kApplicationWillResignActiveNotification);
  center.addObserver(store.get(), onExit, os::kApplicationWillTerminateNotification);
  ZORThread::perform(
      [weak] {
        if (auto s = weak.lock()) s->setUpCoreData();
      },
      false);
  return store;
}

ZORDataStore::ZORDataStore() = default;

ZORDataStore::~ZORDataStore() {
  // The observers are registered under this address, so they have to go before another object can
  // take it.
  os::NotificationCenter::defaultCenter().removeObserver(this);
}

// Blocks the notifying thread until the pending changes have been handled; with a null error
// pointer, save() logs a failure itself.
void ZORDataStore::onExit() {
  save(nullptr);
}

// Runs the block on the tracker thread and waits for it, carrying its value and error back. Calls
// nest, as when save() reaches hitCount() through deleteExcessHits(), so the synchronous perform
// must run in place when already on that thread. The caller's error is overwritten on success too,
// which clears an old one.
os::Value ZORDataStore::performBlockAndWait(const std::function<os::Value(os::ErrorPtr*)>& block,
                                            os::ErrorPtr* error) {
  os::Value result;
  os::ErrorPtr failure;
  ZORThread::perform(
      [&] {
        // Without a set-up store the block is skipped and the result is null with no error;
        // callers test currentContext_ to tell this from success.
        if (!currentContext_) return;
        try {
          result = block(&failure);
        } catch (const os::Exception& e) {
          // An exception from the block becomes an ordinary error and drops whatever value the
          // block had reached, so it does not unwind through the tracker thread.
          result = os::Value();
          failure =
              os::makeError(os::coredata::kSQLiteErrorDomain, -1,
                            {{"exception", ZORExceptionParser::exceptionDescription(e, 150)}});
        }
      },
      true);
  if (error) {
    *error = failure;
  } else if (failure) {
    ZOR_ERROR("Datastore error: " + describe(failure));
  }
  return result;
}

// Opens one file with one model and returns a context on it, or nullptr after logging the reason.
// A file judged corrupt or incompatible is removed and created afresh, once; for other failures
// the file stays where it is.
ManagedObjectContextPtr ZORDataStore::contextWithModel(const os::Value& description,
                                                       const std::string& path) {
  // The logger escapes the line once, whatever bytes the path holds.
  const std::string& shown = path;
  os::ErrorPtr error;
  auto model = os::coredata::ManagedObjectModel::modelWithDescription(description, &error);
  if (!model) {
    ZOR_ERROR("Error creating database with URL " + shown + ": " + describe(error));
    return nullptr;
  }
  // SQLite meets only the store's own files: a database that is not one is
  // left as it is, an odd side file goes aside.
  if (!ZORCheckStoreFiles(path, [](const std::string& line) { ZOR_ERROR(line); })) return nullptr;
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(model);
  // The count is taken before opening, so that only reads that failed during this attempt speak
  // against replacing the file.
  const unsigned long readsBefore = os::sqlite::failedReadsOf(path).count;
  if (!coordinator->addSQLiteStore(path, &error)) {
    // A read the system failed meanwhile (an I/O error, no memory) says
    // nothing of the bytes on the disk, whatever the check made of it (it
    // reports a page it could not read as a finding): the file is kept as
    // it is, for a later start.
    if (const os::sqlite::FailedReads reads = os::sqlite::failedReadsOf(path);
        reads.count != readsBefore) {
      ZOR_ERROR("The store " + shown + " cannot be read (" + strerror(reads.lastError) +
                "); it is kept as it is, and the tracker runs without it");
      return nullptr;
    }
    // Only a damaged file, or one another model wrote, is worth losing its
    // hits for; anything else (busy, locked, permissions) keeps the file.
    const bool replace = PersistentStoreCoordinator::isCorruptionError(error) ||
                         (error && error->domain == os::coredata::kCocoaErrorDomain &&
                          error->code == os::coredata::kIncompatibleStoreError);
    if (!replace) {
      ZOR_ERROR("Error creating database with URL " + shown + ": " + describe(error));
      return nullptr;
    }
    // Only the store's own files: anything else there stays as it is.
    ZORRemoveStoreFiles(path, false, [](const std::string& line) { ZOR_ERROR(line); });
    // The first error is logged here because the second attempt reports into the same variable.
    ZOR_WARNING("Corrupted database with URL " + shown + ": " + describe(error));
    if (!coordinator->addSQLiteStore(path, &error)) {
      ZOR_ERROR("Error creating database with URL " + shown + ": " + describe(error));
      return nullptr;
    }
  }
  return std::make_shared<ManagedObjectContext>(coordinator);
}

// Runs on the tracker thread. It opens both files, chooses which one hits are read from, and then
// fills the cached properties from the old file. After a failure setUp_ stays false, so a later
// call would start over.
bool ZORDataStore::setUpCoreData() {
  if (setUp_) return true;
  os::OwnFolder::makeInContainer(os::Container::library());
  oldContext_ = contextWithModel(oldModelDescription(), databaseFullPath(kZOROldStoreFileName));
  context_ = contextWithModel(modelDescription(), databaseFullPath(kZORStoreFileName));
  // One file is not enough: properties live in the old one and new hits go to the other. With both
  // contexts dropped and currentContext_ still null, blocks passed to performBlockAndWait() do not
  // run.
  if (!oldContext_ || !context_) {
    oldContext_.reset();
    context_.reset();
    ZOR_ERROR("Can not setup Core Data stack");
    return false;
  }
  currentContext_ = context_;
  os::ErrorPtr error;
  // Old hits are drained first. A failed count is negative, so it leaves the new file as the one
  // to read.
  if (countHits(oldContext_, &error) > 0) {
    currentContext_ = oldContext_;
    // This needs currentContext_ set already, because it ends in save(), which does nothing
    // without it. If every old hit was stale, that save finds the old file empty and moves
    // currentContext_ on to the new one at once.
    removeStaleHitsIn(oldContext_, nullptr);
  }
  os::ErrorPtr cidError;
  auto cid = fetchClientId(&cidError);
  if (cidError) {
    // A client id that cannot be read for now is not "none": one for this
    // run only, never written over the one the store keeps.
    ZOR_ERROR("Can not read the client id from " + databaseFullPath(kZOROldStoreFileName) + ": " +
              describe(cidError) + "; this run uses one of its own and the stored one is kept");
    std::lock_guard<std::mutex> lock(cacheMu_);
    clientId_ = ZORHitUtil::generateClientId();
  } else if (!cid || cid->empty()) {
    setClientId(ZORHitUtil::generateClientId());
  } else {
    std::lock_guard<std::mutex> lock(cacheMu_);
    clientId_ = *cid;
  }
  // Read errors are ignored for these three: the hash then stays unset and the two numbers become
  // 0.
  os::ErrorPtr ignored;
  auto hashRow = propertyRow("idfa", &ignored);
  auto countRow = propertyRow("numChanges", &ignored);
  auto timeRow = propertyRow("changeTS", &ignored);
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (hashRow && hashRow->valueForKey("string").isString()) {
      hashedIdfa_ = hashRow->valueForKey("string").asString();
    }
    idfaChangeCount_ = countRow ? countRow->valueForKey("number").asInt64() : 0;
    lastChangeTimeStamp_ = timeRow ? timeRow->valueForKey("number").asDouble() : 0;
  }
  // Set last, so that isSetUp() answers true only when the contexts and the cached values are in
  // place.
  setUp_ = true;
  return true;
}

bool ZORDataStore::isSetUp() {
  bool result = false;
  // setUp_ has no lock of its own; it is written on the tracker thread, so it is read there as
  // well.
  ZORThread::perform([&] { result = setUp_; }, true);
  return result;
}

bool ZORDataStore::readsOldStore() {
  bool result = false;
  ZORThread::perform([&] { result = currentContext_ && currentContext_ == oldContext_; }, true);
  return result;
}

// ---- Properties -------------------------------------------------------------

ManagedObjectPtr ZORDataStore::propertyRow(const std::string& name, os::ErrorPtr* error) {
  // Properties are looked up in the old file even after its hits are gone. A null result means
  // either no such row or a failed read, and only the error tells them apart.
  if (!oldContext_) return nullptr;
  FetchRequest request(kPropertyEntity);
  request.predicate = {{"name", os::Value(name)}};
  request.fetchLimit = 1;
  auto rows = oldContext_->executeFetchRequest(request, error);
  return rows && !rows->empty() ? rows->front() : nullptr;
}

// Queues the write and returns. The block holds a strong reference, so a value set just before the
// last owner lets go is still written.
void ZORDataStore::writeProperty(const std::string& name, const os::Value& value) {
  auto self = shared_from_this();
  ZORThread::perform(
      [self, name, value] {
        if (!self->oldContext_) return;
        os::ErrorPtr error;
        auto row = self->propertyRow(name, &error);
        // A row is added only when the read worked and found none. Inserting after a failed read
        // could leave two rows for one name, and propertyRow() takes just one of them.
        if (!row && !error) {
          row = self->oldContext_->insertNewObject(kPropertyEntity);
          row->setValue(os::Value(name), "name");
          row->setValue(os::Value("3.17"), "zorVersion");
        }
        if (row) {
          // The value's type picks the column: a client id goes to "string", a change count to
          // "number".
          row->setValue(value, value.isString() ? "string" : "number");
          // Saves the old context directly, without the trimming and store switching of save().
          // Hit deletions pending in that context are written along with the property.
          self->oldContext_->save(&error);
        }
        if (error) ZOR_ERROR("Datastore error: " + describe(error));
      },
      false);
}

// Reads the stored row and not the cache. The failure lets setup distinguish a missing id, which
// it replaces with a new one, from an unreadable id, which it leaves alone.
std::optional<std::string> ZORDataStore::fetchClientId(os::ErrorPtr* failure) {
  std::optional<std::string> result;
  ZORThread::perform(
      [&] {
        os::ErrorPtr error;
        auto row = propertyRow("ClientId", &error);
        if (failure) *failure = error;
        if (row && row->valueForKey("string").isString())
          result = row->valueForKey("string").asString();
      },
      true);
  return result;
}

std::string ZORDataStore::clientId() {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (clientId_) return *clientId_;
  }
  // An empty synchronous block waits for work queued earlier, the setup included. cacheMu_ must
  // not be held here: setup takes it on the tracker thread, and the two threads would wait for
  // each other.
  ZORThread::perform([] {}, true);
  std::lock_guard<std::mutex> lock(cacheMu_);
  // Still unset when the setup failed, and the caller then gets an empty string.
  return clientId_.value_or("");
}

void ZORDataStore::setClientId(const std::string& clientId) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    // The cache changes at once, so a reader sees the new id before the queued write has reached
    // the file.
    clientId_ = clientId;
  }
  writeProperty("ClientId", os::Value(clientId));
}

std::optional<std::string> ZORDataStore::hashedIdfa() {
  // Waits each time, unlike clientId(): an unset hash can mean "none" as well as "not loaded yet",
  // so the cache alone cannot answer.
  ZORThread::perform([] {}, true);
  std::lock_guard<std::mutex> lock(cacheMu_);
  return hashedIdfa_;
}

void ZORDataStore::setHashedIdfa(const std::optional<std::string>& hash) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    hashedIdfa_ = hash;
  }
  writeProperty("idfa", hash ? os::Value(*hash) : os::Value(""));
}

int64_t ZORDataStore::idfaChangeCount() {
  // Before setup the cached count says nothing about the stored one, so the call first waits for
  // the tracker thread.
  ZORThread::perform([] {}, true);
  std::lock_guard<std::mutex> lock(cacheMu_);
  return idfaChangeCount_;
}

void ZORDataStore::setIdfaChangeCount(int64_t count) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    idfaChangeCount_ = count;
  }
  writeProperty("numChanges", os::Value(count));
}

double ZORDataStore::lastChangeTimeStamp() {
  ZORThread::perform([] {}, true);
  std::lock_guard<std::mutex> lock(cacheMu_);
  return lastChangeTimeStamp_;
}

void ZORDataStore::setLastChangeTimeStamp(double secondsSince1970) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    lastChangeTimeStamp_ = secondsSince1970;
  }
  // Whole seconds, as the property's integer column keeps it.
  writeProperty("changeTS", os::Value(static_cast<int64_t>(secondsSince1970)));
}

// ---- Hits -------------------------------------------------------------------

int64_t ZORDataStore::countHits(const ManagedObjectContextPtr& context, os::ErrorPtr* error) {
  // A missing context counts as 0, while a failed count comes back negative; the callers treat the
  // two differently.
  if (!context) return 0;
  return context->countForFetchRequest(FetchRequest(kHitEntity), error);
}

// Counts the new file, plus the old one while that is still being read: 3 old and 5 new hits give
// 8. If either count fails the answer is -1, not a partial sum.
int64_t ZORDataStore::hitCount(os::ErrorPtr* error) {
  os::Value v = performBlockAndWait(
      [this](os::ErrorPtr* e) -> os::Value {
        int64_t n = countHits(context_, e);
        if (n < 0) return int64_t{-1};
        if (currentContext_ == oldContext_) {
          int64_t old = countHits(oldContext_, e);
          if (old < 0) return int64_t{-1};
          n += old;
        }
        return n;
      },
      error);
  // A null value has two causes: the store is not set up, which gives 0, or the block threw, which
  // gives -1.
  return v.isNull() ? (currentContext_ ? -1 : 0) : v.asInt64();
}

// New hits go to context_ even while old ones are being read, so the old file can only shrink. The
// hit stays pending in the context until save().
bool ZORDataStore::addHit(const os::Dictionary& hit) {
  os::Value v = performBlockAndWait(
      [this, &hit](os::ErrorPtr* e) -> os::Value {
        auto object = context_->insertNewObject(kHitEntity);
        if (!object) return false;
        auto ts = hit.find("timestamp");
        // A missing or mistyped timestamp becomes the current time, because ordering and ageing
        // both work on this column.
        object->setValue(
            ts != hit.end() && ts->second.isDate() ? ts->second : os::Value(os::Date::now()),
            "timestamp");
        if (auto p = hit.find("parameters"); p != hit.end() && p->second.isDictionary()) {
          // The explicit nulls only hide values; the stored hit leaves them out.
          // A value with no text on the wire (array, dictionary, date, data)
          // is left out, said as the tracker says it: no such value can
          // stop a save.
          os::Dictionary parameters;
          for (const auto& [key, value] : *p->second.getDictionary()) {
            if (value.isNull()) continue;
            if (!ZORUtil::isSendableParameterValue(value)) {
              ZORUtil::acceptParameterValue(key, value);  // says so
              continue;
            }
            parameters[key] = value;
          }
          // The store keeps UTF-8 text without NUL: other bytes and each NUL
          // are stored as U+FFFD, said once per parameter, as they will be
          // sent. (Hits the dispatcher queues come with their text made so.)
          ZORParameterChanges changes;
          ZORUtil::makeStorableText(parameters, changes);
          changes.say(parameters);
          object->setValue(os::Value(std::move(parameters)), "parameters");
        }
        // A new object has a temporary identifier that changes on saving. A permanent one keeps
        // the "objectID" handed out by fetchHitsWithLimit() usable for a later delete.
        return context_->obtainPermanentIDs({object}, e);
      },
      nullptr);
  return v.asBool();
}

// Gives an old hit the shape of a new one, so that the caller of fetchHitsWithLimit() can handle
// both alike.
os::Dictionary ZORDataStore::oldHitDescription(const ManagedObjectPtr& hit) {
  os::Dictionary d;
  d["timestamp"] = hit->valueForKey("timestamp");
  d["dispatchUrl"] = hit->valueForKey("dispatchUrl");
  d["objectID"] = hit->objectID().uriRepresentation();
  os::Dictionary parameters;
  const os::Value& data = hit->valueForKey("parametersData");
  if (data.isData()) {
    if (auto old = os::KeyedUnarchiver::unarchive(*data.getData())) {
      // Archived keys have no prefix, so "cid" becomes "&cid". Data that cannot be unarchived
      // leaves the hit without these fields, but it is still returned and can be deleted.
      for (const auto& [key, value] : old->values) parameters["&" + key] = value;
    }
  }
  if (d["dispatchUrl"].asString().rfind("http:", 0) == 0) parameters["useSecure"] = "0";
  parameters["zorVersion"] = hit->valueForKey("zorVersion");
  d["parameters"] = std::move(parameters);
  return d;
}

// Returns the oldest hits of the file being read, never a mix of both. An empty list means there
// are none; nullopt means the fetch failed or the store is not set up.
std::optional<std::vector<os::Dictionary>> ZORDataStore::fetchHitsWithLimit(uint64_t limit,
                                                                            os::ErrorPtr* error) {
  std::optional<std::vector<os::Dictionary>> out;
  os::ErrorPtr failure;
  performBlockAndWait(
      [&](os::ErrorPtr* e) -> os::Value {
        auto hits = currentContext_->executeFetchRequest(hitsRequest(limit), e);
        // out is left unset here, so a failed fetch is not mistaken for an empty queue.
        if (!hits) return os::Value();
        out.emplace();
        for (const auto& hit : *hits) {
          if (currentContext_ == oldContext_) {
            out->push_back(oldHitDescription(hit));
          } else {
            os::Dictionary d;
            d["timestamp"] = hit->valueForKey("timestamp");
            d["parameters"] = hit->valueForKey("parameters");
            d["objectID"] = hit->objectID().uriRepresentation();
            out->push_back(std::move(d));
          }
        }
        return os::Value(true);
      },
      &failure);
  if (error) *error = failure;
  if (!out && !failure && currentContext_) return std::vector<os::Dictionary>{};
  return out;
}

// Marks the hits as deleted; the files change at the next save(). Identifiers that do not parse or
// are found in neither file are skipped and do not make the call fail.
bool ZORDataStore::deleteHitsWithIds(const std::vector<os::Value>& objectIds, os::ErrorPtr* error) {
  os::ErrorPtr failure;
  performBlockAndWait(
      [&](os::ErrorPtr* e) -> os::Value {
        for (const auto& idText : objectIds) {
          auto id = os::coredata::ManagedObjectID::fromURIRepresentation(idText.asString());
          if (!id) continue;
          // The hit lives in whichever file its identifier names.
          for (const auto& context : {oldContext_, context_}) {
            auto object = context->existingObjectWithID(*id, e);
            if (object) {
              context->deleteObject(object);
              break;
            }
            // Not found without an error moves on to the other file. An error ends the whole call,
            // and deletions made before it stay pending.
            if (*e) return os::Value();
          }
        }
        return os::Value(true);
      },
      &failure);
  if (error) *error = failure;
  return !failure && currentContext_ != nullptr;
}

bool ZORDataStore::deleteAllHits(os::ErrorPtr* error) {
  os::ErrorPtr failure;
  performBlockAndWait(
      [&](os::ErrorPtr* e) -> os::Value {
        for (const auto& context : {oldContext_, context_}) {
          FetchRequest request(kHitEntity);
          // Deleting needs only the objects' identities, so their parameters are not loaded.
          request.includesPropertyValues = false;
          auto hits = context->executeFetchRequest(request, e);
          if (!hits) return os::Value();
          for (const auto& hit : *hits) context->deleteObject(hit);
        }
        return os::Value(true);
      },
      &failure);
  if (error) *error = failure;
  return !failure && currentContext_ != nullptr;
}

bool ZORDataStore::removeStaleHitsIn(const ManagedObjectContextPtr& context, os::ErrorPtr* error) {
  // With the clock at 1700000000 the cutoff is 1697408000; hits stamped at or before it are
  // removed.
  const double cutoff = os::Date::now().secondsSince1970 - kStaleHitAge;
  os::ErrorPtr failure;
  auto hits = context->executeFetchRequest(hitsRequest(0), &failure);
  if (hits) {
    for (const auto& hit : *hits) {
      const os::Value& ts = hit->valueForKey("timestamp");
      // Hits come in ascending order, so the rest are younger still. A hit without a date does not
      // stop the loop and is deleted.
      if (ts.isDate() && ts.getDate()->secondsSince1970 > cutoff) break;
      context->deleteObject(hit);
    }
    // Writes both files, not just this context, and may switch the file being read if the old one
    // is now empty.
    save(&failure);
  }
  if (error) *error = failure;
  return !failure;
}

bool ZORDataStore::removeStaleHits(os::ErrorPtr* error) {
  os::ErrorPtr failure;
  performBlockAndWait(
      [&](os::ErrorPtr* e) -> os::Value { return removeStaleHitsIn(currentContext_, e); },
      &failure);
  if (error) *error = failure;
  return !failure && currentContext_ != nullptr;
}

// Removes the oldest hits above maxHitCount_, where 0 stands for no limit. It leaves the deletions
// pending, which suits save(), its caller.
bool ZORDataStore::deleteExcessHits(os::ErrorPtr* error) {
  if (maxHitCount_ == 0) return true;
  os::ErrorPtr failure;
  int64_t count = hitCount(&failure);
  // A failed count (-1) is no count: nothing is deleted on its account.
  if (count < 0 || failure) {
    if (error) *error = failure;
    return false;
  }
  if (static_cast<uint64_t>(count) <= maxHitCount_) return true;
  ZOR_VERBOSE("Deleting excess hits.");
  // With 2003 hits and a limit of 2000 this asks for 3. They come from the file being read, so old
  // hits go before new ones.
  auto hits = fetchHitsWithLimit(static_cast<uint64_t>(count) - maxHitCount_, &failure);
  if (hits) {
    std::vector<os::Value> ids;
    for (const auto& h : *hits) ids.push_back(h.at("objectID"));
    deleteHitsWithIds(ids, &failure);
  }
  if (error) *error = failure;
  return !failure;
}

// Trims the excess, saves both contexts, then checks whether the old file is used up. Both files
// are tried even if the first fails, so trouble with one does not hold back the other.
bool ZORDataStore::save(os::ErrorPtr* error) {
  os::ErrorPtr failure;
  performBlockAndWait(
      [&](os::ErrorPtr* e) -> os::Value {
        if (!context_->hasChanges() && !oldContext_->hasChanges()) return true;
        os::ErrorPtr trimError;
        // Trimming comes before the saves so that its deletions are written with them. If it
        // fails, the error is logged and the pending changes are saved all the same.
        if (!deleteExcessHits(&trimError) && trimError) {
          ZOR_ERROR("Datastore error: " + describe(trimError));
        }
        bool saved = true;
        for (const auto& [context, file] : {std::pair{context_, kZORStoreFileName},
                                            std::pair{oldContext_, kZOROldStoreFileName}}) {
          os::ErrorPtr failure;
          if (context->save(&failure)) continue;
          // The caller gets the first failure; a second one does not overwrite it.
          if (saved && e) *e = failure;
          saved = false;
          // A busy, full or failing file may take the same changes later:
          // they stay pending for the next save. Changes the file refuses
          // as they are never fit: they are rolled back, so that every
          // later save goes through.
          if (!isPassingFailure(failure)) {
            ZOR_WARNING("Dropping the changes that cannot be saved to " + databaseFullPath(file) +
                        ": " + describe(failure));
            context->rollback();
          }
        }
        if (!saved) return os::Value();
        // Reached only after both saves succeeded, so the deletions of the old hits are on disk
        // before reading moves on. A failed count is negative, not 0, and keeps the old file
        // current.
        if (currentContext_ == oldContext_ && countHits(oldContext_, nullptr) == 0) {
          currentContext_ = context_;
        }
        return true;
      },
      &failure);
  if (error) {
    *error = failure;
  } else if (failure) {
    ZOR_ERROR("Datastore error: " + describe(failure));
  }
  return !failure && currentContext_ != nullptr;
}

// Raises the attempt number kept inside the stored hit and returns it. It looks only in the new
// file; nullopt means the hit was not found there or the identifier did not parse.
std::optional<int64_t> ZORDataStore::countAnsweredAttempt(const os::Value& objectId) {
  std::optional<int64_t> count;
  performBlockAndWait(
      [&](os::ErrorPtr* e) -> os::Value {
        auto id = os::coredata::ManagedObjectID::fromURIRepresentation(objectId.asString());
        if (!id) return os::Value();
        auto object = context_->existingObjectWithID(*id, e);
        if (!object) return os::Value();
        const os::Value& stored = object->valueForKey("parameters");
        os::Dictionary parameters =
            stored.isDictionary() ? *stored.getDictionary() : os::Dictionary{};
        // An internal key (no "&"): it never reaches the wire.
        count = parameters["zorAttempts"].asInt64(0) + 1;
        // A hit without the key counts from 0, so the first call stores 1 and the next 2. The
        // changed copy is set back as a whole, which marks the object for the next save().
        parameters["zorAttempts"] = *count;
        object->setValue(os::Value(std::move(parameters)), "parameters");
        return os::Value(true);
      },
      nullptr);
  return count;
}
