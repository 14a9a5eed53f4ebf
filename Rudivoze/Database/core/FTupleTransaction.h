// FTupleTransaction: the record of one running transaction: its path, its
// update and completion as the repo runs them, its status, order and retry
// count, the write it holds in the sync tree and the snapshots of its last
// run. A plain record owned by the repo on the worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/sync/FEvent.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"

class FRepo;

enum FTransactionStatus : int {
  FTransactionInitializing = 0,
  FTransactionRun = 1,
  FTransactionSent = 2,
  FTransactionCompleted = 3,
  FTransactionSentNeedsAbort = 4,
  FTransactionNeedsAbort = 5,
};

// The update, run on the worker queue against the current value: the value
// to write, or nullopt to abort. The public reference wraps the user's
// block in one.
using FRepoTransactionUpdate = std::function<std::optional<FNodePtr>(const FNodePtr& current)>;
// The completion, run on the callback queue: (error or nullptr, committed,
// the repo that ran the transaction, the data at its path).
using FRepoTransactionCompletion =
    std::function<void(const os::ErrorPtr& error, bool committed,
                       const std::shared_ptr<FRepo>& repo, const FEventSnapshot& snapshot)>;

struct FTupleTransaction {
  FPathPtr path;
  FRepoTransactionUpdate update;
  FRepoTransactionCompletion onComplete;
  int status = FTransactionInitializing;
  uint64_t order = 0;
  bool applyLocally = true;
  int retryCount = 0;
  std::function<void()> unwatcher;
  std::optional<std::string> abortStatus;
  std::optional<std::string> abortReason;
  // The write the transaction holds in the sync tree; -1 before its first run.
  int64_t currentWriteId = -1;
  FNodePtr currentInputSnapshot;
  FNodePtr currentOutputSnapshotRaw;
  FNodePtr currentOutputSnapshotResolved;

  void setAbortStatus(std::optional<std::string> status, std::optional<std::string> reason) {
    abortStatus = std::move(status);
    abortReason = std::move(reason);
  }
  // Null when not aborted.
  os::ErrorPtr abortError() const {
    return abortStatus ? FUtilities::errorForStatus(*abortStatus, abortReason) : nullptr;
  }
};
