// The web view and the browser stand-in against a scripted HTTP server: hop
// by hop loading with the delegate asked before each hop, redirects to the
// app's own scheme opened into the app delegate (behind the proxy hook), and
// remote notifications reaching the proxy and then the delegate; and an HTML
// page's scripts run by the web view.
#include <gtest/gtest.h>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/AppDelegateInterception.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/net/URLSession.h"
#include "os/ui/SFSafariViewController.h"
#include "os/ui/UIActivityIndicatorView.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIBarButtonItem.h"
#include "os/ui/UIWebView.h"
#include "os/ui/UIWindow.h"
#include "services/http/HttpStandIn.h"

namespace {

using services::ScriptedReply;

// Writes each callback into one list as text, so a test can compare the order of a load's
// questions and reports in one step.
struct RecordingWebDelegate : os::ui::UIWebViewDelegate {
  std::vector<std::string> events;
  // The one URL to turn down, compared as whole text; every other request is allowed.
  std::string refuse;
  bool webViewShouldStartLoadWithRequest(os::ui::UIWebView&, const os::net::URLRequest& request,
                                         os::ui::UIWebViewNavigationType) override {
    events.push_back("ask " + request.url);
    return request.url != refuse;
  }
  void webViewDidStartLoad(os::ui::UIWebView&) override { events.push_back("start"); }
  void webViewDidFinishLoad(os::ui::UIWebView&) override { events.push_back("finish"); }
  void webViewDidFailLoadWithError(os::ui::UIWebView&, const os::ErrorPtr& error) override {
    events.push_back("fail " + std::to_string(error->code));
  }
};

// Its list also receives the proxy hook's entries, which is how the tests see who was called
// first.
struct RecordingAppDelegate : os::ui::UIApplicationDelegate {
  std::vector<std::string> events;
  // The answer given when the application asks whether remote notifications are handled; a test
  // clears it to play a delegate without that method.
  bool handles = true;
  bool openURL(const std::shared_ptr<os::ui::UIApplication>&, const std::string& url,
               const os::Dictionary&) override {
    events.push_back("delegate open " + url);
    return true;
  }
  bool respondsToRemoteNotificationWithFetch() const override { return handles; }
  void didReceiveRemoteNotificationWithFetch(const std::shared_ptr<os::ui::UIApplication>&,
                                             const os::Dictionary& info,
                                             std::function<void(int)>) override {
    events.push_back("delegate notification " + info.at("n").asString());
  }
};

// Builds a small app around a scripted server: a temporary container, a registered URL scheme, a
// fresh application with a recording delegate, and a proxy hook in front of that delegate.
class WebStandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = os::Container::useTemporaryRoot();
    ASSERT_TRUE(server_.start());
    os::Bundle::mainBundle()->setInfoDictionary(
        os::Dictionary{{"CFBundleURLTypes",
                        os::Array{os::Dictionary{{"CFBundleURLSchemes", os::Array{"MyApp"}}}}}});
    // The delegate is set after the reset, since it has to belong to the new shared application.
    os::ui::UIApplication::resetSharedApplication();
    delegate_ = std::make_shared<RecordingAppDelegate>();
    os::ui::UIApplication::sharedApplication()->setDelegate(delegate_);
    auto hook = std::make_shared<os::AppDelegateInterception>();
    // Returning false says that the proxy did not take the URL, so the delegate is asked next and
    // both entries appear.
    hook->openURL = [this](const std::string& url, const os::Dictionary&) {
      delegate_->events.push_back("proxy open " + url);
      return false;
    };
    hook->didReceiveRemoteNotification = [this](const os::Dictionary& info) {
      delegate_->events.push_back("proxy notification " + info.at("n").asString());
    };
    hook->includesRemoteNotifications = true;
    os::installAppDelegateInterception(hook);
  }
  void TearDown() override {
    // The hook is installed globally and its functions capture this fixture, so it must go before
    // the fixture does. Draining afterwards lets queued main-queue work run while the server and
    // the delegate still exist.
    os::installAppDelegateInterception(nullptr);
    os::dispatch::drainMain();
  }
  std::string root_;
  services::HttpStandIn server_;
  std::shared_ptr<RecordingAppDelegate> delegate_;
};

