/*
 * Each counting call compares the day passed in with day_ before it touches a number. On a
 * mismatch it overwrites all six fields at once, so counts of two days can't mix; on a match it
 * adds through countOne.
 */
#include "measurement/store/APMDailyCounts.h"

#include <limits>

namespace {

// A day cannot hold more events than a 32-bit count; the limits the engine
// compares with are far below.
void countOne(int32_t& count) {
  // The test comes before the addition because signed overflow is undefined: 2147483647 stays
  // 2147483647.
  if (count < std::numeric_limits<int32_t>::max()) ++count;
}

}  // namespace

std::shared_ptr<APMDailyCounts> APMDailyCounts::initWithDay(int32_t day, int32_t conversionsCount,
                                                            int32_t allEventsCount,
                                                            int32_t publicEventsCount,
                                                            int32_t errorEventsCount,
                                                            int32_t realtimeCount) {
  return std::make_shared<APMDailyCounts>(day, conversionsCount, allEventsCount, publicEventsCount,
                                          errorEventsCount, realtimeCount);
}

void APMDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent,
                                                  bool isConversion) {
  // With stored day 20000, a public event that is no conversion on day 19999 leaves day 19999, one
  // event, one public event and zeros elsewhere.
  if (day != day_) {
    day_ = day;
    conversionsCount_ = isConversion ? 1 : 0;
    allEventsCount_ = 1;
    publicEventsCount_ = isPublicEvent ? 1 : 0;
    errorEventsCount_ = 0;
    realtimeCount_ = 0;
    return;
  }
  if (isConversion) countOne(conversionsCount_);
  countOne(allEventsCount_);
  if (isPublicEvent) countOne(publicEventsCount_);
}

void APMDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
  if (day != day_) {
    day_ = day;
    conversionsCount_ = 0;
    // The total starts at 1 along with the error count, matching the two increments made on an
    // unchanged day.
    allEventsCount_ = 1;
    publicEventsCount_ = 0;
    errorEventsCount_ = 1;
    realtimeCount_ = 0;
    return;
  }
  countOne(allEventsCount_);
  countOne(errorEventsCount_);
}

void APMDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
  if (day != day_) {
    day_ = day;
    conversionsCount_ = 0;
    allEventsCount_ = 0;
    publicEventsCount_ = 0;
    errorEventsCount_ = 0;
    realtimeCount_ = 1;
    return;
  }
  countOne(realtimeCount_);
}

void APMDailyCounts::decrementAllEventsCount() {
  // Lowers the total alone: the day isn't compared, and the public, conversion and error counts
  // keep their values.
  if (allEventsCount_ > 0) --allEventsCount_;
}

void APMDailyCounts::resetWithNewDay(int32_t day) {
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 0;
  publicEventsCount_ = 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
}
