// The transaction machinery of FRepo: per-path queues, sending a queue with
// the hash of the value it was computed from, rerunning on a stale hash,
// aborting, the retry limit and the completion callbacks.
#include <algorithm>

#include "Rudivoze/Database/Core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/Core/FRepo.h"
#include "Rudivoze/Database/Core/FRepoManager.h"
#include "Rudivoze/Database/Core/FTree.h"
#include "Rudivoze/Database/Snapshot/FServerValues.h"
#include "Rudivoze/Database/Utilities/FLogging.h"
#include "Rudivoze/Database/Utilities/FUtilities.h"
#include "Rudivoze/Database/sync/FEventRaiser.h"
#include "Rudivoze/Database/sync/FSyncTree.h"

namespace {

// Counts sends, not reruns: sendTransactionQueue() raises retryCount for each put, and
// rerunTransactionQueue() gives up with "maxretry" once it finds 25 or more.
constexpr int kTransactionMaxRetries = 25;

}  // namespace

// The value at the path with local writes applied, except those whose ids are given, so that a
// transaction can be computed without its own earlier result. When the sync tree has no complete
// value the answer is an empty node, so callers need no null test.
FNodePtr FRepo::latestStateAtPath(const FPathPtr& path,
                                  const std::vector<int64_t>& excludeWriteIds) {
  FNodePtr node = serverSyncTree_->calcCompleteEventCacheAtPath(path, &excludeWriteIds);
  return node ? node : FEmptyNode::emptyNode();
}

// Packs the completion call for the event raiser, or gives an empty function when there is no
// completion, which users test for. The packed call holds the repo strongly and keeps it alive
// until it is released. A null node becomes an empty snapshot.
std::function<void()> FRepo::transactionCallback(const TransactionPtr& transaction,
                                                 const os::ErrorPtr& error, bool committed,
                                                 const FNodePtr& node) const {
  if (!transaction->onComplete) return nullptr;
  auto onComplete = transaction->onComplete;
  auto repo = std::const_pointer_cast<FRepo>(shared_from_this());
  FEventSnapshot snapshot{transaction->path,
                          FIndexedNode::indexedNodeWithNode(node ? node : FEmptyNode::emptyNode())};
  return [onComplete, error, committed, repo, snapshot] {
    onComplete(error, committed, repo, snapshot);
  };
}

// Runs the update at once on the latest local value, applies the result as a local write and
// queues it for the server. The transaction enters the queue only when the update gives a value.
void FRepo::startTransactionOnPath(const FPathPtr& path, FRepoTransactionUpdate update,
                                   FRepoTransactionCompletion onComplete, bool applyLocally) {
  if (config_->persistenceEnabled() && !loggedTransactionPersistenceWarning_) {
    loggedTransactionPersistenceWarning_ = true;
    FFLog("I-RDB038020",
          "runTransactionBlock: usage detected while persistence is enabled. Please be aware "
          "that transactions *will not* be persisted across app restarts. See the database "
          "client's documentation on transactions while offline.");
  }
  // Keep the path synchronized while the transaction lives.
  const uint64_t handle = FUtilities::LUIDGenerator();
  FQuerySpecPtr query = FQuerySpec::defaultQueryAtPath(path);
  auto watcher = std::make_shared<FValueEventRegistration>(
      handle, [](const FEventSnapshot&) {}, nullptr);
  addEventRegistration(watcher, query);
  std::weak_ptr<FRepo> weak = weak_from_this();

  auto transaction = std::make_shared<FTupleTransaction>();
  transaction->path = path;
  transaction->update = std::move(update);
  transaction->onComplete = std::move(onComplete);
  transaction->order = FUtilities::LUIDGenerator();
  transaction->applyLocally = applyLocally;
  // Ends the watch on the path. The removal is posted to the worker queue instead of running
  // inside the caller, and names the registration by its handle through a fresh one without
  // callbacks. The weak reference keeps a waiting removal from holding the repo.
  transaction->unwatcher = [weak, handle, query] {
    FRepoManager::workerQueue()->async([weak, handle, query] {
      auto self = weak.lock();
      if (!self) return;
      self->removeEventRegistration(
          std::make_shared<FValueEventRegistration>(handle, nullptr, nullptr), query);
    });
  };

  FNodePtr currentState = latestStateAtPath(path, {});
  transaction->currentInputSnapshot = currentState;
  std::optional<FNodePtr> result = transaction->update(currentState);
  // No value means the update declined. Nothing has been queued or written yet, so only the watch
  // is undone, and the completion gets no error, committed false and the value the update saw.
  if (!result) {
    transaction->unwatcher();
    if (auto callback = transactionCallback(transaction, nullptr, false, currentState))
      eventRaiser_->raiseCallback(callback);
    return;
  }
  transaction->status = FTransactionRun;
  TransactionNode& node = transactionQueueTree_->subTree(*path);
  if (!node.hasValue()) node.setValue({});
  node.value().push_back(transaction);
  os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
  // The raw result keeps its deferred values and is what the server is sent; the resolved one has
  // them filled in from the local view of the server clock and is what the local write holds.
  transaction->currentOutputSnapshotRaw = *result;
  transaction->currentOutputSnapshotResolved =
      FServerValues::resolveDeferredValueSnapshot(*result, serverValues);
  transaction->currentWriteId = nextWriteId();
  raise(serverSyncTree_->applyUserOverwriteAtPath(path, transaction->currentOutputSnapshotResolved,
                                                  transaction->currentWriteId,
                                                  transaction->applyLocally));
  sendAllReadyTransactions();
}