TEST_F(WebStandInsTest, WebViewAsksBeforeEachHopAndReportsOnce) {
  // The redirect is relative and carries a query. The web view asks for /b?x=1 on the same server,
  // and the server finds the reply under the bare path /b.
  server_.enqueueReply("/a", ScriptedReply::withStatus(302).header("Location", "/b?x=1"));
  server_.enqueueReply("/b", ScriptedReply::withStatus(200, "<p>page</p>"));
  auto webView = os::ui::UIView::make<os::ui::UIWebView>();
  auto delegate = std::make_shared<RecordingWebDelegate>();
  webView->setDelegate(delegate);
  os::net::URLRequest request;
  request.url = server_.baseURL() + "/a";
  webView->loadRequest(request);
  // The wait ends at four events: two questions, one start and one finish. The drain after it
  // gives a surplus event the chance to arrive, so the comparison would also catch a second start
  // or finish.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return delegate->events.size() >= 4; }, 20));
  os::dispatch::drainMain();
  EXPECT_EQ((std::vector<std::string>{"ask " + server_.baseURL() + "/a", "start",
                                      "ask " + server_.baseURL() + "/b?x=1", "finish"}),
            delegate->events);
  EXPECT_EQ("<p>page</p>", webView->pageBody());

  // A refused hop fails the load with -999, once.
  delegate->events.clear();
  // The first reply for /a was used by the load above, so a new one is queued. This load again
  // gives four events: ask for /a, start, ask for the app link, fail.
  server_.enqueueReply("/a", ScriptedReply::withStatus(302).header("Location", "myapp://cb/link"));
  delegate->refuse = "myapp://cb/link";
  webView->loadRequest(request);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return delegate->events.size() >= 4; }, 20));
  os::dispatch::drainMain();
  EXPECT_EQ("fail -999", delegate->events.back());
  EXPECT_EQ(4u, delegate->events.size());
}

TEST_F(WebStandInsTest, BrowserFollowsRedirectsIntoTheAppThroughTheProxy) {
  server_.enqueueReply("/start", ScriptedReply::withStatus(303).header("Location", "/next"));
  server_.enqueueReply("/next",
                       ScriptedReply::withStatus(302).header("Location", "MyApp://host/link?q=1"));
  auto window = std::make_shared<os::ui::UIWindow>();
  auto root = std::make_shared<os::ui::UIViewController>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  // The journey has three addresses: /start answers 303, /next answers 302, and the third is the
  // app link itself. All three count as visited, though only two are fetched from the server.
  auto browser = std::make_shared<os::ui::SFSafariViewController>(server_.baseURL() + "/start");
  root->presentViewController(browser, false);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return delegate_->events.size() >= 2; }, 20));
  // The label shows the host alone, without the scheme, port or path of the base URL.
  EXPECT_EQ("127.0.0.1", browser->hostLabel()->text().value_or(""));
  // The scheme is written in lowercase, as URL schemes compare.
  EXPECT_EQ((std::vector<std::string>{"proxy open myapp://host/link?q=1",
                                      "delegate open myapp://host/link?q=1"}),
            delegate_->events);
  EXPECT_EQ(3u, browser->visitedURLs().size());

  struct Finish : os::ui::SFSafariViewControllerDelegate {
    int calls = 0;
    void safariViewControllerDidFinish(
        const std::shared_ptr<os::ui::SFSafariViewController>&) override {
      ++calls;
    }
  };
  auto finish = std::make_shared<Finish>();
  browser->setDelegate(finish);
  // The button is triggered directly instead of by a touch. The controller has to report the
  // finish once and also be dismissed from the root.
  browser->doneButton()->sendActionsForControlEvents(os::ui::UIControlEventTouchUpInside);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return finish->calls == 1; }, 5));
  EXPECT_EQ(nullptr, root->presentedViewController());
}

