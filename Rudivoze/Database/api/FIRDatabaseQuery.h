// FIRDatabaseQuery: the immutable description of what to read at one
// location: an ordering, optional start and end bounds and a limit. Building
// operations check their arguments on the caller's thread, raise a named
// exception on misuse ("InvalidQueryParameter" and the validation names) and
// answer a new query. Observing operations return a handle at once and post
// the registration to the worker queue; blocks run on the database's
// callback queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/sync/FChange.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class FRepo;
class FIRDataSnapshot;
class FIRDatabaseReference;

using FIRDataEventBlock = std::function<void(const FIRDataSnapshot& snapshot)>;
using FIRDataEventWithPreviousKeyBlock = std::function<void(
    const FIRDataSnapshot& snapshot, const std::optional<std::string>& previousKey)>;
using FIRCancelBlock = std::function<void(const os::ErrorPtr& error)>;

class FIRDatabaseQuery {
 public:
  FIRDatabaseQuery(std::shared_ptr<FRepo> repo, FPathPtr path, FQueryParamsPtr params = nullptr,
                   bool orderByCalled = false, bool priorityMethodCalled = false);
  virtual ~FIRDatabaseQuery() = default;

  // The one serial queue ("RudivozeWorker") all database work runs on
  // (FRepoManager::workerQueue()).
  static const os::dispatch::QueuePtr& sharedQueue();

  const std::shared_ptr<FRepo>& repo() const { return repo_; }
  const FPathPtr& path() const { return path_; }
  const FQueryParamsPtr& queryParams() const { return queryParams_; }
  FIRDatabaseReference ref() const;
  FQuerySpecPtr querySpec() const;
  std::string description() const;

  // --- building --------------------------------------------------------------------
  FIRDatabaseQuery queryStartingAtValue(const os::Value& value) const;
  FIRDatabaseQuery queryStartingAtValue(const os::Value& value, const std::string& childKey) const;
  FIRDatabaseQuery queryEndingAtValue(const os::Value& value) const;
  FIRDatabaseQuery queryEndingAtValue(const os::Value& value, const std::string& childKey) const;
  FIRDatabaseQuery queryEqualToValue(const os::Value& value) const;
  FIRDatabaseQuery queryEqualToValue(const os::Value& value, const std::string& childKey) const;
  FIRDatabaseQuery queryLimitedToFirst(uint64_t limit) const;
  FIRDatabaseQuery queryLimitedToLast(uint64_t limit) const;
  FIRDatabaseQuery queryOrderedByKey() const;
  FIRDatabaseQuery queryOrderedByValue() const;
  FIRDatabaseQuery queryOrderedByPriority() const;
  FIRDatabaseQuery queryOrderedByChild(const std::string& key) const;

  // --- observing ---------------------------------------------------------------------
  virtual uint64_t observeEventType(int64_t type, FIRDataEventBlock block,
                                    FIRCancelBlock cancelBlock = nullptr) const;
  virtual uint64_t observeEventTypeAndPreviousSiblingKey(
      int64_t type, FIRDataEventWithPreviousKeyBlock block,
      FIRCancelBlock cancelBlock = nullptr) const;
  void observeSingleEventOfType(int64_t type, FIRDataEventBlock block,
                                FIRCancelBlock cancelBlock = nullptr) const;
  void observeSingleEventOfTypeAndPreviousSiblingKey(int64_t type,
                                                     FIRDataEventWithPreviousKeyBlock block,
                                                     FIRCancelBlock cancelBlock = nullptr) const;
  void removeObserverWithHandle(uint64_t handle) const;
  void removeAllObservers() const;
  void keepSynced(bool synced) const;

 protected:
  uint64_t observeEventTypeFrom(const char* op, int64_t type,
                                FIRDataEventWithPreviousKeyBlock block,
                                FIRCancelBlock cancelBlock) const;
  uint64_t observeValueEventWithHandle(uint64_t handle, FIRDataEventBlock block,
                                       FIRCancelBlock cancelBlock) const;
  FIRDatabaseQuery withParams(FQueryParamsPtr params, bool orderByCalled) const;
  FIRDatabaseQuery boundQuery(const char* op, const os::Value& value,
                              const std::optional<std::string>& childKey, int which) const;

  std::shared_ptr<FRepo> repo_;
  FPathPtr path_;
  FQueryParamsPtr queryParams_;
  bool orderByCalled_ = false;
  bool priorityMethodCalled_ = false;
};
