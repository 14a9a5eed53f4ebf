/*
 * Measures how long ad units are on screen and logs one event per unit plus one for the whole time
 * any unit was showing. Begin and end calls keep a count and a start time per ad unit ID, and all
 * of that state is touched only on one serial queue. Screen changes, the engagement timer and
 * resigning active flush the time so far and restart the clocks; becoming active restarts them
 * without logging. Methods that wait on the queue must not be called from a block already running
 * on it.
 */
#include "measurement/engine/APMAdExposureReporter.h"

#include <cmath>

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMValue.h"

namespace {

const auto& exposureMonitor() {
  return APMMonitor::shared();
}

// Whole milliseconds, cut towards zero: 10.0 to 12.3456 gives 2345. The limits are 2^63 and its
// negative, since casting a double outside int64_t is undefined. The negated comparisons also
// catch NaN, which answers INT64_MAX.
int64_t exposureMillis(double endTime, double startTime) {
  const double ms = std::trunc((endTime - startTime) * 1000.0);
  if (!(ms < 9.2233720368547758e18)) return INT64_MAX;
  if (!(ms > -9.2233720368547758e18)) return INT64_MIN;
  return static_cast<int64_t>(ms);
}

}  // namespace

// Keeps only a pointer to `screens`, which must outlive this object.
APMAdExposureReporter::APMAdExposureReporter(const APMScreenState& screens)
    : screens_(&screens),
      queue_(os::dispatch::Queue::serial("APMAdExposureReporter")),
      adExposureStartTime_(currentTime()) {
  // The callback holds a bare `this`, so the destructor has to remove the observer.
  engagementObserver_ = os::NotificationCenter::defaultCenter().addObserver(
      kAPMSessionReporterEngagementTimerDidFire, nullptr, nullptr,
      [this](const os::Notification& n) { handleEngagementTimer(n); });
}

APMAdExposureReporter::~APMAdExposureReporter() {
  os::NotificationCenter::defaultCenter().removeObserver(engagementObserver_);
}

