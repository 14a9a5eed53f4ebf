/*
 * Tracks measurement sessions and foreground engagement and logs the events for both. Activation
 * marks a start as pending when the last session has expired; the start is then claimed at once or
 * by the session timer, and reported if reporting is on. startSessionIfExpired() opens a session
 * without that pending step. sessionMutex_ makes deciding and counting a start one step, while
 * mutex_ guards the two uptime marks that engagement is measured from. An engagement event also
 * renews the session's activity time and arms the engagement timer again.
 */
#include "measurement/engine/APMSessionReporter.h"

#include <cmath>

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMAlarm.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMUserAttribute.h"
#include "measurement/store/APMValue.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"

namespace {

const auto& sessionLog() {
  return APMMonitor::shared();
}

std::shared_ptr<APMRemoteConfig> sessionSettings() {
  return APMMeasurement::remoteConfig();
}

// Seconds to whole milliseconds, cut toward zero, saturating.
int64_t millis(double seconds) {
  // 1.2345 s becomes 1234. The bounds are 2^63 and -2^63, written as doubles because INT64_MAX has
  // no exact double. The negated comparisons also catch NaN, which ends up as INT64_MAX instead of
  // reaching an undefined cast.
  const double ms = std::trunc(seconds * 1000.0);
  if (!(ms < 9.2233720368547758e18)) return INT64_MAX;
  if (!(ms > -9.2233720368547758e18)) return INT64_MIN;
  return static_cast<int64_t>(ms);
}

// Goes through millis() and so shares its saturation: 1700000000.9 becomes 1700000000900 and then
// 1700000000.
int64_t wholeSeconds(double seconds) {
  return millis(seconds) / 1000;
}

}  // namespace

// Only builds the event; counting the session is left to the caller. "_sid" depends on the remote
// setting, "_sno" on whether a number was passed.
std::shared_ptr<APMEvent> APMSessionStartEvent(std::optional<int64_t> sessionNumber,
                                               double timestamp) {
  APMObjectMap parameters;
  if (sessionSettings()->sessionIDEnabled())
    parameters["_sid"] = APMInt64Object(wholeSeconds(timestamp));
  if (sessionNumber) parameters["_sno"] = APMInt64Object(*sessionNumber);
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters);
}

APMSessionReporter::APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig,
                                       std::shared_ptr<const APMScreenState> screens)
    : persistedConfig_(std::move(persistedConfig)), screens_(std::move(screens)) {
  // The timeout has to be set before shouldStartNewSession() is asked below, because the expiry
  // check compares against it.
  minimumSessionInterval_ = sessionSettings()->sessionDefaultMinimumInterval();
  timeoutSessionInterval_ = sessionSettings()->sessionDefaultTimeoutInterval();
  engagementStartUptime_ = freerideEngagementStartUptime_ = currentUptime();
  // Replaces whatever pending flag an earlier run stored. If the app is not active yet the flag
  // becomes false, and handleAppDidBecomeActive() decides again.
  persistedConfig_->setStartNewSession(shouldStartNewSession());
  persistedConfig_->setEngagementTimeBeforeSessionStart(0.0);
  // The timers are only created here. Arming them must wait until construction is over, since
  // weak_from_this() is still empty in a constructor.
  sessionStartTimer_ = std::make_unique<APMAlarm>(os::dispatch::Queue::main(), "Session timer");
  userEngagementTimer_ =
      std::make_unique<APMAlarm>(os::dispatch::Queue::main(), "Engagement timer");
}

APMSessionReporter::~APMSessionReporter() {
  sessionStartTimer_->cancel();
  userEngagementTimer_->cancel();
}

// Without a screen state the app counts as inactive, so no pending start is claimed and no
// engagement is logged.
bool APMSessionReporter::appIsActive() const {
  return screens_ && screens_->isAppActive();
}

double APMSessionReporter::currentUptime() {
  return os::dispatch::uptime();
}

