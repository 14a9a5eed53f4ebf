/*
 * Drives FBSDKMarketingLogger over the fixture's window: one test checks which events are recorded
 * and with what payload, the other how findAbove() gets from a window or controller to the
 * controller on show. The two meet in the payload's _activity_name, which carries the class name
 * of the visible controller. The settings, the application delegate and the event records are
 * shared by the whole process, so the first test sets or empties them before it counts on them.
 */
#include <gtest/gtest.h>

#include "ButtonIndexerTestSupport.h"
#include "DurudirKit/FBSDKMarketingLogger.h"
#include "os/ui/UINavigationController.h"
#include "tests/support/StderrCapture.h"

namespace {

using namespace os::ui;

// The class name itself is test data: it is the text expected in _activity_name, so renaming the
// class means changing the expected payload too.
class VisibleController : public UIViewController {};
class PresentedController : public UIViewController {};

class AppDelegateWithWindow : public UIApplicationDelegate {
 public:
  explicit AppDelegateWithWindow(std::shared_ptr<UIWindow> w) { setWindow(std::move(w)); }
};

class FBSDKMarketingLoggerTest : public morvi_test::ButtonIndexerTest {};

// Debug events reach the event logger and the console only with both
// switches on and a known kind; the activity is the visible controller
// under the application delegate's window.
TEST_F(FBSDKMarketingLoggerTest, DebugEventsNeedBothSwitchesAndAKnownKind) {
  auto navigation = std::make_shared<UINavigationController>();
  navigation->pushViewController(std::make_shared<VisibleController>(), false);
  window->setRootViewController(navigation);
  UIApplication::sharedApplication()->setDelegate(std::make_shared<AppDelegateWithWindow>(window));
  // The social SDK's console lines, as the process writes them to standard
  // error (the graph stand-in's threads may write there too).
  morvi_test::StderrCapture console(dir.path() / "stderr");
  auto socialLines = [&] {
    std::vector<std::string> found;
    for (auto& line : console.lines()) {
      // A search from position 0 backwards can match only at the start, so a line that merely
      // mentions the prefix further on is not counted.
      if (line.rfind("SocialSDK: ", 0) == 0) found.push_back(line);
    }
    return found;
  };

  struct Case {
    bool autoLog, codelessDebug;
    int kind;
    const char* name;  // nullptr: nothing logged
  };
  // The kinds 6 and -1 run with both switches on, so only the kind can keep them silent. They lie
  // just past the ends of the named kinds 0 to 5, of which 2 and 4 are checked after the loop.
  const Case cases[] = {
      {true, true, 0, "sdk_initialized"},
      {true, true, 3, "indexing_start"},
      {true, true, 5, "indexing_cancelled"},
      {false, true, 1, nullptr},
      {true, false, 1, nullptr},
      {false, false, 1, nullptr},
      {true, true, 6, nullptr},
      {true, true, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Both stores are emptied before the call, so the counts below speak for this row alone and a
    // silent row does not see the event of the row before it.
    os::outside::SocialEventLogger::resetRecords();
    console.clear();
    FBSDKSettings::setAutoLogAppEventsEnabled(c.autoLog);
    FBSDKSettings::setCodelessDebugLogEnabled(c.codelessDebug);
    FBSDKMarketingLogger::logEventParameters(c.kind, {{"extra", os::Value("x")}});
    auto records = os::outside::SocialEventLogger::records();
    // A silent row must leave both outputs empty and ends here, as there is no record for the
    // checks further down to index.
    if (!c.name) {
      EXPECT_TRUE(records.empty());
      EXPECT_TRUE(socialLines().empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "fb_codeless_debug");
    // The whole payload is compared, so an extra or lost key fails as well. The caller's own entry
    // stays beside the added ones: kind 3 gives extra = x together with _codeless_action =
    // indexing_start.
    EXPECT_EQ(records[0].payload,
              os::Value(os::Dictionary{{"extra", os::Value("x")},
                                       {"_activity_name", os::Value("VisibleController")},
                                       {"_codeless_action", os::Value(c.name)},
                                       {"_implicitlyLogged", os::Value("1")}}));
    EXPECT_EQ(socialLines(),
              (std::vector<std::string>{std::string("SocialSDK: [Codeless] ") + c.name}));
  }

  // The two spellings and the short form log the same way; no delegate
  // window leaves the activity empty.
  FBSDKSettings::setAutoLogAppEventsEnabled(true);
  FBSDKSettings::setCodelessDebugLogEnabled(true);
  // Without a delegate there is no window to start from; the events must still be recorded, so
  // only the activity changes.
  UIApplication::sharedApplication()->setDelegate(nullptr);
  os::outside::SocialEventLogger::resetRecords();
  FBSDKMarketingLogger::logEvent(2);
  FBSDKMarketingLogger::logEventParamters(4, {});
  auto records = os::outside::SocialEventLogger::records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload["_codeless_action"].asString(), "session_ready");
  EXPECT_EQ(records[0].payload["_activity_name"].asString(), "");
  EXPECT_EQ(records[1].payload["_codeless_action"].asString(), "indexing_complete");
}

TEST_F(FBSDKMarketingLoggerTest, FindAboveWalksToTheVisibleController) {
  auto emptyNavigation = std::make_shared<UINavigationController>();
  auto navigation = std::make_shared<UINavigationController>();
  auto top = std::make_shared<VisibleController>();
  navigation->pushViewController(top, false);
  auto plain = std::make_shared<UIViewController>();

  // Null and a view that belongs to no controller both end in null, while a plain controller with
  // nothing above it is its own answer.
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(nullptr), nullptr);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(std::make_shared<UIView>()), nullptr);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(plain), plain);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(navigation), top);
  // A navigation controller with an empty stack has nothing visible to go on to, so the walk stops
  // at the navigation controller itself and does not return null.
  window->setRootViewController(emptyNavigation);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(window), emptyNavigation);
  window->setRootViewController(navigation);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(window), top);

  // The top controller presents, not the navigation controller, yet a walk from the window or from
  // the navigation controller must go through the top one and end at what it presents.
  auto presented = std::make_shared<PresentedController>();
  top->presentViewController(presented, false);
  time->advance(1);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(window), presented);
  EXPECT_EQ(FBSDKMarketingLogger::findAbove(navigation), presented);
}

}  // namespace
