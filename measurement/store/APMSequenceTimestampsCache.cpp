/*
 * Collects match times per filter ID for one audience and turns them into messages. addTimestamp()
 * keeps the times as doubles in arrival order; truncation and sorting happen on a copy when the
 * messages are built, so the held lists stay as added. A missing audience ID gives no cache, and a
 * missing filter ID adds and finds nothing.
 */
#include "measurement/store/APMSequenceTimestampsCache.h"

#include <algorithm>
#include <cmath>

#include "measurement/runtime/APMMonitor.h"
#include "platform/nano/NanoRuntime.h"

namespace {

// Whole seconds toward zero, held within the 64-bit range.
int64_t wholeSeconds(double t) {
  if (!std::isfinite(t)) return 0;
  // Casting a double outside the int64_t range is undefined, so values near the limit of about
  // 9.22e18 are clamped first; -1.9 becomes -1.
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

}  // namespace

std::shared_ptr<APMSequenceTimestampsCache> APMSequenceTimestampsCache::initWithAudienceID(
    std::optional<int32_t> audienceID) {
  if (!audienceID) return nullptr;
  return std::make_shared<APMSequenceTimestampsCache>(*audienceID);
}

std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::optional<int32_t> filterID) const {
  if (!filterID) return std::nullopt;
  auto found = allSequenceTimestampsByFilterID_.find(*filterID);
  if (found == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return found->second;
}

void APMSequenceTimestampsCache::addTimestamp(double timestamp, std::optional<int32_t> filterID) {
  if (!filterID) return;
  auto& list = allSequenceTimestampsByFilterID_[*filterID];
  if (!list.empty()) {
    if (list.back() > timestamp) {
      APMMonitor::shared()->logWithLevel(
          4, 42000, "Adding a sequence timestamp less than the last added timestamp");
    }
    // Only the last time is compared: after 10.2, 10.9 is dropped and 11.0 added, and a later 10.5
    // is added too, so second 10 can appear twice in the message.
    if (wholeSeconds(list.back()) == wholeSeconds(timestamp)) return;
  }
  list.push_back(timestamp);
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> out;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    auto message = APMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NanoSetInt32(message.get(), APMPBSequenceFilterResultTimestamp::kFilterId, filterID);
    if (!times.empty()) {
      std::vector<int64_t> sorted;
      for (double t : times) sorted.push_back(wholeSeconds(t));
      std::sort(sorted.begin(), sorted.end());
      std::vector<NanoObject> items(sorted.begin(), sorted.end());
      NanoSetRepeated(message.get(), APMPBSequenceFilterResultTimestamp::kEvalTimestamps, items);
    }
    out.push_back(std::move(message));
  }
  return out;
}
