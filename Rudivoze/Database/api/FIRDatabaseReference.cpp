/*
 * Turns calls on one database location into work for its repo. A write checks its path and
 * arguments on the calling thread, then posts a task to the shared serial queue, where the repo's
 * set, update or on-disconnect method runs. The set and remove forms, immediate or on disconnect,
 * meet in setValueInternal and the multi-child forms in updateChildValuesInternal, while
 * setPriority and transactions post their own tasks. Navigation changes nothing in place: it
 * builds a new reference on the same repo with another path.
 */
#include "Rudivoze/Database/api/FIRDatabaseReference.h"

#include <mutex>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/api/FIRMutableData.h"
#include "Rudivoze/Database/api/FIRTransactionResult.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FNextPushId.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "Rudivoze/Database/utilities/FValidation.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIROptions.h"

namespace {

// Push ids keep process-wide state; callers on several threads take turns.
std::mutex& referencePushIdMutex() {
  // A function-local static is built on first use, and C++ makes that safe even when several
  // threads arrive together.
  static std::mutex mutex;
  return mutex;
}

// Runs the user's block; an exception from it counts as an abort (the block
// runs on the worker queue, where nothing may escape).
std::optional<FNodePtr> runTransactionUpdate(const FTransactionUpdateBlock& update,
                                             const FNodePtr& input) {
  FIRMutableData data(input);
  try {
    FIRTransactionResult result = update(data);
    // nullopt means abort and is distinct from a node that holds no value, which is still a result
    // to write. A result without data aborts just like an unsuccessful one.
    if (!result.isSuccess() || !result.update()) return std::nullopt;
    // The node is read from the data the result carries, not from the local `data`, so what the
    // block returns decides what is written.
    return result.update()->nodeValue();
  } catch (const std::exception& e) {
    FFWarn("I-RDB038025", "runTransactionBlock: the block raised and the transaction aborts: %s",
           e.what());
    return std::nullopt;
  }
}

}  // namespace

// The queries' and snapshots' references are made here, with the reference.
FIRDatabaseReference FIRDatabaseQuery::ref() const {
  return FIRDatabaseReference(repo_, path_);
}

FIRDatabaseReference FIRDataSnapshot::ref() const {
  return FIRDatabaseReference(repo_, path_);
}

FIRDatabaseReference FIRDatabaseReference::initWithConfig(
    const std::shared_ptr<FIRDatabaseConfig>& config) {
  // Must come first: the next line dereferences the default app.
  if (!DUVEdo::isDefaultAppConfigured()) FIRDatabase::raiseDefaultAppNotConfigured();
  auto options = DUVEdo::defaultApp()->options();
  FParsedUrl parsed = FUtilities::parseUrl(options ? options->databaseURL() : std::string());
  FValidation::validateFromValidURL("initWithUrl:", parsed);
  // The factory lambda captures `parsed` and `config` by reference, so it is valid only while this
  // call is running and must not be stored.
  auto repo = FRepoManager::getRepo(parsed.repoInfo, config, [&] {
    return FIRDatabase::createDatabaseForTests(parsed.repoInfo, config);
  });
  return FIRDatabaseReference(repo, parsed.path);
}

std::optional<std::string> FIRDatabaseReference::key() const {
  // getBack() gives a null pointer when the path has no last piece, as at the root; that becomes
  // nullopt here.
  const std::string* back = path_->getBack();
  return back ? std::optional<std::string>(*back) : std::nullopt;
}

std::optional<FIRDatabaseReference> FIRDatabaseReference::parent() const {
  FPathPtr parentPath = path_->parent();
  if (!parentPath) return std::nullopt;
  return FIRDatabaseReference(repo_, parentPath);
}

FIRDatabaseReference FIRDatabaseReference::root() const {
  return FIRDatabaseReference(repo_, FPath::empty());
}

std::shared_ptr<FIRDatabase> FIRDatabaseReference::database() const {
  // The cast yields null when the repo's database is not a FIRDatabase, so callers must be ready
  // for an empty pointer.
  return std::dynamic_pointer_cast<FIRDatabase>(repo_->database());
}

std::string FIRDatabaseReference::URL() const {
  std::string url = repo_->description();
  // Pieces are encoded one at a time so that the separators added here stay plain. A path of
  // pieces a and b appends "/a/b" to the repo's description; the root appends nothing.
  for (size_t i = 0; i < path_->length(); ++i) {
    url += '/';
    url += FStringUtilities::urlEncoded(path_->pieceAt(i));
  }
  return url;
}

