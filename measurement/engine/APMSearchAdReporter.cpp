/*
 * Asks the platform's ad client whether a search ad led to the installation, stores the answer and
 * logs one campaign event if it did. Once enabled, start() arms the alarm, which runs
 * maybeLogIAdCampaignEvent(); that makes a lookup and arms the alarm for the next day. A usable
 * answer ends in logCampaignEventWithSearchAdCampaign() and cancelScheduling(), an unusable one
 * asks for scheduling again. The persisted outcome, retry count and lookup time carry the state
 * across launches, while mutex_ guards the alarm pointer and the storing of the outcome.
 */
#include "measurement/engine/APMSearchAdReporter.h"

#include <cmath>

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMAlarm.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "os/runtime/Runtime.h"

namespace {

APMMonitor& searchAdMonitor() {
  return *APMMonitor::shared();
}

// A missing key and a value that is not a string both give nullopt, so callers need one check.
std::optional<std::string> textOf(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

}  // namespace

std::shared_ptr<APMSearchAdReporter> APMSearchAdReporter::initWithWorkerQueue(
    os::dispatch::QueuePtr workerQueue, std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!workerQueue) {
    searchAdMonitor().logWithLevel(1, 32000,
                                   "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    searchAdMonitor().logWithLevel(
        1, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // A stored count of 9 still leaves one attempt; 10 means all are used. This refusal logs
  // nothing.
  if (persistedConfig->searchAdRetryCount() > 9) return nullptr;
  if (!persistedConfig->searchAdCampaignValue().isNull()) {
    searchAdMonitor().logWithLevel(
        7, 32002,
        "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  // The reporter must be owned by a shared_ptr: the alarm and the answer blocks reach it through
  // weak_from_this(), which is empty otherwise.
  return std::make_shared<APMSearchAdReporter>(std::move(workerQueue), std::move(persistedConfig));
}

// alarm_ is built from the member workerQueue_, as the parameter has been moved from by then. This
// relies on workerQueue_ being declared before alarm_ in the class.
APMSearchAdReporter::APMSearchAdReporter(os::dispatch::QueuePtr workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : workerQueue_(std::move(workerQueue)),
      persistedConfig_(std::move(persistedConfig)),
      alarm_(std::make_shared<APMAlarm>(workerQueue_, "Search Ad campaign report alarm")) {}

APMSearchAdReporter::~APMSearchAdReporter() {
  std::lock_guard lock(mutex_);
  if (alarm_) alarm_->cancel();
}

std::shared_ptr<APMSearchAdClient> APMSearchAdReporter::adClientInstance() {
  static std::mutex mutex;
  static bool looked = false;
  static std::shared_ptr<APMSearchAdClient>& client = *new std::shared_ptr<APMSearchAdClient>();
  std::lock_guard lock(mutex);
  if (!looked) {
    // Set before the lookup, so a failed search is remembered too: a class registered after the
    // first call is not noticed in this process.
    looked = true;
    if (auto cls = os::runtime::lookUpClass("ADClient")) {
      if (auto shared =
              os::runtime::classMethod<APMSearchAdClientSharedClient>(cls, "sharedClient")) {
        client = shared();
      }
    }
  }
  return client;
}

void APMSearchAdReporter::start() {
  if (!adClientInstance()) {
    searchAdMonitor().logWithLevel(
        7, 32003, "iAd framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

// Final for this reporter: nothing creates alarm_ again, so later calls of
// scheduleSearchAdReport() stop at their null check.
void APMSearchAdReporter::cancelScheduling() {
  std::lock_guard lock(mutex_);
  if (alarm_) alarm_->cancel();
  alarm_.reset();
}

bool APMSearchAdReporter::isScheduled() const {
  std::lock_guard lock(mutex_);
  return alarm_ && alarm_->hasActiveTimer();
}

void APMSearchAdReporter::scheduleSearchAdReport() {
  std::shared_ptr<APMAlarm> alarm;
  {
    // The lock is dropped right after the copy because cancelScheduling(), called further down,
    // takes the same non-recursive mutex. The copy also keeps the alarm alive if another thread
    // resets alarm_ meanwhile.
    std::lock_guard lock(mutex_);
    alarm = alarm_;
  }
  APMMonitor& monitor = searchAdMonitor();
  if (!alarm) {
    monitor.logWithLevel(4, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  // enabled_ starts out false and its setter schedules nothing, so scheduling has to be asked for
  // after enabling. Here alarm_ is kept, which leaves that possible.
  if (!enabled_) {
    alarm->cancel();
    return;
  }
  if (!persistedConfig_->searchAdCampaignValue().isNull()) {
    monitor.logWithLevel(
        7, 32004,
        "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  if (alarm->hasActiveTimer()) {
    monitor.logWithLevel(4, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  // The tenth attempt raises the count from 9 to 10, and the scheduling after it ends here. Its
  // answer can still be stored and logged, since the block needs the reporter but not the alarm.
  if (persistedConfig_->searchAdRetryCount() >= kAPMSearchAdMaxRetries) {
    monitor.logWithLevel(5, 32007,
                         "Search Ad Campaign attribution exceeds the max number of retries. Do not "
                         "schedule again.");
    cancelScheduling();
    return;
  }
  monitor.logWithLevel(7, 32006, "Scheduling Search Ad Report timer");
  // What is left of the day since the last lookup: 3600 s after it, 86400 - 3600 gives 82800 s.
  // The absolute difference keeps a clock that was set back from stretching the wait beyond one
  // day.
  const double delay =
      kAPMSearchAdLookUpInterval -
      std::fabs(os::dispatch::now() - persistedConfig_->lastSearchAdLookUpTimestamp());
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  alarm->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // Must precede the scheduling below, which computes the next delay from this time.
  persistedConfig_->setLastSearchAdLookUpTimestamp(os::dispatch::now());
  lookUpAdConversionDetails();
  // Does not wait for the answer, so a client that never answers still gets another attempt. If an
  // outcome arrived during the lookup, alarm_ is already gone and this only logs.
  scheduleSearchAdReport();
}

void APMSearchAdReporter::lookUpAdConversionDetails() {
  // Counted before the checks and the request, so an attempt is used up even if the process ends
  // during it.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  auto client = adClientInstance();
  auto cls = os::runtime::lookUpClass("ADClient");
  if (!client || !cls) return;
  std::weak_ptr<APMSearchAdReporter> weak = weak_from_this();
  // Only this operation supplies campaign and keyword, so it has to stay ahead of the two that
  // answer just yes or no.
  if (os::runtime::instancesRespondTo(cls, "requestAttributionDetailsWithBlock:")) {
    client->requestAttributionDetailsWithBlock(
        [weak](const std::optional<os::Dictionary>& details, const os::ErrorPtr& error) {
          auto self = weak.lock();
          if (!self) return;
          APMMonitor& monitor = searchAdMonitor();
          if (error) {
            monitor.logWithLevel(
                1, 32010, "Cannot send request for Search Ad campaign attribution. Error", error);
            self->scheduleSearchAdReport();
            return;
          }
          if (!details) {
            monitor.logWithLevel(1, 32011,
                                 "Cannot get Search Ad campaign attribution. Search Ad details are "
                                 "empty");
            self->scheduleSearchAdReport();
            return;
          }
          // The first entry's value is used whatever its key. inner points into details, so it
          // must not be kept beyond this block.
          const os::Dictionary* inner = nullptr;
          if (!details->empty()) inner = details->begin()->second.getDictionary();
          if (!inner || inner->empty()) {
            self->scheduleSearchAdReport();
            return;
          }
          // The flag may be a string or another value; as a string only the exact text "true"
          // counts. A missing flag means not attributed, which is stored as an outcome and ends
          // the retries.
          auto attribution = inner->find("iad-attribution");
          bool attributed = false;
          if (attribution != inner->end()) {
            const os::Value& v = attribution->second;
            attributed = v.isString() ? v.asString() == "true" : v.asBool();
          }
          const auto campaign = textOf(*inner, "iad-campaign-name");
          const auto keyword = textOf(*inner, "iad-keyword");
          const auto campaignID = textOf(*inner, "iad-campaign-id");
          // Both fields must match; a missing one is nullopt and equals no string. Nothing is
          // stored, so a later attempt can still record a real outcome.
          if (campaignID == "1234567890" && campaign == "CampaignName") {
            monitor.logWithLevel(2, 32012,
                                 "Search Ad Reporter returns dummy data. Will retry next time.");
            self->scheduleSearchAdReport();
            return;
          }
          self->logCampaignEventWithSearchAdCampaign(attributed, campaign, keyword);
          self->cancelScheduling();
        });
    return;
  }
  if (os::runtime::instancesRespondTo(cls, "lookupAdConversionDetails:")) {
    client->lookupAdConversionDetails(
        [weak](std::optional<double>, std::optional<double> impression) {
          auto self = weak.lock();
          if (!self) return;
          // The presence of an impression date is the whole answer; the first argument is ignored.
          self->logCampaignEventWithSearchAdCampaign(impression.has_value(), std::nullopt,
                                                     std::nullopt);
          self->cancelScheduling();
        });
    return;
  }
  if (os::runtime::instancesRespondTo(
          cls, "determineAppInstallationAttributionWithCompletionHandler:")) {
    client->determineAppInstallationAttributionWithCompletionHandler([weak](bool attributed) {
      auto self = weak.lock();
      if (!self) return;
      self->logCampaignEventWithSearchAdCampaign(attributed, std::nullopt, std::nullopt);
      self->cancelScheduling();
    });
  }
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(
    bool attributed, const std::optional<std::string>& campaign,
    const std::optional<std::string>& term) {
  APMMonitor& monitor = searchAdMonitor();
  {
    // Of two answers arriving together, one stores its outcome and the other returns. Storing
    // comes before logging, so a process that ends in between loses the event instead of repeating
    // it at the next launch.
    std::lock_guard lock(mutex_);
    if (!persistedConfig_->searchAdCampaignValue().isNull()) {
      monitor.logWithLevel(5, 32008, "Search Ad Campaign is already tracked");
      return;
    }
    persistedConfig_->setSearchAdCampaignValue(os::Value(attributed));
  }
  if (!attributed) return;
  APMObjectMap parameters{{"source", APMObject("Apple")}, {"medium", APMObject("search")}};
  if (campaign && !campaign->empty()) parameters["campaign"] = APMObject(*campaign);
  if (term && !term->empty()) parameters["term"] = APMObject(*term);
  const int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // The click is placed one millisecond before the first open, so 1700000000000 gives
  // 1699999999999. The bound of 2 keeps the result at 1 or more.
  if (firstOpen >= 2) {
    parameters["click_timestamp"] = APMInt64Object(firstOpen - 1);
  } else {
    monitor.logWithLevel(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  }
  APMEngineLink::logEvent("auto", "_cmp", parameters);
}
