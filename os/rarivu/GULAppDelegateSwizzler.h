// GULAppDelegateSwizzler: the utility library's application-delegate proxy.
// Components register interceptors; whenever the system calls one of the
// app delegate's operations below, the proxy calls the same operation of
// every registered interceptor (in registration order) before the app's own
// delegate is asked.
//
// What a caller may rely on:
//  - proxyOriginalDelegate() covers URL opens, activities and background
//    sessions; proxyOriginalDelegateIncludingAPNSMethods() adds the remote
//    notification calls and the push-token registration outcome, and makes
//    the app's delegate answer the remote-notification calls even when it
//    has none of its own (the interceptors then are the only receivers).
//  - Once installed, the proxy sits in front of the application's delegate:
//    the application (os/ui) calls these entry points before its delegate.
//  - The proxy is on unless the app's Info.plist holds
//    "RarivuAppDelegateProxyEnabled" = false (isAppDelegateProxyEnabled).
//    With it off, interceptors are still accepted but never called.
//  - Interceptors are held weakly: one that is gone is skipped (and dropped).
//    unregisterAppDelegateInterceptorWithID() removes one; an unknown ID is
//    ignored.
//  - The application... entry points are what the platform calls when the
//    system calls the delegate: they answer whether an interceptor claimed the
//    URL or activity. Calls run on the calling thread (the main thread), with
//    no lock held, so an interceptor may register or unregister others.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

// A user activity handed to the app (a web page opened as a universal link).
struct GULUserActivity {
  std::string activityType;  // "NSUserActivityTypeBrowsingWeb" for a web page
  std::string webpageURL;    // "" when none
};

class GULApplicationDelegateInterceptor {
 public:
  virtual ~GULApplicationDelegateInterceptor() = default;
  virtual bool applicationOpenURLOptions(const std::string& url, const os::Dictionary& options) {
    return false;
  }
  virtual bool applicationOpenURLSourceApplication(const std::string& url,
                                                   const std::string& sourceApplication,
                                                   const os::Value& annotation) {
    return false;
  }
  virtual void applicationDidRegisterForRemoteNotificationsWithDeviceToken(
      const os::Data& deviceToken) {}
  virtual void applicationDidFailToRegisterForRemoteNotificationsWithError(
      const os::ErrorPtr& error) {}
  // Both remote-notification calls of the delegate arrive here; the fetch
  // completion stays the app delegate's to call.
  virtual void applicationDidReceiveRemoteNotification(const os::Dictionary& userInfo) {}
  virtual void applicationHandleEventsForBackgroundURLSession(
      const std::string& identifier, const std::function<void()>& completionHandler) {}
  virtual bool applicationContinueUserActivity(
      const GULUserActivity& activity,
      const std::function<void(const os::Array&)>& restorationHandler) {
    return false;
  }
};

class GULAppDelegateSwizzler {
 public:
  static bool isAppDelegateProxyEnabled();
  // Switches the proxy in (once; later calls do nothing).
  static void proxyOriginalDelegate();
  static void proxyOriginalDelegateIncludingAPNSMethods();
  static bool isProxyInstalled();
  static bool isAPNSProxyInstalled();
  // Returns the interceptor's ID ("" for no interceptor).
  static std::string registerAppDelegateInterceptor(
      const std::shared_ptr<GULApplicationDelegateInterceptor>& interceptor);
  static void unregisterAppDelegateInterceptorWithID(const std::string& interceptorID);

  // The system's calls of the app delegate's operations.
  static bool applicationOpenURLOptions(const std::string& url, const os::Dictionary& options);
  static bool applicationOpenURLSourceApplication(const std::string& url,
                                                  const std::string& sourceApplication,
                                                  const os::Value& annotation);
  static void applicationHandleEventsForBackgroundURLSession(
      const std::string& identifier, const std::function<void()>& completionHandler);
  static void applicationDidRegisterForRemoteNotificationsWithDeviceToken(
      const os::Data& deviceToken);
  static void applicationDidFailToRegisterForRemoteNotificationsWithError(
      const os::ErrorPtr& error);
  static void applicationDidReceiveRemoteNotification(const os::Dictionary& userInfo);
  static bool applicationContinueUserActivity(
      const GULUserActivity& activity,
      const std::function<void(const os::Array&)>& restorationHandler);

  // Tests: no interceptors, proxy not installed.
  static void resetForTesting();
};
