/*
 * Passes the app delegate's calls on to registered interceptors. Installing the proxy hands the
 * platform a set of callbacks that lead back to the static entry points here, and each entry point
 * takes a snapshot of the live interceptors and calls them one by one. One registry, guarded by
 * its mutex, holds the install flags and the weakly held interceptors. Registration and
 * installation may come in either order, since the snapshot is taken at the time of each call.
 */
#include "os/rarivu/GULAppDelegateSwizzler.h"

#include <mutex>
#include <utility>
#include <vector>

#include "os/foundation/AppDelegateInterception.h"
#include "os/foundation/Bundle.h"

namespace {

// The mutex guards all other fields. apns is set only together with installed, so apns without
// installed does not occur.
struct InterceptorRegistry {
  std::mutex mu;
  bool installed = false;
  bool apns = false;
  uint64_t nextID = 1;
  std::vector<std::pair<std::string, std::weak_ptr<GULApplicationDelegateInterceptor>>> entries;
};

InterceptorRegistry& interceptorRegistry() {
  static InterceptorRegistry* r = new InterceptorRegistry;
  return *r;
}

// The live interceptors, in registration order, when the proxy is in.
std::vector<std::shared_ptr<GULApplicationDelegateInterceptor>> liveInterceptors() {
  std::vector<std::shared_ptr<GULApplicationDelegateInterceptor>> out;
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  // Leaves before the pruning below, so expired entries stay in the list while the proxy is not
  // installed.
  if (!r.installed) return out;
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (auto live = it->second.lock()) {
      // The strong reference keeps the interceptor alive until the caller has finished with the
      // snapshot, which it uses after the mutex is released.
      out.push_back(std::move(live));
      ++it;
    } else {
      it = r.entries.erase(it);
    }
  }
  return out;
}

}  // namespace

bool GULAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  os::Value v =
      os::Bundle::mainBundle()->objectForInfoDictionaryKey("RarivuAppDelegateProxyEnabled");
  // A number counts as a Boolean, so 0 switches the proxy off too. A missing key or a value of
  // another type, such as a string, leaves it on.
  if (v.isBool() || v.isNumber()) return v.asBool();
  return true;
}

// Puts the proxy in front of the application's delegate.
static void installInterception(bool apns) {
  auto interception = std::make_shared<os::AppDelegateInterception>();
  interception->openURL = [](const std::string& url, const os::Dictionary& options) {
    return GULAppDelegateSwizzler::applicationOpenURLOptions(url, options);
  };
  // Without apns these three callbacks stay unset, so the interception carries URL opens alone.
  if (apns) {
    interception->didRegisterForRemoteNotifications = [](const os::Data& token) {
      GULAppDelegateSwizzler::applicationDidRegisterForRemoteNotificationsWithDeviceToken(token);
    };
    interception->didFailToRegisterForRemoteNotifications = [](const os::ErrorPtr& error) {
      GULAppDelegateSwizzler::applicationDidFailToRegisterForRemoteNotificationsWithError(error);
    };
    interception->didReceiveRemoteNotification = [](const os::Dictionary& userInfo) {
      GULAppDelegateSwizzler::applicationDidReceiveRemoteNotification(userInfo);
    };
    interception->includesRemoteNotifications = true;
  }
  os::installAppDelegateInterception(std::move(interception));
}

void GULAppDelegateSwizzler::proxyOriginalDelegate() {
  if (!isAppDelegateProxyEnabled()) return;
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  if (r.installed) return;
  r.installed = true;
  // r.apns is still false here, because the only code that sets it also sets installed. The
  // registry mutex is held during the installation and is not recursive, so installing must not
  // call back into a method that locks it.
  installInterception(r.apns);
}

void GULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  if (!isAppDelegateProxyEnabled()) return;
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  // A plain proxy that is already in does not stop this call: it gets past the check and installs
  // a second interception that includes the notification callbacks. In the opposite order
  // proxyOriginalDelegate() finds installed set and changes nothing.
  if (r.installed && r.apns) return;
  r.installed = true;
  r.apns = true;
  installInterception(true);
}

bool GULAppDelegateSwizzler::isAPNSProxyInstalled() {
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  return r.installed && r.apns;
}

bool GULAppDelegateSwizzler::isProxyInstalled() {
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  return r.installed;
}

std::string GULAppDelegateSwizzler::registerAppDelegateInterceptor(
    const std::shared_ptr<GULApplicationDelegateInterceptor>& interceptor) {
  if (!interceptor) return {};
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  // The first ID ends in 1 and each registration takes the next number. An interceptor registered
  // twice gets two IDs and two entries, so it is called twice for each event until one of them is
  // removed.
  std::string id = "GULAppDelegateInterceptor-" + std::to_string(r.nextID++);
  r.entries.emplace_back(id, interceptor);
  return id;
}

void GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::string& id) {
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  // A round of calls already under way works on its own snapshot, so an interceptor removed during
  // it can still be called once more.
  std::erase_if(r.entries, [&](const auto& e) { return e.first == id; });
}

bool GULAppDelegateSwizzler::applicationOpenURLOptions(const std::string& url,
                                                       const os::Dictionary& options) {
  // The call stands to the left of ||, so short-circuiting cannot skip it and every interceptor
  // sees the URL even after one has claimed it. With the answers true then false, claimed becomes
  // true and stays true, as false || true.
  bool claimed = false;
  for (auto& i : liveInterceptors())
    claimed = i->applicationOpenURLOptions(url, options) || claimed;
  return claimed;
}

bool GULAppDelegateSwizzler::applicationOpenURLSourceApplication(
    const std::string& url, const std::string& sourceApplication, const os::Value& annotation) {
  bool claimed = false;
  for (auto& i : liveInterceptors()) {
    claimed = i->applicationOpenURLSourceApplication(url, sourceApplication, annotation) || claimed;
  }
  return claimed;
}

void GULAppDelegateSwizzler::applicationHandleEventsForBackgroundURLSession(
    const std::string& identifier, const std::function<void()>& completionHandler) {
  for (auto& i : liveInterceptors()) {
    // All interceptors receive the same completion handler, and nothing here calls it.
    i->applicationHandleEventsForBackgroundURLSession(identifier, completionHandler);
  }
}

void GULAppDelegateSwizzler::applicationDidRegisterForRemoteNotificationsWithDeviceToken(
    const os::Data& deviceToken) {
  for (auto& i : liveInterceptors())
    i->applicationDidRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
}

void GULAppDelegateSwizzler::applicationDidFailToRegisterForRemoteNotificationsWithError(
    const os::ErrorPtr& error) {
  for (auto& i : liveInterceptors())
    i->applicationDidFailToRegisterForRemoteNotificationsWithError(error);
}

void GULAppDelegateSwizzler::applicationDidReceiveRemoteNotification(
    const os::Dictionary& userInfo) {
  for (auto& i : liveInterceptors()) i->applicationDidReceiveRemoteNotification(userInfo);
}

bool GULAppDelegateSwizzler::applicationContinueUserActivity(
    const GULUserActivity& activity,
    const std::function<void(const os::Array&)>& restorationHandler) {
  bool claimed = false;
  for (auto& i : liveInterceptors()) {
    claimed = i->applicationContinueUserActivity(activity, restorationHandler) || claimed;
  }
  return claimed;
}

void GULAppDelegateSwizzler::resetForTesting() {
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  r.installed = false;
  r.apns = false;
  // nextID is not reset, so an ID from before the reset cannot match, and remove, an interceptor
  // registered later.
  r.entries.clear();
  os::installAppDelegateInterception(nullptr);
}
