// FCachePolicy: when the on-disk cache is checked and pruned.
// FLRUCachePolicy prunes least-recently-used queries once the server cache
// exceeds its size or more than 1000 prunable queries exist, checking every
// 1001st server update; FNoCachePolicy never prunes.
#pragma once

#include <cstdint>
#include <limits>

class FCachePolicy {
 public:
  virtual ~FCachePolicy() = default;
  virtual bool shouldPruneCacheWithSize(uint64_t cacheSize,
                                        uint64_t numberOfTrackedQueries) const = 0;
  virtual bool shouldCheckCacheSize(uint64_t serverUpdatesSinceLastCheck) const = 0;
  virtual float percentOfQueriesToPruneAtOnce() const = 0;
  virtual uint64_t maxNumberOfQueriesToKeep() const = 0;
};

class FLRUCachePolicy : public FCachePolicy {
 public:
  explicit FLRUCachePolicy(uint64_t maxSize) : maxSize_(maxSize) {}
  uint64_t maxSize() const { return maxSize_; }
  bool shouldPruneCacheWithSize(uint64_t cacheSize,
                                uint64_t numberOfTrackedQueries) const override {
    return cacheSize > maxSize_ || numberOfTrackedQueries > 1000;
  }
  bool shouldCheckCacheSize(uint64_t updates) const override { return updates > 1000; }
  float percentOfQueriesToPruneAtOnce() const override { return 0.2f; }
  uint64_t maxNumberOfQueriesToKeep() const override { return 1000; }

 private:
  uint64_t maxSize_;
};

class FNoCachePolicy : public FCachePolicy {
 public:
  bool shouldPruneCacheWithSize(uint64_t, uint64_t) const override { return false; }
  bool shouldCheckCacheSize(uint64_t) const override { return false; }
  float percentOfQueriesToPruneAtOnce() const override { return 0.0f; }
  uint64_t maxNumberOfQueriesToKeep() const override {
    return std::numeric_limits<uint64_t>::max();
  }
};
