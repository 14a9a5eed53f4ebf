// ZORBatchingDispatcher: between the trackers and the network. Trackers hand
// it finished hits; it samples them (ZORSampling), numbers them per tracking
// id ("&_s"), stamps their time, stores them (ZORDataStore) and has their
// campaign hit sent (ZORCampaignHits); on a repeating timer or on request it
// reads the oldest pending hits, chooses a batch, sends one request and
// deletes what the server answered for.
//
// What a caller may rely on:
//  - Every hit stays in the store until the server has answered for it:
//    a 2xx answer deletes the hits; 5xx, 408 and 429 keep them (outcome 2)
//    for a later dispatch, up to 10 answered attempts each; other answers
//    delete them as refused, with a log line. 302, 502 and 404 to a batch
//    keep the hits and switch to one hit per request for
//    batchRetryInterval() (3600 s). No answer (network error, dropped
//    connection, unreachable host) keeps them and counts no attempt.
//  - Hits older than maxHitAge() (30 days) are dropped unsent.
//  - A queued value with no text on the wire (list, dictionary, date, data)
//    is said with a warning and stored as unset; a hit whose save fails
//    stops no later save (see ZORDataStore).
//  - No value costs its hit. Text the store cannot keep as given (bytes
//    that are not UTF-8, NUL) is stored and sent with U+FFFD for them. When
//    the hit is queued its line is made to fit the smaller of maxHitSize()
//    and maxBodySize() (ZORRequestBuilder::fitHit): text too long is cut, a
//    parameter whose name is too long left out. One warning per changed
//    parameter names it, its hit and why. A stored hit too long for the
//    limits (set lower since, or left by an earlier version) is fitted the
//    same way when it is sent, said once per process. Only a limit smaller
//    than a hit's time and cache buster leaves a hit that cannot go: it is
//    dropped, said.
//  - A hit with "useSecure" "0" goes to the plain URLs unless it carries
//    "&idfa", which always goes secure; a batch never mixes the two.
//  - Requests: one hit whose line is under 2000 bytes as GET, else POST; a
//    batch as POST to the batch URL, compressed by compressionStrategy()
//    (0 none, 1 deflate, 2 gzip); bodies stay within maxBodySize() (8192),
//    lines within maxHitSize() (8192).
//  - One request in flight at a time; the default completion dispatches
//    again after each handled batch until the store is empty. The
//    connection factory and completion handlers are called without the
//    dispatcher's lock held, so they may call the dispatcher back.
//  - Work runs on the tracker thread (entry points move there); responses
//    are handled on the main queue.
//  - Outcomes: 0 nothing sent, 1 handled, 2 error (kept).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Analytics/Library/RORUREZudidozize.h"
#include "Analytics/Library/ZORCampaignHits.h"
#include "Analytics/Library/ZORReachabilityChecker.h"
#include "Analytics/Library/ZORRequestBuilder.h"
#include "Analytics/Library/ZORTracker.h"
#include "os/dispatch/Dispatch.h"

class ZORDataStore;
class ZORAnalyticsPropertiesStore;

enum ZORDispatchOutcome : int {
  kZORDispatchOutcomeNone = 0,
  kZORDispatchOutcomeHandled = 1,
  kZORDispatchOutcomeError = 2,
};

inline constexpr const char* kZORWillDispatchNotification = "ZORWillDispatchNotification";
// Main-bundle Info.plist keys naming the collection hosts ("host" or
// "host:port"); the defaults below when absent.
inline constexpr const char* kZORSecureHostKey = "ZORSecureHost";
inline constexpr const char* kZORPlainHostKey = "ZORPlainHost";
inline constexpr const char* kZORDefaultSecureHost = "ssl.rorurozuzezurad.com";
inline constexpr const char* kZORDefaultPlainHost = "www.rorurozuzezurad.com";
// A kept hit is given up after this many answered attempts.
inline constexpr int64_t kZORMaxAnsweredAttempts = 10;

