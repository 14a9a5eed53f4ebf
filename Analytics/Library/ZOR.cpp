/*
 * Holds the process-wide tracker state and passes requests on to the dispatcher, the trackers, the
 * connection switch and the exception handler. The constructor makes the dispatcher; later calls
 * mostly fetch it with currentDispatcher() and do nothing or return a neutral value when it is
 * null. State is copied under mu_ and the lock released before other parts are called, because the
 * callbacks registered here come back through sharedInstance() and take mu_ again.
 */
#include "Analytics/Library/ZOR.h"

#include "Analytics/Library/RORUREZudidozize.h"
#include "Analytics/Library/ZORBatchingDispatcher.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "Analytics/Library/ZORTrackerImpl.h"
#include "Analytics/Library/ZORUncaughtExceptionHandler.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "os/foundation/UserDefaults.h"

ZORLoggerPtr ZOR::sharedLogger() {
  return zorCurrentLogger();
}

ZOR& ZOR::sharedInstance() {
  // Nothing the constructor runs may call sharedInstance(): re-entering the initialisation of a
  // local static is undefined behaviour. The tracker lookup registered in dispatcher() does call
  // it, so it must not run on this thread before the constructor returns.
  static ZOR* instance = new ZOR();  // never destroyed
  return *instance;
}

ZOR::ZOR() {
  // A failure here is not final: dispatcher() tries again the next time it is called, while
  // currentDispatcher() never does.
  if (!dispatcher()) ZOR_ERROR("Dispatcher initialization failed: (null)");
  auto defaults = os::UserDefaults::standard();
  if (defaults->objectForKey("ZORFirstInitTimeStamp").isNull()) {
    defaults->setObject(os::Value(os::Date::now()), "ZORFirstInitTimeStamp");
    defaults->synchronize();
  }
}

std::shared_ptr<ZORBatchingDispatcher> ZOR::currentDispatcher() {
  std::lock_guard<std::mutex> lock(mu_);
  return dispatcher_;
}

std::shared_ptr<ZORBatchingDispatcher> ZOR::dispatcher() {
  if (auto made = currentDispatcher()) return made;
  std::shared_ptr<ZORBatchingDispatcher> made;
  {
    // One caller makes the dispatcher; the others wait for it here. The
    // dispatcher knows nothing of the facade, so making it cannot come back.
    std::lock_guard<std::mutex> making(makingMu_);
    // Looked up again because another caller may have finished making it while this one waited for
    // makingMu_.
    made = currentDispatcher();
    if (!made) {
      made = ZORBatchingDispatcher::dispatcher();
      if (made) {
        made->setUrlConnectionClass(RORUREZudidozize::connectionClass());
        made->setTrackerLookup([](const std::string& trackingId) {
          return sharedInstance().trackerForTrackingId(trackingId);
        });
        std::lock_guard<std::mutex> lock(mu_);
        // Published last, so no other caller sees a dispatcher without its connection class and
        // tracker lookup. makingMu_ is taken before mu_; taking them the other way round elsewhere
        // could deadlock.
        dispatcher_ = made;
      }
    }
  }
  if (!made) ZOR_ERROR("Cannot initiate dispatcher: (null)");
  return made;
}

ZORTrackerPtr ZOR::defaultTracker() {
  ZORUsageTracker::trackAction("defaultTracker");
  std::lock_guard<std::mutex> lock(mu_);
  return defaultTracker_.lock();
}

void ZOR::setDefaultTracker(const ZORTrackerPtr& tracker) {
  ZORUsageTracker::trackAction("setDefaultTracker:");
  std::lock_guard<std::mutex> lock(mu_);
  defaultTracker_ = tracker;
}

std::string ZOR::clientId() {
  auto made = currentDispatcher();
  return made ? made->clientId() : std::string();
}

double ZOR::dispatchInterval() {
  auto made = currentDispatcher();
  return made ? made->dispatchInterval() : 0;
}

void ZOR::setDispatchInterval(double seconds) {
  ZORUsageTracker::trackAction("setDispatchInterval:");
  // Without a dispatcher the value is dropped, not kept for later.
  if (auto made = currentDispatcher()) made->setDispatchInterval(seconds);
}

bool ZOR::trackUncaughtExceptions() {
  ZORUsageTracker::trackAction("trackUncaughtExceptions");
  std::lock_guard<std::mutex> lock(mu_);
  return trackUncaughtExceptions_;
}

void ZOR::setTrackUncaughtExceptions(bool track) {
  ZORUsageTracker::trackAction("setTrackUncaughtExceptions:");
  if (track) {
    // The lambdas look things up when they run, so a default tracker set later is the one used.
    // Installing comes before mu_ is taken because they lock it themselves.
    ZORInstallUncaughtExceptionHandler({[] { return sharedInstance().defaultTracker(); },
                                        [](std::function<void(int)> handler) {
                                          sharedInstance().dispatchWithCompletionHandler(
                                              std::move(handler));
                                        },
                                        [] {
                                          auto dispatcher = sharedInstance().dispatcher();
                                          return dispatcher && dispatcher->hasHits();
                                        }});
  } else {
    ZORUninstallUncaughtExceptionHandler();
  }
  std::lock_guard<std::mutex> lock(mu_);
  trackUncaughtExceptions_ = track;
}