double APMAdExposureReporter::currentTime() {
  return os::dispatch::uptime();
}

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    exposureMonitor()->logWithLevel(
        4, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // Taken before queueing, so time spent waiting for the queue still counts as exposure.
  const double begin = currentTime();
  // The block may run after the reporter is gone, and then does nothing. This needs the object to
  // be owned by a shared_ptr; otherwise the weak pointer is empty and the call has no effect.
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  queue_->async([weak, adUnitID, begin] {
    auto self = weak.lock();
    if (!self) return;
    if (self->adUnitCounts_.size() >= 100) {
      exposureMonitor()->logWithLevel(
          4, 1002, "Reached limit on ad units. Ignoring ad unit with ID", adUnitID);
      return;
    }
    // The first unit showing starts the overall clock. Example without flushes: A begins at 10 s,
    // B at 12 s, A ends at 15 s, B at 20 s; this logs 5000 ms for A, 8000 for B and 10000 overall.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = begin;
    auto [it, inserted] = self->adUnitCounts_.try_emplace(adUnitID, 0);
    // A repeated begin only raises the count and keeps the first start time.
    if (inserted) self->adUnitStartTimes_[adUnitID] = begin;
    ++it->second;
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    exposureMonitor()->logWithLevel(
        4, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double end = currentTime();
  const APMObjectMap parameters = screens_->screenParameters();
  // Capturing by reference is fine here because sync() returns only after the block has run.
  queue_->sync([this, &adUnitID, end, &parameters] {
    auto it = adUnitCounts_.find(adUnitID);
    if (it == adUnitCounts_.end()) {
      exposureMonitor()->logWithLevel(4, 1004, "Unknown ad unit. Ignoring ad unit with ID",
                                      adUnitID);
      return;
    }
    // Nested begins are still open, so only the last matching end logs: begin, begin, end, end
    // gives one event from the first begin to the last end.
    if (it->second >= 2) {
      --it->second;
      return;
    }
    // Must come before the erasures, because the start time is looked up in adUnitStartTimes_.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, end, parameters);
    adUnitCounts_.erase(it);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueueWithEndTime(end, parameters);
      adExposureStartTime_ = end;
    }
  });
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(const APMObjectMap& parameters) {
  const double now = currentTime();
  queue_->sync(
      [this, now, &parameters] { logExposureEventsOnSerialQueueWithEndTime(now, parameters); });
}

// Logs the time so far for each open unit, then overall, and restarts the clocks so that the next
// event covers only what follows. The clocks move even when an event was not logged, so a span
// under a second is dropped, not carried over. Counts stay as they are, and later end calls still
// match.
void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(
    double endTime, const APMObjectMap& parameters) {
  for (const auto& [id, count] : adUnitCounts_) {
    logAdUnitExposureEventOnSerialQueueWithID(id, endTime, parameters);
  }
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, parameters);
  updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With no unit showing there is nothing to restart; the next begin sets the overall start
  // itself.
  if (adUnitCounts_.empty()) return;
  for (auto& [id, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(
    double endTime, const APMObjectMap& parameters) {
  if (!reportingEnabled_) {
    exposureMonitor()->logWithLevel(4, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!appIsActive()) {
    exposureMonitor()->logWithLevel(7, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  const int64_t ms = exposureMillis(endTime, adExposureStartTime_);
  // The cut to whole milliseconds comes first, so 999.9 ms counts as 999 and is skipped, while
  // 1000 is logged. Negative spans are skipped too.
  if (ms <= 999) {
    exposureMonitor()->logWithLevel(7, 1006,
                                    "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  // Works on a copy, since the same parameters serve every event of a flush. The keys set here
  // replace any of the same name.
  APMObjectMap event = parameters;
  event["_xt"] = APMInt64Object(ms);
  APMEngineLink::logEvent("am", "_xa", event);
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(
    const std::string& adUnitID, double endTime, const APMObjectMap& parameters) {
  if (!reportingEnabled_) {
    exposureMonitor()->logWithLevel(4, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    exposureMonitor()->logWithLevel(4, 1008,
                                    "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!appIsActive()) {
    exposureMonitor()->logWithLevel(7, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  // An ID without a start time gets a span of 0 and is dropped by the check below.
  const int64_t ms =
      exposureMillis(endTime, start == adUnitStartTimes_.end() ? endTime : start->second);
  if (ms <= 999) {
    exposureMonitor()->logWithLevel(
        7, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  APMObjectMap event = parameters;
  event["_ai"] = APMObject(adUnitID);
  event["_xt"] = APMInt64Object(ms);
  APMEngineLink::logEvent("am", "_xu", event);
}

// The time up to now was spent on the previous screen, so its parameters go with the events.
// Without a previous screen nothing is flushed and the clocks run on.
void APMAdExposureReporter::handleScreenDidChangeFromScreen(const APMScreenPtr& previous,
                                                            const APMScreenPtr&) {
  if (!previous) return;
  logExposureEventsWithScreenParameters(APMScreenParameters(*previous));
}

void APMAdExposureReporter::handleEngagementTimer(const os::Notification&) {
  logExposureEventsWithScreenParameters(screens_->screenParameters());
}

// Moves the start times to now, so that time spent inactive is not counted as exposure.
void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double now = currentTime();
  queue_->sync([this, now] { updateStartTimesOnSerialQueue(now); });
}

// Has to run while appIsActive() still answers true, or both events are dropped and the clocks
// restart anyway. A missing screen, or one without parameters, falls back to the current screen
// parameters.
void APMAdExposureReporter::handleAppWillResignActiveWithScreen(const APMScreenPtr& screen) {
  APMObjectMap parameters;
  if (screen) parameters = APMScreenParameters(*screen);
  if (parameters.empty()) parameters = screens_->screenParameters();
  logExposureEventsWithScreenParameters(parameters);
}
