// os::webkit::LegacyWebView: the older kind of web view, whose page scripts
// the app reaches only by evaluating a script and reading its result text,
// and whose delegate is asked before every load, frames included.
//
// What a caller may rely on:
//  - loadHTMLString() runs the page's scripts at once (on the calling thread)
//    and fires the page's load event on the main queue afterwards, as a
//    browser does, so the app can still evaluate scripts in between.
//  - A frame the page loads (an IFRAME element with a `src`) asks the
//    delegate's webViewShouldStartLoadWithRequest() first, with navigation
//    type Other; an address the delegate allows is taken as loaded.
//  - stringByEvaluatingJavaScriptFromString() answers the text of the
//    script's value ("" for undefined, null or an uncaught error, which goes
//    to the page's window.onerror).
// Main thread only; the delegate is held weakly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/net/URLSession.h"
#include "os/webkit/ScriptPage.h"

namespace os::webkit {

class LegacyWebView;

enum class WebViewNavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5
};

class LegacyWebViewDelegate {
 public:
  virtual ~LegacyWebViewDelegate() = default;
  virtual bool webViewShouldStartLoadWithRequest(LegacyWebView& webView,
                                                 const os::net::URLRequest& request,
                                                 WebViewNavigationType navigationType) {
    return true;
  }
  virtual void webViewDidFinishLoad(LegacyWebView& webView) {}
};

class LegacyWebView : public std::enable_shared_from_this<LegacyWebView> {
 public:
  static std::shared_ptr<LegacyWebView> make();

  void setDelegate(std::weak_ptr<LegacyWebViewDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  void loadHTMLString(const std::string& html, const std::string& baseURL = "about:blank");
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script);
  // The frame addresses the delegate allowed, in order.
  const std::vector<std::string>& loadedFrames() const { return loadedFrames_; }

 private:
  LegacyWebView() = default;
  std::weak_ptr<LegacyWebViewDelegate> delegate_;
  std::unique_ptr<ScriptPage> page_;
  std::vector<std::string> loadedFrames_;
};

}  // namespace os::webkit
