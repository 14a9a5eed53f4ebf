/*
 * Builds a fresh ScriptPage for each HTML load, then runs document-start scripts, the page with
 * its document-end scripts, and the load event, in that order. Messages from page scripts come
 * back through the page's hook to the user content controller, which passes them to the handler of
 * that name.
 */
#include "os/webkit/WKWebView.h"

#include "os/runtime/Runtime.h"

namespace os::webkit {

void WKUserContentController::addScriptMessageHandler(
    std::shared_ptr<WKScriptMessageHandler> handler, const std::string& name) {
  if (handler && !name.empty()) handlers_[name] = std::move(handler);
}

std::vector<std::string> WKUserContentController::handlerNames() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

void WKUserContentController::deliver(const WKScriptMessage& message) {
  auto it = handlers_.find(message.name);
  if (it == handlers_.end()) return;
  // This copy keeps the handler alive during the call, even if it removes its own registration.
  auto handler = it->second;
  handler->userContentController(*this, message);
}

void WKWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  std::weak_ptr<WKUserContentController> controller = configuration_.userContentController;
  // The handler names are read here, once per load, so a handler added later is not announced to
  // this page. The hook holds the controller weakly and drops messages once it is gone.
  page_ = std::make_unique<ScriptPage>(
      baseURL,
      configuration_.userContentController ? configuration_.userContentController->handlerNames()
                                           : std::vector<std::string>{},
      nullptr, [controller](const std::string& name, const os::Value& body) {
        if (auto c = controller.lock()) c->deliver({name, body});
      });
  std::vector<std::string> atStart, atEnd;
  if (configuration_.userContentController) {
    for (const WKUserScript& script : configuration_.userContentController->userScripts()) {
      (script.injectionTime == WKUserScriptInjectionTime::AtDocumentStart ? atStart : atEnd)
          .push_back(script.source);
    }
  }
  for (const std::string& script : atStart) page_->evaluate(script);
  page_->load(html, atEnd);
  page_->fireLoad();
}

std::string WKWebView::evaluateJavaScript(const std::string& script) {
  // Without a loaded page, an empty one is created first, so page_ is set below.
  if (!page_) loadHTMLString("");
  return page_->evaluate(script);
}

void registerRuntimeClasses() {
  os::runtime::registerClass(os::runtime::ClassInfo("WKWebView", "UIView"));
  os::runtime::registerClass(os::runtime::ClassInfo("WKUserScript", "NSObject"));
}

}  // namespace os::webkit
