// CLSWebView: script errors of the app's web views as non-fatal
// "javascript" exceptions in the custom-exception files.
//
// A script installed in the page replaces window.onerror and hands each error
// to native code: through a "dozedudezar://exception/uiwebkit?msg=..." frame
// load for the legacy web view (the platform's UIWebView), or through the script message handler
// "dozedudezar" for the modern one. The page's own onerror and onload keep
// running. The message is recorded as the page encoded it (percent-encoded
// for the legacy view).
#pragma once

#include <memory>

#include "os/net/URLSession.h"
#include "os/webkit/ScriptableWebView.h"
#include "os/webkit/WKWebView.h"

// False when the view already has the hook (nothing is added again).
bool CLSWebViewInstallUIWebViewMonitoring(os::webkit::ScriptableWebView& webView);
// True when the request was an error report (the caller refuses the load).
bool CLSWebViewHandleUIWebViewRequest(os::webkit::ScriptableWebView& webView,
                                      const os::net::URLRequest& request,
                                      os::webkit::WebViewNavigationType navigationType);
// Adds the document-end user script; false when user scripts do not exist.
bool CLSWebViewInstallWKWebViewMonitoring(os::webkit::WKWebViewConfiguration& configuration);
// True when the message's body was a dictionary (its "msg" is recorded).
bool CLSWebViewHandleScriptMessage(const os::webkit::WKScriptMessage& message);
void CLSWebViewRecordError(const std::string& message);
