/*
 * Takes hits from trackers into a persistent store and sends them from there in batches, so
 * queueing and sending meet only in the store. A queued hit moves to the tracker thread, where it
 * is sampled, numbered, fitted to the size limits and saved. Saving sets a flag that, with
 * reachability and the interval, decides whether the repeating timer runs. The timer or an
 * explicit call reads pending hits, picks a batch and starts one request. The answer deletes or
 * keeps those hits, then calls a completion handler, which by default dispatches again. One mutex
 * guards settings and send state; the per-hit maps belong to the tracker thread.
 */
#include "Analytics/Library/ZORBatchingDispatcher.h"

#include <algorithm>

#include "Analytics/Library/ZORAnalyticsPropertiesStore.h"
#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORHitUtil.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORSampling.h"
#include "Analytics/Library/ZORThread.h"
#include "Analytics/Library/ZORTrackerModel.h"
#include "Analytics/Library/ZORUtil.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/Strings.h"

namespace {

// Returns a reference into the hit itself, so it is good only while that hit lives and keeps its
// "parameters" entry. A hit without a parameter dictionary gets the shared empty one, so callers
// need no null check.
const os::Dictionary& parametersOf(const os::Dictionary& hit) {
  static const auto* empty = new os::Dictionary();  // read on the tracker's thread: never destroyed
  auto p = hit.find("parameters");
  return p != hit.end() && p->second.isDictionary() ? *p->second.getDictionary() : *empty;
}

// A missing parameter reads as an empty string, so callers that compare with a fixed word need not
// test for presence first.
std::string parameter(const os::Dictionary& hit, const char* key) {
  const os::Dictionary& p = parametersOf(hit);
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second.asString();
}

// Both uses, storing the time batching failed and measuring how long ago that was, go through this
// function, so the two values share one time base.
double nowSinceReferenceDate() {
  return os::Date::now().secondsSince1970 - os::kReferenceDateSince1970;
}

// Hit logs keep the advertising identifier out.
std::string describeForLog(const os::Dictionary& record) {
  // The redaction works on copies: the record passed in is the one being stored and must keep its
  // real value.
  os::Dictionary copy = record;
  if (auto p = copy.find("parameters"); p != copy.end() && p->second.isDictionary()) {
    os::Dictionary params = *p->second.getDictionary();
    // The presence test comes first because operator[] would otherwise add the key to hits that
    // never carried it.
    if (params.count("&idfa")) params["&idfa"] = "<redacted>";
    p->second = os::Value(std::move(params));
  }
  return os::Value(std::move(copy)).description();
}

// A value that is absent, not a string or empty gives the fallback, so an empty setting cannot
// produce a URL without a host.
std::string hostSetting(const char* key, const char* fallback) {
  const os::Value& v = os::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  return v.isString() && !v.getString()->empty() ? *v.getString() : std::string(fallback);
}

}  // namespace

// ---- Creation -----------------------------------------------------------------

std::shared_ptr<ZORBatchingDispatcher> ZORBatchingDispatcher::dispatcher() {
  auto store = ZORDataStore::dataStore();
  if (!store) return nullptr;
  return dispatcherWithDataStore(std::move(store));
}

std::shared_ptr<ZORBatchingDispatcher> ZORBatchingDispatcher::dispatcherWithDataStore(
    std::shared_ptr<ZORDataStore> dataStore) {
  if (!dataStore) return nullptr;
  // The constructor is private, which rules out std::make_shared here.
  auto d = std::shared_ptr<ZORBatchingDispatcher>(new ZORBatchingDispatcher(std::move(dataStore)));
  // Setup hands out weak_from_this(), which is empty until a shared_ptr owns the object, so it
  // cannot move into the constructor.
  d->setUp();
  return d;
}

// Members are initialised in the order the class declares them. propertiesStore_ must stay
// declared before campaignHits_, whose initialiser dereferences it.
ZORBatchingDispatcher::ZORBatchingDispatcher(std::shared_ptr<ZORDataStore> dataStore)
    : dataStore_(std::move(dataStore)),
      propertiesStore_(&ZORAnalyticsPropertiesStore::sharedInstance()),
      campaignHits_(std::make_shared<ZORCampaignHits>(*propertiesStore_)),
      secureHost_(hostSetting(kZORSecureHostKey, kZORDefaultSecureHost)),
      plainHost_(hostSetting(kZORPlainHostKey, kZORDefaultPlainHost)) {}

