// FIRAuth's part in the phone number and web sign-in flows: the objects it
// makes for them at start-up and the app delegate's calls it forwards to
// them.
#include "auth/FIRAuth.h"
#include "auth/FIRAuthAPNSTokenManager.h"
#include "auth/FIRAuthAppCredentialManager.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthNotificationManager.h"
#include "auth/FIRAuthURLPresenter.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/runtime/Runtime.h"
#include "os/ui/SFSafariViewController.h"
#include "os/ui/UIApplication.h"

namespace {

// The application class, remembered once found outside an app extension.
std::function<std::shared_ptr<os::ui::UIApplication>()> rememberedSharedApplication() {
  // Guards the cached function, since first calls may come from several threads at once.
  static std::mutex mu;
  // Allocated once and never freed, so it stays usable while other static objects are destroyed at
  // exit.
  static std::function<std::shared_ptr<os::ui::UIApplication>()>& shared =
      *new std::function<std::shared_ptr<os::ui::UIApplication>()>();
  std::lock_guard lock(mu);
  // Only a successful lookup is kept. In an app extension, or when the class or its method is
  // missing, the result stays empty and the next call tries again.
  if (!shared && !GULAppEnvironmentUtil::isAppExtension()) {
    auto cls = os::runtime::lookUpClass(os::ui::kUIApplicationClassName);
    if (cls && os::runtime::respondsTo(cls, "sharedApplication")) {
      shared = os::runtime::classMethod<std::shared_ptr<os::ui::UIApplication>()>(
          cls, "sharedApplication");
    }
  }
  return shared;
}

}  // namespace

// Must run before startPhoneAndWebFlows(), which hands application_ to the managers it makes. If
// no shared application is found, application_ keeps its earlier value.
void FIRAuth::prepareApplication() {
  if (auto shared = rememberedSharedApplication()) application_ = shared();
  authURLPresenter_ = std::make_shared<FIRAuthURLPresenter>();
  GULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
}

void FIRAuth::startPhoneAndWebFlows() {
  tokenManager_ = std::make_shared<FIRAuthAPNSTokenManager>(application_);
  // Made before the notification manager, which takes it as an argument.
  appCredentialManager_ = std::make_shared<FIRAuthAppCredentialManager>(keychain_);
  notificationManager_ =
      std::make_shared<FIRAuthNotificationManager>(application_, appCredentialManager_);
  // shared_from_this() needs a shared_ptr that already owns this object, so this method cannot run
  // from the constructor. Registering last means the managers exist before this registration can
  // deliver a call.
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(
      std::static_pointer_cast<GULApplicationDelegateInterceptor>(shared_from_this()));
}

os::Data FIRAuth::APNSToken() {
  os::Data data;
  // The lambda fills a local by reference, which works because sync() returns only after it has
  // run. Without a manager or a token the result is an empty Data.
  FIRAuthGlobalWorkQueue()->sync([&] {
    if (tokenManager_ && tokenManager_->token()) data = tokenManager_->token()->data();
  });
  return data;
}

void FIRAuth::setAPNSToken(const os::Data& token, int type) {
  FIRAuthGlobalWorkQueue()->sync([&] {
    // A token that arrives before startPhoneAndWebFlows() has made the manager is dropped, not
    // kept for later.
    if (!tokenManager_) return;
    tokenManager_->setToken(
        std::make_shared<const FIRAuthAPNSToken>(token, static_cast<FIRAuthAPNSTokenType>(type)));
  });
}

bool FIRAuth::canHandleNotification(const os::Dictionary& userInfo) {
  bool handled = false;
  FIRAuthGlobalWorkQueue()->sync([&] {
    // Before the manager exists the answer is false, and the notification is not examined.
    handled = notificationManager_ && notificationManager_->canHandleNotification(userInfo);
  });
  return handled;
}

bool FIRAuth::canHandleURL(const std::string& url) {
  bool handled = false;
  FIRAuthGlobalWorkQueue()->sync(
      [&] { handled = authURLPresenter_ && authURLPresenter_->canHandleURL(url); });
  return handled;
}

bool FIRAuth::applicationOpenURLOptions(const std::string& url, const os::Dictionary&) {
  return canHandleURL(url);
}

bool FIRAuth::applicationOpenURLSourceApplication(const std::string& url, const std::string&,
                                                  const os::Value&) {
  return canHandleURL(url);
}

void FIRAuth::applicationDidRegisterForRemoteNotificationsWithDeviceToken(
    const os::Data& deviceToken) {
  // The delegate call carries only the token bytes, so the type is passed as Unknown.
  setAPNSToken(deviceToken, static_cast<int>(FIRAuthAPNSTokenType::Unknown));
}

void FIRAuth::applicationDidFailToRegisterForRemoteNotificationsWithError(
    const os::ErrorPtr& error) {
  FIRAuthGlobalWorkQueue()->sync([&] {
    if (tokenManager_) tokenManager_->cancelWithError(error);
  });
}

void FIRAuth::applicationDidReceiveRemoteNotification(const os::Dictionary& userInfo) {
  // The result is dropped because this delegate call has no return value.
  canHandleNotification(userInfo);
}
