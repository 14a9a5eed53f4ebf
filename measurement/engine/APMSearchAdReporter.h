// APMSearchAdReporter: finds out once per installation whether the app was
// installed from a search-ad campaign and, if so, logs "_cmp" (origin
// "auto") with "source" "Apple", "medium" "search", the campaign and keyword.
//
// The ad client is the platform's, found by class name ("ADClient", its
// shared instance from the class operation "sharedClient", signature
// APMSearchAdClientSharedClient); it is absent on this platform unless a test
// or the local run registers one. It answers through whichever of its three
// operations it declares (os::runtime instance selectors), tried in order.
//
// What a caller may rely on:
//  - At most one lookup a day (wall clock from the last attempt) and ten in
//    all, counted in the persisted configuration before each is asked; once
//    an outcome (attributed or not) is stored, no reporter is made again.
//  - "_cmp" is logged at most once: the outcome is checked and stored under
//    a lock, whichever thread the ad client answers on.
//  - Scheduling runs on the worker queue; answers and the timer hold the
//    reporter weakly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class APMAlarm;
class APMPersistedConfig;

// The platform's ad client, as far as attribution goes.
class APMSearchAdClient {
 public:
  virtual ~APMSearchAdClient() = default;
  // requestAttributionDetailsWithBlock:
  virtual void requestAttributionDetailsWithBlock(
      std::function<void(const std::optional<os::Dictionary>&, const os::ErrorPtr&)> completion) {}
  // lookupAdConversionDetails: (purchase date, ad impression date)
  virtual void lookupAdConversionDetails(
      std::function<void(std::optional<double>, std::optional<double>)> completion) {}
  // determineAppInstallationAttributionWithCompletionHandler:
  virtual void determineAppInstallationAttributionWithCompletionHandler(
      std::function<void(bool)> completion) {}
};
using APMSearchAdClientSharedClient = std::shared_ptr<APMSearchAdClient>();

inline constexpr double kAPMSearchAdLookUpInterval = 86400;
inline constexpr int64_t kAPMSearchAdMaxRetries = 10;

class APMSearchAdReporter : public std::enable_shared_from_this<APMSearchAdReporter> {
 public:
  // Nothing (and a log line, 32000 to 32002) when there is no queue or
  // configuration, ten attempts were made or the outcome is known.
  static std::shared_ptr<APMSearchAdReporter> initWithWorkerQueue(
      os::dispatch::QueuePtr workerQueue, std::shared_ptr<APMPersistedConfig> persistedConfig);
  APMSearchAdReporter(os::dispatch::QueuePtr workerQueue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMSearchAdReporter();

  void start();
  void maybeLogIAdCampaignEvent();
  void scheduleSearchAdReport();
  void cancelScheduling();
  static std::shared_ptr<APMSearchAdClient> adClientInstance();
  void logCampaignEventWithSearchAdCampaign(bool attributed,
                                            const std::optional<std::string>& campaign,
                                            const std::optional<std::string>& term);
  void lookUpAdConversionDetails();
  bool isSearchAdReporterEnabled() const { return enabled_; }
  void setSearchAdReporterEnabled(bool enabled) { enabled_ = enabled; }
  // Tests: whether the alarm is still there and has a pending schedule.
  bool isScheduled() const;

 private:
  os::dispatch::QueuePtr workerQueue_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  mutable std::mutex mutex_;
  std::shared_ptr<APMAlarm> alarm_;
  bool enabled_ = false;
};
