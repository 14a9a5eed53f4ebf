/*
 * Hosts the sign-in page and passes what happens to it on to a delegate. loadView builds the view
 * and wires up the web view's callbacks and the Cancel button, viewDidAppear starts the load, and
 * the web view then calls back for each navigation, start, finish and failure. The view and the
 * delegate are held weakly, so each use locks the pointer first and does nothing when the object
 * is gone.
 */
#include "auth/FIRAuthWebViewController.h"

#include "os/net/URLSession.h"
#include "os/ui/UIBarButtonItem.h"
#include "os/ui/UIScreen.h"

using namespace os::ui;

FIRAuthWebViewController::FIRAuthWebViewController(
    std::string url, std::weak_ptr<FIRAuthWebViewControllerDelegate> delegate)
    : UIViewController(std::optional<std::string>{}),
      url_(std::move(url)),
      delegate_(std::move(delegate)) {}

void FIRAuthWebViewController::loadView() {
  auto view = UIView::make<FIRAuthWebView>(UIScreen::mainScreen()->bounds());
  // sharedAs needs a controller already owned by a shared pointer, so this wiring belongs here and
  // not in the constructor.
  auto self = sharedAs<FIRAuthWebViewController>();
  view->webView()->setDelegate(
      std::weak_ptr<UIWebViewDelegate>(std::static_pointer_cast<UIWebViewDelegate>(self)));
  webView_ = view;
  setView(view);
  // The button is owned through this controller's navigation item; a strong pointer in its handler
  // would form a cycle and keep the controller alive.
  std::weak_ptr<FIRAuthWebViewController> weak = self;
  navigationItem()->setLeftBarButtonItem(std::make_shared<UIBarButtonItem>(
      UIBarButtonSystemItem::Cancel, weak, [weak](const std::shared_ptr<UIBarButtonItem>&) {
        if (auto controller = weak.lock()) controller->cancel();
      }));
}

// The request is issued on each appearance, so showing the controller again loads the page from
// its first URL.
void FIRAuthWebViewController::viewDidAppear(bool animated) {
  UIViewController::viewDidAppear(animated);
  if (auto view = webView_.lock()) {
    os::net::URLRequest request;
    request.url = url_;
    view->webView()->loadRequest(request);
  }
}

void FIRAuthWebViewController::cancel() {
  if (auto delegate = delegate_.lock())
    delegate->webViewControllerDidCancel(sharedAs<FIRAuthWebViewController>());
}

bool FIRAuthWebViewController::webViewShouldStartLoadWithRequest(UIWebView&,
                                                                 const os::net::URLRequest& request,
                                                                 UIWebViewNavigationType) {
  auto delegate = delegate_.lock();
  // False stops the load, when the delegate takes the URL; without a delegate every navigation
  // goes ahead.
  return !(delegate && delegate->webViewControllerCanHandleURL(sharedAs<FIRAuthWebViewController>(),
                                                               request.url));
}

void FIRAuthWebViewController::webViewDidStartLoad(UIWebView&) {
  if (auto view = webView_.lock()) {
    view->spinner()->setHidden(false);
    view->spinner()->startAnimating();
  }
}

void FIRAuthWebViewController::webViewDidFinishLoad(UIWebView&) {
  if (auto view = webView_.lock()) {
    view->spinner()->setHidden(true);
    view->spinner()->stopAnimating();
  }
}

void FIRAuthWebViewController::webViewDidFailLoadWithError(UIWebView& webView,
                                                           const os::ErrorPtr& error) {
  if (error && error->domain == os::net::kURLErrorDomain &&
      error->code == os::net::kURLErrorCancelled) {
    return;
  }
  // Reuses the finish handler to hide and stop the spinner before the delegate hears of the
  // failure.
  webViewDidFinishLoad(webView);
  if (auto delegate = delegate_.lock())
    delegate->webViewControllerDidFailWithError(sharedAs<FIRAuthWebViewController>(), error);
}
