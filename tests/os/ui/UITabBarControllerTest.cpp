/*
 * Checks tab switching, the notice a window posts when it loses key status, and the life of
 * background tasks. Tabs and a swizzled viewDidAppear hook write to one shared journal, so its
 * order shows which ran first. The journal and the hook both outlast a single test, so the test
 * that uses them clears the one and restores the other.
 */
#include "UiTestSupport.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UITabBarController.h"
#include "os/ui/UIWindow.h"

namespace os::ui {
namespace {

using testing::UiTest;

// One list for the whole process, built on first use; it keeps its entries until a test clears it.
std::vector<std::string>& journal() {
  static std::vector<std::string> j;
  return j;
}

class Tab : public UIViewController {
 public:
  explicit Tab(std::string n) : name(std::move(n)) {}
  void viewDidAppear(bool) override { journal().push_back(name + " appeared"); }
  void viewDidDisappear(bool) override { journal().push_back(name + " disappeared"); }
  std::string name;
};

using UITabBarControllerTest = UiTest;

// The appearance callbacks go through the swizzle points: a hook sees every
// controller after its own implementation ran.
TEST_F(UITabBarControllerTest, SwitchingTabsRunsAppearanceThroughTheSwizzlePoints) {
  // The points have to be defined before swizzle can find them by class and selector name.
  UIViewController::defineSwizzlePoints();
  using Impl = UIViewController::AppearanceImplementation;
  std::function<Impl> previous;
  // The hook captures the variable by reference because it is filled only when swizzle returns the
  // old implementation. The variable must therefore live as long as the hook is installed.
  previous = os::runtime::swizzle<Impl>(
      "UIViewController", "viewDidAppear:", false,
      std::function<Impl>([&previous](UIViewController& vc, bool animated) {
        previous(vc, animated);
        journal().push_back("hook " + vc.className());
      }));
  journal().clear();
  auto tabs = std::make_shared<UITabBarController>();
  auto a = std::make_shared<Tab>("a");
  auto b = std::make_shared<Tab>("b");
  tabs->setViewControllers({a, b});
  showWindow(tabs);
  EXPECT_EQ(tabs->selectedViewController(), a);
  tabs->setSelectedIndex(1);
  // There are only two tabs, so index 5 is ignored and "b" stays selected.
  tabs->setSelectedIndex(5);
  EXPECT_EQ(tabs->selectedViewController(), b);
  EXPECT_TRUE(b->view()->window());
  EXPECT_FALSE(a->view()->window());
  // The container appears before its tab. For each tab its own line comes before the hook's, and
  // disappearing has no hook line because only viewDidAppear is swizzled.
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"hook UITabBarController", "a appeared", "hook Tab",
                                      "a disappeared", "b appeared", "hook Tab"}));
  // Puts the old implementation back; the hook left in place would refer to a local variable that
  // no longer exists.
  os::runtime::swizzle<Impl>("UIViewController", "viewDidAppear:", false, previous);
}

TEST_F(UITabBarControllerTest, KeyWindowChangePostsResignOfTheOldWindow) {
  auto first = showWindow(std::make_shared<UIViewController>());
  std::vector<const void*> resigned;
  auto token = os::NotificationCenter::defaultCenter().addObserver(
      kWindowDidResignKeyNotification, nullptr, nullptr,
      [&](const os::Notification& n) { resigned.push_back(n.sender); });
  first->makeKeyWindow();
  auto second = std::make_shared<UIWindow>();
  second->makeKeyWindow();
  // Only the switch to the second window posts a resignation; making the first window key posted
  // none.
  EXPECT_EQ(resigned, std::vector<const void*>{first.get()});
  // The observer writes to a local vector, so it has to go before the test returns.
  os::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(UITabBarControllerTest, BackgroundTasksBeginEndAndExpire) {
  auto app = UIApplication::sharedApplication();
  int expired = 0;
  const auto one = app->beginBackgroundTaskWithName("one", [&] { ++expired; });
  const auto two = app->beginBackgroundTaskWithName("two", [&] { ++expired; });
  EXPECT_NE(one, UIApplication::kUIBackgroundTaskInvalid);
  EXPECT_NE(one, two);
  app->endBackgroundTask(one);
  // Ending a task again, or ending the invalid identifier, does nothing and leaves "two" running.
  app->endBackgroundTask(one);
  app->endBackgroundTask(UIApplication::kUIBackgroundTaskInvalid);
  EXPECT_EQ(app->runningBackgroundTaskNames(), std::vector<std::string>{"two"});
  app->expireBackgroundTasks();
  // Only the task still running gets its expiration handler called; "one" had already ended, so
  // the count is 1.
  EXPECT_EQ(expired, 1);
}

}  // namespace
}  // namespace os::ui