ZORTrackerPtr ZOR::trackerWithName(const std::string& rawName, const std::string& trackingId) {
  const std::string name = ZORStringUtil::trim(rawName);
  if (name.empty()) {
    ZOR_ERROR("Nil or empty name supplied. Cannot create tracker.");
    return nullptr;
  }
  ZORUsageTracker::trackAction("trackerWithName:trackingId:");
  std::shared_ptr<ZORBatchingDispatcher> made;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A known name returns its tracker unchanged, and the tracking id passed in is ignored.
    if (auto it = trackers_.find(name); it != trackers_.end()) return it->second;
    made = dispatcher_;
  }
  // Made without the lock; a tracker another caller kept meanwhile under
  // that name wins.
  auto tracker = ZORTrackerImpl::trackerWithDispatcher(made, name);
  if (!tracker) return nullptr;
  tracker->zor_set("&tid", os::Value(trackingId));
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, added] = trackers_.emplace(name, tracker);
  // Only a newly added tracker can fill an empty default. With "a" and then "b" made, "a" is the
  // default; once "a" is removed there is none until another new name is added or one is set, and
  // "b" is not promoted.
  if (added && !defaultTracker_.lock()) defaultTracker_ = tracker;
  return it->second;
}

ZORTrackerPtr ZOR::trackerWithTrackingId(const std::string& trackingId) {
  // The name is trimmed but the id is passed on as given; a blank id gives nullptr.
  return trackerWithName(trackingId, trackingId);
}

ZORTrackerPtr ZOR::trackerForName(const std::string& name) {
  const std::string trimmed = ZORStringUtil::trim(name);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = trackers_.find(trimmed);
  return it == trackers_.end() ? nullptr : it->second;
}

ZORTrackerPtr ZOR::trackerForTrackingId(const std::string& trackingId) {
  std::map<std::string, ZORTrackerPtr> trackers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that zor_get() runs without mu_. The map is ordered by name, so of two trackers
    // with the same id the one whose name sorts first is returned.
    trackers = trackers_;
  }
  for (const auto& [name, tracker] : trackers) {
    auto impl = std::dynamic_pointer_cast<ZORTrackerImpl>(tracker);
    if (impl && impl->zor_get("&tid") == trackingId) return tracker;
  }
  return nullptr;
}

void ZOR::removeTrackerByName(const std::string& name) {
  ZORUsageTracker::trackAction("removeTrackerByName:");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = trackers_.find(name);
  if (it == trackers_.end()) return;
  ZORTrackerPtr tracker = it->second;
  trackers_.erase(it);
  if (defaultTracker_.lock() == tracker) defaultTracker_.reset();
}

void ZOR::dispatch() {
  ZORUsageTracker::trackAction("dispatch");
  if (auto made = currentDispatcher()) made->dispatch();
}

void ZOR::dispatchWithCompletionHandler(std::function<void(int)> handler) {
  if (auto made = currentDispatcher()) {
    made->dispatchWithCompletionHandler(std::move(handler));
  } else if (handler) {
    // The handler still gets an answer, at once and on the caller's thread.
    handler(kZORDispatchOutcomeNone);
  }
}

bool ZOR::dryRun() {
  ZORUsageTracker::trackAction("dryRun");
  std::lock_guard<std::mutex> lock(mu_);
  return dryRun_;
}

void ZOR::setDryRun(bool dryRun) {
  ZORUsageTracker::trackAction("setDryRun:");
  {
    std::lock_guard<std::mutex> lock(mu_);
    dryRun_ = dryRun;
  }
  RORUREZudidozize::setDryRun(dryRun);
}

bool ZOR::optOut() {
  ZORUsageTracker::trackAction("optOut");
  std::lock_guard<std::mutex> lock(mu_);
  return optOut_;
}

void ZOR::setOptOut(bool optOut) {
  ZORUsageTracker::trackAction("setOptOut:");
  std::shared_ptr<ZORBatchingDispatcher> made;
  {
    std::lock_guard<std::mutex> lock(mu_);
    optOut_ = optOut;
    made = dispatcher_;
  }
  if (made) made->optOutChanged(optOut);
}

ZORLoggerPtr ZOR::logger() {
  return sharedLogger();
}

void ZOR::setLogger(ZORLoggerPtr logger) {
  // Setting the logger already in use changes nothing and records no usage.
  if (zorCurrentLogger() == logger) return;
  ZORUsageTracker::trackAction("setLogger:");
  zorReplaceLogger(std::move(logger));
}

void ZOR::setUrlConnectionClass(const ZORURLConnectionClass& connectionClass) {
  if (auto made = currentDispatcher()) made->setUrlConnectionClass(connectionClass);
  // An empty std::function would throw when called, hence the test. dryRun() also adds its own
  // action to the usage sequence.
  if (connectionClass.setDryRun) connectionClass.setDryRun(dryRun());
}
