// APMAdExposureReporter: how long ad units are on screen, reported as "_xu"
// per ad unit and "_xa" for the time any unit was shown (origin "am"), each
// with the parameters of the screen the exposure happened on.
//
// What a caller may rely on:
//  - begin/end come from an ads component by ad unit ID (begins nest per ID;
//    at most 100 units open at once); the screen reporter that made it tells
//    it of screen changes, activation and resignation, and answers whether
//    the app is active and which screen is current (APMScreenState, which
//    must outlive it); the session reporter's engagement timer notification
//    makes it report periodically.
//  - Time is the dispatch clock's uptime, so a change of the wall clock never
//    counts, and intervals restart at each report and at activation: time
//    while the app is inactive is never reported. Exposures under a second,
//    while inactive or with reporting off are not reported.
//  - All counting runs on the reporter's serial queue "APMAdExposureReporter";
//    begin hands over asynchronously, everything else waits for the queue.
//    Any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "measurement/engine/APMScreen.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"

class APMAdExposureReporter : public std::enable_shared_from_this<APMAdExposureReporter> {
 public:
  explicit APMAdExposureReporter(const APMScreenState& screens);
  ~APMAdExposureReporter();

  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);
  void handleScreenDidChangeFromScreen(const APMScreenPtr& previous, const APMScreenPtr& screen);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const APMScreenPtr& screen);
  void handleEngagementTimer(const os::Notification& notification);

  bool isReportingEnabled() const { return reportingEnabled_; }
  void setReportingEnabled(bool enabled) { reportingEnabled_ = enabled; }
  // Seconds of the dispatch clock's uptime.
  static double currentTime();

 private:
  void updateStartTimesOnSerialQueue(double time);
  void logExposureEventsWithScreenParameters(const APMObjectMap& parameters);
  void logExposureEventsOnSerialQueueWithEndTime(double endTime, const APMObjectMap& parameters);
  void logAdExposureEventOnSerialQueueWithEndTime(double endTime, const APMObjectMap& parameters);
  void logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                 const APMObjectMap& parameters);

  bool appIsActive() const { return screens_->isAppActive(); }

  const APMScreenState* screens_;
  os::dispatch::QueuePtr queue_;
  std::map<std::string, int64_t> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_;
  std::atomic<bool> reportingEnabled_{true};
  os::ObserverToken engagementObserver_;
};
