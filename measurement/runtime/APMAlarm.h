// APMAlarm: a named one-shot timer that runs a block on a given queue after a
// delay. Scheduling again replaces the pending block, so a timer holds at most
// one.
//
// What a caller may rely on:
//  - runAfterDelay() cancels any pending block, records now + delay as
//    scheduledTimestamp() and fires once on the queue (no leeway): it logs
//    "<name> fired" (2001), becomes idle, then runs the block, which may
//    schedule the timer again. An empty block is refused (2000).
//  - A negative or NaN delay fires at once; a delay beyond what the clock
//    represents is capped at kAPMAlarmMaxDelay seconds, never overflowed.
//  - cancel() on an idle timer does nothing; otherwise it logs (2003) and the
//    pending block never runs. Destroying the timer cancels it.
//  - Time is the dispatch clock's (virtual in tests). The delay is measured on
//    its monotonic time: a jump of the wall clock does not move the due time.
//  - Schedule and cancel from one thread at a time (the timer's queue);
//    thread-safe for reading.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

// About 95 years: the longest delay the timer schedules.
inline constexpr double kAPMAlarmMaxDelay = 3.0e9;

class APMAlarm {
 public:
  // An empty name gives "Timer".
  APMAlarm(os::dispatch::QueuePtr queue, std::string name);
  ~APMAlarm();
  APMAlarm(const APMAlarm&) = delete;
  APMAlarm& operator=(const APMAlarm&) = delete;

  void runAfterDelay(double delay, std::function<void()> block);
  void cancel();
  bool hasActiveTimer() const;
  std::optional<os::Date> scheduledTimestamp() const;
  const std::string& name() const { return name_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
  const std::string name_;
};