void ZORBatchingDispatcher::setUp() {
  // Reachability is checked by host name alone, so a port is cut off: "host:8080" becomes "host".
  // The request URLs keep the port, since they use secureHost_ unchanged.
  std::string host = secureHost_.substr(0, secureHost_.rfind(':'));
  if (secureHost_.find(':') == std::string::npos) host = secureHost_;
  reachability_ = ZORReachabilityChecker::checkerWithHost(weak_from_this(), host);
  if (reachability_) reachability_->start();
  // The first dispatch, a second after start.
  std::weak_ptr<ZORBatchingDispatcher> weak = weak_from_this();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Remembers which schedule this delayed dispatch belongs to. If rescheduleDispatch() runs
    // within the second, the number moves on and the callback below gives up, leaving the
    // dispatching to the new timer or to none.
    generation = delayedGeneration_;
  }
  ZORThread::thread().runLoop().perform(
      [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          if (self->delayedGeneration_ != generation) return;
        }
        self->timerFired();
      },
      1.0);
  // Drains the store batch by batch: outcome 1 starts the next dispatch, while 0 and 2 end the
  // chain, so an empty store or a failing server does not cause a tight loop. The pointer is weak
  // because the dispatcher stores this handler itself, and a strong one would keep it alive
  // forever.
  defaultCompletionHandler_ = [weak](int outcome) {
    if (outcome != kZORDispatchOutcomeHandled) return;
    if (auto self = weak.lock()) self->dispatch();
  };
}

// Timer, delayed dispatch and connection callbacks hold only weak pointers to the dispatcher, so
// one that still runs after this finds no object and does nothing.
ZORBatchingDispatcher::~ZORBatchingDispatcher() {
  if (timer_) timer_->invalidate();
  if (reachability_) {
    reachability_->setDelegate({});
    reachability_->stop();
  }
  if (connection_) connection_->cancel();
}

// Runs the work at once when already on the tracker thread, so callers there see its effects on
// return. From other threads the closure holds a strong pointer, which keeps the dispatcher alive
// until the work has run. The object must therefore be owned by a shared_ptr.
void ZORBatchingDispatcher::onThread(std::function<void(ZORBatchingDispatcher&)> work) {
  if (ZORThread::isCurrent()) {
    work(*this);
    return;
  }
  auto self = shared_from_this();
  ZORThread::perform([self, work = std::move(work)] { work(*self); }, false);
}

// ---- Accessors ------------------------------------------------------------------

std::string ZORBatchingDispatcher::clientId() const {
  return dataStore_->clientId();
}

// Getters return a copy taken under the lock. The lock is not recursive, so code that already
// holds mu_ must read the field directly instead of calling one of these.
#define ZOR_LOCKED_GETTER(type, name, field) \
  type ZORBatchingDispatcher::name() const { \
    std::lock_guard<std::mutex> lock(mu_);   \
    return field;                            \
  }
// Only for settings that the next dispatch or queued hit picks up by itself. Fields that decide
// whether the timer runs have setters of their own below, which also reschedule.
#define ZOR_LOCKED_SETTER(type, name, field)     \
  void ZORBatchingDispatcher::name(type value) { \
    std::lock_guard<std::mutex> lock(mu_);       \
    field = value;                               \
  }
ZOR_LOCKED_GETTER(double, dispatchInterval, dispatchInterval_)
ZOR_LOCKED_GETTER(bool, hostReachable, hostReachable_)
ZOR_LOCKED_GETTER(bool, hasHits, hasHits_)
ZOR_LOCKED_GETTER(bool, optOut, optOut_)
ZOR_LOCKED_GETTER(bool, serverBatchingDisabled, serverBatchingDisabled_)
ZOR_LOCKED_GETTER(uint64_t, batchingStrategy, batchingStrategy_)
ZOR_LOCKED_SETTER(uint64_t, setBatchingStrategy, batchingStrategy_)
ZOR_LOCKED_GETTER(uint64_t, compressionStrategy, compressionStrategy_)
ZOR_LOCKED_SETTER(uint64_t, setCompressionStrategy, compressionStrategy_)
ZOR_LOCKED_GETTER(uint64_t, maxHitsPerDispatch, maxHitsPerDispatch_)
ZOR_LOCKED_SETTER(uint64_t, setMaxHitsPerDispatch, maxHitsPerDispatch_)
ZOR_LOCKED_GETTER(double, maxHitAge, maxHitAge_)
ZOR_LOCKED_SETTER(double, setMaxHitAge, maxHitAge_)
ZOR_LOCKED_GETTER(uint64_t, maxBodySize, maxBodySize_)
ZOR_LOCKED_SETTER(uint64_t, setMaxBodySize, maxBodySize_)
ZOR_LOCKED_GETTER(uint64_t, maxHitSize, maxHitSize_)
ZOR_LOCKED_SETTER(uint64_t, setMaxHitSize, maxHitSize_)
ZOR_LOCKED_GETTER(double, batchRetryInterval, batchRetryInterval_)
ZOR_LOCKED_SETTER(double, setBatchRetryInterval, batchRetryInterval_)
#undef ZOR_LOCKED_GETTER
#undef ZOR_LOCKED_SETTER

void ZORBatchingDispatcher::setUrlConnectionClass(ZORURLConnectionClass connectionClass) {
  // Takes effect with the next dispatch; a request already started keeps the factory that was
  // copied for it.
  std::lock_guard<std::mutex> lock(mu_);
  connectionClass_ = std::move(connectionClass);
}

