// The status-bar orientation of the application and its notification; the
// application's runtime class.
#include <gtest/gtest.h>

#include <vector>

#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIApplication.h"
#include "tests/os/ui/UiTestSupport.h"

namespace os::ui {
namespace {

// The tests expect the shared application to start fresh, in portrait and with no URLs opened.
class UIApplicationOrientationTest : public testing::UiTest {};

TEST_F(UIApplicationOrientationTest, EachChangePostsOnceWithThePreviousOrientation) {
  auto app = UIApplication::sharedApplication();
  // What the observer saw while it was being called. Reading the orientation inside the callback
  // shows that the new value is in place before the notification is posted.
  struct Seen {
    const void* sender;
    int64_t previous;
    UIInterfaceOrientation now;
  };
  std::vector<Seen> seen;
  auto token = os::NotificationCenter::defaultCenter().addObserver(
      UIApplicationDidChangeStatusBarOrientationNotification, nullptr, nullptr,
      [&](const os::Notification& n) {
        seen.push_back({n.sender,
                        n.userInfo.at(UIApplicationStatusBarOrientationUserInfoKey).asInt64(-1),
                        app->statusBarOrientation()});
      });
  EXPECT_EQ(app->statusBarOrientation(), UIInterfaceOrientation::Portrait);
  struct Step {
    int64_t to;
    bool accepted;
    size_t posts;  // notifications seen after the step
  };
  // Setting the current orientation again is accepted but posts nothing. Values outside the known
  // range, 9 and -1, are refused and change nothing, so the last step still reports 3 as the
  // previous orientation.
  for (const Step& s : {Step{4, true, 1}, Step{4, true, 1}, Step{3, true, 2}, Step{9, false, 2},
                        Step{-1, false, 2}, Step{1, true, 3}}) {
    SCOPED_TRACE(s.to);
    EXPECT_EQ(app->setStatusBarOrientation(UIInterfaceOrientation(s.to)), s.accepted);
    EXPECT_EQ(seen.size(), s.posts);
  }
  // Removed before the first ASSERT, which could leave the function early: the center is shared,
  // and the lambda refers to locals that would then be gone.
  os::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sender, app.get());
  // The first change leaves portrait, which is 1; each later entry reports the value that the
  // accepted step before it had set.
  EXPECT_EQ(seen[0].previous, 1);
  EXPECT_EQ(seen[0].now, UIInterfaceOrientation::LandscapeLeft);
  EXPECT_EQ(seen[1].previous, 4);
  EXPECT_EQ(seen[2].previous, 3);
  EXPECT_EQ(app->statusBarOrientation(), UIInterfaceOrientation::Portrait);
}

TEST_F(UIApplicationOrientationTest, TheRuntimeClassAnswersOrientationAndOpensURLs) {
  // Taking the class away first means the lookup below can succeed only through the registration
  // under test.
  os::runtime::unregisterClass("UIApplication");
  UIApplication::registerRuntimeClasses();
  auto cls = os::runtime::lookUpClass("UIApplication");
  ASSERT_TRUE(cls);
  // A class method is looked up by name and by signature, and the result is tested before it is
  // called.
  auto orientation = os::runtime::classMethod<int64_t()>(cls, "statusBarOrientation");
  ASSERT_TRUE(orientation);
  UIApplication::sharedApplication()->setStatusBarOrientation(
      UIInterfaceOrientation::PortraitUpsideDown);
  // The runtime method gives the orientation as a plain integer, and upside-down portrait is 2.
  EXPECT_EQ(orientation(), 2);
  auto open =
      os::runtime::classMethod<void(const std::string&, std::function<void(bool)>)>(cls, "openURL");
  ASSERT_TRUE(open);
  std::vector<bool> results;
  // The completion runs before the call returns, so results can be checked on the next line. The
  // application also keeps the URL in its list of opened ones.
  open("https://install.example/build/7", [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(UIApplication::sharedApplication()->openedURLs(),
            std::vector<std::string>{"https://install.example/build/7"});
  auto shared =
      os::runtime::classMethod<std::shared_ptr<UIApplication>()>(cls, "sharedApplication");
  ASSERT_TRUE(shared);
  // The runtime class hands out the same shared object, not a second application.
  EXPECT_EQ(shared(), UIApplication::sharedApplication());
}

}  // namespace
}  // namespace os::ui
