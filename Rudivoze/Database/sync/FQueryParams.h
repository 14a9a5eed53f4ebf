// FQueryParams: which slice of a location a query observes: the index that
// orders the children, optional start and end posts, and an optional limit
// counted from the left or the right end. FQuerySpec (beside it) pairs a
// path with parameters and identifies views, listens, tags and tracked
// queries.
//
// What a caller may rely on:
//  - Immutable; every builder answers a new object (FQueryParamsPtr).
//  - wireProtocolParams() and fromQueryObject() are each other's inverse up
//    to an unanchored limit, which comes back anchored on the side
//    isViewFromLeft() gave.
//  - fromQueryObject() raises NSInvalidArgumentException for a "vf" other
//    than "l" or "r" and for members of the wrong type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/snapshot/FIndex.h"
#include "os/foundation/Value.h"

class FQueryParams;
using FQueryParamsPtr = std::shared_ptr<const FQueryParams>;
class FNodeFilter;

class FQueryParams {
 public:
  FQueryParams();
  static const FQueryParamsPtr& defaultInstance();

  FQueryParamsPtr limitToFirst(int64_t limit) const;
  FQueryParamsPtr limitToLast(int64_t limit) const;
  FQueryParamsPtr limitTo(int64_t limit) const;
  FQueryParamsPtr startAt(const FNodePtr& value,
                          const std::optional<std::string>& key = std::nullopt) const;
  FQueryParamsPtr endAt(const FNodePtr& value,
                        const std::optional<std::string>& key = std::nullopt) const;
  FQueryParamsPtr orderBy(const FIndexPtr& index) const;

  bool limitSet() const { return limitSet_; }
  const std::optional<std::string>& viewFrom() const { return viewFrom_; }
  const FIndexPtr& index() const { return index_; }
  int64_t limit() const { return limit_; }
  const FNodePtr& indexStartValue() const { return indexStartValue_; }
  const FNodePtr& indexEndValue() const { return indexEndValue_; }
  // The stored key, or the MIN (start) / MAX (end) name.
  std::string indexStartKey() const;
  std::string indexEndKey() const;

  bool hasStart() const { return indexStartValue_ != nullptr; }
  bool hasEnd() const { return indexEndValue_ != nullptr; }
  bool hasAnchoredLimit() const { return limitSet_ && viewFrom_.has_value(); }
  bool isViewFromLeft() const;
  bool loadsAllData() const { return !hasStart() && !hasEnd() && !limitSet_; }
  bool isDefault() const;
  bool isValid() const;

  os::Value wireProtocolParams() const;
  static FQueryParamsPtr fromQueryObject(const os::Value& object);
  std::shared_ptr<FNodeFilter> nodeFilter() const;

  std::string description() const;
  bool isEqual(const FQueryParams& other) const;
  size_t hash() const;

 private:
  bool limitSet_ = false;
  std::optional<std::string> viewFrom_;
  FIndexPtr index_;
  int64_t limit_ = 0;
  FNodePtr indexStartValue_;
  std::optional<std::string> indexStartKey_;
  FNodePtr indexEndValue_;
  std::optional<std::string> indexEndKey_;
};

struct FQueryParamsPtrHash {
  size_t operator()(const FQueryParamsPtr& p) const { return p->hash(); }
};
struct FQueryParamsPtrEqual {
  bool operator()(const FQueryParamsPtr& a, const FQueryParamsPtr& b) const {
    return a == b || a->isEqual(*b);
  }
};