// Zero or a negative interval switches the timer off, since scheduling requires a value above 0.
// Explicit dispatches still work then.
void ZORBatchingDispatcher::setDispatchInterval(double seconds) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting the same interval again must not restart the running timer and push its next firing
    // back.
    if (dispatchInterval_ == seconds) return;
    dispatchInterval_ = seconds;
  }
  // Called after the lock's scope has ended, because rescheduleDispatch() takes the same
  // non-recursive mutex.
  rescheduleDispatch();
}

// Losing the host cancels the timer. Getting it back arms a new one but does not dispatch from
// here.
void ZORBatchingDispatcher::setHostReachable(bool reachable) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hostReachable_ == reachable) return;
    hostReachable_ = reachable;
  }
  rescheduleDispatch();
}

void ZORBatchingDispatcher::setHasHits(bool hasHits) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // persist() calls this for every stored hit. Returning when nothing changed keeps a steady
    // stream of hits from rearming the timer each time and so putting off the dispatch without
    // end.
    if (hasHits_ == hasHits) return;
    hasHits_ = hasHits;
  }
  rescheduleDispatch();
}

// The pointer is copied under the lock and questioned outside it, in keeping with the rule that
// mu_ is not held while a timer is called.
bool ZORBatchingDispatcher::timerScheduled() const {
  os::dispatch::TimerPtr timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer = timer_;
  }
  return timer && timer->isValid();
}

std::string ZORBatchingDispatcher::urlFor(bool plain, bool batch) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::string(plain ? "http://" : "https://") + (plain ? plainHost_ : secureHost_) +
         (batch ? "/batch" : "/collect");
}
std::string ZORBatchingDispatcher::httpURL() const {
  return urlFor(true, false);
}
std::string ZORBatchingDispatcher::httpsURL() const {
  return urlFor(false, false);
}
std::string ZORBatchingDispatcher::httpBatchURL() const {
  return urlFor(true, true);
}
std::string ZORBatchingDispatcher::httpsBatchURL() const {
  return urlFor(false, true);
}

void ZORBatchingDispatcher::reachabilityStatusChanged(ZORReachabilityChecker&, int32_t status) {
  // Every status other than kNotReachable counts as reachable, whatever kind of connection it
  // reports.
  setHostReachable(status != ZORReachabilityChecker::kNotReachable);
}

// ---- Timer ------------------------------------------------------------------------

bool ZORBatchingDispatcher::canDispatch() const {
  // Leaves the interval out on purpose of explicit dispatches: these must go through even when the
  // timer is off, as it is after a caller has passed its own completion handler.
  std::lock_guard<std::mutex> lock(mu_);
  return hostReachable_ && hasHits_;
}

bool ZORBatchingDispatcher::canScheduleDispatch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dispatchInterval_ > 0 && hostReachable_ && hasHits_;
}

// Cancels the timer and the delayed first dispatch, then arms a new timer
// when a dispatch can be scheduled. The timers are touched without the lock;
// a later call that overtakes this one leaves this one's timer invalid, and
// the run loop takes no invalid timer.
void ZORBatchingDispatcher::rescheduleDispatch() {
  os::dispatch::TimerPtr old;
  uint64_t generation;
  bool schedule;
  double interval;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The new number makes both the delayed first dispatch and any other call still between the
    // two locked sections see that they have been overtaken.
    generation = ++delayedGeneration_;
    old = std::move(timer_);
    timer_ = nullptr;
    schedule = dispatchInterval_ > 0 && hostReachable_ && hasHits_;
    interval = dispatchInterval_;
  }
  if (old) old->invalidate();
  if (!schedule) return;
  std::weak_ptr<ZORBatchingDispatcher> weak = weak_from_this();
  // The dispatcher holds the timer, so the timer's callback holds it only weakly; otherwise
  // neither would ever be released.
  auto timer = os::dispatch::Timer::make(interval, true, [weak](os::dispatch::Timer&) {
    if (auto self = weak.lock()) self->timerFired();
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (delayedGeneration_ != generation) return;  // a later call took over
    timer_ = timer;
  }
  ZORThread::thread().runLoop().addTimer(timer);
}

void ZORBatchingDispatcher::timerFired() {
  // Checks again at firing time, because the interval, reachability or hit flag may have changed
  // after the timer was armed.
  if (canScheduleDispatch()) dispatch();
}

// ---- Queueing ---------------------------------------------------------------------

void ZORBatchingDispatcher::queueModel(const std::shared_ptr<ZORTrackerModel>& model) {
  if (optOut() || !model) return;
  // The model is turned into a dictionary on the tracker thread, not on the caller's; the captured
  // shared pointer keeps it alive until then.
  onThread([model](ZORBatchingDispatcher& self) {
    self.queueDispatchOnThread(model->buildDictionary());
  });
}

void ZORBatchingDispatcher::queueDispatch(const os::Dictionary& hit) {
  // The explicit temporary selects the rvalue overload. Passing the hit on as it is would call
  // this same function again without end.
  queueDispatch(os::Dictionary(hit));
}

