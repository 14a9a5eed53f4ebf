/*
 * Puts a navigation controller in a test window and checks the order of appearance callbacks, the
 * stack, the bar layout, layer transitions and an alert. Each Screen writes its callbacks as
 * "name.event" into the vector behind gLog, which the fixture points at its own log for the length
 * of one test. Tests clear that log after their set-up, so a comparison covers just the step in
 * question. Animations and the alert's completion depend on the test clock, which moves when a
 * test moves it.
 */
#include <functional>

#include "UiTestSupport.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIBarButtonItem.h"
#include "os/ui/UINavigationController.h"

namespace os::ui {
namespace {

using testing::UiTest;

// Null outside a test; Screen checks it before each write, so a callback that comes late is
// dropped instead of reaching a destroyed fixture.
std::vector<std::string>* gLog = nullptr;

// With leaveStack set, the screen removes itself from its parent inside viewWillDisappear, which
// means the stack changes while the controller is still in the middle of the push that covers the
// screen.
class Screen : public UIViewController {
 public:
  explicit Screen(std::string name, bool leaveStack = false)
      : name_(std::move(name)), leave_(leaveStack) {}
  void viewDidLoad() override { log("load"); }
  void viewWillAppear(bool) override { log("willAppear"); }
  void viewDidAppear(bool) override { log("didAppear"); }
  void viewWillDisappear(bool) override {
    log("willDisappear");
    // As the list and editor screens do: take themselves off the stack.
    if (leave_) removeFromParentViewController();
  }
  void viewDidDisappear(bool) override { log("didDisappear"); }

 private:
  // The name goes in front so that one log can show how the callbacks of several screens
  // interleave.
  void log(const std::string& what) {
    if (gLog) gLog->push_back(name_ + "." + what);
  }
  std::string name_;
  bool leave_;
};

class UINavigationControllerTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    gLog = &log;
  }
  // The pointer is cleared before the base tear-down, so a callback set off while the window goes
  // away no longer writes to the log.
  void TearDown() override {
    gLog = nullptr;
    UiTest::TearDown();
  }
  std::vector<std::string> log;
};

TEST_F(UINavigationControllerTest, PushRunsTheLifecycleInOrder) {
  auto a = std::make_shared<Screen>("a");
  auto nc = std::make_shared<UINavigationController>(a);
  showWindow(nc);
  EXPECT_EQ(log, (std::vector<std::string>{"a.load", "a.willAppear", "a.didAppear"}));
  log.clear();
  auto b = std::make_shared<Screen>("b");
  nc->pushViewController(b, false);
  // The new screen loads before the old one hears anything, and both "will" calls come before
  // either "did" call.
  EXPECT_EQ(log, (std::vector<std::string>{"b.load", "a.willDisappear", "b.willAppear",
                                           "a.didDisappear", "b.didAppear"}));
  EXPECT_EQ(nc->viewControllers().size(), 2u);
  EXPECT_EQ(nc->topViewController(), b);
  EXPECT_EQ(b->navigationController(), nc);
  EXPECT_EQ(b->view()->window(), window_);
  // A covered screen stays on the stack, but its view is taken out of the window.
  EXPECT_EQ(a->view()->window(), nullptr);
  // Pushing the same screen again does nothing.
  nc->pushViewController(b, false);
  EXPECT_EQ(nc->viewControllers().size(), 2u);
}

// However a navigation controller whose view has not loaded comes on screen,
// its top screen appears once: a second did-appear would run whatever the
// screen starts there (a page load, say) twice.
TEST_F(UINavigationControllerTest, ATopScreenAppearsOnceWhenItsNavigationControllerComesOnScreen) {
  struct Case {
    const char* how;
    std::function<void(const std::shared_ptr<UIViewController>&)> show;
  };
  const std::vector<Case> cases{
      {"presented",
       [&](const std::shared_ptr<UIViewController>& nc) {
         auto under = std::make_shared<Screen>("under");
         showWindow(under);
         log.clear();
         under->presentViewController(nc, false);
       }},
      {"the root of a visible window",
       [&](const std::shared_ptr<UIViewController>& nc) {
         // The window is already visible when it gets its root, so here the appearance has to come
         // from setting the root, not from showing the window.
         window_ = std::make_shared<UIWindow>();
         window_->makeKeyAndVisible();
         window_->setRootViewController(nc);
       }},
      {"the root of a window made visible",
       [&](const std::shared_ptr<UIViewController>& nc) { showWindow(nc); }}};
  for (const auto& c : cases) {
    log.clear();
    auto nc = std::make_shared<UINavigationController>(std::make_shared<Screen>("a"));
    c.show(nc);
    std::vector<std::string> shown;
    // The screen underneath in the first case logs to the same vector, so only the lines of "a"
    // are kept. With a start position of 0, rfind can match only at the beginning, which makes it
    // a prefix test.
    for (const auto& line : log)
      if (line.rfind("a.", 0) == 0) shown.push_back(line);
    EXPECT_EQ(shown, (std::vector<std::string>{"a.load", "a.willAppear", "a.didAppear"})) << c.how;
  }
}

