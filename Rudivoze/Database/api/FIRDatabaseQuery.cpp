/*
 * Builds database queries and attaches observers to them. Each ordering, limit or bound call
 * checks its input against the parameters gathered so far and returns a new query through
 * withParams(), leaving the one it was called on unchanged. Observing wraps the user's block in an
 * event registration with a handle and posts it, with the query's spec, to the shared worker
 * queue, where the repo adds it. Removal takes the same route with a registration that carries
 * just the handle. Bad arguments raise on the caller's thread, before anything is posted.
 */
#include "Rudivoze/Database/api/FIRDatabaseQuery.h"

#include <atomic>
#include <limits>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/core/FRepo.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/sync/FEventRegistration.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "Rudivoze/Database/utilities/FValidation.h"
#include "os/foundation/Error.h"

namespace {

// Tells boundQuery() which end to set; kQueryBoundEqual sets both.
enum QueryBoundKind { kQueryBoundStart = 0, kQueryBoundEnd = 1, kQueryBoundEqual = 2 };

[[noreturn]] void raiseQueryParameter(const std::string& reason) {
  throw os::Exception("InvalidQueryParameter", reason);
}

// Checks the bounds against the index they will be compared in. Order and bounds can be set in
// either sequence, so callers run this on the new parameters after changing one or the other.
// Indexes other than key and priority put no limit on the bounds here.
void validateQueryEndpoints(const FQueryParams& params) {
  if (params.index()->isEqual(*FKeyIndex::keyIndex())) {
    if (params.hasStart()) {
      // With key order the bound value is itself the key, so a separate child key has no place. A
      // start bound given without one reads as the minimum name, an end bound as the maximum name.
      if (!FUtilities::isMinName(params.indexStartKey()))
        raiseQueryParameter(
            "Can't use queryStartingAtValue:childKey: or queryEqualTo:andChildKey: in "
            "combination with queryOrderedByKey");
      // Keys are strings, so a number, a boolean or null is refused as a bound: ordering by key
      // and then starting at 5 raises, while starting at "5" passes.
      if (!params.indexStartValue()->val().isString())
        raiseQueryParameter(
            "Can't use queryStartingAtValue: with other types than string in combination with "
            "queryOrderedByKey");
    }
    if (params.hasEnd()) {
      if (!FUtilities::isMaxName(params.indexEndKey()))
        raiseQueryParameter(
            "Can't use queryEndingAtValue:childKey: or queryEqualToValue:childKey: in "
            "combination with queryOrderedByKey");
      if (!params.indexEndValue()->val().isString())
        raiseQueryParameter(
            "Can't use queryEndingAtValue: with other types than string in combination with "
            "queryOrderedByKey");
    }
  } else if (params.index()->isEqual(*FPriorityIndex::priorityIndex())) {
    // Only the ends that are set are looked at, so a query with a start bound alone is judged by
    // that bound.
    if ((params.hasStart() &&
         !FValueValidation::validatePriorityValue(params.indexStartValue()->val())) ||
        (params.hasEnd() &&
         !FValueValidation::validatePriorityValue(params.indexEndValue()->val())))
      raiseQueryParameter(
          "When using queryOrderedByPriority, values provided to queryStartingAtValue:, "
          "queryEndingAtValue:, or queryEqualToValue: must be valid priorities.");
  }
}

// The callbacks hold the repo weakly, so lock() gives null once the repo is gone; the snapshot
// still carries its path and data then.
FIRDataSnapshot querySnapshot(const std::weak_ptr<FRepo>& repo, const FEventSnapshot& snapshot) {
  return FIRDataSnapshot(repo.lock(), snapshot.path, snapshot.indexedNode);
}

}  // namespace

// Null params stand for the default parameters, so queryParams_ can be used without a null check
// elsewhere. withParams() also ends here, which puts each derived query through the isValid()
// check.
FIRDatabaseQuery::FIRDatabaseQuery(std::shared_ptr<FRepo> repo, FPathPtr path,
                                   FQueryParamsPtr params, bool orderByCalled,
                                   bool priorityMethodCalled)
    : repo_(std::move(repo)),
      path_(std::move(path)),
      queryParams_(params ? std::move(params) : FQueryParams::defaultInstance()),
      orderByCalled_(orderByCalled),
      priorityMethodCalled_(priorityMethodCalled) {
  // Reads the member, not the argument, because params has been moved from by now.
  if (!queryParams_->isValid())
    throw os::Exception("InvalidArgumentError", "Queries are limited to two constraints");
}

