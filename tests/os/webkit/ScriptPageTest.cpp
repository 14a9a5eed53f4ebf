/*
 * Runs the scripts of HTML pages and checks their values, their errors and the messages they send.
 * The first tests use a ScriptPage directly: it picks the script texts out of the HTML, runs them
 * in order in one global scope, and reports frames through a function given to its constructor.
 * The last test goes through WKWebView, where scripts and message handlers come from the
 * configuration and so must be added before the view is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/JSON.h"
#include "os/webkit/ScriptPage.h"
#include "os/webkit/WKWebView.h"

namespace {

using os::webkit::ScriptPage;

TEST(ScriptPageTest, ScriptsRunInOrderAndAnswerTheirValueAsText) {
  // An unclosed script element runs to the end of the text.
  EXPECT_EQ((std::vector<std::string>{"a=1;", " b = a + 1; ", ""}),
            ScriptPage::scriptsOfHTML("<p>x</p><SCRIPT type='text/javascript'>a=1;</SCRIPT>"
                                      "<script> b = a + 1; </script><script>"));
  ScriptPage page("https://a.test/", {}, nullptr, nullptr);
  page.load("<script>var a = 1;</script><script>var b = a + 1;</script>");
  struct Case {
    const char* script;
    const char* text;
  };
  // Undefined, null, a thrown value and a syntax error all come back as empty text, so the answer
  // alone cannot tell them apart. The value of b is 1 + 1 = 2, which needs the first script's
  // variable.
  const std::vector<Case> cases = {
      {"b", "2"},
      {"'x' + b", "x2"},
      {"undefined", ""},
      {"null", ""},
      {"typeof nothing", "undefined"},
      {"window === this", "true"},
      {"throw 1", ""},
      {"syntax error here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, page.evaluate(c.script)) << c.script;
}

TEST(ScriptPageTest, UncaughtErrorsReachOnerrorAndFramesAskTheHook) {
  std::vector<std::string> frames;
  // The function is called for a frame that has a source when it is appended. The div and the
  // iframe without a source in the page below must not reach it.
  ScriptPage page(
      "https://a.test/page", {}, [&](const std::string& url) { frames.push_back(url); }, nullptr);
  page.load(R"(<script>
    window.errors = [];
    window.onerror = function (msg, url, line, column, error) {
      errors.push([msg, url, line, typeof column, typeof error].join(','));
      throw new Error('a throwing handler changes nothing');
    };
    window.onload = function () { errors.push('load'); };
    var f = document.createElement('iframe');
    f.src = 'scheme://one';
    document.documentElement.appendChild(f);
    document.documentElement.removeChild(f);
    document.documentElement.appendChild(document.createElement('div'));
    var plain = document.createElement('IFRAME');
    document.documentElement.appendChild(plain);
  </script><script>
    throw 'plain text';
  </script>)");
  page.fireLoad();
  // The page already removed f, so removing it again throws. An error from evaluate reaches
  // onerror just as one from the page's own scripts does.
  page.evaluate("document.documentElement.removeChild(f)");
  // The line is where the error object was made (inside the DOM's own code
  // for the second error).
  const std::string errors = page.evaluate("errors.join('|')");
  // Finding the text at position 0 checks the start, and the rfind below checks the end. The line
  // number between them is left open. A thrown string arrives as a string, an error as an object.
  EXPECT_EQ(0u, errors.find("Uncaught plain text,https://a.test/page,0,undefined,string|load|"
                            "Uncaught Error: NotFoundError: the node is not a child of this "
                            "node,https://a.test/page,"))
      << errors;
  EXPECT_EQ(errors.size() - std::string(",undefined,object").size(),
            errors.rfind(",undefined,object"));
  EXPECT_EQ(std::vector<std::string>{"scheme://one"}, frames);
}

TEST(ScriptPageTest, ModernViewInjectsUserScriptsAndDeliversMessages) {
  struct Handler : os::webkit::WKScriptMessageHandler {
    void userContentController(os::webkit::WKUserContentController&,
                               const os::webkit::WKScriptMessage& message) override {
      seen.push_back(message.name + ":" +
                     (message.body.isString() ? message.body.asString()
                                              : os::JSON::write(message.body, {false, true})));
    }
    std::vector<std::string> seen;
  };
  auto handler = std::make_shared<Handler>();
  os::webkit::WKWebViewConfiguration configuration;
  configuration.userContentController->addScriptMessageHandler(handler, "bridge");
  // The end script is added before the start script, so the result shows that injection time
  // decides the order. The start script sets the variable, the page appends to it, the end script
  // follows, and the load handler comes last.
  configuration.userContentController->addUserScript(
      {"window.order = (window.order || '') + 'end;';",
       os::webkit::WKUserScriptInjectionTime::AtDocumentEnd, true});
  configuration.userContentController->addUserScript(
      {"window.order = 'start;';", os::webkit::WKUserScriptInjectionTime::AtDocumentStart, true});
  os::webkit::WKWebView view(configuration);
  view.loadHTMLString(
      "<script>order += 'page;'; window.onload = function () { order += 'load;'; };</script>");
  EXPECT_EQ("start;page;end;load;", view.evaluateJavaScript("order"));
  view.evaluateJavaScript("window.webkit.messageHandlers.bridge.postMessage({a: 1, b: 'x'});");
  view.evaluateJavaScript("window.webkit.messageHandlers.bridge.postMessage('text');");
  EXPECT_EQ("undefined", view.evaluateJavaScript("typeof window.webkit.messageHandlers.other"));
  ASSERT_EQ(2u, handler->seen.size());
  EXPECT_EQ("bridge:text", handler->seen[1]);
  EXPECT_EQ("bridge:{\"a\":1,\"b\":\"x\"}", handler->seen[0]);
}

}  // namespace
