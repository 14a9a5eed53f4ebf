// APMScreenViewReporter: follows which view controller of the app is on
// screen, gives each screen an identity (APMScreen) and logs the screen-view
// event "_vs" (origin "auto") whenever the current screen changes while the
// app is active. It forwards screen changes, activation and resignation to
// the session reporter and to its ad-exposure reporter, which both ask it
// back through APMScreenState, and hands the current screen's parameters to
// every other event the engine logs.
//
// Automatic tracking rests on the toolkit's appearance swizzle points
// (viewDidAppear:, viewDidDisappear:), hooked once by the load hook that
// registerScreenTracking() adds, unless the Info.plist key
// "RudivozeScreenReportingEnabled" (or, without it,
// "RudivozeAutomaticScreenReportingEnabled") is the boolean NO.
//
// What a caller may rely on:
//  - A view controller keeps its screen (and so its instance ID) for its
//    life; coming back to it reports the same screen again.
//  - Instance IDs start at a random 64-bit value and grow by one per new
//    screen, wrapping from INT64_MAX to INT64_MIN.
//  - The app counts as inactive until the first did-become-active
//    notification after the reporter was made; while inactive, screen changes
//    update the current screen but log and forward nothing; the next
//    activation reports a pending change once.
//  - Appearance hooks, manual naming and the application notifications run
//    on the main thread (the stacks live there); screenParameters() and
//    isAppActive() may be asked from any thread. The current screen is
//    guarded by a lock that is never held while the reporter calls out (the
//    monitor, the session and ad-exposure reporters, the event road, the
//    delegate), so any of them may ask the reporter back from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/APMScreen.h"
#include "os/foundation/NotificationCenter.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"

// Observer of appearances (another component, when present).
class APMScreenViewReporterDelegate {
 public:
  virtual ~APMScreenViewReporterDelegate() = default;
  virtual void viewControllerDidAppear(const std::shared_ptr<os::ui::UIViewController>& vc,
                                       bool trackedByAnalytics) = 0;
  virtual void viewControllerDidDisappear(const std::shared_ptr<os::ui::UIViewController>& vc) = 0;
};

using APMScreenStack = std::vector<std::weak_ptr<os::ui::UIViewController>>;

class APMAdExposureReporter;

class APMScreenViewReporter : public APMScreenState {
 public:
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();
  // Registers the load hook that installs the appearance hooks (once).
  static void registerScreenTracking();
  APMScreenViewReporter();
  ~APMScreenViewReporter() override;

  bool isAppActive() const override { return isAppActive_.load(); }
  void getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass);
  // Main thread.
  void setScreenName(const std::optional<std::string>& screenName,
                     const std::optional<std::string>& screenClass);
  APMObjectMap screenParameters() const override;
  // The ad-exposure reporter this one tells of screen changes and of the
  // app's activity.
  const std::shared_ptr<APMAdExposureReporter>& adExposureReporter() const {
    return adExposureReporter_;
  }
  void viewControllerDidAppear(const std::shared_ptr<os::ui::UIViewController>& vc);
  void viewControllerDidDisappear(const std::shared_ptr<os::ui::UIViewController>& vc);
  void setCurrentViewController(const std::shared_ptr<os::ui::UIViewController>& vc);
  void postScreenDidChangeNotificationWithPreviousScreen(const APMScreenPtr& previous,
                                                         const APMScreenPtr& screen);
  void logViewScreenEventWithPreviousScreen(const APMScreenPtr& previous,
                                            const APMScreenPtr& screen);
  void handleWindowDidResign(const os::Notification& notification);
  void handleApplicationDidBecomeActive(const os::Notification& notification);
  void handleApplicationWillResignActive(const os::Notification& notification);
  void setRudivozePerfDelegate(const std::shared_ptr<APMScreenViewReporterDelegate>& delegate);
  std::shared_ptr<APMScreenViewReporterDelegate> rudivozePerfDelegate() const;

  // The screen of a view controller (apmScreen), the stack of a window
  // (apmStack), main thread.
  APMScreenPtr screenOf(const os::ui::UIViewController* vc) const;
  APMScreenStack& stackOf(const std::shared_ptr<os::ui::UIWindow>& window);
  APMScreenPtr currentScreen() const;
  std::shared_ptr<os::ui::UIViewController> trackedViewControllerInStack(APMScreenStack& stack);
  // Tests: the next instance ID to hand out.
  void setNextInstanceIDForTesting(int64_t next) {
    currentScreenInstanceID_ = static_cast<uint64_t>(next);
  }

 private:
  int64_t nextInstanceID();
  // With mutex_ held.
  APMScreenPtr screenOfLocked(const std::shared_ptr<const os::ui::UIViewController>& vc) const;
  void setScreenOfLocked(const std::shared_ptr<os::ui::UIViewController>& vc, APMScreenPtr screen);

  mutable std::mutex mutex_;
  std::weak_ptr<os::ui::UIViewController> currentViewController_;
  std::weak_ptr<APMScreenViewReporterDelegate> delegate_;
  APMScreenPtr currentScreen_;
  APMScreenPtr previousScreen_;
  bool allowScreenParameters_ = true;
  std::atomic<bool> isAppActive_{false};
  std::atomic<uint64_t> currentScreenInstanceID_;
  std::map<std::weak_ptr<const os::ui::UIViewController>, APMScreenPtr, std::owner_less<>> screens_;
  std::map<std::weak_ptr<os::ui::UIWindow>, APMScreenStack, std::owner_less<>> stacks_;
  std::vector<os::ObserverToken> observers_;
  // Last: made after, and gone before, the state it asks of this reporter.
  std::shared_ptr<APMAdExposureReporter> adExposureReporter_;
};

bool APMIsScreenReportingEnabled();
std::string APMUnqualifiedClassName(const std::string& className);
bool APMIsTrackableViewController(const std::shared_ptr<os::ui::UIViewController>& vc);
APMScreenStack& APMKeyWindowScreenStack();
std::shared_ptr<os::ui::UIViewController> APMTrackedViewControllerInStack(APMScreenStack& stack);
size_t APMIndexOfViewControllerInStack(const std::shared_ptr<os::ui::UIViewController>& vc,
                                       const APMScreenStack& stack);
void APMCompactScreenStack(APMScreenStack& stack);
inline constexpr size_t kAPMNotFound = static_cast<size_t>(-1);