const os::dispatch::QueuePtr& FIRDatabaseQuery::sharedQueue() {
  return FRepoManager::workerQueue();
}

// Pairs the path with the parameters, the form in which the repo is told which query to observe,
// release or keep synced.
FQuerySpecPtr FIRDatabaseQuery::querySpec() const {
  return std::make_shared<const FQuerySpec>(path_, queryParams_);
}

std::string FIRDatabaseQuery::description() const {
  std::string text = "(";
  text += path_->toString();
  text += ' ';
  text += queryParams_->description();
  text += ')';
  return text;
}

// Carries repo, path and priorityMethodCalled_ over as they are; only the parameters and the order
// flag can differ in the new query.
FIRDatabaseQuery FIRDatabaseQuery::withParams(FQueryParamsPtr params, bool orderByCalled) const {
  return FIRDatabaseQuery(repo_, path_, std::move(params), orderByCalled, priorityMethodCalled_);
}

// Does the work of all the bound methods: checks the value, checks that the end is still free,
// sets it and checks the result against the index. op is the public method's name, used in the
// error texts.
FIRDatabaseQuery FIRDatabaseQuery::boundQuery(const char* op, const os::Value& value,
                                              const std::optional<std::string>& childKey,
                                              int which) const {
  // Null is a legal bound; maps and arrays are not.
  if (!value.isNull() && !value.isString() && !value.isNumber() && !value.isBool())
    raiseQueryParameter(std::string("You can only pass nil, NSString or NSNumber to ") + op);
  FValidation::validateFromFiniteNumber(op, value, "as a query bound");
  FValidation::validateFromValidText(op, value, "as a query bound");
  if (childKey) FValidation::validateFromValidKey(op, *childKey);
  // Each end can be set once. Starting at 3 and then ending at 7 passes, but a later
  // queryEqualToValue(5) raises because it needs both ends free.
  if (which == kQueryBoundStart && queryParams_->hasStart())
    raiseQueryParameter(std::string("Can't call ") + op +
                        " after queryStartingAtValue or queryEqualToValue was previously called");
  if (which == kQueryBoundEnd && queryParams_->hasEnd())
    raiseQueryParameter(std::string("Can't call ") + op +
                        " after queryEndingAtValue or queryEqualToValue was previously called");
  if (which == kQueryBoundEqual && (queryParams_->hasStart() || queryParams_->hasEnd()))
    raiseQueryParameter(std::string("Can't call ") + op +
                        " after queryStartingAtValue, queryEndingAtValue or queryEqualToValue "
                        "was previously called");
  FNodePtr node = FSnapshotUtilities::nodeFrom(value);
  FQueryParamsPtr params = queryParams_;
  // The two tests overlap on purpose: a start bound passes the first, an end bound the second, and
  // an equal bound both, so queryEqualToValue(5) becomes start 5 and end 5 with the same child
  // key.
  if (which != kQueryBoundEnd) params = params->startAt(node, childKey);
  if (which != kQueryBoundStart) params = params->endAt(node, childKey);
  // Runs on the new parameters before a query is made from them, so a bound that doesn't suit an
  // order chosen earlier raises here.
  validateQueryEndpoints(*params);
  return withParams(params, orderByCalled_);
}

FIRDatabaseQuery FIRDatabaseQuery::queryStartingAtValue(const os::Value& value) const {
  return boundQuery("queryStartingAtValue:", value, std::nullopt, kQueryBoundStart);
}
FIRDatabaseQuery FIRDatabaseQuery::queryStartingAtValue(const os::Value& value,
                                                        const std::string& childKey) const {
  // Refused before boundQuery() so that the error can name the method to use instead. The end and
  // equal variants do the same.
  if (queryParams_->index()->isEqual(*FKeyIndex::keyIndex()))
    raiseQueryParameter(
        "You must use queryStartingAtValue: instead of queryStartingAtValue:childKey: when using "
        "queryOrderedByKey:");
  return boundQuery("queryStartingAtValue:childKey:", value, childKey, kQueryBoundStart);
}
FIRDatabaseQuery FIRDatabaseQuery::queryEndingAtValue(const os::Value& value) const {
  return boundQuery("queryEndingAtValue:", value, std::nullopt, kQueryBoundEnd);
}
FIRDatabaseQuery FIRDatabaseQuery::queryEndingAtValue(const os::Value& value,
                                                      const std::string& childKey) const {
  if (queryParams_->index()->isEqual(*FKeyIndex::keyIndex()))
    raiseQueryParameter(
        "You must use queryEndingAtValue: instead of queryEndingAtValue:childKey: when using "
        "queryOrderedByKey:");
  return boundQuery("queryEndingAtValue:childKey:", value, childKey, kQueryBoundEnd);
}
FIRDatabaseQuery FIRDatabaseQuery::queryEqualToValue(const os::Value& value) const {
  return boundQuery("queryEqualToValue:", value, std::nullopt, kQueryBoundEqual);
}
// Pins both ends to one value and one child key, so at most the child with that key can match.
FIRDatabaseQuery FIRDatabaseQuery::queryEqualToValue(const os::Value& value,
                                                     const std::string& childKey) const {
  if (queryParams_->index()->isEqual(*FKeyIndex::keyIndex()))
    raiseQueryParameter(
        "You must use queryEqualToValue: instead of queryEqualTo:childKey: when using "
        "queryOrderedByKey:");
  return boundQuery("queryEqualToValue:childKey:", value, childKey, kQueryBoundEqual);
}