// Completed transactions are taken out first, since one left in a queue would fail the all-run
// test and hold back the rest.
void FRepo::sendAllReadyTransactions() {
  pruneCompletedTransactionsBelowNode(*transactionQueueTree_);
  sendReadyTransactionsForTree(*transactionQueueTree_);
}

// The topmost node with a queue takes everything beneath it into one send, so the walk goes no
// deeper there. A single transaction still in flight or awaiting its abort holds the whole queue
// back.
void FRepo::sendReadyTransactionsForTree(TransactionNode& node) {
  if (node.hasValue()) {
    TransactionQueue queue = buildTransactionQueueAtNode(node);
    const bool allRun = std::all_of(queue.begin(), queue.end(), [](const TransactionPtr& t) {
      return t->status == FTransactionRun;
    });
    if (!queue.empty() && allRun) sendTransactionQueue(queue, node.path());
  } else if (node.hasChildren()) {
    node.forEachChild([this](TransactionNode& child) { sendReadyTransactionsForTree(child); });
  }
}

// Sends a whole queue as one put, so one reply settles all of it. With transactions at a and a/b,
// the value sent is the result for a with the result for b then set inside it.
void FRepo::sendTransactionQueue(const TransactionQueue& queue, const FPathPtr& path) {
  std::vector<int64_t> writeIds;
  for (const auto& t : queue) writeIds.push_back(t->currentWriteId);
  // The hash describes the value without the queue's own writes, which is what the server must
  // still hold for the results to be valid. It has to be taken before the loop folds those results
  // into the same variable.
  FNodePtr latest = latestStateAtPath(path, writeIds);
  const std::string hash = hijackHash_ ? std::string("badhash") : std::string(latest->dataHash());
  for (const auto& t : queue) {
    FFDebug("I-RDB038021", "Transaction at %s set to SENT", t->path->toString().c_str());
    t->status = FTransactionSent;
    t->retryCount++;
    FPathPtr relative = FPath::relativePathFrom(path, t->path);
    latest = latest->updateChild(*relative, t->currentOutputSnapshotRaw);
  }
  std::weak_ptr<FRepo> weak = weak_from_this();
  connection_->putData(
      latest->valForExport(true), path->toString(), hash,
      [weak, queue, path](const std::string& status, const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        FFDebug("I-RDB038022", "Transaction put response: %s : %s", path->toString().c_str(),
                status.c_str());
        std::vector<FEventPtr> events;
        // Finished transactions are pruned before the next queue is sent. Events go out before the
        // completions, and the list is then cleared so that the raise at the end does not repeat
        // them.
        if (status == "ok") {
          std::vector<std::function<void()>> callbacks;
          for (const auto& t : queue) {
            t->status = FTransactionCompleted;
            auto more = self->serverSyncTree_->ackUserWriteWithWriteId(t->currentWriteId, false,
                                                                       false, *self->serverClock());
            events.insert(events.end(), more.begin(), more.end());
            if (auto cb =
                    self->transactionCallback(t, nullptr, true, t->currentOutputSnapshotResolved))
              callbacks.push_back(cb);
            if (t->unwatcher) t->unwatcher();
          }
          self->pruneCompletedTransactionsBelowNode(self->transactionQueueTree_->subTree(*path));
          self->sendAllReadyTransactions();
          self->raise(events);
          self->eventRaiser_->raiseCallbacks(callbacks);
          events.clear();
        } else if (status == "datastale") {
          // The server's value has moved on. A sent transaction goes back to run and is recomputed
          // by the rerun below, unless an abort was asked for while it was in flight.
          for (const auto& t : queue)
            t->status =
                t->status == FTransactionSentNeedsAbort ? FTransactionNeedsAbort : FTransactionRun;
        } else {
          FFWarn("I-RDB038023", "runTransactionBlock: at %s failed: %s", path->toString().c_str(),
                 status.c_str());
          // Any other status fails the whole queue. The transactions are only marked here; the
          // rerun below ends them.
          for (const auto& t : queue) {
            t->status = FTransactionNeedsAbort;
            t->setAbortStatus(status, reason);
          }
        }
        self->rerunTransactionsForPath(path);
        self->raise(events);
      });
}

