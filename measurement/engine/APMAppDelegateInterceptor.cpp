/*
 * Turns app-delegate callbacks into calls on the measurement side. Both URL callbacks and the
 * user-activity callback end in one helper, which calls the handleOpenURL operation of the current
 * APMEngineLink rather than the facade directly. Background URL-session events bypass that link
 * and go straight to GULNetwork, together with their completion handler.
 */
#include "measurement/engine/APMAppDelegateInterceptor.h"

#include <mutex>

#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "os/rarivu/GULNetwork.h"

std::shared_ptr<APMAppDelegateInterceptor> APMAppDelegateInterceptor::sharedInstance() {
  static const auto& shared = *new auto(std::make_shared<APMAppDelegateInterceptor>());
  return shared;
}

void APMAppDelegateInterceptor::createAppDelegateProxy() {
  static std::once_flag once;
  // The flag is shared by all instances, and what gets registered is the shared instance,
  // whichever object the call was made on.
  std::call_once(once, [this] {
    GULAppDelegateSwizzler::proxyOriginalDelegate();
    GULAppDelegateSwizzler::registerAppDelegateInterceptor(
        std::static_pointer_cast<GULApplicationDelegateInterceptor>(sharedInstance()));
  });
}

namespace {

void openURL(const std::string& url) {
  // Holding the pointer keeps this set of operations alive during the call, even if another link
  // is installed meanwhile. With no operation set the URL is dropped.
  auto link = APMEngineLink::current();
  if (link->handleOpenURL) link->handleOpenURL(url);
}

}  // namespace

bool APMAppDelegateInterceptor::applicationOpenURLOptions(const std::string& url,
                                                          const os::Dictionary&) {
  openURL(url);
  return false;
}

bool APMAppDelegateInterceptor::applicationOpenURLSourceApplication(const std::string& url,
                                                                    const std::string&,
                                                                    const os::Value&) {
  openURL(url);
  return false;
}

void APMAppDelegateInterceptor::applicationHandleEventsForBackgroundURLSession(
    const std::string& identifier, const std::function<void()>& completionHandler) {
  GULNetwork::handleEventsForBackgroundURLSessionID(identifier, completionHandler);
}

bool APMAppDelegateInterceptor::applicationContinueUserActivity(
    const GULUserActivity& activity, const std::function<void(const os::Array&)>&) {
  if (auto url = APMMeasurementEngine::deepLinkFromUserActivity(activity); url && !url->empty()) {
    openURL(*url);
  }
  return false;
}
