// UIApplication: the UI side of the application object, on top of
// os::Application (which keeps the state and posts the state notifications).
//
//  - launch() runs the delegate's didFinishLaunchingWithOptions(), posts the
//    finished-launching notification and makes the application active.
//  - setApplicationState() steps through the states one at a time; at each
//    step the delegate's method runs first, then os::Application posts the
//    notification (resign active, enter background, enter foreground, become
//    active).
//  - The status bar (hidden, style), the idle-timer switch and opened URLs
//    are plain state that the renderer, the simulator and tests read;
//    openURL() hands the URL to the handler set with setOpenURLHandler() (the
//    simulator logs it) and records it.
//  - statusBarOrientation() is the interface's orientation (the app starts
//    Portrait). setStatusBarOrientation() turns it: each change posts
//    "UIApplicationDidChangeStatusBarOrientationNotification", sender the
//    shared application, userInfo "UIApplicationStatusBarOrientationUserInfoKey"
//    the orientation before the change, synchronously on the calling thread;
//    the same orientation again is silent, a value outside the enumeration
//    is refused (false).
//  - registerRuntimeClasses() puts "UIApplication" in the class table with
//    the class operations "sharedApplication", "openURL" (void(url,
//    completion)) and "statusBarOrientation" (int64_t()), so that a library
//    can reach the application without linking this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/foundation/Application.h"
#include "os/foundation/Error.h"
#include "os/ui/UIResponder.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"

namespace os::ui {

class UIApplication;

inline constexpr const char* UIApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";
inline constexpr const char* UIApplicationStatusBarOrientationUserInfoKey =
    "UIApplicationStatusBarOrientationUserInfoKey";

enum class UIInterfaceOrientation : int64_t {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 4,
  LandscapeRight = 3,
};

class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;
  virtual bool didFinishLaunchingWithOptions(const std::shared_ptr<UIApplication>& app,
                                             const os::Dictionary& options) {
    return true;
  }
  virtual void applicationWillResignActive(const std::shared_ptr<UIApplication>& app) {}
  virtual void applicationDidEnterBackground(const std::shared_ptr<UIApplication>& app) {}
  virtual void applicationWillEnterForeground(const std::shared_ptr<UIApplication>& app) {}
  virtual void applicationDidBecomeActive(const std::shared_ptr<UIApplication>& app) {}
  virtual void applicationWillTerminate(const std::shared_ptr<UIApplication>& app) {}
  // application:openURL:options:; answers whether the URL was handled.
  virtual bool openURL(const std::shared_ptr<UIApplication>& app, const std::string& url,
                       const os::Dictionary& options) {
    return false;
  }
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(
      const std::shared_ptr<UIApplication>& app, const os::Data& deviceToken) {}
  virtual void didFailToRegisterForRemoteNotificationsWithError(
      const std::shared_ptr<UIApplication>& app, const os::ErrorPtr& error) {}
  // The two remote-notification calls. A delegate that handles one says so
  // through the matching responds...() answer (the platform asks before it
  // calls); the fetch form wins when both are answered.
  virtual bool respondsToRemoteNotificationWithFetch() const { return false; }
  virtual bool respondsToRemoteNotification() const { return false; }
  virtual void didReceiveRemoteNotificationWithFetch(const std::shared_ptr<UIApplication>& app,
                                                     const os::Dictionary& userInfo,
                                                     std::function<void(int)> completionHandler) {}
  virtual void didReceiveRemoteNotification(const std::shared_ptr<UIApplication>& app,
                                            const os::Dictionary& userInfo) {}
  virtual std::shared_ptr<UIWindow> window() const { return window_; }
  virtual void setWindow(std::shared_ptr<UIWindow> w) { window_ = std::move(w); }

 private:
  std::shared_ptr<UIWindow> window_;
};

class UIApplication : public UIResponder {
 public:
  static std::shared_ptr<UIApplication> sharedApplication();
  // Tests: a fresh shared application (and a fresh os::Application).
  static void resetSharedApplication();
  static void registerRuntimeClasses();

  std::shared_ptr<UIApplicationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<UIApplicationDelegate> d) { delegate_ = std::move(d); }
  bool launch(std::shared_ptr<UIApplicationDelegate> delegate, const os::Dictionary& options = {});
  void setApplicationState(os::ApplicationState state);
  os::ApplicationState applicationState() const;
  void terminate();

  std::shared_ptr<UIWindow> keyWindow() const { return UIWindow::keyWindow(); }

  bool isStatusBarHidden() const { return statusBarHidden_; }
  // Lays the key window out again (the navigation bar moves with it).
  void setStatusBarHidden(bool hidden, bool animated = false);
  UIStatusBarStyle statusBarStyle() const { return statusBarStyle_; }
  void setStatusBarStyle(UIStatusBarStyle style, bool animated = false) { statusBarStyle_ = style; }
  UIInterfaceOrientation statusBarOrientation() const;
  bool setStatusBarOrientation(UIInterfaceOrientation orientation);
  bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool d) { idleTimerDisabled_ = d; }

  bool canOpenURL(const std::string& url) const;
  // Opens http(s), mailto and app URLs through the handler; the completion
  // gets whether it was handed on.
  void openURL(const std::string& url, const os::Dictionary& options = {},
               std::function<void(bool)> completion = nullptr);
  void setOpenURLHandler(std::function<bool(const std::string&)> handler) {
    openHandler_ = std::move(handler);
  }
  const std::vector<std::string>& openedURLs() const { return opened_; }
  // Whether the scheme is one of the main bundle's URL schemes.
  static bool isOwnURLScheme(const std::string& scheme);

  // ---- remote notifications
  void registerForRemoteNotifications();
  void unregisterForRemoteNotifications();
  bool isRegisteredForRemoteNotifications() const;
  // The system hands a remote notification to the app (on the main thread):
  // the proxy and then the delegate get it. False when nobody answers the
  // remote-notification calls (no proxy for them, delegate without them).
  bool deliverRemoteNotification(const os::Dictionary& userInfo);
  bool delegateAnswersRemoteNotifications() const;

  // Background tasks: extra running time asked for by name. Identifiers are
  // positive and never reused; kUIBackgroundTaskInvalid names none. Ending an
  // unknown or ended task does nothing. expireBackgroundTasks() (the system
  // running out of time: the local run and tests) calls the expiration
  // handlers of the tasks still running, once each, on the calling thread.
  static constexpr int64_t kUIBackgroundTaskInvalid = 0;
  int64_t beginBackgroundTaskWithName(const std::string& name,
                                      std::function<void()> expirationHandler);
  void endBackgroundTask(int64_t identifier);
  std::vector<std::string> runningBackgroundTaskNames() const;
  void expireBackgroundTasks();

 private:
  std::shared_ptr<UIApplicationDelegate> delegate_;
  bool statusBarHidden_ = false;
  UIStatusBarStyle statusBarStyle_ = UIStatusBarStyle::Default;
  mutable std::mutex orientationMutex_;
  UIInterfaceOrientation statusBarOrientation_ = UIInterfaceOrientation::Portrait;
  bool idleTimerDisabled_ = false;
  std::function<bool(const std::string&)> openHandler_;
  std::vector<std::string> opened_;
  struct BackgroundTask {
    int64_t identifier;
    std::string name;
    std::function<void()> expirationHandler;
  };
  mutable std::mutex tasksMutex_;
  std::vector<BackgroundTask> tasks_;
  int64_t nextTask_ = 1;
  std::shared_ptr<void> pushListener_;
};
using UIApplicationPtr = std::shared_ptr<UIApplication>;

}  // namespace os::ui
