/*
 * Checks what setupNavigationBar does to the bar and to the navigation item of the screen it is
 * called on. The fixture pushes a BarScreen on top of a root screen, so there is a way back for
 * the call to hide. The tests then read the result from two places: tint and visibility from the
 * navigation controller's bar, the buttons from the screen's own item. The first test also taps
 * both buttons to see that the callbacks run.
 */
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/Common/NavigationBarDoable.h"
#include "os/ui/UINavigationController.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::UIColor;

class BarScreen : public os::ui::UIViewController, public NavigationBarDoable {
 public:
  void viewDidLoad() override { view()->setBackgroundColor(backgroundBlack()); }
};

class NavigationBarDoableTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto first = std::make_shared<os::ui::UIViewController>();
    first->setTitle("First");
    nav = std::make_shared<os::ui::UINavigationController>(first);
    showController(nav);
    screen = std::make_shared<BarScreen>();
    nav->pushViewController(screen, false);
  }
  std::shared_ptr<os::ui::UINavigationController> nav;
  std::shared_ptr<BarScreen> screen;
};

TEST_F(NavigationBarDoableTest, ShowsTheBarWithImageButtons) {
  // Hidden beforehand, so that the check below shows that passing false brings the bar back and
  // does not just leave it alone.
  nav->setNavigationBarHidden(true);
  int left = 0, right = 0;
  auto back = os::ui::UIImage::imageNamed("backIcon");
  auto star = os::ui::UIImage::imageNamed("star");
  // Images and tints go in right side first: star with accentOrange is the right button, back with
  // midGray the left. The two callbacks come the other way round, left counter first.
  screen->setupNavigationBar(
      backgroundBlack(), false, star, back, accentOrange(), midGray(), [&] { left++; },
      [&] { right++; });
  EXPECT_FALSE(nav->isNavigationBarHidden());
  EXPECT_EQ(nav->navigationBar()->barTintColor(), backgroundBlack());
  auto item = screen->navigationItem();
  EXPECT_TRUE(item->hidesBackButton());
  ASSERT_TRUE(item->leftBarButtonItem());
  EXPECT_EQ(item->leftBarButtonItem()->image(), back);
  EXPECT_EQ(item->leftBarButtonItem()->tintColor(), midGray());
  EXPECT_EQ(item->leftBarButtonItem()->style(), os::ui::UIBarButtonItemStyle::Plain);
  ASSERT_TRUE(item->rightBarButtonItem());
  EXPECT_EQ(item->rightBarButtonItem()->image(), star);
  EXPECT_EQ(item->rightBarButtonItem()->tintColor(), accentOrange());

  window->layoutIfNeeded();
  driver->tap(nav->navigationBar()->leftButton());
  driver->tap(nav->navigationBar()->rightButton());
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 1);
  // Passes both when the bar has no back button at all and when it has one that is not shown.
  EXPECT_FALSE(nav->navigationBar()->backButton() &&
               os::ui::TestDriver::isShown(*nav->navigationBar()->backButton()));

  driver->savePNG(testing::outputPath("navigation_bar.png"));
  // The back icon in midGray somewhere on the left of the bar.
  bool found = false;
  auto shot = driver->snapshot();
  // Samples every half point, at most 120 by 88 places, and stops at the first match, so the test
  // does not depend on where exactly the icon's lines fall.
  for (double x = 0; x < 60 && !found; x += 0.5)
    for (double y = 20; y < 64 && !found; y += 0.5)
      found = testing::colorNear(shot->colorAtPoint({x, y}), midGray(), 6);
  EXPECT_TRUE(found);
}

TEST_F(NavigationBarDoableTest, WithoutImagesOnlyTheBackButtonGoes) {
  auto keep = std::make_shared<os::ui::UIBarButtonItem>("Keep", os::ui::UIBarButtonItemStyle::Plain,
                                                        std::weak_ptr<const void>(), nullptr);
  // Set before the call: a null image must leave an existing item in place, not clear it.
  screen->navigationItem()->setRightBarButtonItem(keep);
  screen->setupNavigationBar(tileGray(), false, nullptr, nullptr, accentOrange(), accentOrange(),
                             nullptr, nullptr);
  EXPECT_TRUE(screen->navigationItem()->hidesBackButton());
  EXPECT_EQ(screen->navigationItem()->rightBarButtonItem(), keep);
  EXPECT_EQ(screen->navigationItem()->leftBarButtonItem(), nullptr);
}

TEST_F(NavigationBarDoableTest, AHiddenBarStillGetsItsTint) {
  screen->setupNavigationBar(tileGray(), true, nullptr, nullptr, midGray(), midGray(), nullptr,
                             nullptr);
  EXPECT_TRUE(nav->isNavigationBarHidden());
  EXPECT_EQ(nav->navigationBar()->barTintColor(), tileGray());
}

TEST_F(NavigationBarDoableTest, OutsideANavigationControllerTheItemIsStillSetUp) {
  // Never pushed, so there is no bar to hide or tint; the item belongs to the screen itself and is
  // filled in regardless.
  auto loose = std::make_shared<BarScreen>();
  loose->setupNavigationBar(
      tileGray(), true, nullptr, os::ui::UIImage::imageNamed("backIcon"), midGray(), midGray(),
      [] {}, nullptr);
  EXPECT_TRUE(loose->navigationItem()->hidesBackButton());
  EXPECT_TRUE(loose->navigationItem()->leftBarButtonItem());
}

}  // namespace
}  // namespace app
