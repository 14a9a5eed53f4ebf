// APMSequenceTimestampsCache: for one audience, the times at which each of its
// sequence filters matched during one bundling run, in the order added.
//
// What a caller may rely on:
//  - addTimestamp() appends unless the last time held for the filter has the
//    same whole second; an earlier time than the last is still added (with a
//    warning, 42000).
//  - sequenceFilterResultTimestamps(): one message per filter, in ascending
//    filter ID order, its times sorted ascending and truncated to seconds.
// One thread (the worker queue).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "measurement/store/APMPBSequenceFilterResultTimestamp.h"

class APMSequenceTimestampsCache {
 public:
  static std::shared_ptr<APMSequenceTimestampsCache> initWithAudienceID(
      std::optional<int32_t> audienceID);

  int32_t audienceID() const { return audienceID_; }
  std::optional<std::vector<double>> sequenceTimestampsForFilterID(
      std::optional<int32_t> filterID) const;
  void addTimestamp(double timestamp, std::optional<int32_t> filterID);
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> sequenceFilterResultTimestamps()
      const;

  explicit APMSequenceTimestampsCache(int32_t audienceID) : audienceID_(audienceID) {}

 private:
  int32_t audienceID_;
  std::map<int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
};

// The caches of one bundling run, by audience ID.
using APMSequenceTimestampsCacheMap =
    std::map<int32_t, std::shared_ptr<APMSequenceTimestampsCache>>;
