// FIRAuthURLPresenter: shows one web sign-in page at a time (in the system
// browser when it exists, else in FIRAuthWebViewController inside a
// navigation controller) and waits until the page redirects to the awaited
// callback URL, the user cancels, or loading fails.
//
// What a caller may rely on:
//  - Every accepted presentation ends exactly once, its completion called
//    on the auth work queue with the callback URL or an error: 17058 for
//    the browser's Done or the web view's Cancel, the web view's load
//    error, nothing else. A presentation asked for while one runs gets 17057
//    and leaves the running one alone.
//  - The page is dismissed before the completion runs, except after the
//    browser's Done (the browser is gone already).
//  - canHandleURL() answers YES only for a URL the running presentation's
//    matcher accepts; it then ends the presentation with that URL.
//  - Events from a controller that is no longer shown are ignored.
//  - presentURL() and canHandleURL() are called on the auth work queue; the
//    view controllers are made, shown and dismissed on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/FIRAuthUIDelegate.h"
#include "auth/FIRAuthWebViewController.h"
#include "os/foundation/Error.h"
#include "os/ui/SFSafariViewController.h"

// The UI delegate used when the caller gives none: the top-most controller
// of the key window (through presented, navigation and tab controllers).
class FIRAuthDefaultUIDelegate : public FIRAuthUIDelegate {
 public:
  explicit FIRAuthDefaultUIDelegate(std::shared_ptr<os::ui::UIViewController> viewController)
      : viewController_(std::move(viewController)) {}
  static std::shared_ptr<FIRAuthDefaultUIDelegate> defaultUIDelegate();
  const std::shared_ptr<os::ui::UIViewController>& viewController() const {
    return viewController_;
  }
  void presentViewController(const std::shared_ptr<os::ui::UIViewController>& controller,
                             bool animated, std::function<void()> completion) override;
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion) override;

 private:
  std::shared_ptr<os::ui::UIViewController> viewController_;
};

class FIRAuthURLPresenter : public FIRAuthWebViewControllerDelegate,
                            public os::ui::SFSafariViewControllerDelegate,
                            public std::enable_shared_from_this<FIRAuthURLPresenter> {
 public:
  using CallbackMatcher = std::function<bool(const std::string& url)>;
  using Completion = std::function<void(std::optional<std::string> url, os::ErrorPtr error)>;

  void presentURL(const std::string& url, std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                  CallbackMatcher callbackMatcher, Completion completion);
  bool canHandleURL(const std::string& url);
  bool isPresenting() const { return isPresenting_; }

  void safariViewControllerDidFinish(
      const std::shared_ptr<os::ui::SFSafariViewController>& controller) override;
  bool webViewControllerCanHandleURL(const std::shared_ptr<FIRAuthWebViewController>& controller,
                                     const std::string& url) override;
  void webViewControllerDidCancel(
      const std::shared_ptr<FIRAuthWebViewController>& controller) override;
  void webViewControllerDidFailWithError(
      const std::shared_ptr<FIRAuthWebViewController>& controller,
      const os::ErrorPtr& error) override;

 private:
  void finishPresentationWithURL(std::optional<std::string> url, os::ErrorPtr error);

  bool isPresenting_ = false;
  CallbackMatcher callbackMatcher_;
  // Set on the main queue, read on the work queue: guarded by mu_.
  mutable std::mutex mu_;
  std::shared_ptr<os::ui::SFSafariViewController> safariViewController_;
  std::shared_ptr<FIRAuthWebViewController> webViewController_;
  std::shared_ptr<FIRAuthUIDelegate> UIDelegate_;
  Completion completion_;
};