void ZORBatchingDispatcher::queueDispatch(os::Dictionary&& hit) {
  // On the tracker thread the hit is handled at once, without a hand-over.
  if (ZORThread::isCurrent()) {
    queueDispatchOnThread(std::move(hit));
    return;
  }
  // The closure moves its hit out when it runs, so it is good for a single call, which is what
  // onThread() makes.
  onThread([hit = std::move(hit)](ZORBatchingDispatcher& self) mutable {
    self.queueDispatchOnThread(std::move(hit));
  });
}

void ZORBatchingDispatcher::queueDispatchOnThread(os::Dictionary hit) {
  // Checked here as well as by the callers' side, since opt-out may be switched on while a hit
  // waits for the tracker thread.
  if (optOut()) return;
  // Sampling comes before numbering, so a hit that is sampled out uses up no hit number.
  if (!ZORSampling::isInSample(hit)) return;
  auto tid = hit.find("&tid");
  if (tid != hit.end() && tid->second.isString() && !tid->second.getString()->empty()) {
    auto cid = hit.find("&cid");
    auto number = propertiesStore_->nextHitNumberForTrackingId(
        *tid->second.getString(), cid == hit.end() ? std::string() : cid->second.asString());
    // Replaces a "&_s" the caller may have set. Hits without a non-empty string "&tid" are not
    // numbered.
    if (number && !number->empty()) hit["&_s"] = *number;
  }
  // A date supplied by the caller wins over the current time; a "timestamp" of another type is
  // discarded. Either way the entry leaves the hit, because the time belongs to the record beside
  // the parameters and not among them.
  os::Value when = os::Value(os::Date::now());
  if (auto ts = hit.find("timestamp"); ts != hit.end()) {
    if (ts->second.isDate()) when = ts->second;
    hit.erase(ts);
  }
  // A value with no text on the wire (from a caller that queues hits itself)
  // is said and kept as the explicit null: the store holds every hit.
  ZORUtil::acceptParameterValues(hit);
  // Text the store cannot keep as given, and text too long for the wire,
  // go out changed, each such parameter said once with its hit.
  ZORParameterChanges changes;
  ZORUtil::makeStorableText(hit, changes);
  // The parameters move into the record; the campaign check reads them there.
  os::Dictionary record;
  record.emplace("timestamp", std::move(when));
  // The reference points into the record, so the log lines and the campaign check below see the
  // parameters after fitting. The hit itself has been moved from and must not be read any more.
  const os::Value& parameters =
      record.emplace("parameters", os::Value(std::move(hit))).first->second;
  const uint64_t limit = lineLimit();
  if (!requestBuilder_.fitHit(record, limit, changes)) {
    ZOR_WARNING("Dropping " + ZORHitUtil::hitName(*parameters.getDictionary()) +
                ": even without its parameters its line is longer than the " +
                std::to_string(limit) + " bytes a hit carries on the wire");
    return;
  }
  // Changes are reported only for a hit that is kept; a dropped one has had its own warning above.
  changes.say(*parameters.getDictionary());
  persist(record);
  // Comes after persist(), so the hit that leads to a campaign hit is already in the store.
  campaignHits_->checkIAdCampaignAttribution(*parameters.getDictionary());
}

void ZORBatchingDispatcher::persist(const os::Dictionary& record) {
  os::ErrorPtr error;
  dataStore_->addHit(record);
  if (dataStore_->save(&error)) {
    ZOR_VERBOSE("Saved hit: " + describeForLog(record));
  } else {
    ZOR_ERROR("Failed to save hit: " + ZORUtil::descriptionFromError(error).value_or("(null)"));
  }
  // Set even when the save failed. The flag is only a hint: a dispatch asks the store itself and
  // clears the flag if nothing comes back.
  setHasHits(true);
}

uint64_t ZORBatchingDispatcher::lineLimit() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Zero means no limit, so the other value has to win, and with one of them zero that is the
  // larger. Limits 0 and 8192 give 8192, 4096 and 8192 give 4096, and 0 and 0 give 0, still no
  // limit.
  if (maxHitSize_ == 0 || maxBodySize_ == 0) return std::max(maxHitSize_, maxBodySize_);
  return std::min(maxHitSize_, maxBodySize_);
}

// Changes only the copy read for this dispatch and writes nothing back, so a hit that stays
// pending is fitted again each time it is read.
void ZORBatchingDispatcher::fitForSending(os::Dictionary& hit, uint64_t limit) {
  ZORParameterChanges changes;
  const bool fits = requestBuilder_.fitHit(hit, limit, changes);
  if (fits && changes.empty()) return;
  auto id = hit.find("objectID");
  // That repetition would log the same cut on every retry, so an id already in the set ends here,
  // after the hit has been fitted. deleteHits() takes the id out again.
  if (id != hit.end() && !cutSaid_.insert(id->second.asString()).second) return;
  const os::Dictionary& parameters = parametersOf(hit);
  if (fits) {
    changes.say(parameters);
  } else {
    // Left out of the payload and deleted with its batch (buildPayload()).
    ZOR_WARNING("Dropping " + ZORHitUtil::hitName(parameters) +
                ": even without its parameters its line is longer than the " +
                std::to_string(limit) + " bytes a hit carries on the wire");
  }
}

