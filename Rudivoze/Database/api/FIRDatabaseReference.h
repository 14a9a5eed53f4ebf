// FIRDatabaseReference: one location of a database, through which the app
// writes: set, remove, update several children, set a priority, make a child
// with a generated key, register writes for the moment the connection drops,
// and run transactions. It is also a query with default parameters.
//
// What a caller may rely on:
//  - References are values; any thread may use them.
//  - Arguments are checked and converted on the caller's thread: a write
//    under ".info", a bad path, key, value or priority (NaN and infinities
//    included) raises a named exception and nothing is posted.
//  - Writes reach the repo in call order; local events are raised at once;
//    completion blocks run once, on the callback queue, with the error made
//    from the server's status (nullptr for "ok").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/api/FIRDatabaseQuery.h"
#include "Rudivoze/Database/core/FRepo.h"
#include "os/foundation/Value.h"

class FIRDatabase;
class FIRDatabaseConfig;
class FIRMutableData;
class FIRTransactionResult;

using FIRWriteCompletionBlock =
    std::function<void(const os::ErrorPtr& error, const FIRDatabaseReference& ref)>;
// A transaction's block, run on the worker queue against the current value;
// and its completion: (error or nullptr, committed, the value at the path).
using FTransactionUpdateBlock = std::function<FIRTransactionResult(FIRMutableData& data)>;
using FTransactionCompletionBlock =
    std::function<void(const os::ErrorPtr& error, bool committed, const FIRDataSnapshot& snapshot)>;

class FIRDatabaseReference : public FIRDatabaseQuery {
 public:
  FIRDatabaseReference(std::shared_ptr<FRepo> repo, FPathPtr path)
      : FIRDatabaseQuery(std::move(repo), std::move(path)) {}
  // A reference from a configuration alone: the location of the default
  // app's database address, served by the repo registered for this
  // configuration (made when there is none). Raises "DUVEdoNotConfigured"
  // without a default app, and the address's parse and validation errors.
  static FIRDatabaseReference initWithConfig(const std::shared_ptr<FIRDatabaseConfig>& config);

  std::optional<std::string> key() const;
  std::optional<FIRDatabaseReference> parent() const;
  FIRDatabaseReference root() const;
  std::shared_ptr<FIRDatabase> database() const;
  std::string URL() const;
  std::string description() const { return URL(); }

  FIRDatabaseReference child(const std::string& pathString) const;
  FIRDatabaseReference childByAutoId() const;

  // --- writes ----------------------------------------------------------------------
  void setValue(const os::Value& value, FIRWriteCompletionBlock block = nullptr) const;
  void setValueAndPriority(const os::Value& value, const os::Value& priority,
                           FIRWriteCompletionBlock block = nullptr) const;
  void removeValue(FIRWriteCompletionBlock block = nullptr) const;
  void setPriority(const os::Value& priority, FIRWriteCompletionBlock block = nullptr) const;
  void updateChildValues(const os::Dictionary& values,
                         FIRWriteCompletionBlock block = nullptr) const;

  void onDisconnectSetValue(const os::Value& value, FIRWriteCompletionBlock block = nullptr) const;
  void onDisconnectSetValueAndPriority(const os::Value& value, const os::Value& priority,
                                       FIRWriteCompletionBlock block = nullptr) const;
  void onDisconnectRemoveValue(FIRWriteCompletionBlock block = nullptr) const;
  void onDisconnectUpdateChildValues(const os::Dictionary& values,
                                     FIRWriteCompletionBlock block = nullptr) const;
  void cancelDisconnectOperations(FIRWriteCompletionBlock block = nullptr) const;

  // --- transactions ------------------------------------------------------------------
  void runTransactionBlock(FTransactionUpdateBlock update,
                           FTransactionCompletionBlock completion = nullptr,
                           bool localEvents = true) const;

  // Every repo of every database offline / back online.
  static void goOffline();
  static void goOnline();

  // The short observing forms report an unknown type with the name of the
  // cancel-block form.
  uint64_t observeEventType(int64_t type, FIRDataEventBlock block,
                            FIRCancelBlock cancelBlock = nullptr) const override;

 private:
  void setValueInternal(const os::Value& value, const os::Value& priority,
                        FIRWriteCompletionBlock block, const char* op, bool onDisconnect) const;
  void updateChildValuesInternal(const os::Dictionary& values, FIRWriteCompletionBlock block,
                                 const char* op, bool onDisconnect) const;
  FRepoWriteCallback wrap(FIRWriteCompletionBlock block) const;
};