FIRDatabaseReference FIRDatabaseReference::child(const std::string& pathString) const {
  if (path_->isEmpty())
    FValidation::validateFromValidRootPathString("child:", pathString);
  else
    FValidation::validateFromValidPathString("child:", pathString);
  return FIRDatabaseReference(repo_, path_->childFromString(pathString));
}

FIRDatabaseReference FIRDatabaseReference::childByAutoId() const {
  // Checked before an id is drawn, so a refused location does not touch the generator's shared
  // state.
  FValidation::validateFromWritablePath("childByAutoId:", *path_);
  std::string key;
  {
    std::lock_guard<std::mutex> lock(referencePushIdMutex());
    // The server time is read while the lock is held, so a caller cannot generate an id from a
    // time it read before another caller's turn. The lock ends with this scope; child() runs
    // without it.
    key = FNextPushId::get(repo_->serverTime());
  }
  return child(key);
}

// Adapts the app's block to the repo's callback form. No block gives an empty callback rather than
// a wrapper around nothing, which would throw when called.
FRepoWriteCallback FIRDatabaseReference::wrap(FIRWriteCompletionBlock block) const {
  if (!block) return nullptr;
  // Held weakly so that a callback waiting inside the repo does not keep that same repo alive
  // through a reference cycle.
  std::weak_ptr<FRepo> weak = repo_;
  return [weak, block](const os::ErrorPtr& error, const FPathPtr& path) {
    block(error, FIRDatabaseReference(weak.lock(), path));
  };
}

// The common path of the set and remove forms. `op` is the public method's name, passed to the
// checks so that an exception names the call the app made.
void FIRDatabaseReference::setValueInternal(const os::Value& value, const os::Value& priority,
                                            FIRWriteCompletionBlock block, const char* op,
                                            bool onDisconnect) const {
  FValidation::validateFromWritablePath(op, *path_);
  // Conversion can raise, so it is done before posting; the task then carries a finished node.
  FNodePtr node = FSnapshotUtilities::nodeFrom(value, priority, op);
  auto callback = wrap(std::move(block));
  // The task captures copies of the members instead of `this`, because the reference is a value
  // that may be gone before the queue gets to it.
  auto repo = repo_;
  auto path = path_;
  sharedQueue()->async([repo, path, node, callback, onDisconnect] {
    if (onDisconnect)
      repo->onDisconnectSet(path, node, callback);
    else
      repo->set(path, node, callback);
  });
}

void FIRDatabaseReference::updateChildValuesInternal(const os::Dictionary& values,
                                                     FIRWriteCompletionBlock block, const char* op,
                                                     bool onDisconnect) const {
  FValidation::validateFromWritablePath(op, *path_);
  // The whole dictionary becomes one compound write, so a bad entry raises before anything is
  // posted and the children reach the repo in a single call.
  FCompoundWritePtr write = FSnapshotUtilities::compoundWriteFromDictionary(values, op);
  auto callback = wrap(std::move(block));
  auto repo = repo_;
  auto path = path_;
  sharedQueue()->async([repo, path, write, callback, onDisconnect] {
    if (onDisconnect)
      repo->onDisconnectUpdate(path, write, callback);
    else
      repo->update(path, write, callback);
  });
}

void FIRDatabaseReference::setValue(const os::Value& value, FIRWriteCompletionBlock block) const {
  // Chosen before the block is moved from. With a block, errors name
  // "setValue:withCompletionBlock:", without one "setValue:".
  const char* op = block ? "setValue:withCompletionBlock:" : "setValue:";
  setValueInternal(value, os::Value(), std::move(block), op, false);
}

void FIRDatabaseReference::setValueAndPriority(const os::Value& value, const os::Value& priority,
                                               FIRWriteCompletionBlock block) const {
  const char* op = block ? "setValue:andPriority:withCompletionBlock:" : "setValue:andPriority:";
  setValueInternal(value, priority, std::move(block), op, false);
}

void FIRDatabaseReference::removeValue(FIRWriteCompletionBlock block) const {
  const char* op = block ? "removeValueWithCompletionBlock:" : "removeValue:";
  // A removal is a set of an empty value with an empty priority.
  setValueInternal(os::Value(), os::Value(), std::move(block), op, false);
}

void FIRDatabaseReference::setPriority(const os::Value& priority,
                                       FIRWriteCompletionBlock block) const {
  const char* op = block ? "setPriority:withCompletionBlock:" : "setPriority:";
  FValidation::validateFromWritablePath(op, *path_);
  // Refused here, not on the worker queue where nothing may raise.
  FValidation::validateFromFiniteNumber(op, priority, "as priority");
  FValidation::validateFromValidText(op, priority, "as priority");
  auto callback = wrap(std::move(block));
  auto repo = repo_;
  // The priority is written as a child of the location: for a/b the target is a/b/.priority, and
  // the write goes through the repo's ordinary set.
  FPathPtr path = path_->childFromString(".priority");
  sharedQueue()->async([repo, path, priority, callback] {
    // Unlike in setValueInternal, the node is made on the queue, so both checks above have to stay
    // ahead of the post.
    repo->set(path, FSnapshotUtilities::nodeFrom(priority), callback);
  });
}

