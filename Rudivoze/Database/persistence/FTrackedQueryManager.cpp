/*
 * Keeps tracked queries in a tree by path, each node mapping query parameters to a record, and
 * writes changes through to the storage engine. Records are immutable, so a change makes a new one
 * that saveAndCache() stores and puts in the old one's place. Queries that load all data at a path
 * share one default record, and when complete it vouches for everything beneath. pruneOldQueries()
 * drops the least recently used inactive records and returns the forest of data to delete or keep.
 */
#include "Rudivoze/Database/persistence/FTrackedQueryManager.h"

#include <algorithm>
#include <cmath>

#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/Error.h"

FTrackedQueryManager::FTrackedQueryManager(FStorageEngine* storageEngine,
                                           std::shared_ptr<const FClock> clock)
    : storageEngine_(storageEngine), clock_(std::move(clock)) {
  const double now = clock_->currentTime();
  for (FTrackedQueryPtr query : storageEngine_->loadTrackedQueries()) {
    // New ids start above the highest stored one: with 3 and 7 on disk, the next new query gets 8.
    currentQueryId_ = std::max(currentQueryId_, query->queryId() + 1);
    // Nothing listens yet, and an active mark left on disk would keep the query out of pruning
    // with no listener behind it.
    if (query->isActive()) {
      query = query->setActiveState(false)->updateLastUse(now);
      FFDebug("I-RDB081001", "Setting active query %lu from previous app start inactive",
              static_cast<unsigned long>(query->queryId()));
      storageEngine_->saveTrackedQuery(*query);
    }
    cacheTrackedQuery(query);
  }
}

// Maps queries that load all data to the path's default query, so they find the same record
// whatever their other parameters.
FQuerySpecPtr FTrackedQueryManager::normalizeQuery(const FQuerySpecPtr& query) {
  return query->loadsAllData() ? FQuerySpec::defaultQueryAtPath(query->path()) : query;
}

void FTrackedQueryManager::cacheTrackedQuery(const FTrackedQueryPtr& query) {
  const FPath& path = *query->query()->path();
  const QueriesAtPath* existing = trackedQueryTree_.valueAtPath(path);
  QueriesAtPath map = existing ? *existing : nullptr;
  if (!map) {
    map = std::make_shared<QueriesAtPath::element_type>();
    // The tree changes only for the first query at a path; after that the shared map is updated in
    // place.
    trackedQueryTree_ = trackedQueryTree_.setValue(map, path);
  }
  (*map)[query->query()->params()] = query;
}

void FTrackedQueryManager::saveAndCache(const FTrackedQueryPtr& query) {
  storageEngine_->saveTrackedQuery(*query);
  cacheTrackedQuery(query);
}

FTrackedQueryPtr FTrackedQueryManager::findTrackedQuery(const FQuerySpecPtr& query) const {
  FQuerySpecPtr normalized = normalizeQuery(query);
  const QueriesAtPath* map = trackedQueryTree_.valueAtPath(*normalized->path());
  if (!map || !*map) return nullptr;
  auto it = (*map)->find(normalized->params());
  return it == (*map)->end() ? nullptr : it->second;
}

void FTrackedQueryManager::removeTrackedQuery(const FQuerySpecPtr& query) {
  FQuerySpecPtr normalized = normalizeQuery(query);
  FTrackedQueryPtr found = findTrackedQuery(normalized);
  if (!found) return;
  storageEngine_->removeTrackedQuery(found->queryId());
  // The find above proved that the map exists. It stays in the tree even when its last entry goes,
  // so readers must cope with an empty map.
  const QueriesAtPath* map = trackedQueryTree_.valueAtPath(*normalized->path());
  (*map)->erase(normalized->params());
}

void FTrackedQueryManager::setQueryActive(bool active, const FQuerySpecPtr& query) {
  FQuerySpecPtr normalized = normalizeQuery(query);
  FTrackedQueryPtr found = findTrackedQuery(normalized);
  const double now = clock_->currentTime();
  FTrackedQueryPtr updated;
  if (found) {
    // Last use moves on deactivation too, so a query's age counts from when it stopped being
    // listened to; completeness is carried over.
    updated = found->updateLastUse(now)->setActiveState(active);
  } else {
    updated = std::make_shared<const FTrackedQuery>(currentQueryId_++, normalized, now, active);
  }
  saveAndCache(updated);
}

