// os::webkit::ScriptableWebView: what a web view that runs its page's
// scripts offers the code that watches it (the crash reporter's error hook):
// evaluating a script in the page and reading the text of its value. The
// platform's web view (os::ui::UIWebView) is one.
//
// WebViewNavigationType names why a load is asked for, as the web view's
// delegate hears it.
#pragma once

#include <string>

namespace os::webkit {

enum class WebViewNavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5
};

class ScriptableWebView {
 public:
  virtual ~ScriptableWebView() = default;
  // The text of the script's value ("" for undefined, null or an uncaught
  // error, which goes to the page's window.onerror).
  virtual std::string stringByEvaluatingJavaScriptFromString(const std::string& script) = 0;
};

}  // namespace os::webkit
