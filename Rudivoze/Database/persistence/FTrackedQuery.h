// FTrackedQuery: what the cache remembers of one query: its id, the
// (normalized) query, when it was last used, and whether its data in the
// cache is complete and whether it is listened to now. Immutable; the
// change operations answer new records.
#pragma once

#include <cstdint>
#include <memory>

#include "Rudivoze/Database/sync/FQuerySpec.h"

class FTrackedQuery;
using FTrackedQueryPtr = std::shared_ptr<const FTrackedQuery>;

class FTrackedQuery {
 public:
  FTrackedQuery(uint64_t queryId, FQuerySpecPtr query, double lastUse, bool isActive,
                bool isComplete = false)
      : isComplete_(isComplete),
        isActive_(isActive),
        queryId_(queryId),
        query_(std::move(query)),
        lastUse_(lastUse) {}
  bool isComplete() const { return isComplete_; }
  bool isActive() const { return isActive_; }
  uint64_t queryId() const { return queryId_; }
  const FQuerySpecPtr& query() const { return query_; }
  double lastUse() const { return lastUse_; }

  FTrackedQueryPtr updateLastUse(double lastUse) const {
    return std::make_shared<const FTrackedQuery>(queryId_, query_, lastUse, isActive_, isComplete_);
  }
  FTrackedQueryPtr setComplete() const {
    return std::make_shared<const FTrackedQuery>(queryId_, query_, lastUse_, isActive_, true);
  }
  FTrackedQueryPtr setActiveState(bool active) const {
    return std::make_shared<const FTrackedQuery>(queryId_, query_, lastUse_, active, isComplete_);
  }
  bool isEqual(const FTrackedQuery& other) const {
    return queryId_ == other.queryId_ && query_->isEqual(*other.query_) &&
           lastUse_ == other.lastUse_ && isComplete_ == other.isComplete_ &&
           isActive_ == other.isActive_;
  }

 private:
  bool isComplete_;
  bool isActive_;
  uint64_t queryId_;
  FQuerySpecPtr query_;
  double lastUse_;
};
