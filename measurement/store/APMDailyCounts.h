// APMDailyCounts: the events, public events, conversions, error events and
// real-time events counted on one day (the engine's day number: seconds since
// 1970 less the installation's midnight offset, divided by 86400, floored).
//
// What a caller may rely on:
//  - Each counting operation given another day (later or earlier) than the
//    stored one starts the counts afresh with only the event at hand; the
//    same day adds to them. An error event also counts as an event; a
//    real-time count does not.
//  - decrementAllEventsCount() never goes below 0; resetWithNewDay() zeroes
//    every count.
//  - A count that holds the largest 32-bit value stays there.
// Made, changed and stored within one step on the worker queue.
#pragma once

#include <cstdint>
#include <memory>

class APMDailyCounts {
 public:
  static std::shared_ptr<APMDailyCounts> initWithDay(int32_t day, int32_t conversionsCount,
                                                     int32_t allEventsCount,
                                                     int32_t publicEventsCount,
                                                     int32_t errorEventsCount,
                                                     int32_t realtimeCount);

  void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion);
  void incrementErrorEventsCountForCurrentDay(int32_t day);
  void incrementRealtimeCountsForCurrentDay(int32_t day);
  void decrementAllEventsCount();
  void resetWithNewDay(int32_t day);

  int32_t day() const { return day_; }
  int32_t conversionsCount() const { return conversionsCount_; }
  int32_t allEventsCount() const { return allEventsCount_; }
  int32_t publicEventsCount() const { return publicEventsCount_; }
  int32_t errorEventsCount() const { return errorEventsCount_; }
  int32_t realtimeCount() const { return realtimeCount_; }

  APMDailyCounts(int32_t day, int32_t conversions, int32_t all, int32_t publicEvents,
                 int32_t errors, int32_t realtime)
      : day_(day),
        conversionsCount_(conversions),
        allEventsCount_(all),
        publicEventsCount_(publicEvents),
        errorEventsCount_(errors),
        realtimeCount_(realtime) {}

 private:
  int32_t day_;
  int32_t conversionsCount_;
  int32_t allEventsCount_;
  int32_t publicEventsCount_;
  int32_t errorEventsCount_;
  int32_t realtimeCount_;
};
