// Campaign links: a link the app was opened with (while running, or at
// launch through the stored launch link) becomes the campaign event "_cmp".
#include <algorithm>
#include <array>
#include <utility>

#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/runtime/APMUserDefaults.h"

namespace {

// Turns a link's query into a "_cmp" event. The URL handler only queues work. On the worker queue,
// the query is parsed, checked for a required campaign value, copied through this table from URL
// names to event names, and passed to event handling and then to the listeners. The stored launch
// link joins at the same worker step, with its own saved time.
constexpr std::array<std::pair<const char*, const char*>, 9> kCampaignParameters{{
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"utm_campaign", "campaign"},
    {"utm_content", "content"},
    {"cp1", "cp1"},
    {"gclid", "gclid"},
    {"utm_medium", "medium"},
    {"utm_source", "source"},
    {"utm_term", "term"},
}};

// The query of a URL: after the first "?", up to a "#".
std::string queryOf(const std::string& url) {
  // For "a?b=1#c", the "?" is at 1 and the "#" at 5, so three characters from index 2 are kept:
  // "b=1".
  const auto question = url.find('?');
  if (question == std::string::npos) return {};
  const auto hash = url.find('#', question);
  return url.substr(question + 1,
                    hash == std::string::npos ? std::string::npos : hash - question - 1);
}

// A missing key, a value that is not a string and an empty string all come back as "", so callers
// need a single empty() test.
std::string nonEmptyString(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.isString() ? it->second.asString() : std::string();
}

}  // namespace

// One non-empty value among these four is enough. "gclid=1" passes, while "utm_term=x" or
// "aclid=1" alone does not, although both are copied once the link qualifies.
bool APMMeasurementEngine::isValidCampaignURLParamDictionary(const os::Dictionary& parameters) {
  for (const char* key : {"utm_campaign", "gclid", "utm_medium", "utm_source"}) {
    if (!nonEmptyString(parameters, key).empty()) return true;
  }
  return false;
}

void APMMeasurementEngine::handleNonFirstOpenEventURL(const std::string& url,
                                                      double eventTimestampSeconds) {
  if (scheduler_->workerQueue()->isCurrent()) {
    APMMonitor::shared()->logWithLevel(
        1, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  if (url.empty()) return;
  // The queued block holds a weak pointer, so a waiting link does not keep the engine alive; if
  // the engine is gone, the link is dropped.
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:361", [weak, url, eventTimestampSeconds] {
        if (auto self = weak.lock()) {
          self->handleOpenURLOnWorkerQueue(url, std::nullopt, eventTimestampSeconds);
        }
      });
}

void APMMeasurementEngine::handleOpenURLOnWorkerQueue(const std::string& url,
                                                      std::optional<int64_t> clickTimestampMillis,
                                                      double eventTimestampSeconds) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:");
  const auto& monitor = APMMonitor::shared();
  const os::Dictionary query = apm_dictionaryWithHttpArgumentsString(queryOf(url));
  if (query.empty()) {
    monitor->logWithLevel(7, 23000, "Deep Link Web URL query is empty");
    return;
  }
  if (!isValidCampaignURLParamDictionary(query)) {
    monitor->logWithLevel(7, 23001, "Deep Link does not contain valid required params. URL params",
                          os::Value(query).description());
    return;
  }
  APMObjectMap parameters;
  // Only non-empty strings are copied, so the event never carries a blank campaign parameter.
  for (const auto& [key, name] : kCampaignParameters) {
    const std::string value = nonEmptyString(query, key);
    if (!value.empty()) parameters[name] = APMObject(value);
  }
  if (clickTimestampMillis) parameters["click_timestamp"] = APMInt64Object(*clickTimestampMillis);
  const double firstOpenSeconds =
      static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000;
  // The campaign is never dated before the first open. With a first open at 5500 ms and a link at
  // 5.0 s, the event gets 5.5 s.
  const double when = std::max(eventTimestampSeconds, firstOpenSeconds);
  if (auto event = APMEvent::initWithOrigin("auto", false, "_cmp", when, 0, parameters)) {
    handleEventOnWorkerQueue(event);
    // Listeners are told whatever became of the event in the engine, since handling returns no
    // result.
    facade_->notifyEventListeners(event);
  }
}

void APMMeasurementEngine::reportStoredCampaignEventOnWorkerQueue(
    std::optional<int64_t> clickTimestampMillis) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
  auto defaults = APMUserDefaults::standardUserDefaults();
  // Both values are read before either key is removed, and without a usable link neither key is
  // touched.
  const os::Value link = defaults->objectForKey(kAPMDeepLinkKey);
  const os::Value time = defaults->objectForKey(kAPMDeepLinkTimestampKey);
  if (!link.isString() || link.asString().empty()) return;
  // Reported at most once: the link goes before it is handled.
  defaults->removeObjectForKey(kAPMDeepLinkKey);
  defaults->removeObjectForKey(kAPMDeepLinkTimestampKey);
  handleOpenURLOnWorkerQueue(link.asString(), clickTimestampMillis, time.asDouble());
}