// Widens the change to the highest queue on the way to the path, since a transaction there covers
// the changed data too, and reruns it with everything below. The answer is the path that was
// rerun, or the given one when no node was found.
FPathPtr FRepo::rerunTransactionsForPath(const FPathPtr& changedPath) {
  if (transactionQueueTree_->isEmpty()) return changedPath;
  TransactionNode* root = getAncestorTransactionNodeForPath(changedPath);
  if (!root) return changedPath;
  FPathPtr path = root->path();
  rerunTransactionQueue(buildTransactionQueueAtNode(*root), path);
  return path;
}

void FRepo::rerunTransactionQueue(const TransactionQueue& queue, const FPathPtr& path) {
  if (queue.empty()) return;
  std::vector<std::function<void()>> callbacks;
  std::vector<int64_t> writeIdsToExclude;
  // Ids to leave out of each rerun's input. With writes 7 and 8, the first transaction is computed
  // without either and gets, say, 9; 7 then leaves the list, so the second sees 9 but still not
  // its own old 8.
  for (const auto& t : queue) writeIdsToExclude.push_back(t->currentWriteId);
  for (const auto& t : queue) {
    std::vector<FEventPtr> events;
    bool abort = false;
    auto revert = [&](int64_t writeId) {
      auto more = serverSyncTree_->ackUserWriteWithWriteId(writeId, true, false, *serverClock());
      events.insert(events.end(), more.begin(), more.end());
    };
    // Transactions in flight match neither case and stay as they are. "write_canceled" is the one
    // abort status for which the local write is not reverted here.
    if (t->status == FTransactionNeedsAbort) {
      abort = true;
      if (t->abortStatus != std::optional<std::string>("write_canceled")) revert(t->currentWriteId);
    } else if (t->status == FTransactionRun) {
      if (t->retryCount >= kTransactionMaxRetries) {
        abort = true;
        t->setAbortStatus("maxretry", std::nullopt);
        revert(t->currentWriteId);
      } else {
        FNodePtr current = latestStateAtPath(t->path, writeIdsToExclude);
        t->currentInputSnapshot = current;
        std::optional<FNodePtr> result = t->update(current);
        if (result) {
          // The new write is applied before the old one is reverted, and the events of both are
          // raised together, so the path does not fall back to a value without the transaction in
          // between.
          const int64_t oldWriteId = t->currentWriteId;
          os::Dictionary serverValues = FServerValues::generateServerValues(*serverClock());
          t->currentOutputSnapshotRaw = *result;
          t->currentOutputSnapshotResolved =
              FServerValues::resolveDeferredValueSnapshot(*result, serverValues);
          t->currentWriteId = nextWriteId();
          writeIdsToExclude.erase(
              std::remove(writeIdsToExclude.begin(), writeIdsToExclude.end(), oldWriteId),
              writeIdsToExclude.end());
          auto more = serverSyncTree_->applyUserOverwriteAtPath(
              t->path, t->currentOutputSnapshotResolved, t->currentWriteId, t->applyLocally);
          events.insert(events.end(), more.begin(), more.end());
          revert(oldWriteId);
        } else {
          abort = true;
          // No status is given, because the update itself declined.
          t->setAbortStatus(std::nullopt, std::nullopt);
          revert(t->currentWriteId);
        }
      }
    }
    raise(events);
    if (abort) {
      // Marking it completed lets the prune after the loop take it out before completions are
      // raised and more is sent.
      t->status = FTransactionCompleted;
      if (t->unwatcher) t->unwatcher();
      if (auto cb = transactionCallback(t, t->abortError(), false, t->currentInputSnapshot))
        callbacks.push_back(cb);
    }
  }
  pruneCompletedTransactionsBelowNode(*transactionQueueTree_);
  eventRaiser_->raiseCallbacks(callbacks);
  sendAllReadyTransactions();
}