void FTrackedQueryManager::setQueryComplete(const FQuerySpecPtr& query) {
  FTrackedQueryPtr found = findTrackedQuery(query);
  if (!found) {
    FFWarn("I-RDB081002", "Trying to set a query complete that is not tracked!");
    return;
  }
  if (!found->isComplete()) saveAndCache(found->setComplete());
}

void FTrackedQueryManager::setQueriesCompleteAtPath(const FPath& path) {
  // Collected first, so the maps are not written to while they are walked.
  std::vector<FTrackedQueryPtr> toComplete;
  trackedQueryTree_.subtreeAtPath(path).forEach([&](const FPathPtr&, const QueriesAtPath& map) {
    for (const auto& [params, query] : *map) {
      if (!query->isComplete()) toComplete.push_back(query);
    }
  });
  for (const FTrackedQueryPtr& query : toComplete) saveAndCache(query->setComplete());
}

void FTrackedQueryManager::forgetCompleteness() {
  std::vector<FTrackedQueryPtr> complete;
  trackedQueryTree_.forEach([&](const FPathPtr&, const QueriesAtPath& map) {
    for (const auto& [params, query] : *map) {
      if (query->isComplete()) complete.push_back(query);
    }
  });
  for (const FTrackedQueryPtr& query : complete) {
    // FTrackedQuery has no operation that clears completeness, so the record is rebuilt with its
    // other fields unchanged.
    saveAndCache(std::make_shared<const FTrackedQuery>(query->queryId(), query->query(),
                                                       query->lastUse(), query->isActive(), false));
  }
}

bool FTrackedQueryManager::isQueryComplete(const FQuerySpecPtr& query) const {
  if (isIncludedInDefaultCompleteQuery(query)) return true;
  // Its record would be the default one at this very path, which the check above has already found
  // missing or incomplete.
  if (query->loadsAllData()) return false;
  FTrackedQueryPtr found = findTrackedQuery(query);
  return found && found->isComplete();
}

namespace {
// Tests the default query at the nodes from the root down to and including the path; a map may
// hold only filtered queries, or nothing.
template <class P>
bool defaultOnPath(const FImmutableTree<FTrackedQueryManager::QueriesAtPath>& tree,
                   const FPath& path, P&& predicate) {
  return tree.rootMostValueOnPath(path, [&](const FTrackedQueryManager::QueriesAtPath& map) {
    auto it = map->find(FQueryParams::defaultInstance());
    return it != map->end() && predicate(*it->second);
  }) != nullptr;
}
}  // namespace

bool FTrackedQueryManager::isIncludedInDefaultCompleteQuery(const FQuerySpecPtr& query) const {
  return defaultOnPath(trackedQueryTree_, *query->path(),
                       [](const FTrackedQuery& q) { return q.isComplete(); });
}

bool FTrackedQueryManager::hasActiveDefaultQueryAtPath(const FPath& path) const {
  return defaultOnPath(trackedQueryTree_, path,
                       [](const FTrackedQuery& q) { return q.isActive(); });
}

void FTrackedQueryManager::ensureCompleteTrackedQueryAtPath(const FPathPtr& path) {
  FQuerySpecPtr query = FQuerySpec::defaultQueryAtPath(path);
  if (isIncludedInDefaultCompleteQuery(query)) return;
  FTrackedQueryPtr found = findTrackedQuery(query);
  if (found) {
    saveAndCache(found->setComplete());
  } else {
    // Created inactive, so it can be pruned like other unused queries, with its age counted from
    // now.
    saveAndCache(std::make_shared<const FTrackedQuery>(currentQueryId_++, query,
                                                       clock_->currentTime(), false, true));
  }
}

uint64_t FTrackedQueryManager::numberOfQueriesToPrune(const FCachePolicy& policy,
                                                      uint64_t prunableCount) {
  const float percent = policy.percentOfQueriesToPruneAtOnce();
  const uint64_t maxToKeep = policy.maxNumberOfQueriesToKeep();
  const auto byPercent =
      static_cast<uint64_t>(std::ceil(percent * static_cast<float>(prunableCount)));
  // Taking the maximum first keeps the unsigned subtraction from wrapping when there are fewer
  // queries than may be kept.
  const uint64_t overMax = std::max(prunableCount, maxToKeep) - maxToKeep;
  // With 1200 prunable, 1000 to keep and a share of 0.25, 200 are over the limit and the share is
  // 300, so 300 go. With 10 prunable, the share of 2.5 rounds up and 3 go, though the limit is not
  // reached.
  return std::max(overMax, byPercent);
}