class ZORBatchingDispatcher : public ZORDispatchSender,
                              public ZORReachabilityDelegate,
                              public std::enable_shared_from_this<ZORBatchingDispatcher> {
 public:
  using CompletionHandler = std::function<void(int outcome)>;

  // A dispatcher over a new hit store; nullptr when there is none.
  static std::shared_ptr<ZORBatchingDispatcher> dispatcher();
  static std::shared_ptr<ZORBatchingDispatcher> dispatcherWithDataStore(
      std::shared_ptr<ZORDataStore> dataStore);
  ~ZORBatchingDispatcher() override;

  // ZORDispatchSender
  void queueDispatch(const os::Dictionary& hit) override;
  // The same for a hit the caller gives up: it is stored without a copy.
  void queueDispatch(os::Dictionary&& hit);
  void queueModel(const std::shared_ptr<ZORTrackerModel>& model) override;
  std::shared_ptr<ZORDataStore> dataStore() const override { return dataStore_; }

  void dispatch();
  void dispatchWithCompletionHandler(CompletionHandler handler);

  // ZORReachabilityDelegate
  void reachabilityStatusChanged(ZORReachabilityChecker& checker, int32_t status) override;
  // The facade's opt-out flag changed.
  void optOutChanged(bool optOut);

  std::string clientId() const;
  double dispatchInterval() const;
  void setDispatchInterval(double seconds);
  bool hostReachable() const;
  void setHostReachable(bool reachable);
  bool hasHits() const;
  void setHasHits(bool hasHits);
  bool optOut() const;
  bool serverBatchingDisabled() const;
  uint64_t batchingStrategy() const;
  void setBatchingStrategy(uint64_t strategy);
  uint64_t compressionStrategy() const;
  void setCompressionStrategy(uint64_t strategy);
  uint64_t maxHitsPerDispatch() const;
  void setMaxHitsPerDispatch(uint64_t n);
  double maxHitAge() const;
  void setMaxHitAge(double seconds);
  uint64_t maxBodySize() const;
  void setMaxBodySize(uint64_t bytes);
  uint64_t maxHitSize() const;
  void setMaxHitSize(uint64_t bytes);
  double batchRetryInterval() const;
  void setBatchRetryInterval(double seconds);
  bool timerScheduled() const;
  void setUrlConnectionClass(ZORURLConnectionClass connectionClass);
  const ZORRequestBuilder& requestBuilder() const { return requestBuilder_; }
  // How POST bodies are compressed (nullptr: the standard compressor).
  void setCompressor(std::shared_ptr<const ZORCompressor> compressor) {
    requestBuilder_.setCompressor(std::move(compressor));
  }
  const std::shared_ptr<ZORReachabilityChecker>& reachability() const { return reachability_; }

  std::string httpURL() const;
  std::string httpsURL() const;
  std::string httpBatchURL() const;
  std::string httpsBatchURL() const;

  // Selection, for tests and the benchmarks (tracker thread).
  std::vector<os::Dictionary> nextPendingHits();
  std::vector<os::Dictionary> hitsForDispatch();
  std::string buildPayload(const std::vector<os::Dictionary>& hits) const;
  static size_t batchByTimeGap(const std::vector<os::Dictionary>& hits, size_t maxHits);
  static size_t batchBySessionSplit(const std::vector<os::Dictionary>& hits, size_t maxHits);
  // Whether a stored hit goes over plain HTTP.
  static bool isPlainHit(const os::Dictionary& hit);

  // Campaign attribution (ZORCampaignHits): a campaign hit goes out through
  // the tracker that the lookup finds for its tracking id (the facade hands
  // in its own; without a lookup, or when it finds none, the campaign hit
  // is not sent). The lookup is called without the dispatcher's lock held.
  using TrackerLookup = ZORCampaignHits::TrackerLookup;
  void setTrackerLookup(TrackerLookup lookup);

 private:
  explicit ZORBatchingDispatcher(std::shared_ptr<ZORDataStore> dataStore);
  void setUp();
  void onThread(std::function<void(ZORBatchingDispatcher&)> work);
  void queueDispatchOnThread(os::Dictionary hit);
  // The bytes a hit's line may take: the smaller of the two limits set (0
  // for none).
  uint64_t lineLimit() const;
  // Cuts a pending hit about to be sent to the line limit (see fitHit()).
  void fitForSending(os::Dictionary& hit, uint64_t limit);
  void persist(const os::Dictionary& record);
  void rescheduleDispatch();
  void timerFired();
  bool canDispatch() const;
  bool canScheduleDispatch() const;
  void dispatchOnThread(CompletionHandler handler);
  void didSendHits(const std::vector<os::Dictionary>& hits,
                   const os::net::HTTPURLResponsePtr& response, const os::ErrorPtr& error,
                   const CompletionHandler& handler, uint64_t attempt);
  void deleteHits(const std::vector<os::Dictionary>& hits);
  void keepAnsweredHits(const std::vector<os::Dictionary>& hits, int status);
  void deleteAllHits();
  std::string urlFor(bool plain, bool batch) const;

  std::shared_ptr<ZORDataStore> dataStore_;
  ZORAnalyticsPropertiesStore* propertiesStore_ = nullptr;
  ZORRequestBuilder requestBuilder_;
  std::shared_ptr<ZORReachabilityChecker> reachability_;
  std::shared_ptr<ZORCampaignHits> campaignHits_;

  // Guards the fields below; never held while another part (the store, the
  // run loop and its timers, a connection, a handler) is called.
  mutable std::mutex mu_;
  bool hasHits_ = true;
  bool optOut_ = false;
  bool hostReachable_ = true;
  bool serverBatchingDisabled_ = false;
  uint64_t batchingStrategy_ = 2;
  uint64_t compressionStrategy_ = 2;
  double dispatchInterval_ = 120.0;
  uint64_t maxHitsPerDispatch_ = 20;
  double maxHitAge_ = 2592000.0;
  uint64_t maxBodySize_ = 8192;
  uint64_t maxHitSize_ = 8192;
  double batchFailedTime_ = 0;
  double batchRetryInterval_ = 3600.0;
  std::string secureHost_;
  std::string plainHost_;
  ZORURLConnectionClass connectionClass_;
  std::shared_ptr<ZORURLConnection> connection_;
  // A request is in flight from the factory's call until its answer; the
  // number of the latest attempt.
  bool sending_ = false;
  uint64_t sendAttempt_ = 0;
  os::dispatch::TimerPtr timer_;
  uint64_t delayedGeneration_ = 0;
  CompletionHandler defaultCompletionHandler_;
  // Answered attempts of kept hits the store cannot count itself.
  std::map<std::string, int64_t> attemptsInMemory_;
  // Pending hits whose cut at send time was said (tracker thread).
  std::set<std::string> cutSaid_;
};