TEST_F(UINavigationControllerTest, ScreensThatLeaveTheStackWhenCoveredAreFreed) {
  auto start = std::make_shared<Screen>("start");
  auto nc = std::make_shared<UINavigationController>(start);
  showWindow(nc);
  // The weak pointer watches the first list screen without owning it. The block below drops the
  // test's own strong reference, so after it only the navigation side could keep the screen alive.
  std::weak_ptr<Screen> firstList;
  {
    auto list = std::make_shared<Screen>("list", true);
    firstList = list;
    nc->pushViewController(list, false);
  }
  nc->pushViewController(std::make_shared<Screen>("editor", true), false);
  nc->pushViewController(std::make_shared<Screen>("list", true), false);
  // The stack goes start, list; then start, editor, as the first list leaves when it is covered;
  // then start, list again, as the editor leaves in turn. That gives two entries after three
  // pushes.
  ASSERT_EQ(nc->viewControllers().size(), 2u);
  EXPECT_EQ(nc->viewControllers()[0], start);
  EXPECT_TRUE(firstList.expired());
}

TEST_F(UINavigationControllerTest, TransitionOnTheNavigationLayerIsRecorded) {
  auto nc = std::make_shared<UINavigationController>(std::make_shared<Screen>("a"));
  showWindow(nc);
  auto t = CATransition::animation();
  t->setDuration(0.3);
  t->setTimingFunction(
      CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseInEaseOut));
  t->setType(kCATransitionMoveIn);
  t->setSubtype(kCATransitionFromRight);
  // The transition is put on the layer before the push, and the push itself is not animated, so
  // the single animation found afterwards must be this one.
  nc->view()->layer()->addAnimation(t, "");
  nc->pushViewController(std::make_shared<Screen>("b"), false);

  auto keys = nc->view()->layer()->animationKeys();
  ASSERT_EQ(keys.size(), 1u);
  auto running =
      std::dynamic_pointer_cast<CATransition>(nc->view()->layer()->animationForKey(keys[0]));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->type(), kCATransitionMoveIn);
  EXPECT_EQ(running->subtype(), kCATransitionFromRight);
  EXPECT_EQ(running->duration(), 0.3);
  EXPECT_EQ(running->timingFunction()->name(), kCAMediaTimingFunctionEaseInEaseOut);
  // It ends after its duration on the clock; the history keeps it.
  time_->advance(0.29);
  // At 0.29 s of a 0.3 s transition it is still listed as running; the next step brings the clock
  // to 0.31 s, past its end.
  EXPECT_EQ(nc->view()->layer()->animationKeys().size(), 1u);
  time_->advance(0.02);
  EXPECT_TRUE(nc->view()->layer()->animationKeys().empty());
  ASSERT_EQ(nc->view()->layer()->addedAnimations().size(), 1u);
  EXPECT_EQ(nc->view()->layer()->addedAnimations()[0], running);
}