FPruneForest FTrackedQueryManager::pruneOldQueries(const FCachePolicy& policy) {
  std::vector<FTrackedQueryPtr> prunable, active;
  trackedQueryTree_.forEach([&](const FPathPtr&, const QueriesAtPath& map) {
    for (const auto& [params, query] : *map)
      (query->isActive() ? active : prunable).push_back(query);
  });
  std::stable_sort(prunable.begin(), prunable.end(),
                   [](const FTrackedQueryPtr& a, const FTrackedQueryPtr& b) {
                     return a->lastUse() < b->lastUse();
                   });
  FPruneForest forest = FPruneForest::empty();
  // The cap keeps the loop inside the list should the policy's share exceed 1.
  const uint64_t toPrune =
      std::min<uint64_t>(numberOfQueriesToPrune(policy, prunable.size()), prunable.size());
  for (uint64_t i = 0; i < toPrune; ++i) {
    // All prunes come before the first keep, because prunePath() raises on a kept path while
    // keepPath() may override a prune. If a is pruned and a/b is still tracked, a/b is kept and
    // the rest under a is marked to go.
    forest = forest.prunePath(*prunable[i]->query()->path());
    // The record leaves memory here, so the returned forest is what still tells the caller which
    // data to delete.
    removeTrackedQuery(prunable[i]->query());
  }
  for (uint64_t i = toPrune; i < prunable.size(); ++i) {
    forest = forest.keepPath(*prunable[i]->query()->path());
  }
  for (const FTrackedQueryPtr& query : active) forest = forest.keepPath(*query->query()->path());
  return forest;
}

uint64_t FTrackedQueryManager::numberOfPrunableQueries() const {
  uint64_t count = 0;
  trackedQueryTree_.forEach([&](const FPathPtr&, const QueriesAtPath& map) {
    for (const auto& [params, query] : *map) count += query->isActive() ? 0 : 1;
  });
  return count;
}

std::set<uint64_t> FTrackedQueryManager::filteredQueryIdsAtPath(const FPath& path) const {
  std::set<uint64_t> ids;
  const QueriesAtPath* map = trackedQueryTree_.valueAtPath(path);
  if (map && *map) {
    for (const auto& [params, query] : **map) {
      if (!query->query()->loadsAllData()) ids.insert(query->queryId());
    }
  }
  return ids;
}

// Joins the keys recorded for filtered queries with direct children whose own default query is
// complete: recorded keys a and b plus a complete default query at child c give a, b and c.
std::set<std::string> FTrackedQueryManager::knownCompleteChildrenAtPath(const FPath& path) const {
  std::set<std::string> keys;
  for (uint64_t id : filteredQueryIdsAtPath(path)) {
    std::set<std::string> tracked = storageEngine_->trackedQueryKeysForQuery(id);
    keys.insert(tracked.begin(), tracked.end());
  }
  trackedQueryTree_.subtreeAtPath(path).children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const FImmutableTree<QueriesAtPath>& child, bool*) {
        const QueriesAtPath* map = child.value();
        if (!map) return;
        auto it = (*map)->find(FQueryParams::defaultInstance());
        if (it != (*map)->end() && it->second->isComplete()) keys.insert(key);
      });
  return keys;
}

void FTrackedQueryManager::verifyCache() const {
  std::vector<FTrackedQueryPtr> stored = storageEngine_->loadTrackedQueries();
  std::vector<FTrackedQueryPtr> inMemory;
  trackedQueryTree_.forEach([&](const FPathPtr&, const QueriesAtPath& map) {
    for (const auto& [params, query] : *map) inMemory.push_back(query);
  });
  auto byId = [](const FTrackedQueryPtr& a, const FTrackedQueryPtr& b) {
    return a->queryId() < b->queryId();
  };
  // Load order and tree order need not agree, so both lists are sorted by id and then compared
  // pair by pair.
  std::sort(stored.begin(), stored.end(), byId);
  std::sort(inMemory.begin(), inMemory.end(), byId);
  bool same = stored.size() == inMemory.size();
  for (size_t i = 0; same && i < stored.size(); ++i) same = stored[i]->isEqual(*inMemory[i]);
  if (!same) {
    os::raise(os::kInternalInconsistencyException,
              "Tracked queries and queries stored on disk don't match");
  }
}
