// os::AppDelegateInterception: the hook through which an app-delegate proxy
// sees the system's calls of the app delegate before the delegate does.
//
// The application object (os/ui's UIApplication) calls the installed
// interception first for every URL open, remote notification and
// push-registration outcome, then its delegate. A proxy installs one
// (installAppDelegateInterception); nullptr removes it.
//
// What a caller may rely on:
//  - Every member may be empty (nothing to call).
//  - includesRemoteNotifications says the proxy also answers the
//    remote-notification calls on the delegate's behalf, so the delegate
//    counts as handling them even when it has no code of its own for them.
//  - Thread-safe; the application calls it on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

struct AppDelegateInterception {
  // Answers whether an interceptor claimed the URL.
  std::function<bool(const std::string& url, const Dictionary& options)> openURL;
  std::function<void(const Data& deviceToken)> didRegisterForRemoteNotifications;
  std::function<void(const ErrorPtr& error)> didFailToRegisterForRemoteNotifications;
  std::function<void(const Dictionary& userInfo)> didReceiveRemoteNotification;
  bool includesRemoteNotifications = false;
};

void installAppDelegateInterception(std::shared_ptr<const AppDelegateInterception> interception);
std::shared_ptr<const AppDelegateInterception> appDelegateInterception();

}  // namespace os
