/*
 * Runs a page's scripts in a Duktape heap of its own, with a small DOM that lets them create
 * elements and load frames. The constructor makes the heap, stores the Engine's address in it,
 * registers two native functions and then runs the bootstrap, which later scripts build on. Page
 * scripts, the load event and evaluate() all pass through Engine::run(), which hands uncaught
 * errors to window.onerror. Calls from script to the app come back through navigate() and
 * postMessage().
 */
#include "os/webkit/ScriptPage.h"

#include <duktape.h>

#include <cctype>

#include "os/foundation/JSON.h"

namespace os::webkit {

namespace {

// The DOM the page scripts use, built once per page.
constexpr const char* kBootstrap = R"JS(
this.window = this;
(function () {
  function Element(tag) {
    this.tagName = String(tag).toUpperCase();
    this.childNodes = [];
    this.parentNode = null;
    this.src = '';
  }
  Element.prototype.appendChild = function (child) {
    this.childNodes.push(child);
    child.parentNode = this;
    if (child.tagName === 'IFRAME' && child.src) __pageNavigate(String(child.src));
    return child;
  };
  Element.prototype.removeChild = function (child) {
    var at = this.childNodes.indexOf(child);
    if (at < 0) throw new Error('NotFoundError: the node is not a child of this node');
    this.childNodes.splice(at, 1);
    child.parentNode = null;
    return child;
  };
  Element.prototype.setAttribute = function (name, value) { this[name] = String(value); };
  window.document = {
    documentElement: new Element('html'),
    createElement: function (tag) { return new Element(tag); }
  };
  window.onload = null;
  window.onerror = null;
  window.__pageReportError = function (error, url) {
    if (typeof window.onerror !== 'function') return;
    var line = (error && typeof error === 'object' && error.lineNumber) || 0;
    try {
      window.onerror('Uncaught ' + String(error), url, line, undefined, error);
    } catch (ignored) {
    }
  };
})();
)JS";

// Duktape treats a key starting with the byte 0xFF as hidden, so script code cannot name it.
const char* kPageKey =
    "\xff"
    "page";

std::string quoted(const std::string& text) {
  std::string out;
  os::JSON::appendQuoted(out, text);
  return out;
}

}  // namespace

struct ScriptPage::Engine {
  // Created by ScriptPage's constructor and destroyed by its destructor, not by Engine.
  duk_context* ctx = nullptr;
  NavigationHook navigation;
  MessageHook message;
  std::string url;

  // Native functions are handed only the Duktape context, so the Engine is found through the
  // pointer the constructor left in the global stash. Both pushed values are popped again, leaving
  // the caller's arguments in place.
  static Engine* of(duk_context* ctx) {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kPageKey);
    auto* engine = static_cast<Engine*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return engine;
  }

  static duk_ret_t navigate(duk_context* ctx) {
    std::string url = duk_safe_to_string(ctx, 0);
    if (Engine* engine = of(ctx); engine && engine->navigation) engine->navigation(url);
    return 0;
  }

  static duk_ret_t postMessage(duk_context* ctx) {
    std::string name = duk_safe_to_string(ctx, 0);
    // JSON.stringify() answers undefined for an undefined body, so a postMessage() without an
    // argument arrives as JSON null.
    std::string json = duk_is_undefined(ctx, 1) ? "null" : duk_safe_to_string(ctx, 1);
    if (Engine* engine = of(ctx); engine && engine->message) {
      engine->message(name, os::JSON::parse(json, os::JSONReadOptions{true}));
    }
    return 0;
  }

  // Runs a script; on an uncaught error reports it to window.onerror.
  // Leaves nothing on the stack; answers the result's text.
  std::string run(const std::string& script, const std::string& fileName) {
    duk_push_string(ctx, fileName.c_str());
    std::string result;
    // Compiling replaces the file name with a function or an error, and the call replaces the
    // function with its result or an error. Either way one value remains, for report() or the pop
    // below to remove.
    if (duk_pcompile_lstring_filename(ctx, 0, script.data(), script.size()) != 0 ||
        duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
      report();
      return "";
    }
    if (!duk_is_undefined(ctx, -1) && !duk_is_null(ctx, -1)) result = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return result;
  }

  // The error on the stack top goes to the page's error handler.
  void report() {
    // The stack grows to error, handler, error copy and url. The protected call turns the last
    // three into one value, and the final pop removes that and the original error. A failure in
    // the call itself is dropped the same way.
    duk_get_global_string(ctx, "__pageReportError");
    duk_dup(ctx, -2);
    duk_push_string(ctx, url.c_str());
    duk_pcall(ctx, 2);
    duk_pop_2(ctx);
  }
};

