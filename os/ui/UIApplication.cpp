/*
 * Runs the application's life cycle and system-facing services, keeping the state itself in
 * os::Application. State changes go through setApplicationState(), which calls the delegate before
 * os::Application at each step. URLs and remote notifications are offered to the app-delegate
 * interception first and then to the delegate, with work from outside moved to the main queue.
 * Orientation and background tasks each have their own mutex, and both release it before running
 * foreign code; the other members have no lock.
 */
#include "os/ui/UIApplication.h"

#include <strings.h>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/AppDelegateInterception.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/RemoteNotificationRegistration.h"
#include "os/net/PushRelayListener.h"
#include "os/runtime/Runtime.h"

namespace os::ui {

namespace {
// The pointer is allocated once and never freed, so no destructor runs for it at process exit and
// late callers still find it. Being a reference, it also lets resetSharedApplication() swap the
// object.
std::shared_ptr<UIApplication>& slot() {
  static std::shared_ptr<UIApplication>& app =
      *new std::shared_ptr<UIApplication>(std::make_shared<UIApplication>());
  return app;
}
}  // namespace

std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
  return slot();
}

// Both objects are replaced together, because this class reads its state from os::Application and
// would otherwise start in the old one's state.
void UIApplication::resetSharedApplication() {
  slot() = std::make_shared<UIApplication>();
  os::Application::resetSharedApplication();
}

void UIApplication::registerRuntimeClasses() {
  auto existing = os::runtime::lookUpClass("UIApplication");
  // A class of this name counts as registered only if it answers statusBarOrientation; one lacking
  // that operation doesn't stop the registration below.
  if (existing && os::runtime::respondsTo(existing, "statusBarOrientation")) return;
  os::runtime::registerClass(
      os::runtime::ClassInfo("UIApplication", "UIResponder")
          .classMethod<std::shared_ptr<UIApplication>()>("sharedApplication",
                                                         [] { return sharedApplication(); })
          .classMethod<void(const std::string&, std::function<void(bool)>)>(
              "openURL",
              [](const std::string& url, std::function<void(bool)> completion) {
                sharedApplication()->openURL(url, {}, std::move(completion));
              })
          .classMethod<int64_t()>("statusBarOrientation", [] {
            return int64_t(sharedApplication()->statusBarOrientation());
          }));
}

UIInterfaceOrientation UIApplication::statusBarOrientation() const {
  std::lock_guard lock(orientationMutex_);
  return statusBarOrientation_;
}

bool UIApplication::setStatusBarOrientation(UIInterfaceOrientation orientation) {
  const auto raw = int64_t(orientation);
  // The enumeration covers 0 to 4 without gaps, so a range check is enough to refuse foreign
  // values.
  if (raw < 0 || raw > 4) return false;
  UIInterfaceOrientation previous;
  {
    std::lock_guard lock(orientationMutex_);
    previous = statusBarOrientation_;
    if (previous == orientation) return true;
    statusBarOrientation_ = orientation;
  }
  // Posted after the lock is released, since an observer that calls statusBarOrientation() would
  // otherwise lock the same non-recursive mutex again. Going from Portrait to LandscapeRight posts
  // 1, the old value.
  os::NotificationCenter::defaultCenter().post(
      UIApplicationDidChangeStatusBarOrientationNotification, this,
      os::Dictionary{{UIApplicationStatusBarOrientationUserInfoKey, int64_t(previous)}});
  return true;
}

// The delegate finishes its launch work before os::Application is told and before the state
// becomes Active. The result is the delegate's answer, or true without one; false doesn't stop the
// activation.
bool UIApplication::launch(std::shared_ptr<UIApplicationDelegate> delegate,
                           const os::Dictionary& options) {
  delegate_ = std::move(delegate);
  auto self = sharedAs<UIApplication>();
  bool ok = delegate_ ? delegate_->didFinishLaunchingWithOptions(self, options) : true;
  os::Application::sharedApplication()->didFinishLaunching(options);
  setApplicationState(os::ApplicationState::Active);
  return ok;
}

os::ApplicationState UIApplication::applicationState() const {
  return os::Application::sharedApplication()->applicationState();
}

