/*
 * Turns the search-ad client's answer about an install into an extra hit for a tracking id. A call
 * to checkIAdCampaignAttribution() goes through a chain of early exits, builds the campaign hit
 * from the given parameters, and then either uses the stored answer or asks ADClient through the
 * runtime. The answer comes back through handleCampaignResult(), which stores it and passes an
 * attributed hit to sendIAdCampaignHit(). Sending moves to the tracker thread, where the id cache
 * is read and written without a lock.
 */
#include "Analytics/Library/ZORCampaignHits.h"

#include <cstdlib>

#include "Analytics/Library/ZORAnalyticsPropertiesStore.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORThread.h"
#include "os/foundation/UserDefaults.h"
#include "os/runtime/Runtime.h"

ZORCampaignHits::ZORCampaignHits(ZORAnalyticsPropertiesStore& propertiesStore)
    : propertiesStore_(&propertiesStore) {}

std::optional<os::Dictionary> ZORCampaignHits::buildIAdCampaignHit(
    const os::Dictionary& hitParameters) {
  auto cid = hitParameters.find("&cid"), tid = hitParameters.find("&tid");
  if (cid == hitParameters.end() || tid == hitParameters.end() || !cid->second.isString() ||
      !tid->second.isString()) {
    return std::nullopt;
  }
  auto firstInit = os::UserDefaults::standard()->objectForKey("ZORFirstInitTimeStamp");
  os::Dictionary hit{{"&cid", cid->second}, {"&tid", tid->second}};
  // Optional fields are copied when present and not null, so a hit without "&uid" gives a campaign
  // hit without that key instead of a null entry.
  for (const char* key : {"&ate", "&aid", "&aiid", "&an", "&av", "&idfa", "&uid"}) {
    auto it = hitParameters.find(key);
    if (it != hitParameters.end() && !it->second.isNull()) hit[key] = it->second;
  }
  hit["&t"] = "data";
  hit["&cs"] = "iAd";
  hit["&ni"] = "1";
  hit["timestamp"] = firstInit;
  return hit;
}

bool ZORCampaignHits::checkIAdCampaignAttribution(const os::Dictionary& hitParameters) {
  auto cs = hitParameters.find("&cs");
  if (cs != hitParameters.end() && cs->second.asString() == "iAd") return false;
  os::runtime::Class client = os::runtime::lookUpClass("ADClient");
  if (!client) {
    static std::once_flag once;
    std::call_once(once, [] {
      ZOR_VERBOSE(
          "iAd campaign tracking disabled because the iAd framework is not linked. "
          "Link the search-ad attribution framework to report search-ad installs.");
    });
    return false;
  }
  os::Value firstInit = os::UserDefaults::standard()->objectForKey("ZORFirstInitTimeStamp");
  if (!firstInit.isDate()) {
    ZOR_ERROR("iAd campaign tracking disabled because the ZOR init time was not found.");
    return false;
  }
  // The distance counts in both directions: a first start 90000 seconds ago ends the window, and
  // so does one 90000 seconds ahead after the clock was set back.
  if (std::abs(firstInit.getDate()->timeIntervalSinceNow()) > 86400.0) {
    static std::once_flag once;
    std::call_once(once, [] {
      ZOR_VERBOSE(
          "iAd campaign tracking disabled because the current date is past the campaign window.");
    });
    return false;
  }
  auto campaignHit = buildIAdCampaignHit(hitParameters);
  if (!campaignHit) return false;
  os::Value stored = os::UserDefaults::standard()->objectForKey("ZORCampaignInfoIAd");
  if (!stored.isNull()) {
    // A stored answer settles the matter without asking the client again; the result is false
    // because no answer is pending.
    if (stored.asBool()) sendIAdCampaignHit(*campaignHit);
    return false;
  }
  // The client may answer after this object is gone, so the callbacks hold a weak reference and
  // their own copy of the hit.
  std::weak_ptr<ZORCampaignHits> weak = weak_from_this();
  const os::Dictionary hit = *campaignHit;
  if (auto lookup = os::runtime::classMethod<void(std::function<void(os::Value, os::Value)>)>(
          client, "lookupAdConversionDetails:")) {
    lookup([weak, hit](os::Value, os::Value impressionDate) {
      if (auto self = weak.lock()) self->handleCampaignResult(!impressionDate.isNull(), hit);
    });
    return true;
  }
  if (auto determine = os::runtime::classMethod<void(std::function<void(bool)>)>(
          client, "determineAppInstallationAttributionWithCompletionHandler:")) {
    determine([weak, hit](bool attributed) {
      if (auto self = weak.lock()) self->handleCampaignResult(attributed, hit);
    });
    return true;
  }
  return false;
}

void ZORCampaignHits::handleCampaignResult(bool attributed, const os::Dictionary& campaignHit) {
  auto defaults = os::UserDefaults::standard();
  // Several hits can ask before an answer is stored. The first answer is the one kept, while the
  // sending below follows the answer in hand.
  if (defaults->objectForKey("ZORCampaignInfoIAd").isNull()) {
    defaults->setBool(attributed, "ZORCampaignInfoIAd");
    defaults->synchronize();
  }
  if (attributed) sendIAdCampaignHit(campaignHit);
}

void ZORCampaignHits::sendIAdCampaignHit(const os::Dictionary& campaignHit) {
  if (ZORThread::isCurrent()) {
    sendOnThread(campaignHit);
    return;
  }
  auto self = shared_from_this();
  ZORThread::perform([self, campaignHit] { self->sendOnThread(campaignHit); }, false);
}

void ZORCampaignHits::sendOnThread(const os::Dictionary& campaignHit) {
  const std::string tid = campaignHit.at("&tid").asString();
  if (iAdCampaignTrackerIdCache_.count(tid)) return;
  // The id is marked before the tracker is looked up, so an id without a tracker is not tried
  // again by this object.
  iAdCampaignTrackerIdCache_[tid] = true;
  if (!propertiesStore_->setCheckedIAdCampaignForTrackingId(tid)) return;
  ZOR_VERBOSE("Sending iAd campaign attribution.");
  // Copied under the lock so that a lookup which itself calls setTrackerLookup() does not deadlock
  // on mu_.
  TrackerLookup lookup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lookup = trackerLookup_;
  }
  if (!lookup) return;
  if (auto tracker = lookup(tid)) tracker->send(campaignHit);
}

void ZORCampaignHits::setTrackerLookup(TrackerLookup lookup) {
  std::lock_guard<std::mutex> lock(mu_);
  trackerLookup_ = std::move(lookup);
}
