/*
 * Checks that the start screen shows its picture for one second and then gives way to the alarms
 * list. The fixture registers a bare controller in the list's place, so the move can be recognised
 * by type alone. Virtual time is stepped to just before and exactly onto the one-second mark. A
 * second test shows the screen without a navigation controller, where the same second must pass
 * without effect.
 */
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "app/StartVC/StartVC.h"
#include "os/ui/UINavigationController.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

class ListStandIn : public os::ui::UIViewController {};

class StartVCTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Navigation::registerScreen(Screen::alarmsList, [] { return std::make_shared<ListStandIn>(); });
  }
  // The registration is static and would outlast this fixture, so the factory is taken out again.
  void TearDown() override { Navigation::registerScreen(Screen::alarmsList, nullptr); }
};

TEST_F(StartVCTest, ShowsTheProductImageThenMovesToTheListAfterOneSecond) {
  auto start = std::make_shared<StartVC>();
  auto nav = std::make_shared<os::ui::UINavigationController>(start);
  showController(nav);

  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(start->view()->backgroundColor(), backgroundBlack());
  EXPECT_TRUE(nav->isNavigationBarHidden());
  EXPECT_TRUE(os::ui::UIApplication::sharedApplication()->isStatusBarHidden());
  ASSERT_TRUE(start->morviImageView->image());
  EXPECT_EQ(start->morviImageView->image()->name(), "morviLogo");

  // The product image, centred on the black screen.
  driver->savePNG(testing::outputPath("start_screen.png"));
  EXPECT_TRUE(testing::colorNear(colorAt({10, 10}), backgroundBlack()));
  EXPECT_TRUE(testing::colorNear(colorAt({187.5, 333.5}), accentOrange())) << "the keyhole";
  // The centre is at y 333.5 and the 160-point image starts 80 above it, at 253.5; the sample is
  // 16 points further down.
  EXPECT_TRUE(testing::colorNear(colorAt({187.5, 253.5 + 16}), accentOrange()))
      << "the shield's rim";
  EXPECT_TRUE(testing::colorNear(colorAt({150, 320}), tileGray())) << "the shield";

  time.advance(0.999);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  time.advance(0.001);
  // A count of one with a new top controller means the list replaced the start screen; a push
  // would have left two.
  ASSERT_EQ(nav->viewControllers().size(), 1u) << "the start screen is let go";
  EXPECT_TRUE(std::dynamic_pointer_cast<ListStandIn>(nav->topViewController()));
  EXPECT_TRUE(nav->view()->layer()->addedAnimations().empty()) << "a plain move";

  time.advance(5);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<ListStandIn>(nav->topViewController()))
      << "the timer fires once";
}

TEST_F(StartVCTest, WithoutANavigationControllerNothingMoves) {
  auto start = std::make_shared<StartVC>();
  showController(start);
  // Goes half a second past the moment of the move.
  time.advance(1.5);
  EXPECT_EQ(window->rootViewController(), start);
  EXPECT_TRUE(start->childViewControllers().empty());
}

}  // namespace
}  // namespace app
