// os::webkit::ScriptPage: one loaded web page as its scripts see it, run by
// an embedded JavaScript engine (duktape). Both web views are built on it.
//
// What a caller may rely on:
//  - Only the DOM that page scripts here need: `window` (the global object)
//    with `onload` and `onerror`, `document.documentElement`,
//    `document.createElement`, and elements' `appendChild` and `removeChild`.
//    Appending an IFRAME element whose `src` is set asks the navigation hook
//    to load that address.
//  - load() runs the page's <script> elements in order, then the scripts the
//    caller adds at document end; the load event (window.onload) fires
//    separately, through fireLoad(), as a browser fires it after the document.
//  - An uncaught error of any script the page runs (page scripts, evaluated
//    scripts, event handlers) goes to window.onerror(message, url, line,
//    column, error) when that is a function, the message "Uncaught " and the
//    error's text; the engine knows no columns, so `column` is undefined.
//  - Script message handlers appear as
//    window.webkit.messageHandlers.<name>.postMessage(body); the body reaches
//    the message hook as a value (JSON-compatible data).
// One thread at a time (the main thread).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Value.h"

namespace os::webkit {

class ScriptPage {
 public:
  // Asked before a frame loads `url`.
  using NavigationHook = std::function<void(const std::string& url)>;
  // A script message posted to the handler `name`.
  using MessageHook = std::function<void(const std::string& name, const os::Value& body)>;

  ScriptPage(std::string url, std::vector<std::string> messageHandlerNames,
             NavigationHook navigation, MessageHook message);
  ~ScriptPage();
  ScriptPage(const ScriptPage&) = delete;
  ScriptPage& operator=(const ScriptPage&) = delete;

  // Runs the <script> elements of `html` in order, then `documentEndScripts`.
  void load(const std::string& html, const std::vector<std::string>& documentEndScripts = {});
  // Calls window.onload when it is a function.
  void fireLoad();
  // Runs a script; answers the text of its last expression's value ("" for
  // undefined and null). An uncaught error goes to window.onerror and answers
  // "".
  std::string evaluate(const std::string& script);
  const std::string& url() const { return url_; }

  // The bodies of the <script> elements of an HTML text, in order.
  static std::vector<std::string> scriptsOfHTML(const std::string& html);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  std::string url_;
};

}  // namespace os::webkit
