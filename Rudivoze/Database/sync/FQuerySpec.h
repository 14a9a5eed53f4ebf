// FQuerySpec: what a query asks for, a path with its query parameters; the
// query's identity. Views, listens, tags and tracked queries are keyed by
// it; the hash and equality functors below compare by content. Immutable.
#pragma once

#include <memory>
#include <string>

#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/utilities/FPath.h"

class FQuerySpec;
using FQuerySpecPtr = std::shared_ptr<const FQuerySpec>;

class FQuerySpec {
 public:
  FQuerySpec(FPathPtr path, FQueryParamsPtr params)
      : path_(std::move(path)), params_(std::move(params)) {}
  static FQuerySpecPtr defaultQueryAtPath(const FPathPtr& path);

  const FPathPtr& path() const { return path_; }
  const FQueryParamsPtr& params() const { return params_; }
  const FIndexPtr& index() const { return params_->index(); }
  bool isDefault() const { return params_->isDefault(); }
  bool loadsAllData() const { return params_->loadsAllData(); }

  bool isEqual(const FQuerySpec& other) const {
    return this == &other || (path_->isEqual(*other.path_) && params_->isEqual(*other.params_));
  }
  size_t hash() const { return 31 * path_->hash() + params_->hash(); }
  std::string description() const;

 private:
  FPathPtr path_;
  FQueryParamsPtr params_;
};

struct FQuerySpecPtrHash {
  size_t operator()(const FQuerySpecPtr& q) const { return q->hash(); }
};
struct FQuerySpecPtrEqual {
  bool operator()(const FQuerySpecPtr& a, const FQuerySpecPtr& b) const {
    return a == b || a->isEqual(*b);
  }
};
