/*
 * Runs a web sign-in page from request to result. presentURL records the request on the work
 * queue, then builds and shows the page on the main queue. A matching URL, a cancel or a load
 * error returns to the work queue and ends in finishPresentationWithURL, which takes the state
 * out, dismisses the page if needed and calls the completion. The mutex guards the members both
 * queues touch; isPresenting_ and callbackMatcher_ have no lock and rely on being used here on the
 * work queue only.
 */
#include "auth/FIRAuthURLPresenter.h"

#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINavigationController.h"

using namespace os::ui;

// ---- default UI delegate ------------------------------------------------------------

std::shared_ptr<FIRAuthDefaultUIDelegate> FIRAuthDefaultUIDelegate::defaultUIDelegate() {
  static std::mutex mu;
  // Allocated once and never destroyed, so it stays usable while other statics are torn down at
  // exit. Once found, the accessor is kept and not looked up again.
  static std::function<std::shared_ptr<UIApplication>()>& sharedApplication =
      *new std::function<std::shared_ptr<UIApplication>()>();
  {
    std::lock_guard lock(mu);
    // App extensions may not use the shared application, so it is found by name at run time and
    // skipped there. The delegate then gets a null controller.
    if (!sharedApplication && !GULAppEnvironmentUtil::isAppExtension()) {
      auto cls = os::runtime::lookUpClass(kUIApplicationClassName);
      if (cls && os::runtime::respondsTo(cls, "sharedApplication")) {
        sharedApplication =
            os::runtime::classMethod<std::shared_ptr<UIApplication>()>(cls, "sharedApplication");
      }
    }
  }
  std::shared_ptr<UIViewController> controller;
  if (sharedApplication) {
    if (auto app = sharedApplication()) {
      if (auto window = app->keyWindow()) controller = window->rootViewController();
    }
  }
  // Goes down to the controller on top, since one that is already presenting cannot present
  // another. A presented controller is followed before a navigation stack: a navigation controller
  // whose top is B, with B presenting C, ends at C. An empty navigation controller is itself the
  // result.
  while (controller) {
    if (auto presented = controller->presentedViewController()) {
      controller = presented;
    } else if (auto navigation = std::dynamic_pointer_cast<UINavigationController>(controller)) {
      auto top = navigation->topViewController();
      if (!top) break;
      controller = top;
    } else {
      break;
    }
  }
  return std::make_shared<FIRAuthDefaultUIDelegate>(controller);
}

void FIRAuthDefaultUIDelegate::presentViewController(const std::shared_ptr<UIViewController>& c,
                                                     bool animated,
                                                     std::function<void()> completion) {
  if (viewController_) viewController_->presentViewController(c, animated, std::move(completion));
}

void FIRAuthDefaultUIDelegate::dismissViewControllerAnimated(bool animated,
                                                             std::function<void()> completion) {
  if (viewController_) {
    viewController_->dismissViewControllerAnimated(animated, std::move(completion));
  } else if (completion) {
    // With nothing to dismiss the completion must still run, because the presenter's final step
    // depends on it; otherwise isPresenting_ would stay true.
    completion();
  }
}

// ---- presenter ----------------------------------------------------------------------

void FIRAuthURLPresenter::presentURL(const std::string& url,
                                     std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                     CallbackMatcher callbackMatcher, Completion completion) {
  if (isPresenting_) {
    if (completion) {
      // The refusal is delivered before presentURL returns and touches none of the running
      // presentation's state.
      completion(std::nullopt, FIRAuthErrorUtils::webContextAlreadyPresentedErrorWithMessage(""));
    }
    return;
  }
  // Set before the hop to the main queue, so a second request is refused even while the first page
  // is not yet on screen.
  isPresenting_ = true;
  callbackMatcher_ = std::move(callbackMatcher);
  {
    std::lock_guard lock(mu_);
    completion_ = std::move(completion);
  }
  auto self = shared_from_this();
  // Capturing self keeps the presenter alive until the block runs. The controllers get only weak
  // references back, since the presenter owns them and strong ones would form a cycle.
  os::dispatch::asyncMain([self, url, UIDelegate] {
    auto delegate = UIDelegate ? UIDelegate : FIRAuthDefaultUIDelegate::defaultUIDelegate();
    std::shared_ptr<UIViewController> shown;
    {
      std::lock_guard lock(self->mu_);
      if (!self->completion_) return;  // finished before it was shown
      self->UIDelegate_ = delegate;
      if (os::runtime::lookUpClass(kSFSafariViewControllerClassName)) {
        auto safari = std::make_shared<SFSafariViewController>(url);
        safari->setDelegate(std::weak_ptr<SFSafariViewControllerDelegate>(
            std::static_pointer_cast<SFSafariViewControllerDelegate>(self)));
        self->safariViewController_ = safari;
        shown = safari;
      } else {
        auto web = std::make_shared<FIRAuthWebViewController>(
            url, std::weak_ptr<FIRAuthWebViewControllerDelegate>(
                     std::static_pointer_cast<FIRAuthWebViewControllerDelegate>(self)));
        self->webViewController_ = web;
        shown = std::make_shared<UINavigationController>(web);
      }
    }
    // Called after the lock is released: the delegate may be the caller's own code, and reentering
    // the presenter with mu_ held would deadlock.
    delegate->presentViewController(shown, true, nullptr);
  });
}

