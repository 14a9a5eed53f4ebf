// FOperation: one change on its way through the sync engine (a user set or
// update, server data, the acknowledgement or revert of a user write, a
// completed listen), with who caused it (FOperationSource) and where it
// applies relative to the level it is being applied at.
//
// What a caller may rely on:
//  - Operations are immutable; operationForChild() answers the same change
//    seen one level down (nullptr when the child is untouched) and never
//    changes the receiver.
//  - FOperationSource::userInstance() and serverInstance() are single shared
//    objects; forServerTaggedQuery() makes a new one per call.
//  - The four kinds live together here because they are small and only
//    meaningful together: FOverwrite (0), FMerge (1), FAckUserWrite (2),
//    FListenComplete (3).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/utilities/FImmutableTree.h"

class FOperationSource;
using FOperationSourcePtr = std::shared_ptr<const FOperationSource>;

class FOperationSource {
 public:
  FOperationSource(bool fromUser, bool fromServer, FQueryParamsPtr queryParams, bool tagged)
      : fromUser_(fromUser),
        fromServer_(fromServer),
        tagged_(tagged),
        queryParams_(std::move(queryParams)) {}
  static const FOperationSourcePtr& userInstance();
  static const FOperationSourcePtr& serverInstance();
  static FOperationSourcePtr forServerTaggedQuery(FQueryParamsPtr params);

  bool fromUser() const { return fromUser_; }
  bool fromServer() const { return fromServer_; }
  bool isTagged() const { return tagged_; }
  const FQueryParamsPtr& queryParams() const { return queryParams_; }
  std::string description() const;

 private:
  bool fromUser_;
  bool fromServer_;
  bool tagged_;
  FQueryParamsPtr queryParams_;
};

enum FOperationType : int64_t {
  FOperationTypeOverwrite = 0,
  FOperationTypeMerge = 1,
  FOperationTypeAckUserWrite = 2,
  FOperationTypeListenComplete = 3,
};

class FOperation;
using FOperationPtr = std::shared_ptr<const FOperation>;

class FOperation : public std::enable_shared_from_this<FOperation> {
 public:
  virtual ~FOperation() = default;
  virtual FOperationPtr operationForChild(const std::string& childKey) const = 0;
  const FOperationSourcePtr& source() const { return source_; }
  virtual int64_t type() const = 0;
  const FPathPtr& path() const { return path_; }
  virtual std::string description() const = 0;

 protected:
  FOperation(FOperationSourcePtr source, FPathPtr path)
      : source_(std::move(source)), path_(std::move(path)) {}

 private:
  FOperationSourcePtr source_;
  FPathPtr path_;
};

class FOverwrite : public FOperation {
 public:
  FOverwrite(FOperationSourcePtr source, FPathPtr path, FNodePtr snap)
      : FOperation(std::move(source), std::move(path)), snap_(std::move(snap)) {}
  FOperationPtr operationForChild(const std::string& childKey) const override;
  int64_t type() const override { return FOperationTypeOverwrite; }
  const FNodePtr& snap() const { return snap_; }
  std::string description() const override;

 private:
  FNodePtr snap_;
};

class FMerge : public FOperation {
 public:
  FMerge(FOperationSourcePtr source, FPathPtr path, FCompoundWritePtr children)
      : FOperation(std::move(source), std::move(path)), children_(std::move(children)) {}
  FOperationPtr operationForChild(const std::string& childKey) const override;
  int64_t type() const override { return FOperationTypeMerge; }
  const FCompoundWritePtr& children() const { return children_; }
  std::string description() const override;

 private:
  FCompoundWritePtr children_;
};

class FAckUserWrite : public FOperation {
 public:
  using AffectedTree = FImmutableTree<bool>;
  FAckUserWrite(FPathPtr path, AffectedTree affectedTree, bool revert)
      : FOperation(FOperationSource::userInstance(), std::move(path)),
        affectedTree_(std::move(affectedTree)),
        revert_(revert) {}
  FOperationPtr operationForChild(const std::string& childKey) const override;
  int64_t type() const override { return FOperationTypeAckUserWrite; }
  const AffectedTree& affectedTree() const { return affectedTree_; }
  bool revert() const { return revert_; }
  std::string description() const override;

 private:
  AffectedTree affectedTree_;
  bool revert_;
};

class FListenComplete : public FOperation {
 public:
  FListenComplete(FOperationSourcePtr source, FPathPtr path)
      : FOperation(std::move(source), std::move(path)) {}
  FOperationPtr operationForChild(const std::string& childKey) const override;
  int64_t type() const override { return FOperationTypeListenComplete; }
  std::string description() const override;
};
