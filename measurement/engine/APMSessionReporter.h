// APMSessionReporter: decides when a measurement session starts and how long
// the user was engaged with the app in the foreground. It logs "_s" (session
// start, with "_sid" and "_sno") and "_e" (engagement, "_et" milliseconds),
// keeps the internal user properties "_sid" and "_sno", and keeps its state
// in the persisted configuration so that a session survives a restart.
//
// What a caller may rely on:
//  - Two clocks, never mixed: session expiry, "_sid" and the stored activity
//    time use the wall clock; engagement uses the dispatch clock's uptime, so
//    a change of the wall clock never counts as engagement.
//  - A session expires when the wall clock is more than the timeout (default
//    1800 s) away from the last session activity, in either direction.
//  - The app counts as active when screen tracking (the APMScreenState the
//    reporter is made with) says so. Screen
//    tracking forwards activation, resignation and screen changes; the engine
//    switches reporting and asks expiry, extension and properties from its
//    worker queue; the timers ("Session timer", "Engagement timer") fire on
//    the main queue and hold the reporter weakly.
//  - With reporting off a session start still counts the session number and
//    consumes the pending start, but logs nothing and sets no property.
//  - Starts from the main queue (activation, the session timer) and from the
//    engine's queue (startSessionIfExpired) exclude each other: each session
//    is counted once, by the start that opened it, and a start that finds the
//    session already opened by the other counts nothing and logs nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "measurement/engine/APMScreen.h"

class APMAlarm;
class APMEvent;
class APMPersistedConfig;
class APMUserAttribute;

inline constexpr const char* kAPMSessionReporterEngagementTimerDidFire =
    "kAPMSessionReporterEngagementTimerDidFire";

class APMSessionReporter : public std::enable_shared_from_this<APMSessionReporter> {
 public:
  APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig,
                     std::shared_ptr<const APMScreenState> screens);
  ~APMSessionReporter();

  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const { return reportingEnabled_; }
  void setMinimumSessionInterval(double seconds);
  void setTimeoutSessionInterval(double seconds);
  double minimumSessionInterval() const { return minimumSessionInterval_; }
  double timeoutSessionInterval() const { return timeoutSessionInterval_; }

  bool shouldStartNewSession() const;
  bool isSessionExpired() const;
  bool extendSession();
  std::shared_ptr<APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) const;
  std::shared_ptr<APMUserAttribute> sessionNumberProperty() const;
  // Starts the pending session (the app must be active): counts it and, with
  // reporting on, logs "_s" and sets "_sid" and "_sno". Nothing happens when
  // no start is pending any more.
  void logSessionStartEvent();
  // The engine's start on its own queue: when the session has expired, counts
  // a new session and answers its number; otherwise changes nothing.
  std::optional<int64_t> startSessionIfExpired();
  void logUserEngagementEvent();
  void logUserEngagementEventWithScreen(const APMScreenPtr& screen, bool isRedundant);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const APMScreenPtr& screen);
  void handleScreenDidChangeFromScreen(const APMScreenPtr& previous, const APMScreenPtr& screen);
  void rescheduleSessionStartTimer();
  void rescheduleUserEngagementTimer();
  static double currentUptime();
  static double currentClockTime();
  double incurredEngagementTime() const;
  int64_t cutFreerideEngagementTimeMillis();
  void updatePropertiesForNewSessionStart();
  void setSessionID(const APMObject& sessionID, const APMObject& sessionNumber);

  // Tests: whether each timer has something scheduled.
  bool isSessionTimerScheduled() const;
  bool isEngagementTimerScheduled() const;

 private:
  bool appIsActive() const;
  // With sessionMutex_ held: consumes the pending start and counts the
  // session, answering its number; nothing when the app is not active or no
  // start is pending.
  std::optional<int64_t> claimPendingSessionStartLocked();
  void reportSessionStart(int64_t number);

  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<const APMScreenState> screens_;
  std::unique_ptr<APMAlarm> sessionStartTimer_;
  std::unique_ptr<APMAlarm> userEngagementTimer_;
  mutable std::mutex mutex_;
  // Held while a session start is decided and counted, so that the main
  // queue and the engine's queue never both count one session.
  std::mutex sessionMutex_;
  double engagementStartUptime_ = 0;
  double freerideEngagementStartUptime_ = 0;
  std::atomic<bool> reportingEnabled_{false};
  std::atomic<double> minimumSessionInterval_{0};
  std::atomic<double> timeoutSessionInterval_{0};
};

// An "_s" event for a session started at `timestamp` (wall clock) with the
// given session number (or none).
std::shared_ptr<APMEvent> APMSessionStartEvent(std::optional<int64_t> sessionNumber,
                                               double timestamp);
