// FIRAuthWebViewController: shows the web sign-in page in a FIRAuthWebView
// and reports to its delegate (the URL presenter) every navigation, so the
// awaited callback URL is caught instead of loaded, the user's Cancel, and
// load failures.
//
// What a caller may rely on:
//  - The page loads when the controller appears; the navigation item's left
//    button is the system Cancel item, which tells the delegate
//    webViewControllerDidCancel() (even while a page loads).
//  - A navigation the delegate says it can handle is not loaded; the
//    cancelled load that follows (NSURLErrorDomain -999) is not reported.
//    Any other failure stops the spinner and reaches the delegate once.
//  - Main thread only; the delegate is held weakly.
#pragma once

#include <memory>
#include <string>

#include "auth/FIRAuthWebView.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWebView.h"

class FIRAuthWebViewController;

class FIRAuthWebViewControllerDelegate {
 public:
  virtual ~FIRAuthWebViewControllerDelegate() = default;
  virtual bool webViewControllerCanHandleURL(const std::shared_ptr<FIRAuthWebViewController>& c,
                                             const std::string& url) = 0;
  virtual void webViewControllerDidCancel(const std::shared_ptr<FIRAuthWebViewController>& c) = 0;
  virtual void webViewControllerDidFailWithError(const std::shared_ptr<FIRAuthWebViewController>& c,
                                                 const os::ErrorPtr& error) = 0;
};

class FIRAuthWebViewController : public os::ui::UIViewController, public os::ui::UIWebViewDelegate {
 public:
  FIRAuthWebViewController(std::string url,
                           std::weak_ptr<FIRAuthWebViewControllerDelegate> delegate);

  const std::string& URL() const { return url_; }
  std::shared_ptr<FIRAuthWebView> webView() const { return webView_.lock(); }

  void loadView() override;
  void viewDidAppear(bool animated) override;
  void cancel();

  bool webViewShouldStartLoadWithRequest(os::ui::UIWebView& webView,
                                         const os::net::URLRequest& request,
                                         os::ui::UIWebViewNavigationType navigationType) override;
  void webViewDidStartLoad(os::ui::UIWebView& webView) override;
  void webViewDidFinishLoad(os::ui::UIWebView& webView) override;
  void webViewDidFailLoadWithError(os::ui::UIWebView& webView, const os::ErrorPtr& error) override;

 private:
  std::string url_;
  std::weak_ptr<FIRAuthWebViewControllerDelegate> delegate_;
  std::weak_ptr<FIRAuthWebView> webView_;
};