// ---- Selection --------------------------------------------------------------------

bool ZORBatchingDispatcher::isPlainHit(const os::Dictionary& hit) {
  const os::Dictionary& p = parametersOf(hit);
  auto secure = p.find("useSecure");
  // Plain transport must be asked for: a hit without "useSecure" goes secure.
  if (secure == p.end() || secure->second.asString() != "0") return false;
  // The advertising identifier never travels in the clear.
  auto idfa = p.find("&idfa");
  // An explicit null carries no identifier and does not force the secure URL.
  return idfa == p.end() || idfa->second.isNull();
}

std::vector<os::Dictionary> ZORBatchingDispatcher::nextPendingHits() {
  // Repeats until a fetch holds no expired hit. Returning just the rest of a mixed fetch could
  // give a short or empty list while fresh hits still wait behind the old ones, and an empty list
  // reads as an empty store.
  for (;;) {
    const double cutoff = os::Date::now().secondsSince1970 - maxHitAge();
    os::ErrorPtr error;
    auto hits = dataStore_->fetchHitsWithLimit(maxHitsPerDispatch(), &error);
    if (!hits) {
      ZOR_ERROR("Failed to load pending hits: " +
                ZORUtil::descriptionFromError(error).value_or("(null)"));
      return {};
    }
    std::vector<os::Dictionary> expired;
    for (const auto& hit : *hits) {
      auto ts = hit.find("timestamp");
      // A hit without a date for its timestamp is never treated as expired. The limit is
      // inclusive: with an age of 3600 s, a hit exactly 3600 s old is dropped.
      if (ts != hit.end() && ts->second.isDate() &&
          ts->second.getDate()->secondsSince1970 <= cutoff) {
        expired.push_back(hit);
      }
    }
    if (expired.empty()) return std::move(*hits);
    ZOR_INFO("Dropping " + std::to_string(expired.size()) +
             " hit(s) older than the maximum hit age");
    deleteHits(expired);
  }
}

// Returns how many leading hits to send so that the cut falls in the longest pause between
// neighbours. Hits at 0, 1, 10 and 11 s have gaps of 1000, 9000 and 1000 ms, so the result is 2.
// If no pair can be compared, all of the allowed hits are taken.
size_t ZORBatchingDispatcher::batchByTimeGap(const std::vector<os::Dictionary>& hits,
                                             size_t maxHits) {
  const size_t m = std::min(hits.size(), maxHits);
  if (m <= 1) return m;
  size_t result = m;
  uint64_t largest = 0;
  for (size_t i = 1; i < m; ++i) {
    auto a = hits[i - 1].find("timestamp"), b = hits[i].find("timestamp");
    if (a == hits[i - 1].end() || b == hits[i].end() || !a->second.isDate() ||
        !b->second.isDate()) {
      continue;
    }
    const double from = a->second.getDate()->secondsSince1970;
    const double to = b->second.getDate()->secondsSince1970;
    // A clock set back between two hits gives a negative gap, which cannot be converted to an
    // unsigned number with a defined result, so the pair is passed over.
    if (to < from) continue;
    const uint64_t gap = static_cast<uint64_t>((to - from) * 1000.0);
    // With >= the latest of equal gaps wins, giving the larger batch: four hits one second apart
    // return 3. Since largest starts at 0, hits with identical times are also cut before the last
    // one.
    if (gap >= largest) {
      largest = gap;
      result = i;
    }
  }
  return result;
}

// Looks backwards for the last session boundary so that a batch ends with a whole session. Among
// five hits, "start" at index 3 returns 3, leaving that hit for the next batch, and "end" at index
// 3 returns 4, taking it along.
size_t ZORBatchingDispatcher::batchBySessionSplit(const std::vector<os::Dictionary>& hits,
                                                  size_t maxHits) {
  const size_t limit = std::min(hits.size(), maxHits);
  // Stops at index 1. A "start" on the very first hit would return 0 and leave nothing to send.
  for (size_t i = limit; i-- > 1;) {
    const std::string sc = parameter(hits[i], "&sc");
    if (sc == "start") return i;
    if (sc == "end") return i + 1;
  }
  return maxHits;
}

