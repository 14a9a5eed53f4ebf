// FChildChangeAccumulator: collects the child changes of one operation,
// collapsing successive changes of the same child (added then removed is
// nothing; removed then added is changed). An impossible pair raises
// "RudivozeDatabaseInternalError". changes() has no defined order.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Rudivoze/Database/sync/FChange.h"

class FChildChangeAccumulator {
 public:
  void trackChildChange(const FChangePtr& change);
  // Room for n more children's changes (a node whose children all arrive).
  void reserve(size_t n) { changeMap_.reserve(changeMap_.size() + n); }
  std::vector<FChangePtr> changes() const;

 private:
  std::unordered_map<std::string, FChangePtr> changeMap_;
};
