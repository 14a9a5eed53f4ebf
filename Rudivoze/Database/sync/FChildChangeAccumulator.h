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
  std::vector<FChangePtr> changes() const;

 private:
  std::unordered_map<std::string, FChangePtr> changeMap_;
};