FRepo::TransactionNode* FRepo::getAncestorTransactionNodeForPath(const FPathPtr& path) {
  // The first node on the path holding a queue; nullptr when the path leads
  // out of the tree before one.
  TransactionNode* node = transactionQueueTree_.get();
  // A path used up without meeting a queue gives its own last node, whose descendants may still
  // hold queues, so callers must not take a queue on the result for granted.
  for (size_t i = 0; i < path->length() && !node->hasValue(); ++i) {
    node = node->child(path->pieceAt(i));
    if (!node) return nullptr;
  }
  return node;
}

// Merges the queues of the node and everything under it, sorted by the order number each
// transaction drew when it started, since later results may build on earlier ones.
FRepo::TransactionQueue FRepo::buildTransactionQueueAtNode(TransactionNode& node) {
  TransactionQueue queue;
  if (node.hasValue()) queue = node.value();
  node.forEachDescendant([&](TransactionNode& child) {
    if (child.hasValue()) queue.insert(queue.end(), child.value().begin(), child.value().end());
  });
  std::stable_sort(
      queue.begin(), queue.end(),
      [](const TransactionPtr& a, const TransactionPtr& b) { return a->order < b->order; });
  return queue;
}

// An emptied queue is cleared rather than left empty, so that hasValue() goes on meaning that
// transactions wait there; the send walk and the ancestor search both rely on this.
void FRepo::pruneCompletedTransactionsBelowNode(TransactionNode& node) {
  auto pruneQueue = [](TransactionNode& n) {
    if (!n.hasValue()) return;
    auto& queue = n.value();
    queue.erase(
        std::remove_if(queue.begin(), queue.end(),
                       [](const TransactionPtr& t) { return t->status == FTransactionCompleted; }),
        queue.end());
    if (queue.empty()) n.clearValue();
  };
  pruneQueue(node);
  node.forEachDescendant(pruneQueue);
  node.prune();
}

// Aborts transactions above, at and below the path, as all of them overlap its data. The answer is
// worked out first, because aborting clears the queues it is found by. Pruning waits until the
// walks are over, since it may drop nodes they still point to.
FPathPtr FRepo::abortTransactionsAtPath(const FPathPtr& path, const std::string& reason) {
  if (transactionQueueTree_->isEmpty()) return path;
  TransactionNode* top = getAncestorTransactionNodeForPath(path);
  FPathPtr affected = top ? top->path() : path;
  TransactionNode& node = transactionQueueTree_->subTree(*path);
  std::vector<TransactionNode*> ancestors;
  for (TransactionNode* p = node.parent(); p; p = p->parent()) ancestors.push_back(p);
  for (TransactionNode* ancestor : ancestors) abortTransactionsAtNode(*ancestor, reason);
  abortTransactionsAtNode(node, reason);
  node.forEachDescendant([&](TransactionNode& child) { abortTransactionsAtNode(child, reason); });
  transactionQueueTree_->prune();
  return affected;
}

void FRepo::abortTransactionsAtNode(TransactionNode& node, const std::string& reason) {
  if (!node.hasValue()) return;
  std::vector<FEventPtr> events;
  std::vector<std::function<void()>> callbacks;
  TransactionQueue& queue = node.value();
  int lastSent = -1;
  for (const auto& t : queue) {
    if (t->status == FTransactionSentNeedsAbort) {
      // Already marked: aborted when its reply comes.
    } else if (t->status == FTransactionSent) {
      lastSent++;
      // A put already sent cannot be called back, so the completion waits for the reply. If that
      // reply is "ok", the transaction still ends as committed.
      t->status = FTransactionSentNeedsAbort;
      t->setAbortStatus(reason, std::nullopt);
    } else {
      // Not in flight, so it ends here, and its completion gets the error with an empty snapshot.
      // Only the reason "set" reverts the local write at this point.
      if (t->unwatcher) t->unwatcher();
      if (reason == "set") {
        auto more = serverSyncTree_->ackUserWriteWithWriteId(t->currentWriteId, true, false,
                                                             *serverClock());
        events.insert(events.end(), more.begin(), more.end());
      }
      if (auto cb = transactionCallback(t, FUtilities::errorForStatus(reason), false, nullptr))
        callbacks.push_back(cb);
    }
  }
  if (lastSent == -1)
    node.clearValue();
  else
    queue.resize(static_cast<size_t>(lastSent + 1));
  raise(events);
  eventRaiser_->raiseCallbacks(callbacks);
}