// Active and Background are left only through Inactive, so Background to Active takes two passes:
// applicationWillEnterForeground, then applicationDidBecomeActive. A target equal to the current
// state does nothing.
void UIApplication::setApplicationState(os::ApplicationState target) {
  auto app = os::Application::sharedApplication();
  auto self = sharedAs<UIApplication>();
  using S = os::ApplicationState;
  while (app->applicationState() != target) {
    S cur = app->applicationState();
    S next = cur == S::Active       ? S::Inactive
             : cur == S::Background ? S::Inactive
                                    : target;  // Inactive goes straight to the target
    if (delegate_) {
      if (cur == S::Active && next == S::Inactive)
        delegate_->applicationWillResignActive(self);
      else if (cur == S::Inactive && next == S::Background)
        delegate_->applicationDidEnterBackground(self);
      else if (cur == S::Background && next == S::Inactive)
        delegate_->applicationWillEnterForeground(self);
      else if (cur == S::Inactive && next == S::Active)
        delegate_->applicationDidBecomeActive(self);
    }
    // Comes after the delegate's method, which therefore still reads the old state from
    // applicationState().
    app->setApplicationState(next);
  }
}

void UIApplication::terminate() {
  if (delegate_) delegate_->applicationWillTerminate(sharedAs<UIApplication>());
  os::Application::sharedApplication()->terminate();
}

void UIApplication::setStatusBarHidden(bool hidden, bool) {
  if (hidden == statusBarHidden_) return;
  statusBarHidden_ = hidden;
  // Marks the window and its whole subtree, because views at any depth may depend on the bar. The
  // function captures itself by reference, which works as it is only called before this method
  // returns.
  std::function<void(UIView&)> mark = [&](UIView& v) {
    v.setNeedsLayout();
    for (auto& s : v.subviews()) mark(*s);
  };
  if (auto w = UIWindow::keyWindow()) mark(*w);
}

bool UIApplication::canOpenURL(const std::string& url) const {
  auto colon = url.find(':');
  return colon != std::string::npos && colon > 0;
}

// Compares without regard to case, so "MyApp" matches "myapp". Entries of an unexpected type are
// skipped, and an absent list means no scheme is the app's own.
bool UIApplication::isOwnURLScheme(const std::string& scheme) {
  if (scheme.empty()) return false;
  os::Value types = os::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes");
  const os::Array* list = types.getArray();
  if (!list) return false;
  for (const auto& type : *list) {
    const os::Array* schemes = type["CFBundleURLSchemes"].getArray();
    if (!schemes) continue;
    for (const auto& s : *schemes) {
      if (s.isString() && strcasecmp(s.asString().c_str(), scheme.c_str()) == 0) return true;
    }
  }
  return false;
}

// A URL with one of the app's own schemes comes back to the app later on the main queue. Others go
// to the handler at once, with completion called before this method returns. Without a handler, a
// well-formed URL counts as opened.
void UIApplication::openURL(const std::string& url, const os::Dictionary& options,
                            std::function<void(bool)> completion) {
  auto colon = url.find(':');
  if (colon != std::string::npos && isOwnURLScheme(url.substr(0, colon))) {
    opened_.push_back(url);
    auto self = sharedAs<UIApplication>();
    // The closure copies its arguments and holds a strong self, since it runs after this call has
    // returned.
    os::dispatch::asyncMain([self, url, options, completion] {
      bool handled = false;
      if (auto interception = os::appDelegateInterception(); interception && interception->openURL)
        handled = interception->openURL(url, options);
      // The delegate call stands to the left of the "or", so it runs even if the interception has
      // already answered true.
      if (self->delegate_) handled = self->delegate_->openURL(self, url, options) || handled;
      if (completion) completion(true);
      (void)handled;
    });
    return;
  }
  bool ok = canOpenURL(url);
  if (ok) {
    // Recorded before the handler is asked, so a URL the handler refuses is still listed in
    // openedURLs().
    opened_.push_back(url);
    if (openHandler_) ok = openHandler_(url);
  }
  if (completion) completion(ok);
}

int64_t UIApplication::beginBackgroundTaskWithName(const std::string& name,
                                                   std::function<void()> expirationHandler) {
  std::lock_guard lock(tasksMutex_);
  // Counting starts at 1 and only goes up, which keeps 0 free for the invalid identifier.
  const int64_t id = nextTask_++;
  tasks_.push_back({id, name, std::move(expirationHandler)});
  return id;
}