TEST_F(UINavigationControllerTest, BarLayoutItemsAndHiding) {
  auto a = std::make_shared<Screen>("a");
  auto nc = std::make_shared<UINavigationController>(a);
  showWindow(nc);
  window_->layoutIfNeeded();
  EXPECT_EQ(nc->navigationBar()->frame(), (CGRect{0, 20, 375, 44}));
  // The window is 667 high, and the status bar (20) and the bar (44) leave 603. The frame is
  // relative to the view's container, so its origin is 0, while in window coordinates the view
  // starts at 20 + 44 = 64.
  EXPECT_EQ(a->view()->frame(), (CGRect{0, 0, 375, 603}));
  EXPECT_EQ(a->view()->convertPointToView({0, 0}, nullptr), (CGPoint{0, 64}));

  int adds = 0;
  a->setTitle("My Alarms");
  auto item = std::make_shared<UIBarButtonItem>(
      UIImage::imageNamed("half"), UIBarButtonItemStyle::Plain, a, [&](auto&) { adds++; });
  item->setTintColor(UIColor::grayColor());
  a->navigationItem()->setRightBarButtonItem(item);
  a->navigationItem()->setHidesBackButton(true);
  TestDriver d(window_);
  // The item was made from an image and has no title, so the tap finds it by the image's name.
  d.tap("half");
  EXPECT_EQ(adds, 1);
  EXPECT_EQ(nc->navigationBar()->titleLabel()->text(), "My Alarms");

  nc->setNavigationBarHidden(true);
  window_->layoutIfNeeded();
  EXPECT_TRUE(nc->isNavigationBarHidden());
  // Without the bar the screen gets the full 667, including the strip behind the status bar.
  EXPECT_EQ(a->view()->frame(), (CGRect{0, 0, 375, 667}));
  UIApplication::sharedApplication()->setStatusBarHidden(true);
  nc->setNavigationBarHidden(false);
  window_->layoutIfNeeded();
  // The 20 above the bar was room for the status bar; with that hidden, the bar moves up to 0.
  EXPECT_EQ(nc->navigationBar()->frame(), (CGRect{0, 0, 375, 44}));
}

TEST_F(UINavigationControllerTest, SetViewControllersReplacesTheStack) {
  auto nc = std::make_shared<UINavigationController>(std::make_shared<Screen>("a"));
  showWindow(nc);
  nc->pushViewController(std::make_shared<Screen>("b"), false);
  log.clear();
  auto c = std::make_shared<Screen>("c");
  nc->setViewControllers({c}, false);
  EXPECT_EQ(nc->viewControllers(), std::vector<std::shared_ptr<UIViewController>>{c});
  // Only the top screen, "b", is told that it disappears. "a" was already covered and gets no
  // further calls although it leaves the stack too.
  EXPECT_EQ(log, (std::vector<std::string>{"c.load", "b.willDisappear", "c.willAppear",
                                           "b.didDisappear", "c.didAppear"}));
  EXPECT_EQ(c->parentViewController(), nc);
}

TEST_F(UINavigationControllerTest, AlertPresentsTapsAndDismisses) {
  auto a = std::make_shared<Screen>("a");
  auto nc = std::make_shared<UINavigationController>(a);
  showWindow(nc);
  std::vector<std::string> chosen;
  auto alert = UIAlertController::alertControllerWithTitle(
      "Alarms Limit", "You can only have 6 alarms", UIAlertControllerStyle::Alert);
  alert->addAction(UIAlertAction::actionWithTitle(
      "Ok", UIAlertActionStyle::Cancel, [&](auto& act) { chosen.push_back(*act->title()); }));
  alert->addAction(UIAlertAction::actionWithTitle("Other", UIAlertActionStyle::Default, nullptr));
  bool presented = false;
  a->presentViewController(alert, true, [&] { presented = true; });
  // The alert counts as presented at once, but the completion waits for the animation, so it runs
  // only after the clock has been run.
  EXPECT_EQ(a->presentedViewController(), alert);
  EXPECT_FALSE(presented);
  time_->runUntilIdle();
  EXPECT_TRUE(presented);
  TestDriver d(window_);
  // The alert is on top: the screen below takes no taps.
  EXPECT_EQ(window_->hitTest({5, 600}, nullptr)->viewController(), nullptr);
  EXPECT_NE(d.find("You can only have 6 alarms"), nullptr);
  // One tap has two effects, checked below: the chosen action's handler runs, the other action's
  // does not, and the alert leaves both its presenter and the window's list.
  d.tapAlertAction("Ok");
  EXPECT_EQ(chosen, std::vector<std::string>{"Ok"});
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_TRUE(window_->presentedControllers().empty());
}

}  // namespace
}  // namespace os::ui
