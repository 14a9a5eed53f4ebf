/*
 * Tests how JavaScript errors in web views, analytics events and a few application facts reach the
 * crash reporter. In the legacy view a script error travels as a request to a URL scheme, which
 * the delegate passes on; in the modern view it arrives as a script message. Both paths end in the
 * custom-exception files, while events become lines of the log file. Pages keep their own
 * handlers, and the tests check that these still run beside the installed ones. Files are read
 * only after CLSUserLoggingWaitForPendingWork.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash/CLSApplication.h"
#include "crash/CLSFIRAEvent.h"
#include "crash/CLSWebView.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIWebView.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A page that keeps handlers of its own and records what they saw.
const char* kPage = R"HTML(<html><head>
<script>
window.seen = [];
window.onerror = function (msg, url, line, column, error) { seen.push('page onerror: ' + msg); };
window.onload = function () { seen.push('page onload'); };
</script>
</head><body></body></html>)HTML";

// The custom-exception records, read by python3: type and the decoded reason.
std::vector<std::string> recordedErrors(const fs::path& dir) {
  std::vector<std::string> lines;
  // Reads A before B and skips a file that does not exist, so a run without errors gives an empty
  // list.
  for (const char* name : {"custom_exception_a.clsrecord", "custom_exception_b.clsrecord"}) {
    if (!fs::exists(dir / name)) continue;
    auto result = morvi_test::runPython(
        "import json,sys\n"
        "for line in open(sys.argv[1]):\n"
        "  e=json.loads(line)['exception']\n"
        "  print(e['type'], bytes.fromhex(e['name']).decode(), "
        "bytes.fromhex(e['reason']).decode())\n",
        {(dir / name).string()});
    EXPECT_EQ(0, result.exitCode()) << result.output;
    size_t start = 0;
    while (start < result.output.size()) {
      size_t end = result.output.find('\n', start);
      lines.push_back(result.output.substr(start, end - start));
      start = end + 1;
    }
  }
  return lines;
}

// Plays the application's delegate, which must pass each request on for the legacy path to work. A
// request that the reporter consumes is refused, so the view does not try to load it.
class LegacyDelegate : public os::ui::UIWebViewDelegate {
 public:
  bool webViewShouldStartLoadWithRequest(os::ui::UIWebView& webView,
                                         const os::net::URLRequest& request,
                                         os::ui::UIWebViewNavigationType type) override {
    // Noted before it is handled, so the list also shows the requests that are refused.
    requests.push_back(request.url);
    return !CLSWebViewHandleUIWebViewRequest(webView, request, type);
  }
  std::vector<std::string> requests;
};

// Logging starts with the default limits before each test, since the handlers record through it.
class CLSWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override { crash_test::startLogging(dir_.path().string()); }
  morvi_test::ScopedTempDir dir_{"crash-web-view"};
};

TEST_F(CLSWebViewTest, LegacyViewErrorsArriveThroughTheURLSchemePercentEncoded) {
  auto view = os::ui::UIView::make<os::ui::UIWebView>();
  auto delegate = std::make_shared<LegacyDelegate>();
  view->setDelegate(delegate);
  // The base address matters: it comes back as the url of the error report below.
  view->loadHTMLString(kPage, "https://alarm.morvi.net/help");
  // Installed after the page was handed over but before its load event has run, so the page's own
  // onload and onerror are already in place or still to come while monitoring is added.
  ASSERT_TRUE(CLSWebViewInstallUIWebViewMonitoring(*view));
  // A second install answers false and does not stack the scripts.
  EXPECT_FALSE(CLSWebViewInstallUIWebViewMonitoring(*view));
  os::dispatch::drainMain();  // the load event
  view->stringByEvaluatingJavaScriptFromString("throw new Error('alarm & siren failed');");
  view->stringByEvaluatingJavaScriptFromString("missingFunction();");
  CLSUserLoggingWaitForPendingWork();
  // The page's own handlers saw the load and both errors, so monitoring did not replace them.
  EXPECT_EQ(
      "page onload|page onerror: Uncaught Error: alarm & siren failed|page onerror: Uncaught "
      "ReferenceError: identifier 'missingFunction' undefined",
      view->stringByEvaluatingJavaScriptFromString("seen.join('|')"));
  // One request per error. Scripts installed twice would have sent more.
  ASSERT_EQ(2u, delegate->requests.size());
  // The & of the message is sent as %26; left as it is, it would end the msg parameter and the
  // text would be cut at "alarm ".
  EXPECT_EQ(
      "dozedudezar://exception/uiwebkit?msg=Uncaught%20Error%3A%20alarm%20%26%20siren%20failed"
      "&url=https%3A%2F%2Falarm.morvi.net%2Fhelp&line=1",
      delegate->requests[0]);
  // The report's frame was refused; nothing was loaded.
  EXPECT_TRUE(view->loadedFrames().empty());
  // The reason is recorded as it arrived, still percent-encoded. The apostrophes stay plain
  // because JavaScript's URI encoding leaves them alone.
  EXPECT_EQ((std::vector<std::string>{
                "javascript exception Uncaught%20Error%3A%20alarm%20%26%20siren%20failed",
                "javascript exception "
                "Uncaught%20ReferenceError%3A%20identifier%20'missingFunction'%20undefined"}),
            recordedErrors(dir_.path()));
}

// Calls the handler directly with requests that it must refuse, and with requests that it must
// consume although they are incomplete or odd.
TEST_F(CLSWebViewTest, LegacyRequestsOfOtherSchemesAreNotConsumed) {
  auto view = os::ui::UIView::make<os::ui::UIWebView>();
  struct Case {
    const char* url;
    bool consumed;
    const char* recorded;  // nullptr: nothing
  };
  // Consuming and recording are separate answers. The scheme has to match in full, so one extra
  // letter is enough to refuse. Without a msg the request is still consumed but nothing is
  // recorded. Of two msg parameters the last counts, and a pair with a second equals sign,
  // msg=a=b, does not take part.
  const std::vector<Case> cases = {
      {"https://alarm.morvi.net/?msg=x", false, nullptr},
      {"dozedudezarx://exception?msg=x", false, nullptr},
      {"dozedudezar://exception/uiwebkit?url=a", true, nullptr},
      {"dozedudezar://exception/uiwebkit?msg=first&msg=second&line=3", true, "second"},
      {"dozedudezar://exception/uiwebkit?msg=a=b&msg=kept", true, "kept"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    os::net::URLRequest request;
    request.url = c.url;
    EXPECT_EQ(c.consumed, CLSWebViewHandleUIWebViewRequest(
                              *view, request, os::webkit::WebViewNavigationType::LinkClicked));
    // The expected records are collected over all rows and compared once at the end, which also
    // checks their order and that no row added an extra one.
    if (c.recorded) expected.push_back(std::string("javascript exception ") + c.recorded);
  }
  CLSUserLoggingWaitForPendingWork();
  EXPECT_EQ(expected, recordedErrors(dir_.path()));
}

// Hands each script message to the reporter and keeps its answer, true when the message was an
// error report.
class MonitoringHandler : public os::webkit::WKScriptMessageHandler {
 public:
  void userContentController(os::webkit::WKUserContentController&,
                             const os::webkit::WKScriptMessage& message) override {
    handled.push_back(CLSWebViewHandleScriptMessage(message));
  }
  std::vector<bool> handled;
};

TEST_F(CLSWebViewTest, ModernViewErrorsArriveThroughTheMessageHandler) {
  // The install depends on the user-script class being registered, as the end of this test shows
  // by taking it away.
  os::webkit::registerRuntimeClasses();
  os::webkit::WKWebViewConfiguration configuration;
  auto handler = std::make_shared<MonitoringHandler>();
  // The handler goes into the configuration before the view is made from it, under the same name
  // that the page script below posts to.
  configuration.userContentController->addScriptMessageHandler(handler, "dozedudezar");
  ASSERT_TRUE(CLSWebViewInstallWKWebViewMonitoring(configuration));
  os::webkit::WKWebView view(configuration);
  view.loadHTMLString(std::string(kPage) + "<script>window.pageScriptRan = true;</script>",
                      "https://a.test/");
  view.evaluateJavaScript("null.alarm;");
  // The page can use the same channel itself. A plain string is not a report, so it must be
  // answered with false and not recorded.
  view.evaluateJavaScript("window.webkit.messageHandlers.dozedudezar.postMessage('plain');");
  CLSUserLoggingWaitForPendingWork();
  EXPECT_EQ("page onload|page onerror: Uncaught TypeError: cannot read property 'alarm' of null",
            view.evaluateJavaScript("seen.join('|')"));
  // One answer for the error, one for the plain string. The error is recorded without percent
  // encoding here, because it never passes through a URL.
  EXPECT_EQ((std::vector<bool>{true, false}), handler->handled);
  EXPECT_EQ((std::vector<std::string>{
                "javascript exception Uncaught TypeError: cannot read property 'alarm' of null"}),
            recordedErrors(dir_.path()));
  // Without the user-script class the install answers false.
  os::runtime::unregisterClass("WKUserScript");
  os::webkit::WKWebViewConfiguration other;
  EXPECT_FALSE(CLSWebViewInstallWKWebViewMonitoring(other));
  EXPECT_TRUE(other.userContentController->userScripts().empty());
  // The class registry is shared by the whole process, so the class is put back for whatever runs
  // next.
  os::webkit::registerRuntimeClasses();
}

// An event becomes one log line: the prefix $A$: followed by compact JSON with the event's name
// and parameters.
TEST_F(CLSWebViewTest, EventsBecomeBreadcrumbLines) {
  os::runtime::MeasurementEvent event;
  event.name = "alarm_armed";
  // The first number selects which of the other fields counts: 0 the fraction, 1 the integer, 2
  // the text. So count becomes 3 and ratio 0.5.
  event.parameters["count"] = {1, 0, 3, ""};
  event.parameters["ratio"] = {0, 0.5, 0, ""};
  event.parameters["mode"] = {2, 0, 0, "pocket \"quiet\""};
  // 3 is a type the conversion does not know. The parameter is dropped with a line in sdk.log, and
  // the rest of the event is still recorded.
  event.parameters["odd"] = {3, 0, 0, "left out"};
  CLSFIRAEventRecordBreadcrumb(event);
  os::runtime::MeasurementEvent unnamed;
  // An event without a name gives no breadcrumb, only a line in sdk.log. The expected output below
  // therefore holds a single event.
  CLSFIRAEventRecordBreadcrumb(unnamed);
  EXPECT_FALSE(CLSFIRAEventDictionaryToJSON(std::nullopt));
  CLSUserLoggingWaitForPendingWork();
  // The script removes the one text that may contain spaces, in its plain and its escaped form,
  // and then allows no other space, which proves the JSON compact. Sorting the keys on output
  // makes the comparison independent of their order.
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  msg=bytes.fromhex(json.loads(line)['log']['msg']).decode()\n"
      "  assert msg.startswith('$A$:'), msg\n"
      "  body=msg[4:]\n"
      "  assert ' ' not in body.replace('pocket \"quiet\"','').replace('pocket "
      "\\\\\"quiet\\\\\"',''), body\n"
      "  print(json.dumps(json.loads(body), sort_keys=True))\n",
      {(dir_.path() / "log_a.clsrecord").string()});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  EXPECT_EQ(
      "{\"name\": \"alarm_armed\", \"parameters\": {\"count\": 3, \"mode\": \"pocket "
      "\\\"quiet\\\"\", "
      "\"ratio\": 0.5}}\n",
      result.output);
  std::string log = crash_test::readText((dir_.path() / "sdk.log").string());
  EXPECT_NE(std::string::npos, log.find("Unexpected DIDUValue type"));
  EXPECT_NE(std::string::npos, log.find("Event name is nil"));
}

// Needs no log folder, so it does without the fixture. The bundle's info dictionary is changed in
// place to play the different kinds of application.
TEST(CLSApplicationTest, ExtensionFactsComeFromTheInfoPlist) {
  auto bundle = os::Bundle::mainBundle();
  struct Case {
    const char* name;
    os::Value extension;
    std::optional<std::string> identifier;
  };
  // Only a dictionary with a string identifier makes an extension. An entry of the wrong type
  // counts as no extension and is not an error.
  const std::vector<Case> cases = {
      {"no entry", os::Value(), std::nullopt},
      {"an extension", os::Dictionary{{"NSExtensionPointIdentifier", "com.apple.widget-extension"}},
       "com.apple.widget-extension"},
      {"not a dictionary", os::Value("x"), std::nullopt},
      {"identifier not a string", os::Dictionary{{"NSExtensionPointIdentifier", 3}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bundle->setInfoDictionaryValue("NSExtension", c.extension);
    EXPECT_EQ(c.identifier, CLSApplicationExtensionPointIdentifier());
    // Both functions must agree: an extension is exactly an application that has an identifier.
    EXPECT_EQ(c.identifier.has_value(), CLSApplicationIsExtension());
  }
  // The main bundle is shared by the process, so the entry is emptied again for later tests.
  bundle->setInfoDictionaryValue("NSExtension", os::Value());
  std::vector<std::string> opened;
  bool result = false;
  // The function that opens the address is passed in, so nothing is really opened. It answers at
  // once, and its true must reach the caller's own callback.
  CLSApplicationOpenURL(
      "https://a.test",
      [&](const std::string& url, std::function<void(bool)> done) {
        opened.push_back(url);
        done(true);
      },
      [&](bool ok) { result = ok; });
  EXPECT_TRUE(result);
  EXPECT_EQ(std::vector<std::string>{"https://a.test"}, opened);
  int ran = 0;
  // The action must have run by the time the call returns, and exactly once.
  CLSApplicationActivityAction(3, "upload", [&] { ++ran; });
  EXPECT_EQ(1, ran);
  EXPECT_EQ((os::Value(os::Dictionary{{"options", 3u}, {"reason", "r"}})),
            CLSApplicationBeginActivity(3, "r"));
}

}  // namespace