ScriptPage::ScriptPage(std::string url, std::vector<std::string> messageHandlerNames,
                       NavigationHook navigation, MessageHook message)
    : engine_(std::make_unique<Engine>()), url_(std::move(url)) {
  engine_->navigation = std::move(navigation);
  engine_->message = std::move(message);
  engine_->url = url_;
  duk_context* ctx = duk_create_heap_default();
  engine_->ctx = ctx;
  duk_push_global_stash(ctx);
  duk_push_pointer(ctx, engine_.get());
  duk_put_prop_string(ctx, -2, kPageKey);
  duk_pop(ctx);
  duk_push_c_function(ctx, &Engine::navigate, 1);
  duk_put_global_string(ctx, "__pageNavigate");
  duk_push_c_function(ctx, &Engine::postMessage, 2);
  duk_put_global_string(ctx, "__pagePostMessage");
  engine_->run(kBootstrap, "bootstrap");
  if (!messageHandlerNames.empty()) {
    // This script needs the window object, so it runs after the bootstrap. Without handler names
    // window.webkit is not created here.
    std::string handlers = "window.webkit = { messageHandlers: {} };\n";
    for (const std::string& handlerName : messageHandlerNames) {
      const std::string name = quoted(handlerName);
      handlers += "window.webkit.messageHandlers[" + name +
                  "] = { postMessage: function (body) { __pagePostMessage(" + name +
                  ", JSON.stringify(body)); } };\n";
    }
    engine_->run(handlers, "bootstrap");
  }
}

ScriptPage::~ScriptPage() {
  // Members are destroyed after this body, so the Engine still exists while the heap is torn down.
  if (engine_ && engine_->ctx) duk_destroy_heap(engine_->ctx);
}

void ScriptPage::load(const std::string& html, const std::vector<std::string>& documentEndScripts) {
  // An uncaught error ends only its own script; the following ones still run, with the
  // document-end scripts last.
  for (const std::string& script : scriptsOfHTML(html)) engine_->run(script, url_);
  for (const std::string& script : documentEndScripts) engine_->run(script, url_);
}

void ScriptPage::fireLoad() {
  // The check is made in script, so a page without a handler does nothing and an error in the
  // handler reaches window.onerror.
  engine_->run("if (typeof window.onload === 'function') window.onload();", url_);
}

std::string ScriptPage::evaluate(const std::string& script) {
  return engine_->run(script, url_);
}

std::vector<std::string> ScriptPage::scriptsOfHTML(const std::string& html) {
  // Lowercasing byte by byte keeps the length, so offsets found in this copy also fit the
  // original, from which the script text is cut.
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> scripts;
  size_t at = 0;
  for (;;) {
    size_t open = lower.find("<script", at);
    if (open == std::string::npos) break;
    size_t bodyStart = lower.find('>', open);
    if (bodyStart == std::string::npos) break;
    size_t close = lower.find("</script", bodyStart);
    // A script without a closing tag runs to the end of the text.
    if (close == std::string::npos) close = lower.size();
    // For <SCRIPT>a()</SCRIPT>, bodyStart is 7 and close is 11, so three characters from offset 8
    // give a().
    scripts.push_back(html.substr(bodyStart + 1, close - bodyStart - 1));
    at = close;
  }
  return scripts;
}

}  // namespace os::webkit
