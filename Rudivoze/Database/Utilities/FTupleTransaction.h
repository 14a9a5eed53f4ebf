// FTupleTransaction: the record of one running transaction: its path, the
// user's update and completion blocks, its status, order and retry count,
// the write it holds in the sync tree and the snapshots of its last run.
// A plain record owned by the repo on the worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/Snapshot/FNode.h"
#include "Rudivoze/Database/Utilities/FPath.h"
#include "Rudivoze/Database/Utilities/FUtilities.h"
#include "os/foundation/Error.h"

class FIRMutableData;
class FIRTransactionResult;
class FIRDataSnapshot;

enum FTransactionStatus : int {
  FTransactionInitializing = 0,
  FTransactionRun = 1,
  FTransactionSent = 2,
  FTransactionCompleted = 3,
  FTransactionSentNeedsAbort = 4,
  FTransactionNeedsAbort = 5,
};

// The user's update block, run on the worker queue against the current
// value; and the completion: (error or nullptr, committed, the value at the
// path).
using FTransactionUpdateBlock = std::function<FIRTransactionResult(FIRMutableData& data)>;
using FTransactionCompletionBlock =
    std::function<void(const os::ErrorPtr& error, bool committed, const FIRDataSnapshot& snapshot)>;

struct FTupleTransaction {
  FPathPtr path;
  FTransactionUpdateBlock update;
  FTransactionCompletionBlock onComplete;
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