std::vector<os::Dictionary> ZORBatchingDispatcher::hitsForDispatch() {
  std::vector<os::Dictionary> pending = nextPendingHits();
  if (pending.empty()) {
    ZOR_INFO("No pending hits.");
    return {};
  }
  const uint64_t limit = lineLimit();
  // Fitting has to come before the sizes are added up below, so that the batch is chosen by the
  // lines that will really be sent.
  for (auto& hit : pending) fitForSending(hit, limit);
  uint64_t strategy, bodyLimit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With batching off, by setting or after a server failure, a single hit goes out and the rest
    // stay pending.
    if (batchingStrategy_ == 0 || serverBatchingDisabled_) return {pending.front()};
    strategy = batchingStrategy_;
    bodyLimit = maxBodySize_;
  }
  // The first pending hit decides between plain and secure. Hits of the other kind stay in the
  // store for a later dispatch, and as the first one always matches itself, kept is never empty.
  const bool plain = isPlainHit(pending.front());
  std::vector<os::Dictionary> kept;
  for (auto& hit : pending) {
    if (isPlainHit(hit) == plain) kept.push_back(std::move(hit));
  }
  // Sizes count the line feed that joins each line to the one before, so a
  // batch that fits is a body that fits.
  std::vector<uint64_t> cum;
  uint64_t total = 0;
  size_t fits = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    // Lines of 100 and 200 give running totals of 100 and 301, the extra 1 being the line feed.
    total += os::Strings::utf16Length(requestBuilder_.parametersForHit(kept[i])) + (i ? 1 : 0);
    cum.push_back(total);
    // Totals never shrink, so this ends as the number of leading hits that fit together.
    if (total <= bodyLimit) fits = i + 1;
  }
  size_t n = kept.size();
  // The strategy matters only when the hits do not all fit; otherwise the whole list is sent.
  if (total > bodyLimit) {
    switch (strategy) {
      case 1:
        n = fits;
        break;
      case 2:
        n = batchByTimeGap(kept, fits);
        break;
      case 3:
        if (total < 2 * bodyLimit) {
          // Stays 0 when the search finds no match, which the lower bound after the switch turns
          // into one hit.
          n = 0;
          for (size_t i = kept.size() - 1; i >= 1; --i) {
            if (static_cast<int32_t>(cum[i]) <= static_cast<int64_t>(total / 2)) {
              n = i;
              break;
            }
          }
        } else {
          n = fits;
        }
        break;
      case 4:
        // Five hits give 2, or fewer if not even those fit; a single hit gives 0 and is raised to
        // 1 below.
        n = std::min(kept.size() / 2, fits);
        break;
      case 5:
        n = batchBySessionSplit(kept, fits);
        break;
      default:
        ZOR_ERROR("unexpected batch strategy: " + std::to_string(strategy));
        n = 1;
    }
  }
  // An empty result would tell dispatchOnThread() that the store has run dry. A first hit too
  // large to send must be returned too, so that it can be deleted there and stop blocking those
  // behind it.
  if (n < 1) n = 1;
  if (n < kept.size()) kept.resize(n);
  return kept;
}

std::string ZORBatchingDispatcher::buildPayload(const std::vector<os::Dictionary>& hits) const {
  const uint64_t hitLimit = maxHitSize();
  std::string payload;
  bool first = true;
  for (const auto& hit : hits) {
    std::string line = requestBuilder_.parametersForHit(hit);
    // A skipped line is missing only from the payload; its hit is still in the list that the
    // caller later deletes or keeps.
    if (line.empty() || (hitLimit != 0 && line.size() > hitLimit)) continue;
    // Testing for the first written line, not the first hit, avoids a leading line feed when
    // earlier hits were skipped.
    if (!first) payload += '\n';
    payload += line;
    first = false;
  }
  return payload;
}

// ---- Dispatching ------------------------------------------------------------------

void ZORBatchingDispatcher::dispatch() {
  dispatchWithCompletionHandler(nullptr);
}

void ZORBatchingDispatcher::dispatchWithCompletionHandler(CompletionHandler handler) {
  CompletionHandler current;
  if (handler) {
    // A caller with its own handler takes over the timing: the timer goes off until
    // setDispatchInterval() is given a positive value. Its handler also replaces the default one,
    // so a handled batch is not followed by another unless the caller asks.
    setDispatchInterval(-1.0);
    current = std::move(handler);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    current = defaultCompletionHandler_;
  }
  onThread([current](ZORBatchingDispatcher& self) { self.dispatchOnThread(current); });
}