FIRDatabaseQuery FIRDatabaseQuery::queryLimitedToFirst(uint64_t limit) const {
  // First and last share one limit, so setting either rules out both from then on.
  if (queryParams_->limitSet())
    raiseQueryParameter("Can't call queryLimitedToFirst: if a limit was previously set");
  if (limit == 0) raiseQueryParameter("Limit can't be zero");
  // 2147483648 is 2 to the power of 31, so the largest accepted limit is 2147483647 and the cast
  // to int64_t can't change the value.
  if (limit >= 2147483648ULL) raiseQueryParameter("Limit must be less than 2,147,483,648");
  return withParams(queryParams_->limitToFirst(static_cast<int64_t>(limit)), orderByCalled_);
}

FIRDatabaseQuery FIRDatabaseQuery::queryLimitedToLast(uint64_t limit) const {
  if (queryParams_->limitSet())
    raiseQueryParameter("Can't call queryLimitedToLast: if a limit was previously set");
  if (limit == 0) raiseQueryParameter("Limit can't be zero");
  // Same range as queryLimitedToFirst(): 1 to 2147483647.
  if (limit >= 2147483648ULL) raiseQueryParameter("Limit must be less than 2,147,483,648");
  return withParams(queryParams_->limitToLast(static_cast<int64_t>(limit)), orderByCalled_);
}

FIRDatabaseQuery FIRDatabaseQuery::queryOrderedByKey() const {
  // The flag decides, not the index, because the parameters have an index even when no order was
  // chosen.
  if (orderByCalled_) raiseQueryParameter("Cannot use multiple queryOrderedBy calls!");
  FQueryParamsPtr params = queryParams_->orderBy(FKeyIndex::keyIndex());
  // Bounds set before the order are checked again under the new index: starting at the number 5
  // and then ordering by key raises here.
  validateQueryEndpoints(*params);
  return withParams(params, true);
}

FIRDatabaseQuery FIRDatabaseQuery::queryOrderedByValue() const {
  if (orderByCalled_) raiseQueryParameter("Cannot use multiple queryOrderedBy calls!");
  // No endpoint check follows, as validateQueryEndpoints() has no rule for value order.
  return withParams(queryParams_->orderBy(FValueIndex::valueIndex()), true);
}

FIRDatabaseQuery FIRDatabaseQuery::queryOrderedByPriority() const {
  if (orderByCalled_) raiseQueryParameter("Cannot use multiple queryOrderedBy calls!");
  return withParams(queryParams_->orderBy(FPriorityIndex::priorityIndex()), true);
}

FIRDatabaseQuery FIRDatabaseQuery::queryOrderedByChild(const std::string& key) const {
  // The reserved names are caught before the path check so that the error can point to the method
  // that gives the wanted order.
  if (key == "$key" || key == ".key")
    raiseQueryParameter("(queryOrderedByChild:) " + key +
                        " is invalid.  Use queryOrderedByKey: instead.");
  if (key == "$priority" || key == ".priority")
    raiseQueryParameter("(queryOrderedByChild:) " + key +
                        " is invalid.  Use queryOrderedByPriority: instead.");
  if (key == "$value" || key == ".value")
    raiseQueryParameter("(queryOrderedByChild:) " + key +
                        " is invalid.  Use queryOrderedByValue: instead.");
  if (orderByCalled_) raiseQueryParameter("Cannot use multiple queryOrderedBy calls!");
  FValidation::validateFromValidPathString("queryOrderedByChild:", key);
  FPathPtr path = FPath::pathWithString(key);
  // A path without segments would name the child itself rather than something below it, which is
  // what value order is for.
  if (path->isEmpty())
    raiseQueryParameter(
        "(queryOrderedByChild:) with an empty path is invalid.  Use queryOrderedByValue: "
        "instead.");
  FQueryParamsPtr params = queryParams_->orderBy(std::make_shared<const FPathIndex>(path));
  validateQueryEndpoints(*params);
  return withParams(params, true);
}

