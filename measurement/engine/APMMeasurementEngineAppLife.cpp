// The engine's reaction to the app's life: on resigning active it saves its
// state and holds a background task while it uploads; back in the
// foreground it ends that task; on becoming active it may refresh an old
// server configuration; at launch it stores the link that launched the app.
// It is also the logger of its network library.
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMScreenViewReporter.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "os/foundation/Application.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/ui/UIApplication.h"

namespace {

constexpr double kConfigurationRefreshAge = 604800;  // seven days

// The link and its time are written as a pair, so the timestamp belongs to the link now stored. A
// later launch link replaces both.
void storeLaunchLink(const std::string& url) {
  auto defaults = APMUserDefaults::standardUserDefaults();
  defaults->setObject(os::Value(url), kAPMDeepLinkKey);
  defaults->setObject(os::Value(os::dispatch::now()), kAPMDeepLinkTimestampKey);
}

}  // namespace

void APMMeasurementEngine::observeApplicationNotifications() {
  // A second call must not register again: each notification would then run its handler twice, for
  // example starting two background tasks on one resign.
  if (observingApplication_) return;
  observingApplication_ = true;
  // The engine keeps the observer tokens while the notification center keeps the blocks, so a
  // strong capture would keep the engine alive through its own observers. weak_from_this() needs
  // an engine already owned by a shared_ptr; before that it yields an empty pointer and the
  // handlers would silently do nothing.
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  auto& center = os::NotificationCenter::defaultCenter();
  applicationObservers_.push_back(center.addObserver(os::kApplicationWillResignActiveNotification,
                                                     nullptr, nullptr,
                                                     [weak](const os::Notification&) {
                                                       if (auto self = weak.lock())
                                                         self->handleAppWillResignActiveEvent();
                                                     }));
  applicationObservers_.push_back(center.addObserver(os::kApplicationDidBecomeActiveNotification,
                                                     nullptr, nullptr,
                                                     [weak](const os::Notification&) {
                                                       if (auto self = weak.lock())
                                                         self->handleAppDidBecomeActiveEvent();
                                                     }));
  applicationObservers_.push_back(
      center.addObserver(os::kApplicationWillEnterForegroundNotification, nullptr, nullptr,
                         [weak](const os::Notification&) {
                           if (auto self = weak.lock())
                             self->handleAppWillEnterForegroundNotification();
                         }));
}

void APMMeasurementEngine::handleAppWillEnterForegroundNotification() {
  terminateBackgroundTask();
}

void APMMeasurementEngine::handleAppWillResignActiveEvent() {
  // Saving comes first because the system may suspend the process soon after it resigns active,
  // before any of the queued work below has run.
  persistedConfig_->synchronizeToDisk();
  const auto& monitor = APMMonitor::shared();
  // The remote flag decides only whether a background task is requested. The upload further down
  // is queued in both cases.
  if (APMMeasurement::remoteConfig()->uploadWhenAppInBackgroundEnabled()) {
    monitor->logWithLevel(7, 23144, "App will resign active state. Scheduling data upload");
    std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
    // If there is no application object, this invalid ID is what gets passed to the swap, so the
    // swap runs on both paths.
    int64_t task = os::ui::UIApplication::kUIBackgroundTaskInvalid;
    if (auto app = os::ui::UIApplication::sharedApplication()) {
      // UIKit calls this block when the background time is about to run out. The task has to be
      // ended there, because iOS kills an app that lets a background task expire without ending
      // it.
      task = app->beginBackgroundTaskWithName(kAPMBackgroundTaskName, [weak] {
        if (auto self = weak.lock()) self->terminateBackgroundTask();
      });
    }
    swapBackgroundTaskWithNewTaskID(task);
    monitor->logWithLevel(7, 23145, "Background task started. Task ID", task);
  }
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  // The upload takes two hops: first the facade's serial queue, so it lines up behind work already
  // waiting there, then the scheduler's worker queue. Each hop locks the weak pointer anew, so a
  // waiting block never extends the engine's life.
  facade_->dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:4271", [weak] {
      if (auto engine = weak.lock()) engine->uploadData();
    });
  });
}

