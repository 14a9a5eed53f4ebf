/*
 * Guards the counters kept for one event name: a record is only handed out for an acceptable name
 * and non-negative counts, and the three counters advance through one shared helper that restarts
 * at 0 instead of overflowing.
 */
#include "measurement/store/APMEventAggregates.h"

#include <limits>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"

namespace {

void increment(int32_t& count, int64_t code, const char* warning) {
  // The limit is tested before adding because signed overflow is undefined in C++. At 2147483647
  // the count becomes 0, so that increment is not itself counted, and the next one gives 1.
  if (count == std::numeric_limits<int32_t>::max()) {
    APMMonitor::shared()->logWithLevel(4, code, warning);
    count = 0;
    return;
  }
  ++count;
}

}  // namespace

std::shared_ptr<APMEventAggregates> APMEventAggregates::initWithName(std::string_view name,
                                                                     int32_t lifetimeCount,
                                                                     int32_t currentBundleCount,
                                                                     int32_t currentSessionCount,
                                                                     double lastFireTimestamp) {
  if (!APMDataTypeValidator::isValidInternalEventName(APMObject(name))) return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    APMMonitor::shared()->logWithLevel(
        4, 17000, "Failed to create event aggregates object. Received negative count.");
    return nullptr;
  }
  // The sampling fields are not arguments and keep their header defaults, such as a rate of 1, so
  // code restoring a stored row must set them afterwards.
  return std::make_shared<APMEventAggregates>(std::string(name), lifetimeCount, currentBundleCount,
                                              currentSessionCount, lastFireTimestamp);
}

void APMEventAggregates::incrementLifetimeCount() {
  increment(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  increment(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
  increment(currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}
