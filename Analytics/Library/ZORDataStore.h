// ZORDataStore: the hits that wait to be sent, and four properties of the
// installation (client identifier, hash of the advertising identifier, the
// number of its changes and when that count was last reset), in two entity
// stores (os/coredata) in the Library folder:
//   "rorurozuzezurad-v2.sql" (old model: properties, and hits of an earlier
//     version, read first and removed as they are sent),
//   "rorurozuzezurad-v3.sql" (new model: hits).
//
// What a caller may rely on:
//  - Every store operation runs on the tracker thread (ZORThread::thread()); a
//    caller on another thread waits for it. Set-up runs there right after
//    creation, so later calls see its result.
//  - A store file that does not open is deleted and recreated only when it
//    is damaged (SQLite reports corruption or the quick check fails) or was
//    written by another model; any other failure (busy, locked, no
//    permission, no descriptors) keeps the file, and the store stays
//    unusable for this process: every operation then answers nothing, 0,
//    or false.
//  - A hit handed out is {"parameters": dict, "timestamp": date,
//    "objectID": text}; old hits come with "&" put before their keys,
//    "useSecure" "0" when they were meant for plain HTTP, and "zorVersion".
//  - addHit() and deletions are pending until save(); save() first trims the
//    store to maxHitCount() hits (2000; 0 keeps every hit), oldest first.
//    A count that fails trims nothing.
//  - addHit() keeps parameter values that have text on the wire (strings,
//    numbers, booleans); any other value is left out with a warning.
//  - A save that fails is never reported as saved. When the file was busy,
//    locked, full or failing, the changes stay pending and go with the next
//    save; when the changes themselves were refused, that file's changes are
//    rolled back with a warning, so that every later save goes through.
//  - Hits at or beyond 30 days old are removed by removeStaleHits().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/coredata/ManagedObjectContext.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

inline constexpr const char* kZOROldStoreFileName = "rorurozuzezurad-v2.sql";
inline constexpr const char* kZORStoreFileName = "rorurozuzezurad-v3.sql";

class ZORDataStore : public std::enable_shared_from_this<ZORDataStore> {
 public:
  // A new store; its set-up is queued on the tracker thread.
  static std::shared_ptr<ZORDataStore> dataStore();
  ~ZORDataStore();

  // Installation properties (cached; writes go to the old file).
  std::string clientId();
  void setClientId(const std::string& clientId);
  // The stored client id; `failure` (when given) tells a read that failed
  // from an id that is not there.
  std::optional<std::string> fetchClientId(os::ErrorPtr* failure = nullptr);
  std::optional<std::string> hashedIdfa();
  void setHashedIdfa(const std::optional<std::string>& hash);
  int64_t idfaChangeCount();
  void setIdfaChangeCount(int64_t count);
  double lastChangeTimeStamp();
  void setLastChangeTimeStamp(double secondsSince1970);

  // Hits in the new file, plus those of the old one while it is read; -1
  // with the error when a count fails.
  int64_t hitCount(os::ErrorPtr* error = nullptr);
  // {"parameters": dict, "timestamp": date (now when absent)}; pending.
  bool addHit(const os::Dictionary& hit);
  // The oldest hits (limit 0: all); nullopt with the error when the store
  // cannot be read.
  std::optional<std::vector<os::Dictionary>> fetchHitsWithLimit(uint64_t limit,
                                                                os::ErrorPtr* error = nullptr);
  bool deleteHitsWithIds(const std::vector<os::Value>& objectIds, os::ErrorPtr* error = nullptr);
  bool deleteAllHits(os::ErrorPtr* error = nullptr);
  bool save(os::ErrorPtr* error = nullptr);
  bool removeStaleHits(os::ErrorPtr* error = nullptr);
  // Counts one answered attempt for a hit of the new file and answers the
  // count so far (pending until save()); nullopt for hits it cannot count
  // (old file, gone).
  std::optional<int64_t> countAnsweredAttempt(const os::Value& objectId);

  uint64_t maxHitCount() const { return maxHitCount_; }
  void setMaxHitCount(uint64_t count) { maxHitCount_ = count; }
  // Whether set-up succeeded (waits for it).
  bool isSetUp();
  // Whether hits are still read from the old file.
  bool readsOldStore();

  // Runs `block` on the tracker thread and waits; a block raising
  // os::Exception gives nothing and an error (SQLite domain, code -1, the
  // description under "exception"). Without an error slot, errors are
  // logged as "Datastore error: ". Nothing runs before set-up succeeded.
  os::Value performBlockAndWait(const std::function<os::Value(os::ErrorPtr*)>& block,
                                os::ErrorPtr* error);

  static std::string databaseFullPath(const std::string& fileName);
  static os::Value modelDescription();
  static os::Value oldModelDescription();

 private:
  ZORDataStore();
  bool setUpCoreData();
  os::coredata::ManagedObjectContextPtr contextWithModel(const os::Value& description,
                                                         const std::string& path);
  os::Dictionary oldHitDescription(const os::coredata::ManagedObjectPtr& hit);
  bool deleteExcessHits(os::ErrorPtr* error);
  int64_t countHits(const os::coredata::ManagedObjectContextPtr& context, os::ErrorPtr* error);
  bool removeStaleHitsIn(const os::coredata::ManagedObjectContextPtr& context, os::ErrorPtr* error);
  os::coredata::ManagedObjectPtr propertyRow(const std::string& name, os::ErrorPtr* error);
  void writeProperty(const std::string& name, const os::Value& value);
  void onExit();

  bool setUp_ = false;
  std::optional<std::string> clientId_;
  std::optional<std::string> hashedIdfa_;
  double lastChangeTimeStamp_ = 0;
  int64_t idfaChangeCount_ = 0;
  uint64_t maxHitCount_ = 2000;
  os::coredata::ManagedObjectContextPtr oldContext_;
  os::coredata::ManagedObjectContextPtr context_;
  os::coredata::ManagedObjectContextPtr currentContext_;
  std::mutex cacheMu_;
};