// --- observing ----------------------------------------------------------------------------

uint64_t FIRDatabaseQuery::observeValueEventWithHandle(uint64_t handle, FIRDataEventBlock block,
                                                       FIRCancelBlock cancelBlock) const {
  // The callback holds the repo weakly because the repo is handed the registration; a strong
  // pointer would let the two keep each other alive.
  std::weak_ptr<FRepo> weakRepo = repo_;
  FValueEventBlock callback;
  // Without a block the callback stays empty. Wrapping an empty block would give a callback that
  // looks set but throws std::bad_function_call when run.
  if (block)
    callback = [weakRepo, block](const FEventSnapshot& s) { block(querySnapshot(weakRepo, s)); };
  auto registration = std::make_shared<FValueEventRegistration>(handle, std::move(callback),
                                                                std::move(cancelBlock));
  auto repo = repo_;
  auto query = querySpec();
  // The posted block holds the repo strongly, so it can't vanish before the registration is added.
  // The handle is returned without waiting for that.
  sharedQueue()->async(
      [repo, registration, query] { repo->addEventRegistration(registration, query); });
  return handle;
}

// Registers for one child event type. The caller supplies op so that a bad type is reported under
// the public method's name.
uint64_t FIRDatabaseQuery::observeEventTypeFrom(const char* op, int64_t type,
                                                FIRDataEventWithPreviousKeyBlock block,
                                                FIRCancelBlock cancelBlock) const {
  FValidation::validateFromKnownEventType(op, type);
  const uint64_t handle = FUtilities::LUIDGenerator();
  std::weak_ptr<FRepo> weakRepo = repo_;
  std::map<int64_t, FChildEventBlock> callbacks;
  FChildEventBlock callback;
  if (block)
    callback = [weakRepo, block](const FEventSnapshot& s, const std::optional<std::string>& prev) {
      block(querySnapshot(weakRepo, s), prev);
    };
  // The map has one entry, for the requested type, even when the callback is empty.
  callbacks[type] = callback;
  auto registration = std::make_shared<FChildEventRegistration>(handle, std::move(callbacks),
                                                                std::move(cancelBlock));
  auto repo = repo_;
  auto query = querySpec();
  sharedQueue()->async(
      [repo, registration, query] { repo->addEventRegistration(registration, query); });
  return handle;
}

uint64_t FIRDatabaseQuery::observeEventType(int64_t type, FIRDataEventBlock block,
                                            FIRCancelBlock cancelBlock) const {
  FValidation::validateFromKnownEventType("observeEventType:withBlock:withCancelBlock:", type);
  // Value events need their own kind of registration; the child types go on to
  // observeEventTypeFrom(), with a wrapper that drops the previous sibling's key.
  if (type == FIRDataEventTypeValue)
    return observeValueEventWithHandle(FUtilities::LUIDGenerator(), std::move(block),
                                       std::move(cancelBlock));
  FIRDataEventWithPreviousKeyBlock wrapped;
  if (block)
    wrapped = [block](const FIRDataSnapshot& s, const std::optional<std::string>&) { block(s); };
  return observeEventTypeFrom("observeEventType:andPreviousSiblingKeyWithBlock:withCancelBlock:",
                              type, std::move(wrapped), std::move(cancelBlock));
}

uint64_t FIRDatabaseQuery::observeEventTypeAndPreviousSiblingKey(
    int64_t type, FIRDataEventWithPreviousKeyBlock block, FIRCancelBlock cancelBlock) const {
  return observeEventTypeFrom("observeEventType:andPreviousSiblingKeyWithBlock:withCancelBlock:",
                              type, std::move(block), std::move(cancelBlock));
}

void FIRDatabaseQuery::observeSingleEventOfType(int64_t type, FIRDataEventBlock block,
                                                FIRCancelBlock cancelBlock) const {
  FIRDataEventWithPreviousKeyBlock wrapped;
  if (block)
    wrapped = [block](const FIRDataSnapshot& s, const std::optional<std::string>&) { block(s); };
  observeSingleEventOfTypeAndPreviousSiblingKey(type, std::move(wrapped), std::move(cancelBlock));
}

