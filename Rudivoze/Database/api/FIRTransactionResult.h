// FIRTransactionResult: what a transaction block answers: commit this data,
// or abort.
#pragma once

#include <optional>

#include "Rudivoze/Database/api/FIRMutableData.h"

// Pairs a flag with optional data. The constructor is private, so results start from the two
// factories, which keep update() filled exactly when isSuccess() is true.
class FIRTransactionResult {
 public:
  static FIRTransactionResult successWithValue(FIRMutableData value) {
    return FIRTransactionResult(true, std::move(value));
  }
  static FIRTransactionResult abort() { return FIRTransactionResult(false, std::nullopt); }
  bool isSuccess() const { return isSuccess_; }
  const std::optional<FIRMutableData>& update() const { return update_; }

 private:
  FIRTransactionResult(bool success, std::optional<FIRMutableData> update)
      : isSuccess_(success), update_(std::move(update)) {}
  bool isSuccess_;
  // Copying this shares the holder, so later edits through the block's data still show here.
  std::optional<FIRMutableData> update_;
};
