// UIWebView: a view that shows a web page. Its pages come through
// WebPageLoader, hop by hop, so its delegate is asked before every URL,
// redirects included, and may refuse one.
//
// What a caller may rely on:
//  - loadRequest() starts a load on the main thread: the delegate's
//    webViewShouldStartLoadWithRequest() for each hop (a refused hop fails
//    the load with NSURLErrorDomain -999), webViewDidStartLoad() once the
//    first hop is allowed, then either webViewDidFinishLoad() or
//    webViewDidFailLoadWithError() (NSURLErrorDomain errors), exactly once.
//  - Scripts do not run; the page's text is kept (pageBody) for tests.
//  - The delegate is held weakly; the scroll view is the page's.
#pragma once

#include <memory>
#include <string>

#include "os/foundation/Error.h"
#include "os/net/URLSession.h"
#include "os/ui/UIScrollView.h"
#include "os/ui/UIView.h"
#include "os/ui/WebPageLoader.h"

namespace os::ui {

class UIWebView;

enum class UIWebViewNavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5
};

class UIWebViewDelegate {
 public:
  virtual ~UIWebViewDelegate() = default;
  virtual bool webViewShouldStartLoadWithRequest(UIWebView& webView,
                                                 const os::net::URLRequest& request,
                                                 UIWebViewNavigationType navigationType) {
    return true;
  }
  virtual void webViewDidStartLoad(UIWebView& webView) {}
  virtual void webViewDidFinishLoad(UIWebView& webView) {}
  virtual void webViewDidFailLoadWithError(UIWebView& webView, const os::ErrorPtr& error) {}
};

class UIWebView : public UIView {
 public:
  explicit UIWebView(const CGRect& frame = {});
  void viewDidInit() override;

  std::shared_ptr<UIWebViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UIWebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<UIScrollView>& scrollView() const { return scrollView_; }

  void loadRequest(const os::net::URLRequest& request);
  void stopLoading();
  bool isLoading() const { return loader_ && loader_->isLoading(); }
  // The last URL asked for and the page that finished loading.
  const std::string& currentURL() const { return currentURL_; }
  const std::string& pageBody() const { return pageBody_; }
  void layoutSubviews() override;

 private:
  std::weak_ptr<UIWebViewDelegate> delegate_;
  std::shared_ptr<UIScrollView> scrollView_;
  std::shared_ptr<WebPageLoader> loader_;
  std::string currentURL_, pageBody_;
};

}  // namespace os::ui