void ZORBatchingDispatcher::dispatchOnThread(CompletionHandler handler) {
  auto finish = [&](int outcome) {
    if (handler) handler(outcome);
  };
  if (!canDispatch()) return finish(kZORDispatchOutcomeNone);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Batching is tried again by the first dispatch after the retry interval has passed. With a
    // failure at 1000 s and an interval of 3600 s, that is a dispatch later than 4600 s.
    if (serverBatchingDisabled_ &&
        nowSinceReferenceDate() - batchFailedTime_ > batchRetryInterval_) {
      serverBatchingDisabled_ = false;
    }
    // Hits stay in the store until their answer arrives, so a second dispatch before then would
    // read and send the same ones again.
    if (sending_) return finish(kZORDispatchOutcomeNone);
  }
  std::vector<os::Dictionary> hits = hitsForDispatch();
  if (hits.empty()) {
    // Clearing the flag also stops the timer; storing the next hit sets it and arms the timer
    // again.
    setHasHits(false);
    return finish(kZORDispatchOutcomeNone);
  }
  os::NotificationCenter::defaultCenter().post(kZORWillDispatchNotification, this);
  // The first hit can speak for the whole batch because hitsForDispatch() returns hits of one kind
  // only.
  const bool plain = isPlainHit(hits.front());
  const std::string url = urlFor(plain, hits.size() > 1);
  const std::string payload = buildPayload(hits);
  const uint64_t bodyLimit = maxBodySize();
  ZORURLConnectionClass connectionClass;
  uint64_t compression;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connectionClass = connectionClass_;
    compression = compressionStrategy_;
  }
  std::optional<os::net::URLRequest> request;
  // A payload with no line left (every hit too long) has nothing to send.
  if (!payload.empty() && (bodyLimit == 0 || payload.size() <= bodyLimit)) {
    if (hits.size() == 1 && payload.size() < 2000) {
      request = requestBuilder_.requestGetUrl(url, payload);
    } else {
      // A single hit is posted uncompressed whatever the compression setting.
      request = requestBuilder_.requestPostUrl(
          url, payload, hits.size() == 1 ? 0 : static_cast<int>(compression));
    }
    // The check above measured the raw payload; this one measures the finished body, since
    // compressing short or dense data can make it longer.
    if (bodyLimit != 0 && request->httpBody.size() > bodyLimit) request.reset();
  }
  if (!request) {
    ZOR_ERROR("Failed to generate request for hit(s).");
    // Hits that give no request now would block the front of the queue on every dispatch, so they
    // are removed. The outcome is handled, not error, which lets the default handler go on to the
    // hits behind them.
    deleteHits(hits);
    return finish(kZORDispatchOutcomeHandled);
  }
  if (!connectionClass.create) {
    ZOR_ERROR("No connection class to send hit(s) with");
    // The hits remain stored, and the error outcome keeps the default handler from trying again at
    // once.
    return finish(kZORDispatchOutcomeError);
  }
  ZOR_VERBOSE("Sending hit(s) " + request->httpMethod + ": " + request->url);
  std::weak_ptr<ZORBatchingDispatcher> weak = weak_from_this();
  uint64_t attempt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    attempt = ++sendAttempt_;
    sending_ = true;
  }
  // The factory is called without the lock: it may ask the dispatcher back,
  // and its connection may answer before it returns (the attempt number
  // tells that answer from a later one).
  auto connection =
      connectionClass.create(*request, os::dispatch::Queue::main(),
                             [weak, hits, handler, attempt](os::net::HTTPURLResponsePtr response,
                                                            std::string, os::ErrorPtr error) {
                               // The closure carries its own copy of the batch, so the answer is
                               // applied to the hits that were sent. If the dispatcher is gone by
                               // then, nothing is deleted and they remain in the store.
                               if (auto self = weak.lock())
                                 self->didSendHits(hits, response, error, handler, attempt);
                             });
  std::lock_guard<std::mutex> lock(mu_);
  // The unused connection is released after the mutex: it was declared before the lock, and locals
  // are destroyed in reverse order.
  if (sendAttempt_ != attempt || !sending_) return;  // already answered
  if (connection) {
    connection_ = std::move(connection);
  } else {
    sending_ = false;  // nothing is in flight
  }
}

void ZORBatchingDispatcher::didSendHits(const std::vector<os::Dictionary>& hits,
                                        const os::net::HTTPURLResponsePtr& response,
                                        const os::ErrorPtr& error, const CompletionHandler& handler,
                                        uint64_t attempt) {
  long status = -1;
  int outcome = error ? kZORDispatchOutcomeError : kZORDispatchOutcomeHandled;
  bool fellBack = false;
  std::shared_ptr<ZORURLConnection> finished;  // let go of after the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A late answer to an older attempt must not mark the current request as finished or take its
    // connection away.
    if (attempt == sendAttempt_) {
      sending_ = false;
      finished = std::move(connection_);
    }
    // Only a batch can trigger the fallback. The same 404 for a single hit is treated below as a
    // refusal, and the hit is deleted.
    if (response && hits.size() > 1 && !serverBatchingDisabled_) {
      status = response->statusCode;
      if (status == 302 || status == 502 || status == 404) {
        serverBatchingDisabled_ = true;
        batchFailedTime_ = nowSinceReferenceDate();
        fellBack = true;
      }
    }
  }
  if (fellBack) {
    ZOR_INFO("Hit(s) not dispatched, falling back to non-batching mode: HTTP status " +
             std::to_string(status));
    // Reporting an error stops the default chain here, and the return skips deletion and attempt
    // counting, so the batch stays whole for sending one by one.
    if (handler) handler(kZORDispatchOutcomeError);
    return;
  }
  if (response) {
    status = response->statusCode;
    if (status >= 200 && status < 300) {
      // Handed to the tracker thread before the handler is called, because the default handler's
      // next dispatch reads the store and must not find these hits again.
      onThread([hits](ZORBatchingDispatcher& self) { self.deleteHits(hits); });
      ZOR_INFO(std::to_string(hits.size()) + " hit(s) sent");
    } else if (status >= 500 || status == 408 || status == 429) {
      // The server will take them later: keep them, counting the attempt.
      onThread([hits, status](ZORBatchingDispatcher& self) {
        self.keepAnsweredHits(hits, static_cast<int>(status));
      });
      outcome = kZORDispatchOutcomeError;
    } else {
      ZOR_WARNING(std::to_string(hits.size()) + " hit(s) refused by the server: HTTP status " +
                  std::to_string(status));
      // The outcome stays handled unless there was also an error, so hits the server will not take
      // do not hold up the following ones.
      onThread([hits](ZORBatchingDispatcher& self) { self.deleteHits(hits); });
    }
  }
  // With an error and no response none of the branches above ran: nothing was deleted and no
  // attempt was counted.
  if (error) {
    ZOR_INFO("Dispatch error: " + ZORUtil::descriptionFromError(error).value_or("(null)"));
    outcome = kZORDispatchOutcomeError;
  } else {
    ZOR_INFO("Hit(s) dispatched: HTTP status " + std::to_string(status));
  }
  if (handler) handler(outcome);
}

