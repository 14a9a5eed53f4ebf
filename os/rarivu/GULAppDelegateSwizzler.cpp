#include "os/rarivu/GULAppDelegateSwizzler.h"

#include <mutex>
#include <utility>
#include <vector>

#include "os/foundation/Bundle.h"

namespace {

struct InterceptorRegistry {
  std::mutex mu;
  bool installed = false;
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
  if (!r.installed) return out;
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (auto live = it->second.lock()) {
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
  if (v.isBool() || v.isNumber()) return v.asBool();
  return true;
}

void GULAppDelegateSwizzler::proxyOriginalDelegate() {
  if (!isAppDelegateProxyEnabled()) return;
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  r.installed = true;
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
  std::string id = "GULAppDelegateInterceptor-" + std::to_string(r.nextID++);
  r.entries.emplace_back(id, interceptor);
  return id;
}

void GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::string& id) {
  InterceptorRegistry& r = interceptorRegistry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.entries, [&](const auto& e) { return e.first == id; });
}

bool GULAppDelegateSwizzler::applicationOpenURLOptions(const std::string& url,
                                                       const os::Dictionary& options) {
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
    i->applicationHandleEventsForBackgroundURLSession(identifier, completionHandler);
  }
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
  r.entries.clear();
}
