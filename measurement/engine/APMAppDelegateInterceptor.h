// APMAppDelegateInterceptor: what the engine hears of the app delegate
// without the app writing code. Registered once with the utility library's
// app-delegate proxy (createAppDelegateProxy), it hands opened URLs and
// continued web-browsing activities to the facade's handleOpenURL() and
// background URL-session events to the network object. It never claims a URL
// or an activity (answers false) and never calls the restoration handler.
// Main thread, as the system calls the delegate.
#pragma once

#include <memory>

#include "os/rarivu/GULAppDelegateSwizzler.h"

class APMAppDelegateInterceptor : public GULApplicationDelegateInterceptor {
 public:
  static std::shared_ptr<APMAppDelegateInterceptor> sharedInstance();
  // Installs the proxy and registers the interceptor (once per process).
  void createAppDelegateProxy();

  bool applicationOpenURLOptions(const std::string& url, const os::Dictionary& options) override;
  bool applicationOpenURLSourceApplication(const std::string& url,
                                           const std::string& sourceApplication,
                                           const os::Value& annotation) override;
  void applicationHandleEventsForBackgroundURLSession(
      const std::string& identifier, const std::function<void()>& completionHandler) override;
  bool applicationContinueUserActivity(
      const GULUserActivity& activity,
      const std::function<void(const os::Array&)>& restorationHandler) override;
};