void ZORBatchingDispatcher::deleteHits(const std::vector<os::Dictionary>& hits) {
  std::vector<os::Value> ids;
  for (const auto& hit : hits) {
    // The store deletes by id, so a hit without "objectID" is passed over.
    if (auto id = hit.find("objectID"); id != hit.end()) ids.push_back(id->second);
  }
  os::ErrorPtr error;
  dataStore_->deleteHitsWithIds(ids, &error);
  for (const auto& id : ids) {
    // Both per-hit records end with the hit; otherwise they would grow for as long as the process
    // runs.
    attemptsInMemory_.erase(id.asString());
    cutSaid_.erase(id.asString());
  }
  // Asks the store for what is left, since other hits may have been queued while this batch was
  // out. A count of 0 stops the timer.
  setHasHits(dataStore_->hitCount() >= 1);
  ZOR_INFO("hit(s) Successfully deleted");
  if (!dataStore_->save(&error)) {
    ZOR_ERROR("Unable to save after deleting hit(s): " +
              ZORUtil::descriptionFromError(error).value_or("(null)"));
  }
}

void ZORBatchingDispatcher::keepAnsweredHits(const std::vector<os::Dictionary>& hits, int status) {
  std::vector<os::Dictionary> exhausted;
  for (const auto& hit : hits) {
    auto id = hit.find("objectID");
    if (id == hit.end()) continue;
    // A new id starts at 0. References into a std::map stay valid when other entries are added or
    // removed.
    int64_t& attempts = attemptsInMemory_[id->second.asString()];
    auto stored = dataStore_->countAnsweredAttempt(id->second);
    // The store's own count wins when it has one; otherwise memory counts on, 1 after the first
    // answer and 2 after the second, and starts over with a new process.
    attempts = stored ? *stored : attempts + 1;
    // The tenth answered attempt is the last: at a count of 10 the hit is given up.
    if (attempts >= kZORMaxAnsweredAttempts) exhausted.push_back(hit);
  }
  dataStore_->save(nullptr);
  if (!exhausted.empty()) {
    ZOR_WARNING("Dropping " + std::to_string(exhausted.size()) + " hit(s) after " +
                std::to_string(kZORMaxAnsweredAttempts) +
                " answered attempts, the last with HTTP status " + std::to_string(status));
    deleteHits(exhausted);
  }
}

// The flag is set before the deletion is handed over. A hit already waiting for the tracker thread
// therefore meets the flag in queueDispatchOnThread() and is not stored after the store has been
// emptied.
void ZORBatchingDispatcher::optOutChanged(bool optOut) {
  bool was;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was = optOut_;
    optOut_ = optOut;
  }
  // Only the change from off to on deletes. Repeating the same value does nothing, and switching
  // opt-out off brings no hits back.
  if (!was && optOut) onThread([](ZORBatchingDispatcher& self) { self.deleteAllHits(); });
}

void ZORBatchingDispatcher::deleteAllHits() {
  os::ErrorPtr error;
  // A failure is logged but does not end the function, so the save, the clearing of both maps and
  // the stopping of the timer still take place.
  if (!dataStore_->deleteAllHits(&error)) {
    ZOR_ERROR("Failed to delete all hits for opt-out: " +
              ZORUtil::descriptionFromError(error).value_or("(null)"));
  }
  if (!dataStore_->save(&error)) {
    ZOR_ERROR("Failed to save after updating opt-out property and deleting pending hits: " +
              ZORUtil::descriptionFromError(error).value_or("(null)"));
  }
  attemptsInMemory_.clear();
  cutSaid_.clear();
  setHasHits(false);
}

// ---- Campaign attribution ------------------------------------------------------------

void ZORBatchingDispatcher::setTrackerLookup(TrackerLookup lookup) {
  campaignHits_->setTrackerLookup(std::move(lookup));
}