void UIApplication::endBackgroundTask(int64_t identifier) {
  std::lock_guard lock(tasksMutex_);
  std::erase_if(tasks_, [&](const BackgroundTask& t) { return t.identifier == identifier; });
}

std::vector<std::string> UIApplication::runningBackgroundTaskNames() const {
  std::lock_guard lock(tasksMutex_);
  std::vector<std::string> names;
  for (const auto& t : tasks_) names.push_back(t.name);
  return names;
}

void UIApplication::expireBackgroundTasks() {
  std::vector<BackgroundTask> expiring;
  {
    std::lock_guard lock(tasksMutex_);
    // Handlers run from a copy with the mutex released, because a handler normally calls
    // endBackgroundTask(), which takes the same mutex and changes tasks_.
    expiring = tasks_;
  }
  for (auto& t : expiring) {
    if (t.expirationHandler) t.expirationHandler();
  }
}

// ---- remote notifications --------------------------------------------------------

void UIApplication::registerForRemoteNotifications() {
  // The answer may arrive after the application object was replaced; the weak reference lets it
  // lapse instead of prolonging the old object's life.
  std::weak_ptr<UIApplication> weak = sharedAs<UIApplication>();
  os::RemoteNotificationRegistration::registerForRemoteNotifications(
      [weak](os::Data token, os::ErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        auto interception = os::appDelegateInterception();
        // An empty token counts as failure even without an error, so the failure callbacks can
        // receive a null error.
        if (error || token.empty()) {
          if (interception && interception->didFailToRegisterForRemoteNotifications)
            interception->didFailToRegisterForRemoteNotifications(error);
          if (self->delegate_)
            self->delegate_->didFailToRegisterForRemoteNotificationsWithError(self, error);
          return;
        }
        // Repeated registrations keep the existing listener, so a payload isn't delivered once per
        // registration. It is set up before the interception and the delegate hear of the token.
        if (!self->pushListener_) {
          self->pushListener_ =
              os::net::PushRelayListener::listen(token, [weak](const os::Dictionary& payload) {
                // Payloads hop to the main queue, where deliverRemoteNotification() is meant to
                // run, and the weak reference is checked again there.
                os::dispatch::asyncMain([weak, payload] {
                  if (auto app = weak.lock()) app->deliverRemoteNotification(payload);
                });
              });
        }
        if (interception && interception->didRegisterForRemoteNotifications)
          interception->didRegisterForRemoteNotifications(token);
        if (self->delegate_)
          self->delegate_->didRegisterForRemoteNotificationsWithDeviceToken(self, token);
      });
}

void UIApplication::unregisterForRemoteNotifications() {
  // Dropping the listener also lets a later registration create a new one.
  pushListener_.reset();
  os::RemoteNotificationRegistration::unregisterForRemoteNotifications();
}

bool UIApplication::isRegisteredForRemoteNotifications() const {
  return os::RemoteNotificationRegistration::isRegisteredForRemoteNotifications();
}

bool UIApplication::delegateAnswersRemoteNotifications() const {
  auto interception = os::appDelegateInterception();
  if (interception && interception->includesRemoteNotifications) return true;
  return delegate_ && (delegate_->respondsToRemoteNotificationWithFetch() ||
                       delegate_->respondsToRemoteNotification());
}

// Gives the payload to the interception and then to the delegate, so both can receive the same
// one. The delegate gets a single call: if it answers both forms, only the fetch form is used,
// with a completion that ignores its result.
bool UIApplication::deliverRemoteNotification(const os::Dictionary& userInfo) {
  if (!delegateAnswersRemoteNotifications()) return false;
  auto self = sharedAs<UIApplication>();
  auto interception = os::appDelegateInterception();
  if (interception && interception->includesRemoteNotifications &&
      interception->didReceiveRemoteNotification) {
    interception->didReceiveRemoteNotification(userInfo);
  }
  if (delegate_) {
    if (delegate_->respondsToRemoteNotificationWithFetch()) {
      delegate_->didReceiveRemoteNotificationWithFetch(self, userInfo, [](int) {});
    } else if (delegate_->respondsToRemoteNotification()) {
      delegate_->didReceiveRemoteNotification(self, userInfo);
    }
  }
  return true;
}

}  // namespace os::ui
