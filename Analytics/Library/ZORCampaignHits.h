// ZORCampaignHits: the search-ad campaign attribution hit the dispatcher
// sends beside a tracker's first hits.
//
// What a caller may rely on:
//  - checkIAdCampaignAttribution() is given each stored hit's parameters
//    (never a campaign hit itself, "&cs" "iAd"). Within the first day after
//    the tracker's first start (user default "ZORFirstInitTimeStamp"), with
//    the search-ad client class "ADClient" registered and the hit carrying
//    "&cid" and "&tid", it asks the client once whether the install came
//    from a campaign and keeps the answer (user default
//    "ZORCampaignInfoIAd"); a kept "yes" sends the campaign hit at once,
//    a kept "no" sends nothing. Answers true while the client is asked.
//  - buildIAdCampaignHit(): "&cid", "&tid" and the app, advertising and
//    user fields of the hit, "&t" "data", "&cs" "iAd", "&ni" "1", stamped
//    with the first start; nullopt without a "&cid" or "&tid" string.
//  - A campaign hit goes once per tracking id (kept in the properties
//    store) through the tracker the lookup finds for that id; without a
//    lookup, or when it finds none, it is not sent. The lookup is called
//    without this object's lock held, on the tracker thread.
//  - The client's answer may come on any thread; the sending runs on the
//    tracker thread (ZORThread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Analytics/Library/ZORTracker.h"
#include "os/foundation/Value.h"

class ZORAnalyticsPropertiesStore;

class ZORCampaignHits : public std::enable_shared_from_this<ZORCampaignHits> {
 public:
  using TrackerLookup = std::function<ZORTrackerPtr(const std::string& trackingId)>;

  explicit ZORCampaignHits(ZORAnalyticsPropertiesStore& propertiesStore);

  void setTrackerLookup(TrackerLookup lookup);
  bool checkIAdCampaignAttribution(const os::Dictionary& hitParameters);
  static std::optional<os::Dictionary> buildIAdCampaignHit(const os::Dictionary& hitParameters);
  void handleCampaignResult(bool attributed, const os::Dictionary& campaignHit);
  void sendIAdCampaignHit(const os::Dictionary& campaignHit);

 private:
  void sendOnThread(const os::Dictionary& campaignHit);

  ZORAnalyticsPropertiesStore* propertiesStore_;
  // Guards the lookup; never held while it is called.
  std::mutex mu_;
  TrackerLookup trackerLookup_;
  // Tracking ids sent for (tracker thread only).
  std::map<std::string, bool> iAdCampaignTrackerIdCache_;
};