TEST_F(WebStandInsTest, RemoteNotificationsReachTheProxyThenTheDelegate) {
  auto app = os::ui::UIApplication::sharedApplication();
  // The hook and the delegate both read the key "n", so a payload delivered to them must carry it.
  EXPECT_TRUE(app->deliverRemoteNotification(os::Dictionary{{"n", "1"}}));
  EXPECT_EQ((std::vector<std::string>{"proxy notification 1", "delegate notification 1"}),
            delegate_->events);
  // Both possible takers are removed: the delegate says it does not respond, and the hook is gone.
  // The result is then false, and the event count stays at the two from the first delivery.
  delegate_->handles = false;
  os::installAppDelegateInterception(nullptr);
  EXPECT_FALSE(app->deliverRemoteNotification(os::Dictionary{{"n", "2"}}))
      << "nobody answers the remote-notification calls";
  EXPECT_EQ(2u, delegate_->events.size());
}

TEST_F(WebStandInsTest, SpinnerAndCancelItem) {
  auto spinner = os::ui::UIView::make<os::ui::UIActivityIndicatorView>(
      os::ui::UIActivityIndicatorViewStyle::Gray);
  // A spinner is hidden whenever it is not animating, and that includes the time before its first
  // start.
  EXPECT_TRUE(spinner->isHidden());
  spinner->startAnimating();
  EXPECT_FALSE(spinner->isHidden());
  spinner->stopAnimating();
  EXPECT_TRUE(spinner->isHidden());
  int taps = 0;
  // A stand-alone object to act as the item's target. It is held in a local so that it is still
  // alive when the action is performed.
  auto owner = std::make_shared<int>(0);
  auto cancel = std::make_shared<os::ui::UIBarButtonItem>(os::ui::UIBarButtonSystemItem::Cancel,
                                                          owner, [&](const auto&) { ++taps; });
  EXPECT_EQ(std::optional<std::string>("Cancel"), cancel->title());
  cancel->performAction();
  EXPECT_EQ(1, taps);
}

TEST(UIWebViewScriptsTest, HTMLPageFiresLoadOnTheMainQueueAndAsksBeforeFrames) {
  struct Delegate : os::ui::UIWebViewDelegate {
    bool webViewShouldStartLoadWithRequest(os::ui::UIWebView&, const os::net::URLRequest& request,
                                           os::ui::UIWebViewNavigationType type) override {
      asked.push_back(request.url);
      EXPECT_EQ(os::ui::UIWebViewNavigationType::Other, type);
      // Only addresses containing "allowed" may load, which lets the first frame below through and
      // turns the second down.
      return request.url.find("allowed") != std::string::npos;
    }
    void webViewDidFinishLoad(os::ui::UIWebView&) override { ++finished; }
    std::vector<std::string> asked;
    int finished = 0;
  };
  auto delegate = std::make_shared<Delegate>();
  auto view = os::ui::UIView::make<os::ui::UIWebView>();
  view->setDelegate(delegate);
  view->loadHTMLString("<script>window.onload = function () { window.loaded = 1; };</script>");
  // Nothing has drained the main queue yet, so the load handler has not run and the variable does
  // not exist. After the drain it is 1, and the delegate has heard of one finished load.
  EXPECT_EQ("undefined", view->stringByEvaluatingJavaScriptFromString("typeof loaded"));
  os::dispatch::drainMain();
  EXPECT_EQ("1", view->stringByEvaluatingJavaScriptFromString("loaded"));
  EXPECT_EQ(1, delegate->finished);
  // The frames are asked about as they are appended, without another drain. The list of questions
  // holds just these two, so loading the HTML text itself asked nothing, and the refused frame is
  // missing from the loaded ones.
  view->stringByEvaluatingJavaScriptFromString(
      "['x://allowed', 'x://refused'].forEach(function (u) {"
      "  var f = document.createElement('IFRAME'); f.src = u;"
      "  document.documentElement.appendChild(f); });");
  EXPECT_EQ((std::vector<std::string>{"x://allowed", "x://refused"}), delegate->asked);
  EXPECT_EQ(std::vector<std::string>{"x://allowed"}, view->loadedFrames());
}

}  // namespace