bool FIRAuthURLPresenter::canHandleURL(const std::string& url) {
  // The matcher is cleared as soon as a presentation starts to end, so a second matching URL
  // arriving during the dismissal returns false although isPresenting_ is still true.
  if (isPresenting_ && callbackMatcher_ && callbackMatcher_(url)) {
    finishPresentationWithURL(url, nullptr);
    return true;
  }
  return false;
}

void FIRAuthURLPresenter::safariViewControllerDidFinish(
    const std::shared_ptr<SFSafariViewController>& controller) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, controller] {
    {
      std::lock_guard lock(self->mu_);
      // A late event from an earlier page does not match the current controller and must not end
      // the new presentation.
      if (!controller || controller != self->safariViewController_) return;
      // The browser is gone from the screen already: nothing to dismiss.
      self->safariViewController_.reset();
    }
    // With the browser reference cleared, the finish step finds no page to dismiss and runs the
    // completion directly.
    self->finishPresentationWithURL(std::nullopt,
                                    FIRAuthErrorUtils::webContextCancelledErrorWithMessage(""));
  });
}

bool FIRAuthURLPresenter::webViewControllerCanHandleURL(
    const std::shared_ptr<FIRAuthWebViewController>& controller, const std::string& url) {
  bool handled = false;
  auto self = shared_from_this();
  // The web view needs its answer at once, so this waits for the work queue. Call it from another
  // queue: waiting on a serial queue from within itself deadlocks.
  FIRAuthGlobalWorkQueue()->sync([&] {
    bool current;
    {
      // The lock covers only the comparison, because canHandleURL may reach
      // finishPresentationWithURL, which locks mu_ again.
      std::lock_guard lock(mu_);
      current = controller && controller == webViewController_;
    }
    handled = current && canHandleURL(url);
  });
  return handled;
}

void FIRAuthURLPresenter::webViewControllerDidCancel(
    const std::shared_ptr<FIRAuthWebViewController>& controller) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, controller] {
    {
      std::lock_guard lock(self->mu_);
      if (!controller || controller != self->webViewController_) return;
    }
    // Unlike the browser's Done, webViewController_ is still set here, so the page is dismissed
    // before the completion runs.
    self->finishPresentationWithURL(std::nullopt,
                                    FIRAuthErrorUtils::webContextCancelledErrorWithMessage(""));
  });
}

void FIRAuthURLPresenter::webViewControllerDidFailWithError(
    const std::shared_ptr<FIRAuthWebViewController>& controller, const os::ErrorPtr& error) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, controller, error] {
    {
      std::lock_guard lock(self->mu_);
      if (!controller || controller != self->webViewController_) return;
    }
    self->finishPresentationWithURL(std::nullopt, error);
  });
}

void FIRAuthURLPresenter::finishPresentationWithURL(std::optional<std::string> url,
                                                    os::ErrorPtr error) {
  callbackMatcher_ = nullptr;
  std::shared_ptr<FIRAuthUIDelegate> UIDelegate;
  Completion completion;
  std::shared_ptr<UIViewController> safari, web;
  {
    // Everything is taken out in one locked step, so a later finish finds no completion to call
    // again.
    std::lock_guard lock(mu_);
    UIDelegate = std::move(UIDelegate_);
    completion = std::move(completion_);
    UIDelegate_.reset();
    // A moved-from std::function has an unspecified state, and presentURL's main-queue block tests
    // completion_ to see whether the request is still open, so it is cleared explicitly.
    completion_ = nullptr;
    safari = std::move(safariViewController_);
    web = std::move(webViewController_);
    safariViewController_.reset();
    webViewController_.reset();
  }
  auto self = shared_from_this();
  auto finalStep = [self, completion, url, error] {
    // Cleared before the completion is called, so the completion can start another presentation.
    self->isPresenting_ = false;
    if (completion) completion(url, error);
  };
  if ((safari || web) && UIDelegate) {
    os::dispatch::asyncMain([UIDelegate, finalStep] {
      // Dismissal ends on the main queue side, so the final step hops back to the work queue,
      // where isPresenting_ may be changed and the completion is expected.
      UIDelegate->dismissViewControllerAnimated(
          true, [finalStep] { FIRAuthGlobalWorkQueue()->async(finalStep); });
    });
  } else {
    finalStep();
  }
}