double APMSessionReporter::currentClockTime() {
  return os::dispatch::now();
}

// Switching off stops both timers but leaves a pending start stored, so switching on again can arm
// its timer. Timers already running are left alone, so repeated calls with true do not restart
// their waits.
void APMSessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_ = enabled;
  if (!enabled) {
    sessionStartTimer_->cancel();
    userEngagementTimer_->cancel();
    return;
  }
  if (persistedConfig_->startNewSession() && !sessionStartTimer_->hasActiveTimer()) {
    rescheduleSessionStartTimer();
  }
  if (appIsActive() && !userEngagementTimer_->hasActiveTimer()) rescheduleUserEngagementTimer();
}

void APMSessionReporter::setMinimumSessionInterval(double seconds) {
  if (seconds < 0) {
    sessionLog()->logWithLevel(
        4, 33000, "Received negative minimum session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  minimumSessionInterval_ = seconds;
  // A running wait is restarted so that it uses the new interval; without a running timer the
  // value applies at the next scheduling.
  if (persistedConfig_->startNewSession() && sessionStartTimer_->hasActiveTimer()) {
    rescheduleSessionStartTimer();
  }
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    sessionLog()->logWithLevel(
        4, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  timeoutSessionInterval_ = seconds;
}

bool APMSessionReporter::shouldStartNewSession() const {
  return appIsActive() && isSessionExpired();
}

// The comparison is strict: with a timeout of 1800 s, a gap of exactly 1800 s keeps the session. A
// clock set back by two hours gives 7200 s and expires it.
bool APMSessionReporter::isSessionExpired() const {
  return std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime()) >
         timeoutSessionInterval_;
}

// Checking and renewing under one lock keeps this from reviving a session that
// startSessionIfExpired() is just replacing. An expired session is never extended.
bool APMSessionReporter::extendSession() {
  std::lock_guard lock(sessionMutex_);
  if (!sessionSettings()->sessionBackgroundEnabled() || isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

std::shared_ptr<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(
    double timestamp) const {
  return APMUserAttribute::initWithOrigin(
      "auto", "_sid", APMValue::initWithInt64(wholeSeconds(timestamp)), timestamp);
}

std::shared_ptr<APMUserAttribute> APMSessionReporter::sessionNumberProperty() const {
  return APMUserAttribute::initWithOrigin(
      "auto", "_sno", APMValue::initWithInt64(persistedConfig_->sessionNumber()),
      currentClockTime());
}

// Callers in this file hold sessionMutex_, which protects the read and increment of the number.
// With numbering off the number stays as it is, but the pending flag is still cleared and the
// activity time renewed, so the session no longer counts as expired.
void APMSessionReporter::updatePropertiesForNewSessionStart() {
  if (sessionSettings()->sessionNumberEnabled()) {
    persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  }
  persistedConfig_->setStartNewSession(false);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

// An empty object removes the property, as handleAppDidBecomeActive() does for the old session.
// Without a linked setter nothing happens.
void APMSessionReporter::setSessionID(const APMObject& sessionID, const APMObject& sessionNumber) {
  auto link = APMEngineLink::current();
  if (!link->setInternalUserProperty) return;
  link->setInternalUserProperty(sessionID, "_sid", "auto");
  link->setInternalUserProperty(sessionNumber, "_sno", "auto");
}

std::optional<int64_t> APMSessionReporter::claimPendingSessionStartLocked() {
  // Returning here leaves the start pending, so a later activation can still claim it.
  if (!appIsActive()) {
    sessionLog()->logWithLevel(7, 33005,
                               "Session start event not logged. Application is not active");
    return std::nullopt;
  }
  // The engine's own start may have opened the session since this start was
  // decided: then there is nothing left to start.
  if (!persistedConfig_->startNewSession()) return std::nullopt;
  updatePropertiesForNewSessionStart();
  return persistedConfig_->sessionNumber();
}

// Called after sessionMutex_ is released, with the number claimed under it, so a session opened
// meanwhile cannot change what is logged. A value whose setting is off stays empty, and
// setSessionID() then clears that property.
void APMSessionReporter::reportSessionStart(int64_t number) {
  if (!reportingEnabled_) return;
  APMObjectMap parameters;
  APMObject sessionID, sessionNumber;
  if (sessionSettings()->sessionIDEnabled()) {
    sessionID = APMInt64Object(wholeSeconds(currentClockTime()));
    parameters["_sid"] = sessionID;
  }
  if (sessionSettings()->sessionNumberEnabled()) {
    sessionNumber = APMInt64Object(number);
    parameters["_sno"] = sessionNumber;
  }
  setSessionID(sessionID, sessionNumber);
  APMEngineLink::logEvent("auto", "_s", parameters);
}

void APMSessionReporter::logSessionStartEvent() {
  std::optional<int64_t> started;
  {
    std::lock_guard lock(sessionMutex_);
    started = claimPendingSessionStartLocked();
  }
  if (started) reportSessionStart(*started);
}

std::optional<int64_t> APMSessionReporter::startSessionIfExpired() {
  std::lock_guard lock(sessionMutex_);
  // Does not ask whether the app is active. Opening the session also clears a pending start, so a
  // session timer firing later finds nothing to claim.
  if (!isSessionExpired()) return std::nullopt;
  updatePropertiesForNewSessionStart();
  return persistedConfig_->sessionNumber();
}

void APMSessionReporter::logUserEngagementEvent() {
  logUserEngagementEventWithScreen(nullptr, false);
}

void APMSessionReporter::logUserEngagementEventWithScreen(const APMScreenPtr& screen,
                                                          bool isRedundant) {
  if (!appIsActive()) {
    sessionLog()->logWithLevel(7, 33006,
                               "User engagement event not logged. Application is not active");
    return;
  }
  const bool efficient = sessionSettings()->efficientEngagementReportingEnabled();
  if (reportingEnabled_) {
    // Must be measured before the marks are moved below, or "_et" would be close to zero.
    APMObjectMap parameters{{"_et", APMInt64Object(millis(incurredEngagementTime()))}};
    if (screen) {
      for (auto& [key, value] : APMScreenParameters(*screen)) parameters[key] = value;
    }
    if (efficient && isRedundant) parameters["_fr"] = APMInt64Object(1);
    APMEngineLink::logEvent("auto", "_e", parameters);
  }
  {
    std::lock_guard lock(mutex_);
    engagementStartUptime_ = currentUptime();
    // A redundant event leaves the freeride mark in place, so its time is reported again. With
    // efficient reporting and a mark at 100 s, a redundant event at 130 s carries 30000 ms with
    // "_fr", and a regular one at 160 s carries 60000 ms. With it off, every event measures from
    // the other mark.
    if (efficient && !isRedundant) freerideEngagementStartUptime_ = engagementStartUptime_;
  }
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
}

void APMSessionReporter::handleAppDidBecomeActive() {
  {
    // Moving both marks to now keeps the time spent in the background out of the next engagement
    // event.
    std::lock_guard lock(mutex_);
    engagementStartUptime_ = freerideEngagementStartUptime_ = currentUptime();
  }
  rescheduleUserEngagementTimer();
  const bool immediate = sessionSettings()->sessionImmediateStartEnabled();
  bool pending;
  std::optional<int64_t> started;
  {
    // Deciding, removing the old session's properties and (for an immediate
    // start) counting the new session happen as one step, so that a start
    // the engine makes on its queue meanwhile is either seen or excluded.
    std::lock_guard lock(sessionMutex_);
    if (shouldStartNewSession()) {
      persistedConfig_->setStartNewSession(true);
      persistedConfig_->setEngagementTimeBeforeSessionStart(0.0);
    }
    // Also true for a start left over from an earlier activation, which is then taken up again
    // here.
    pending = persistedConfig_->startNewSession();
    if (pending) {
      // Runs with sessionMutex_ held, so the linked setter must not call back into a method that
      // takes this lock. Clearing first keeps events logged before the new start from carrying the
      // old session's values.
      setSessionID(APMObject(), APMObject());
      if (immediate) started = claimPendingSessionStartLocked();
    }
  }
  if (!pending) return;
  if (immediate) {
    if (started) reportSessionStart(*started);
  } else {
    rescheduleSessionStartTimer();
  }
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(const APMScreenPtr& screen) {
  logUserEngagementEventWithScreen(screen, false);
  // Has to follow the logging call, which arms this timer again.
  userEngagementTimer_->cancel();
  if (persistedConfig_->startNewSession()) {
    sessionStartTimer_->cancel();
    persistedConfig_->setEngagementTimeBeforeSessionStart(
        persistedConfig_->engagementTimeBeforeSessionStart() + incurredEngagementTime());
  }
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const APMScreenPtr& previous,
                                                         const APMScreenPtr&) {
  // Time below one second is not lost: the marks stay, so it joins the next event. After 0.6 s on
  // one screen and 0.7 s on the next, the second change logs 1.3 s under the second screen.
  if (!previous || incurredEngagementTime() < 1.0) return;
  const bool efficient = sessionSettings()->efficientEngagementReportingEnabled();
  // With both settings on, no event is logged and the time keeps running; with only the first on,
  // the event is sent as redundant.
  if (efficient && sessionSettings()->redundantEngagementRemovalEnabled()) return;
  logUserEngagementEventWithScreen(previous, efficient);
}

void APMSessionReporter::rescheduleSessionStartTimer() {
  sessionLog()->logWithLevel(7, 33002, "Scheduling session start timer");
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  // With a minimum of 10 s and 4 s already stored, the timer waits 6 s.
  sessionStartTimer_->runAfterDelay(
      minimumSessionInterval_ - persistedConfig_->engagementTimeBeforeSessionStart(), [weak] {
        if (auto self = weak.lock()) self->logSessionStartEvent();
      });
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  sessionLog()->logWithLevel(7, 33003, "Scheduling user engagement timer");
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  // This repeats through logUserEngagementEvent(), which arms the timer again. The chain ends once
  // the app is inactive, because that method then returns early.
  userEngagementTimer_->runAfterDelay(
      sessionSettings()->sessionEventUserEngagementInterval(), [weak] {
        os::NotificationCenter::defaultCenter().post(kAPMSessionReporterEngagementTimerDidFire);
        if (auto self = weak.lock()) self->logUserEngagementEvent();
      });
}

// Takes mutex_ itself, so it must not be called with that lock held. Which mark it measures from
// follows the efficient reporting setting at the time of the call.
double APMSessionReporter::incurredEngagementTime() const {
  double start;
  {
    std::lock_guard lock(mutex_);
    start = sessionSettings()->efficientEngagementReportingEnabled()
                ? freerideEngagementStartUptime_
                : engagementStartUptime_;
  }
  const double incurred = currentUptime() - start;
  if (incurred < 0) {
    sessionLog()->logWithLevel(4, 33004,
                               "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0.0;
  }
  return incurred;
}

// Hands over the engagement so far and starts the measurement anew: with the mark at 100 s and the
// uptime at 112.5 s it returns 12500, and the next event counts from 112.5 s. The other mark is
// left unchanged.
int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!sessionSettings()->efficientEngagementReportingEnabled()) {
    sessionLog()->logWithLevel(
        5, 33007, "Returning zero engagement time. Efficient engagement reporting is disabled.");
    return 0;
  }
  const double taken = incurredEngagementTime();
  {
    std::lock_guard lock(mutex_);
    freerideEngagementStartUptime_ = currentUptime();
  }
  return millis(taken);
}

bool APMSessionReporter::isSessionTimerScheduled() const {
  return sessionStartTimer_->hasActiveTimer();
}

bool APMSessionReporter::isEngagementTimerScheduled() const {
  return userEngagementTimer_->hasActiveTimer();
}