void APMMeasurementEngine::handleAppDidBecomeActiveEvent() {
  if (!APMMeasurement::remoteConfig()->blacklistInternal()) return;
  std::weak_ptr<APMMeasurementEngine> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:4231", [weak] {
    auto self = weak.lock();
    // The database is checked on the worker, when the block runs, not when it was scheduled.
    if (!self || !self->database_) return;
    // A missing or unreadable timestamp counts as 0, which reads as a very old fetch and so leads
    // to a refresh. With a last update 500000 seconds ago the block returns, since that is below
    // 604800; at exactly 604800 it goes on.
    const double last = self->database_->lastRemoteConfigUpdateTimestamp(nullptr).value_or(0);
    if (os::dispatch::now() - last < kConfigurationRefreshAge) return;
    // A busy network drops this attempt without a retry. The stored timestamp is not touched here,
    // so the next activation makes the same check again.
    if (self->isNetworkReadyForRequest()) {
      self->fetchRemoteConfig();
    } else {
      APMMonitor::shared()->logWithLevel(
          7, 23143, "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void APMMeasurementEngine::handleAppDidFinishLaunching(const os::Notification& notification) {
  // The call is made for its effect, not its result, and stands before the early return so that it
  // also happens on launches without options.
  APMScreenViewReporter::sharedInstance();
  const os::Dictionary& options = notification.userInfo;
  if (options.empty()) return;
  // Set once a user activity has supplied the link, so that a plain launch URL cannot overwrite
  // it.
  bool stored = false;
  auto activityOptions = options.find("UIApplicationLaunchOptionsUserActivityDictionaryKey");
  if (activityOptions != options.end() && activityOptions->second.isDictionary()) {
    const auto& activity = *activityOptions->second.getDictionary();
    auto type = activity.find("UIApplicationLaunchOptionsUserActivityTypeKey");
    auto link = activity.find("UIApplicationLaunchOptionsUserActivityKey");
    // A missing type or link leaves its field empty, and deepLinkFromUserActivity then refuses the
    // activity.
    GULUserActivity userActivity;
    if (type != activity.end()) userActivity.activityType = type->second.asString();
    if (link != activity.end()) userActivity.webpageURL = link->second.asString();
    if (auto url = deepLinkFromUserActivity(userActivity)) {
      storeLaunchLink(*url);
      stored = true;
    }
  }
  auto url = options.find("UIApplicationLaunchOptionsURLKey");
  if (!stored && url != options.end() && url->second.isString() &&
      !url->second.asString().empty()) {
    storeLaunchLink(url->second.asString());
  }
}

std::optional<std::string> APMMeasurementEngine::deepLinkFromUserActivity(
    const std::optional<GULUserActivity>& activity) {
  const auto& monitor = APMMonitor::shared();
  if (!activity) {
    monitor->logWithLevel(7, 23003, "User Activity is empty. User Activity");
    return std::nullopt;
  }
  // iOS uses this activity type when it opens an app through a universal link. Other types are
  // refused even if they carry a URL, and so is a web activity with an empty one.
  if (activity->activityType == "NSUserActivityTypeBrowsingWeb" && !activity->webpageURL.empty()) {
    return activity->webpageURL;
  }
  monitor->logWithLevel(7, 23006, "User Activity does not have Deep Link. User Activity",
                        activity->activityType);
  return std::nullopt;
}

// Translates the network library's levels into the monitor's own numbers, where this engine logs
// failures as 1, rejected data as 4 and progress as 7. An unknown level is logged like a notice,
// so no message is lost for want of a mapping.
int APMMeasurementEngine::monitorLevelFromNetworkLogLevel(int level) {
  switch (level) {
    case kGULNetworkLogLevelError:
      return 1;
    case kGULNetworkLogLevelWarning:
      return 4;
    case kGULNetworkLogLevelNotice:
      return 3;
    case kGULNetworkLogLevelInfo:
      return 6;
    case kGULNetworkLogLevelDebug:
      return 7;
    default:
      return 3;
  }
}

void APMMeasurementEngine::GULNetwork_logWithLevel(int level, int64_t messageCode,
                                                   const std::string& message) {
  APMMonitor::shared()->logWithLevel(monitorLevelFromNetworkLogLevel(level), messageCode, message,
                                     APMMonitorContexts{});
}

void APMMeasurementEngine::GULNetwork_logWithLevel(int level, int64_t messageCode,
                                                   const std::string& message,
                                                   const os::Value& context) {
  APMMonitorContexts contexts;
  // A null context is left out, which makes the call equal to the overload without one.
  if (!context.isNull()) contexts.emplace_back(context);
  APMMonitor::shared()->logWithLevel(monitorLevelFromNetworkLogLevel(level), messageCode, message,
                                     contexts);
}

void APMMeasurementEngine::GULNetwork_logWithLevel(int level, int64_t messageCode,
                                                   const std::string& message,
                                                   const os::Array& contexts) {
  // Copies the elements in order into the monitor's container. Unlike the single-context overload,
  // it does not filter out null elements.
  APMMonitorContexts forwarded(contexts.begin(), contexts.end());
  APMMonitor::shared()->logWithLevel(monitorLevelFromNetworkLogLevel(level), messageCode, message,
                                     forwarded);
}