void FIRDatabaseReference::updateChildValues(const os::Dictionary& values,
                                             FIRWriteCompletionBlock block) const {
  const char* op = block ? "updateChildValues:withCompletionBlock:" : "updateChildValues:";
  updateChildValuesInternal(values, std::move(block), op, false);
}

void FIRDatabaseReference::onDisconnectSetValue(const os::Value& value,
                                                FIRWriteCompletionBlock block) const {
  const char* op = block ? "onDisconnectSetValue:withCompletionBlock:" : "onDisconnectSetValue:";
  // The final `true` selects the repo's onDisconnectSet in place of set; checks and conversion are
  // the same as for an immediate write.
  setValueInternal(value, os::Value(), std::move(block), op, true);
}

void FIRDatabaseReference::onDisconnectSetValueAndPriority(const os::Value& value,
                                                           const os::Value& priority,
                                                           FIRWriteCompletionBlock block) const {
  const char* op = block ? "onDisconnectSetValue:andPriority:withCompletionBlock:"
                         : "onDisconnectSetValue:andPriority:";
  setValueInternal(value, priority, std::move(block), op, true);
}

void FIRDatabaseReference::onDisconnectRemoveValue(FIRWriteCompletionBlock block) const {
  const char* op =
      block ? "onDisconnectRemoveValueWithCompletionBlock:" : "onDisconnectRemoveValue:";
  setValueInternal(os::Value(), os::Value(), std::move(block), op, true);
}

void FIRDatabaseReference::onDisconnectUpdateChildValues(const os::Dictionary& values,
                                                         FIRWriteCompletionBlock block) const {
  const char* op = block ? "onDisconnectUpdateChildValues:withCompletionBlock:"
                         : "onDisconnectUpdateChildValues:";
  updateChildValuesInternal(values, std::move(block), op, true);
}

void FIRDatabaseReference::cancelDisconnectOperations(FIRWriteCompletionBlock block) const {
  auto callback = wrap(std::move(block));
  auto repo = repo_;
  auto path = path_;
  // Sharing the serial queue makes the cancel run after on-disconnect writes posted earlier and
  // before those posted later.
  sharedQueue()->async([repo, path, callback] { repo->onDisconnectCancel(path, callback); });
}

void FIRDatabaseReference::runTransactionBlock(FTransactionUpdateBlock update,
                                               FTransactionCompletionBlock completion,
                                               bool localEvents) const {
  FValidation::validateFromWritablePath("runTransactionBlock:andCompletionBlock:withLocalEvents:",
                                        *path_);
  // Each run wraps the node it is given in a new FIRMutableData, so a repeated run starts from the
  // current value and not from edits of an earlier one.
  FRepoTransactionUpdate nodeUpdate = [update = std::move(update)](const FNodePtr& current) {
    return runTransactionUpdate(update, current);
  };
  // Stays empty when the app gave no completion.
  FRepoTransactionCompletion nodeCompletion;
  if (completion) {
    nodeCompletion = [completion = std::move(completion)](const os::ErrorPtr& error, bool committed,
                                                          const std::shared_ptr<FRepo>& repo,
                                                          const FEventSnapshot& snapshot) {
      completion(error, committed, FIRDataSnapshot(repo, snapshot.path, snapshot.indexedNode));
    };
  }
  auto repo = repo_;
  auto path = path_;
  // The lambda is mutable because captures are otherwise const, and std::move on them would copy
  // the functions instead of moving them.
  sharedQueue()->async([repo, path, nodeUpdate = std::move(nodeUpdate),
                        nodeCompletion = std::move(nodeCompletion), localEvents]() mutable {
    repo->startTransactionOnPath(path, std::move(nodeUpdate), std::move(nodeCompletion),
                                 localEvents);
  });
}

void FIRDatabaseReference::goOffline() {
  FRepoManager::interruptAll();
}
void FIRDatabaseReference::goOnline() {
  FRepoManager::resumeAll();
}

uint64_t FIRDatabaseReference::observeEventType(int64_t type, FIRDataEventBlock block,
                                                FIRCancelBlock cancelBlock) const {
  // The qualified name bypasses virtual dispatch; an unqualified call would enter this override
  // again without end.
  return FIRDatabaseQuery::observeEventType(type, std::move(block), std::move(cancelBlock));
}
