/*
 * Builds the JavaScript that catches a page's script errors and the native functions that receive
 * them. Both install functions join the loader script with the error function for their transport:
 * the legacy view evaluates the text at once, the modern one gets it as a user script. Reports
 * return through CLSWebViewHandleUIWebViewRequest or CLSWebViewHandleScriptMessage, and both end
 * in CLSWebViewRecordError. No native state is kept between calls.
 */
#include "crash/CLSWebView.h"

#include <cstdio>
#include <map>

#include "crash/CLSException.h"
#include "os/runtime/Runtime.h"

namespace {

// Keeps the page's handlers and calls them after its own work.
constexpr const char* kLoaderScript = R"JS(
var dozedudezarOriginalOnLoad = window.onload;
var dozedudezarOriginalOnError = window.onerror;
function dozedudezarOnLoad() {
  if (window.onerror !== dozedudezarOnError) {
    if (window.onerror) dozedudezarOriginalOnError = window.onerror;
    window.onerror = dozedudezarOnError;
  }
  if (typeof dozedudezarOriginalOnLoad === 'function') dozedudezarOriginalOnLoad.apply(this, arguments);
}
window.onerror = dozedudezarOnError;
window.onload = dozedudezarOnLoad;
)JS";

// encodeURIComponent keeps a message from breaking the query apart: "a=b&c" travels as
// "a%3Db%26c". The frame is needed only to start the load, so it is removed at once. The closing
// "loaded" is the value of the whole evaluation, which the installer compares.
constexpr const char* kURLSchemeErrorScript = R"JS(
function dozedudezarExecute(url) {
  var frame = document.createElement('IFRAME');
  frame.setAttribute('src', url);
  document.documentElement.appendChild(frame);
  frame.parentNode.removeChild(frame);
  frame = null;
}
function dozedudezarOnError(msg, url, line, column, error) {
  var address = 'dozedudezar://exception/uiwebkit?msg=' + encodeURIComponent(msg) +
      '&url=' + encodeURIComponent(url) + '&line=' + encodeURIComponent(line);
  if (column !== undefined && column !== null) address += '&column=' + encodeURIComponent(column);
  dozedudezarExecute(address);
  if (typeof dozedudezarOriginalOnError === 'function') {
    return dozedudezarOriginalOnError(msg, url, line, column, error);
  }
}
"loaded";
)JS";

constexpr const char* kMessageHandlerErrorScript = R"JS(
function dozedudezarOnError(msg, url, line, column, error) {
  window.webkit.messageHandlers.dozedudezar.postMessage(
      {msg: msg, url: url, line: line, column: column});
  if (typeof dozedudezarOriginalOnError === 'function') {
    return dozedudezarOriginalOnError(msg, url, line, column, error);
  }
}
)JS";

}  // namespace

// The check goes by the page's own state, so a newly loaded page can be hooked again. A second
// evaluation in the same page would save the hook as its own original handler, and the next error
// would then call it endlessly.
bool CLSWebViewInstallUIWebViewMonitoring(os::webkit::ScriptableWebView& webView) {
  if (webView.stringByEvaluatingJavaScriptFromString("typeof dozedudezarOnError") != "undefined") {
    return false;
  }
  // The loader may point window.onerror at the error function before its
  // text: function declarations of a script exist from its start.
  std::string script = std::string(kLoaderScript) + kURLSchemeErrorScript;
  return webView.stringByEvaluatingJavaScriptFromString(script) == "loaded";
}

bool CLSWebViewHandleUIWebViewRequest(os::webkit::ScriptableWebView& webView,
                                      const os::net::URLRequest& request,
                                      os::webkit::WebViewNavigationType navigationType) {
  const std::string& url = request.url;
  const size_t colon = url.find(':');
  // The scheme alone decides, by exact match; host and path are not looked at.
  if (colon == std::string::npos || url.substr(0, colon) != "dozedudezar") return false;
  std::map<std::string, std::string> query;
  const size_t mark = url.find('?');
  if (mark != std::string::npos) {
    std::string rest = url.substr(mark + 1);
    size_t start = 0;
    // With "msg=a&line=3" (size 12) the parts start at 0 and 6; the last one sets start to 13,
    // which ends the loop.
    while (start <= rest.size()) {
      size_t end = rest.find('&', start);
      if (end == std::string::npos) end = rest.size();
      std::string part = rest.substr(start, end - start);
      start = end + 1;
      const size_t eq = part.find('=');
      // Only parts with exactly one "=" count. For a repeated name the last value wins.
      if (eq == std::string::npos || part.find('=', eq + 1) != std::string::npos) continue;
      query[part.substr(0, eq)] = part.substr(eq + 1);
    }
  }
  auto msg = query.find("msg");
  if (msg != query.end()) CLSWebViewRecordError(msg->second);
  // Also true without a "msg", so such a load is still refused though nothing is recorded.
  return true;
}

bool CLSWebViewInstallWKWebViewMonitoring(os::webkit::WKWebViewConfiguration& configuration) {
  if (!os::runtime::lookUpClass("WKUserScript") || !configuration.userContentController) {
    return false;
  }
  os::webkit::WKUserScript script;
  script.source = std::string(kLoaderScript) + kMessageHandlerErrorScript;
  // By document end the page's inline scripts have run, so the loader finds the handlers they set.
  script.injectionTime = os::webkit::WKUserScriptInjectionTime::AtDocumentEnd;
  script.forMainFrameOnly = true;
  configuration.userContentController->addUserScript(std::move(script));
  return true;
}

bool CLSWebViewHandleScriptMessage(const os::webkit::WKScriptMessage& message) {
  if (!message.body.isDictionary()) return false;
  const os::Value& msg = message.body["msg"];
  // A "msg" that is not a string is recorded by its description rather than dropped.
  CLSWebViewRecordError(msg.isString() ? *msg.getString() : msg.description());
  return true;
}

void CLSWebViewRecordError(const std::string& message) {
  CLSExceptionRecord(kCLSExceptionTypeJavaScript, "exception", message.c_str(), nullptr, false);
}
