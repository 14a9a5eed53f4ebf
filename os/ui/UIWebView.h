// UIWebView: a view that shows a web page. Its pages come through
// WebPageLoader, hop by hop, so its delegate is asked before every URL,
// redirects included, and may refuse one; or from an HTML text whose scripts
// run (duktape, see os::webkit::ScriptPage).
//
// What a caller may rely on:
//  - loadRequest() starts a load on the main thread: the delegate's
//    webViewShouldStartLoadWithRequest() for each hop (a refused hop fails
//    the load with NSURLErrorDomain -999), webViewDidStartLoad() once the
//    first hop is allowed, then either webViewDidFinishLoad() or
//    webViewDidFailLoadWithError() (NSURLErrorDomain errors), exactly once.
//    The scripts of a page loaded so do not run; its text is kept (pageBody)
//    for tests.
//  - loadHTMLString() runs the page's scripts at once (on the calling
//    thread) and fires the page's load event, then webViewDidFinishLoad(),
//    on the main queue afterwards, as a browser does, so the app can still
//    evaluate scripts in between. A frame the page loads (an IFRAME element
//    with a `src`) asks the delegate's webViewShouldStartLoadWithRequest()
//    first, with navigation type Other; an address the delegate allows is
//    taken as loaded (loadedFrames).
//  - stringByEvaluatingJavaScriptFromString() answers the text of the
//    script's value ("" for undefined, null or an uncaught error, which goes
//    to the page's window.onerror); without a page it loads an empty one.
//  - The delegate is held weakly; the scroll view is the page's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Error.h"
#include "os/net/URLSession.h"
#include "os/ui/UIScrollView.h"
#include "os/ui/UIView.h"
#include "os/ui/WebPageLoader.h"
#include "os/webkit/ScriptableWebView.h"

namespace os::webkit {
class ScriptPage;
}

namespace os::ui {

class UIWebView;

using UIWebViewNavigationType = os::webkit::WebViewNavigationType;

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

class UIWebView : public UIView, public os::webkit::ScriptableWebView {
 public:
  explicit UIWebView(const CGRect& frame = {});
  ~UIWebView() override;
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

  void loadHTMLString(const std::string& html, const std::string& baseURL = "about:blank");
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override;
  // The frame addresses the delegate allowed, in order.
  const std::vector<std::string>& loadedFrames() const { return loadedFrames_; }

 private:
  std::weak_ptr<UIWebViewDelegate> delegate_;
  std::shared_ptr<UIScrollView> scrollView_;
  std::shared_ptr<WebPageLoader> loader_;
  std::string currentURL_, pageBody_;
  std::unique_ptr<os::webkit::ScriptPage> page_;
  std::vector<std::string> loadedFrames_;
};

}  // namespace os::ui