// Observes until the first event and then removes itself. The user's blocks are wrapped so that an
// event or a cancellation posts the removal of the handle before the user's block runs.
void FIRDatabaseQuery::observeSingleEventOfTypeAndPreviousSiblingKey(
    int64_t type, FIRDataEventWithPreviousKeyBlock block, FIRCancelBlock cancelBlock) const {
  // Both wrappers run on the callback queue, one at a time.
  auto firstCall = std::make_shared<std::atomic<bool>>(true);
  // Shared because the wrappers are built before the handle is known and are copied into the
  // registration; each copy must see the value stored later.
  auto handle = std::make_shared<std::atomic<uint64_t>>(0);
  // A copy, since queries are often temporaries that are gone when the event arrives. It also
  // holds the repo strongly for as long as the wrappers live.
  FIRDatabaseQuery self = *this;
  FIRDataEventWithPreviousKeyBlock onEvent = [firstCall, handle, self, block](
                                                 const FIRDataSnapshot& s,
                                                 const std::optional<std::string>& prev) {
    // exchange() returns true just once. Removal is asynchronous, so if three child events are
    // already on their way, the first passes and the other two stop here.
    if (!firstCall->exchange(false)) return;
    // Posted before the user's block runs, so the removal is under way even if that block throws.
    self.removeObserverWithHandle(handle->load());
    if (block) block(s, prev);
  };
  FIRCancelBlock onCancel = [handle, self, cancelBlock](const os::ErrorPtr& error) {
    self.removeObserverWithHandle(handle->load());
    if (cancelBlock) cancelBlock(error);
  };
  // Raises before a handle is made or anything is posted, so a bad type leaves no observer behind.
  FValidation::validateFromKnownEventType(
      "observeEventType:andPreviousSiblingKeyWithBlock:withCancelBlock:", type);
  // The handle is stored before the registration is posted.
  const uint64_t h = FUtilities::LUIDGenerator();
  handle->store(h);
  if (type == FIRDataEventTypeValue) {
    // Value events have no previous sibling, so the wrapper passes nullopt as the key.
    observeValueEventWithHandle(
        h, [onEvent](const FIRDataSnapshot& s) { onEvent(s, std::nullopt); }, onCancel);
    return;
  }
  // The registration is built here rather than by observeEventTypeFrom(), which makes its own
  // handle and returns it only after posting; the wrappers could then run while theirs was still
  // 0.
  std::weak_ptr<FRepo> weakRepo = repo_;
  std::map<int64_t, FChildEventBlock> callbacks;
  callbacks[type] = [weakRepo, onEvent](const FEventSnapshot& s,
                                        const std::optional<std::string>& prev) {
    onEvent(querySnapshot(weakRepo, s), prev);
  };
  auto registration =
      std::make_shared<FChildEventRegistration>(h, std::move(callbacks), std::move(onCancel));
  auto repo = repo_;
  auto query = querySpec();
  sharedQueue()->async(
      [repo, registration, query] { repo->addEventRegistration(registration, query); });
}

// Describes the observer to remove by its handle alone, with no callbacks. Child observers are
// removed through the same value registration, so the match must rest on the handle and not on the
// registration's type. The call returns before the removal has run, so an event may still be
// delivered afterwards.
void FIRDatabaseQuery::removeObserverWithHandle(uint64_t handle) const {
  auto registration = std::make_shared<FValueEventRegistration>(handle, nullptr, nullptr);
  auto repo = repo_;
  auto query = querySpec();
  sharedQueue()->async(
      [repo, registration, query] { repo->removeEventRegistration(registration, query); });
}

void FIRDatabaseQuery::removeAllObservers() const {
  // The reserved handle stands for every observer, so it takes the same path as a single removal.
  removeObserverWithHandle(kFAllObserversHandle);
}

void FIRDatabaseQuery::keepSynced(bool synced) const {
  const std::string* front = path_->getFront();
  // Only the first segment counts: .info/connected is refused, a/.info isn't. The root path has no
  // first segment, hence the null test.
  if (front && *front == ".info")
    throw os::Exception("NSInvalidArgumentException",
                        "Can't keep query on .info tree synced (this already is the case).");
  auto repo = repo_;
  auto query = querySpec();
  // synced travels with the query, so the same posted call turns syncing on or off.
  sharedQueue()->async([repo, query, synced] { repo->keepQuerySynced(query, synced); });
}
