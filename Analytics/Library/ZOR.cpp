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
  static ZOR* instance = new ZOR();  // never destroyed
  return *instance;
}

ZOR::ZOR() {
  if (!dispatcher()) ZOR_ERROR("Dispatcher initialization failed: (null)");
  auto defaults = os::UserDefaults::standard();
  if (defaults->objectForKey("ZORFirstInitTimeStamp").isNull()) {
    defaults->setObject(os::Value(os::Date::now()), "ZORFirstInitTimeStamp");
    defaults->synchronize();
  }
}

bool ZOR::createDispatcher() {
  if (dispatcher_) return true;
  dispatcher_ = ZORBatchingDispatcher::dispatcher();
  if (!dispatcher_) return false;
  dispatcher_->setUrlConnectionClass(RORUREZudidozize::connectionClass());
  return true;
}

std::shared_ptr<ZORBatchingDispatcher> ZOR::dispatcher() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!createDispatcher()) ZOR_ERROR("Cannot initiate dispatcher: (null)");
  return dispatcher_;
}

ZORTrackerPtr ZOR::defaultTracker() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("defaultTracker");
  return defaultTracker_.lock();
}

void ZOR::setDefaultTracker(const ZORTrackerPtr& tracker) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("setDefaultTracker:");
  defaultTracker_ = tracker;
}

std::string ZOR::clientId() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return dispatcher_ ? dispatcher_->clientId() : std::string();
}

double ZOR::dispatchInterval() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return dispatcher_ ? dispatcher_->dispatchInterval() : 0;
}

void ZOR::setDispatchInterval(double seconds) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("setDispatchInterval:");
  if (dispatcher_) dispatcher_->setDispatchInterval(seconds);
}

bool ZOR::trackUncaughtExceptions() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("trackUncaughtExceptions");
  return trackUncaughtExceptions_;
}

void ZOR::setTrackUncaughtExceptions(bool track) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("setTrackUncaughtExceptions:");
  if (track) {
    ZORInstallUncaughtExceptionHandler();
  } else {
    ZORUninstallUncaughtExceptionHandler();
  }
  trackUncaughtExceptions_ = track;
}

ZORTrackerPtr ZOR::trackerWithName(const std::string& rawName, const std::string& trackingId) {
  const std::string name = ZORStringUtil::trim(rawName);
  if (name.empty()) {
    ZOR_ERROR("Nil or empty name supplied. Cannot create tracker.");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("trackerWithName:trackingId:");
  if (auto it = trackers_.find(name); it != trackers_.end()) return it->second;
  auto tracker = ZORTrackerImpl::trackerWithDispatcher(dispatcher_, name);
  if (!tracker) return nullptr;
  tracker->zor_set("&tid", os::Value(trackingId));
  trackers_[name] = tracker;
  if (!defaultTracker_.lock()) defaultTracker_ = tracker;
  return tracker;
}

ZORTrackerPtr ZOR::trackerWithTrackingId(const std::string& trackingId) {
  return trackerWithName(trackingId, trackingId);
}

ZORTrackerPtr ZOR::trackerForName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = trackers_.find(ZORStringUtil::trim(name));
  return it == trackers_.end() ? nullptr : it->second;
}

ZORTrackerPtr ZOR::trackerForTrackingId(const std::string& trackingId) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  for (const auto& [name, tracker] : trackers_) {
    auto impl = std::dynamic_pointer_cast<ZORTrackerImpl>(tracker);
    if (impl && impl->zor_get("&tid") == trackingId) return tracker;
  }
  return nullptr;
}

void ZOR::removeTrackerByName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("removeTrackerByName:");
  auto it = trackers_.find(name);
  if (it == trackers_.end()) return;
  ZORTrackerPtr tracker = it->second;
  trackers_.erase(tracker->name());
  if (defaultTracker_.lock() == tracker) defaultTracker_.reset();
}

void ZOR::dispatch() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("dispatch");
  if (dispatcher_) dispatcher_->dispatch();
}

void ZOR::dispatchWithCompletionHandler(std::function<void(int)> handler) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (dispatcher_) {
    dispatcher_->dispatchWithCompletionHandler(std::move(handler));
  } else if (handler) {
    handler(kZORDispatchOutcomeNone);
  }
}

bool ZOR::dryRun() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("dryRun");
  return dryRun_;
}

void ZOR::setDryRun(bool dryRun) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("setDryRun:");
  dryRun_ = dryRun;
  RORUREZudidozize::setDryRun(dryRun);
}

bool ZOR::optOut() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("optOut");
  return optOut_;
}

void ZOR::setOptOut(bool optOut) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ZORUsageTracker::trackAction("setOptOut:");
  optOut_ = optOut;
  if (dispatcher_) dispatcher_->optOutChanged(optOut);
}

ZORLoggerPtr ZOR::logger() {
  return sharedLogger();
}

void ZOR::setLogger(ZORLoggerPtr logger) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (zorCurrentLogger() == logger) return;
  ZORUsageTracker::trackAction("setLogger:");
  zorReplaceLogger(std::move(logger));
}

void ZOR::setUrlConnectionClass(const ZORURLConnectionClass& connectionClass) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (dispatcher_) dispatcher_->setUrlConnectionClass(connectionClass);
  if (connectionClass.setDryRun) connectionClass.setDryRun(dryRun());
}
