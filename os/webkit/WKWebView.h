// os::webkit::WKWebView and its configuration: the modern web view. Scripts
// the app adds to the configuration's user content controller are injected
// into every page (at document end, after the page's own scripts, before its
// load event); script message handlers registered there are reached from the
// page as window.webkit.messageHandlers.<name>.postMessage(body), and their
// messages are delivered synchronously, on the main thread, with the body as
// a value (JSON-compatible data).
//
// registerRuntimeClasses() registers "WKWebView" and "WKUserScript" in the
// class table (a component checks for them by name).
// Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Value.h"
#include "os/webkit/ScriptPage.h"

namespace os::webkit {

enum class WKUserScriptInjectionTime { AtDocumentStart = 0, AtDocumentEnd = 1 };

struct WKUserScript {
  std::string source;
  WKUserScriptInjectionTime injectionTime = WKUserScriptInjectionTime::AtDocumentEnd;
  bool forMainFrameOnly = true;
};

class WKUserContentController;

struct WKScriptMessage {
  std::string name;
  os::Value body;
};

class WKScriptMessageHandler {
 public:
  virtual ~WKScriptMessageHandler() = default;
  virtual void userContentController(WKUserContentController& controller,
                                     const WKScriptMessage& message) = 0;
};

class WKUserContentController {
 public:
  void addUserScript(WKUserScript script) { userScripts_.push_back(std::move(script)); }
  const std::vector<WKUserScript>& userScripts() const { return userScripts_; }
  // The handler is held strongly, as the platform's controller holds it.
  void addScriptMessageHandler(std::shared_ptr<WKScriptMessageHandler> handler,
                               const std::string& name);
  void removeScriptMessageHandlerForName(const std::string& name) { handlers_.erase(name); }
  std::vector<std::string> handlerNames() const;
  void deliver(const WKScriptMessage& message);

 private:
  std::vector<WKUserScript> userScripts_;
  std::map<std::string, std::shared_ptr<WKScriptMessageHandler>> handlers_;
};

struct WKWebViewConfiguration {
  std::shared_ptr<WKUserContentController> userContentController =
      std::make_shared<WKUserContentController>();
};

class WKWebView {
 public:
  explicit WKWebView(WKWebViewConfiguration configuration)
      : configuration_(std::move(configuration)) {}
  const WKWebViewConfiguration& configuration() const { return configuration_; }
  // Runs the page's scripts, then the document-end user scripts, then fires
  // the load event.
  void loadHTMLString(const std::string& html, const std::string& baseURL = "about:blank");
  // The script's value as text ("" for undefined, null or an error).
  std::string evaluateJavaScript(const std::string& script);

 private:
  WKWebViewConfiguration configuration_;
  std::unique_ptr<ScriptPage> page_;
};

void registerRuntimeClasses();

}  // namespace os::webkit
