/*
 * Drives view controllers through a window and checks which screen views the reporter logs, and
 * with which names and instance IDs. Showing, pushing, popping, presenting or switching tabs leads
 * to a "_vs" event that links the new screen to the previous one; screens shown while inactive
 * wait for activation. The reporter also keeps a stack of screens per window, accepts names set by
 * hand, and tells a delegate about appearances. The last tests turn reporting off through
 * Info.plist keys. Most tests call activate first, since nothing is logged before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "measurement/engine/APMScreenViewReporter.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UITabBarController.h"
#include "tests/measurement/engine/ScreenTestSupport.h"
#include "tests/measurement/store/MonitorLines.h"

// A private class of the toolkit: outside the app's own code, its name
// beginning with "_".
namespace os::ui {
class _UIPrivateHostController : public UIViewController {};
}  // namespace os::ui

namespace {

using engine_test::LoggedEvent;
using engine_test::ScreenTest;
using os::ui::UIViewController;

class ListScreen : public UIViewController {};
class DetailScreen : public UIViewController {};
class SettingsScreen : public UIViewController {};
// Returns whatever class name it was given, so a test can try names that no C++ type could have.
class NamedScreen : public UIViewController {
 public:
  explicit NamedScreen(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

using APMScreenViewReporterTest = ScreenTest;

// Shows a list, pushes a detail screen and pops it again, which must give three views although
// only two screens exist.
TEST_F(APMScreenViewReporterTest, NavigationPushAndPopReportScreensWithThePreviousOne) {
  activate();
  auto list = std::make_shared<ListScreen>();
  auto nav = std::make_shared<os::ui::UINavigationController>(list);
  show(nav);
  auto detail = std::make_shared<DetailScreen>();
  nav->pushViewController(detail, false);
  nav->popViewControllerAnimated(false);

  auto views = screenViews();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].stringParam("_sc"), "ListScreen");
  // Nothing was shown before the first screen, so the previous-screen parameter is left out, not
  // sent empty.
  EXPECT_FALSE(views[0].has("_pc"));
  EXPECT_EQ(views[1].stringParam("_sc"), "DetailScreen");
  EXPECT_EQ(views[1].stringParam("_pc"), "ListScreen");
  EXPECT_EQ(views[1].intParam("_pi"), views[0].intParam("_si"));
  EXPECT_EQ(views[1].intParam("_si"), views[0].intParam("_si") + 1);
  EXPECT_EQ(views[2].stringParam("_sc"), "ListScreen");
  // The popped-to list is the same instance and keeps its ID. If the list has ID n, the detail
  // screen gets n + 1, and the third view reports n with n + 1 as the previous one.
  EXPECT_EQ(views[2].intParam("_si"), views[0].intParam("_si"));
  EXPECT_EQ(views[2].intParam("_pi"), views[1].intParam("_si"));
  for (const auto& v : views) EXPECT_EQ(v.origin, "auto");

  // Other events get the current screen.
  auto params = reporter_->screenParameters();
  EXPECT_EQ(params["_sc"].apmValue->stringValue(), "ListScreen");
  EXPECT_EQ(params["_si"].apmValue->int64Value(), views[0].intParam("_si"));
}

// The tab bar controller itself is not reported; the selected child is, or whatever is presented
// on top of it.
TEST_F(APMScreenViewReporterTest, TabsAndPresentedScreensFollowWhatIsShown) {
  activate();
  auto list = std::make_shared<ListScreen>();
  auto settings = std::make_shared<SettingsScreen>();
  auto tabs = std::make_shared<os::ui::UITabBarController>();
  tabs->setViewControllers({list, settings});
  show(tabs);
  tabs->setSelectedIndex(1);
  auto detail = std::make_shared<DetailScreen>();
  settings->presentViewController(detail, false);
  // Dismissing uncovers the settings screen, which is reported a second time.
  detail->dismissViewControllerAnimated(false);
  tabs->setSelectedIndex(0);

  std::vector<std::string> classes;
  for (const auto& v : screenViews()) classes.push_back(v.stringParam("_sc"));
  EXPECT_EQ(classes, (std::vector<std::string>{"ListScreen", "SettingsScreen", "DetailScreen",
                                               "SettingsScreen", "ListScreen"}));
  auto views = screenViews();
  // Coming back to a screen by dismissal or by tab reuses its first ID, as a pop does.
  EXPECT_EQ(views[3].intParam("_si"), views[1].intParam("_si"));
  EXPECT_EQ(views[3].stringParam("_pc"), "DetailScreen");
  EXPECT_EQ(views[4].intParam("_si"), views[0].intParam("_si"));
}

TEST_F(APMScreenViewReporterTest, AScreenShownWhileInactiveIsReportedOnceAtActivation) {
  measurement_test::MonitorLines lines;
  show(std::make_shared<ListScreen>());
  // The screen is held back while inactive; the monitor line and the empty parameters show that it
  // is not yet current.
  EXPECT_TRUE(screenViews().empty());
  auto codes = lines.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 31013), codes.end());
  EXPECT_TRUE(reporter_->screenParameters().empty());

  activate();
  // A second activation with the same screen still on display must not log it again, hence the
  // single view below.
  resign();
  activate();
  auto views = screenViews();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].stringParam("_sc"), "ListScreen");
  EXPECT_FALSE(views[0].has("_pc"));
  EXPECT_FALSE(views[0].has("_pi"));
}

// Sets names by hand over an automatically reported screen: one that is new, the same again,
// another new one, and one of 101 characters that is too long.
TEST_F(APMScreenViewReporterTest, ManualNamesWinAndDuplicatesAreIgnored) {
  activate();
  auto list = std::make_shared<ListScreen>();
  show(list);
  measurement_test::MonitorLines lines;
  reporter_->setScreenName("Alarms", std::nullopt);
  reporter_->setScreenName("Alarms", std::nullopt);
  reporter_->setScreenName("All alarms", std::nullopt);
  reporter_->setScreenName(std::string(101, 'x'), std::nullopt);
  auto codes = lines.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 31004), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 31001), codes.end());

  auto views = screenViews();
  // The automatic view plus the two accepted names. The repeated and the overlong name add no
  // view, just monitor lines.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[1].stringParam("_sn"), "Alarms");
  EXPECT_EQ(views[1].stringParam("_sc"), "ListScreen");
  EXPECT_EQ(views[2].stringParam("_sn"), "All alarms");
  EXPECT_EQ(views[2].stringParam("_pn"), "Alarms");
  // A new name counts as a new screen with its own ID, although the view controller underneath is
  // the same.
  EXPECT_NE(views[2].intParam("_si"), views[1].intParam("_si"));
  std::optional<std::string> name, cls;
  reporter_->getScreenName(&name, &cls);
  EXPECT_EQ(name, "All alarms");
  EXPECT_EQ(cls, "ListScreen");
}

TEST_F(APMScreenViewReporterTest, ClassNamesAreUnqualifiedAndTrimmed) {
  activate();
  struct Case {
    std::string className;
    std::string reported;
  };
  const std::string longName(150, 'L');
  // The part after the dot is reported. "Trailing." has nothing after its dot and is kept whole,
  // and a name of 150 characters is cut to its first 100.
  const Case cases[] = {
      {"Alarm.ListViewController", "ListViewController"},
      {"Trailing.", "Trailing."},
      {longName, longName.substr(0, 100)},
  };
  auto nav = std::make_shared<os::ui::UINavigationController>(std::make_shared<ListScreen>());
  show(nav);
  for (const auto& c : cases) {
    // Drops the views of earlier rounds, so that exactly one view belongs to the push that
    // follows.
    recorder_.clear();
    nav->pushViewController(std::make_shared<NamedScreen>(c.className), false);
    auto views = screenViews();
    ASSERT_EQ(views.size(), 1u) << c.className;
    EXPECT_EQ(views[0].stringParam("_sc"), c.reported);
  }
}

// Notes each appearance with the flag that says whether the reporter tracks the screen;
// disappearances are ignored.
struct RecordingDelegate : APMScreenViewReporterDelegate {
  std::vector<std::pair<std::string, bool>> appeared;
  void viewControllerDidAppear(const std::shared_ptr<UIViewController>& vc, bool tracked) override {
    appeared.emplace_back(vc->className(), tracked);
  }
  void viewControllerDidDisappear(const std::shared_ptr<UIViewController>&) override {}
};

TEST_F(APMScreenViewReporterTest, PrivateToolkitClassesAreNeverTrackedAndTheDelegateIsTold) {
  activate();
  auto delegate = std::make_shared<RecordingDelegate>();
  reporter_->setRudivozePerfDelegate(delegate);
  measurement_test::MonitorLines lines;
  // A second delegate is turned down with a monitor line while one is set. The first stays in
  // place, as the appearance it receives below shows.
  reporter_->setRudivozePerfDelegate(std::make_shared<RecordingDelegate>());
  EXPECT_EQ(lines.codes(), std::vector<int>{31016});

  auto nav = std::make_shared<os::ui::UINavigationController>(std::make_shared<ListScreen>());
  show(nav);
  nav->pushViewController(std::make_shared<os::ui::_UIPrivateHostController>(), false);
  // The delegate hears of the private screen, marked as untracked, while no view is logged for it
  // and it does not enter the window's stack.
  EXPECT_NE(std::find(delegate->appeared.begin(), delegate->appeared.end(),
                      std::make_pair(std::string("_UIPrivateHostController"), false)),
            delegate->appeared.end());
  for (const auto& v : screenViews()) EXPECT_NE(v.stringParam("_sc"), "_UIPrivateHostController");
  EXPECT_EQ(reporter_->stackOf(window_).size(), 1u);  // the navigation controller

  // Passing null clears the delegate, even though replacing it by another was refused.
  reporter_->setRudivozePerfDelegate(nullptr);
  EXPECT_EQ(reporter_->rudivozePerfDelegate(), nullptr);
}

TEST_F(APMScreenViewReporterTest, TheBottomEntryStaysAndANewRootStartsANewStack) {
  activate();
  auto list = std::make_shared<ListScreen>();
  auto window = show(list);
  list->viewDidDisappear(false);  // the controller's own override: the hook is not involved
  // Tells the reporter directly that the only screen has gone. The entry at the bottom of the
  // stack must survive this.
  reporter_->viewControllerDidDisappear(list);
  ASSERT_EQ(reporter_->stackOf(window).size(), 1u);
  // The stack holds weak references, so it does not keep controllers alive; the entry can be
  // locked here because the test still owns the list.
  EXPECT_EQ(reporter_->stackOf(window)[0].lock(), list);

  auto settings = std::make_shared<SettingsScreen>();
  // A new root replaces the stack instead of growing it: one entry, now the settings screen.
  window->setRootViewController(settings);
  ASSERT_EQ(reporter_->stackOf(window).size(), 1u);
  EXPECT_EQ(reporter_->stackOf(window)[0].lock(), settings);
  EXPECT_EQ(screenViews().back().stringParam("_sc"), "SettingsScreen");
}

TEST_F(APMScreenViewReporterTest, InstanceIDsWrapAroundAt64Bits) {
  activate();
  // The first screen takes the highest ID and the next one must continue at the lowest. Signed
  // overflow is undefined in C++, so the reporter needs a defined way to wrap.
  reporter_->setNextInstanceIDForTesting(INT64_MAX);
  auto nav = std::make_shared<os::ui::UINavigationController>(std::make_shared<ListScreen>());
  show(nav);
  nav->pushViewController(std::make_shared<DetailScreen>(), false);
  auto views = screenViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].intParam("_si"), INT64_MAX);
  EXPECT_EQ(views[1].intParam("_si"), INT64_MIN);
  EXPECT_EQ(views[1].intParam("_pi"), INT64_MAX);
}

// The reporter calls out (here the event road, as the facade and the
// ad-exposure reporter are reached) without holding its lock: while the link
// handles "_vs", another thread asking the reporter for the screen is
// answered at once. Were the lock held across the call, a link that waits for
// a queue whose block asks for the screen would never return.
TEST_F(APMScreenViewReporterTest, AnswersOtherThreadsWhileItReportsAScreen) {
  // Shared by pointer with the installed link, which could otherwise refer to a local of a
  // finished test.
  struct Probe {
    std::mutex mutex;
    std::vector<std::string> answered;
  };
  auto probe = std::make_shared<Probe>();
  auto reporter = reporter_;
  APMEngineLink link;
  link.logInternalEvent = [probe, reporter](const std::string&, const std::string& name,
                                            const APMObjectMap& parameters) {
    if (name != "_vs") return;
    // Owned jointly with the thread below, which may still be running when the wait has timed out
    // and this call has returned.
    auto asked = std::make_shared<std::promise<void>>();
    auto answer = asked->get_future();
    // Detached: were the reporter locked, the thread would finish only after
    // this call returns.
    std::thread([reporter, asked] {
      reporter->screenParameters();
      reporter->currentScreen();
      std::optional<std::string> screenName, screenClass;
      reporter->getScreenName(&screenName, &screenClass);
      asked->set_value();
    }).detach();
    // The minute is an upper bound and is not spent when the answer comes. A held lock thus ends
    // as "kept waiting" in the comparison and not as a hanging test.
    const bool ready = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    auto sc = parameters.find("_sc");
    std::lock_guard lock(probe->mutex);
    probe->answered.push_back(
        (sc != parameters.end() && sc->second.apmValue ? *sc->second.apmValue->stringValue() : "") +
        (ready ? " answered" : " kept waiting"));
  };
  // Installed before the first screen is shown, so all three reports pass through the probe.
  APMEngineLink::install(std::move(link));

  // A screen shown while inactive is reported at activation; then a pushed
  // screen; then a name set by hand.
  auto nav = std::make_shared<os::ui::UINavigationController>(std::make_shared<ListScreen>());
  show(nav);
  activate();
  nav->pushViewController(std::make_shared<DetailScreen>(), false);
  // A name set by hand leaves the class as it was, which is why "DetailScreen" appears twice in
  // the expected list.
  reporter_->setScreenName("Details", std::nullopt);
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->answered,
            (std::vector<std::string>{"ListScreen answered", "DetailScreen answered",
                                      "DetailScreen answered"}));
}

// Gives the base fixture a dictionary with the switch set to false, so the inherited helpers run
// with reporting off.
class SwitchedOffTest : public ScreenTest {
 protected:
  SwitchedOffTest() : ScreenTest({{"RudivozeScreenReportingEnabled", false}}) {}
};

TEST_F(SwitchedOffTest, NoHooksNoManualNamesNoParameters) {
  activate();
  measurement_test::MonitorLines lines;
  show(std::make_shared<ListScreen>());
  reporter_->setScreenName("x", std::nullopt);
  // The whole list is compared: showing a screen and naming it by hand produce one line between
  // them, and no view.
  EXPECT_EQ(lines.codes(), std::vector<int>{31000});
  EXPECT_TRUE(screenViews().empty());
  EXPECT_TRUE(reporter_->screenParameters().empty());
}

TEST(APMScreenReportingSwitchTest, InfoPlistKeysDecideTheSwitch) {
  struct Case {
    os::Dictionary info;
    bool enabled;
  };
  // Without keys reporting is on. A boolean false or an integer 0 turns it off, but the string
  // "NO" does not. The key for automatic reporting decides when the other is absent; in the last
  // case the general key is true and wins.
  const Case cases[] = {
      {{}, true},
      {{{"RudivozeScreenReportingEnabled", false}}, false},
      {{{"RudivozeScreenReportingEnabled", "NO"}}, true},
      {{{"RudivozeScreenReportingEnabled", int64_t{0}}}, false},
      {{{"RudivozeAutomaticScreenReportingEnabled", false}}, false},
      {{{"RudivozeScreenReportingEnabled", true},
        {"RudivozeAutomaticScreenReportingEnabled", false}},
       true},
  };
  morvi_test::ScopedTempDir dir("switch-bundle");
  for (const auto& c : cases) {
    // Every round overwrites the same file and then sets the bundle path again, so the switch is
    // read from this case's keys.
    os::PropertyList::writeFile(os::Value(c.info), (dir.path() / "Info.plist").string(),
                                os::PropertyListFormat::XML);
    os::Bundle::setMainBundlePath(dir.path().string());
    EXPECT_EQ(APMIsScreenReportingEnabled(), c.enabled);
  }
}

}  // namespace
