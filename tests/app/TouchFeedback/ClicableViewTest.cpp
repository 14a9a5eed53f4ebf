/*
 * Checks the touch feedback of a view that darkens while a finger is on it and turns clear when
 * the touch ends, lifted or cancelled. The fixture shows one red view on the black screen, and the
 * tests send touches through the window, then compare the view's set colour with the pixels drawn
 * as virtual time moves on.
 */
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/TouchFeedback/ClicableView.h"
#include "os/ui/UIGestureRecognizer.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::UIColor;
using testing::colorNear;

class ClicableViewTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    view = std::make_shared<ClicableView>(os::ui::CGRect{40, 200, 200, 100});
    view->setBackgroundColor(UIColor::redColor());
    showView(view);
  }
  std::shared_ptr<ClicableView> view;
  const os::ui::CGPoint center{140, 250};
};

TEST_F(ClicableViewTest, DarkensWhileTouchedAndEndsClear) {
  window->touchDown(center);
  // The property holds the pressed colour at once, while the drawn colour takes 0.2 s to get
  // there, so the pixels are sampled separately.
  EXPECT_EQ(view->backgroundColor(), pressedGray());
  time.advance(0.1);
  EXPECT_FALSE(colorNear(colorAt(center), UIColor::redColor()))
      << "half way through the 0.2 s darkening";
  time.advance(0.1);
  // pressedGray (55, 55, 55 at 0.3) over the black screen.
  EXPECT_TRUE(colorNear(colorAt(center), UIColor::rgb(16.5, 16.5, 16.5), 2));
  window->touchUp(center);
  EXPECT_EQ(view->backgroundColor(), UIColor::clearColor())
      << "clear at once, whatever it was before";
  EXPECT_TRUE(colorNear(colorAt(center), UIColor::blackColor()));
}

TEST_F(ClicableViewTest, ACancelledTouchRestoresLikeALiftedFinger) {
  window->touchDown(center);
  time.advance(0.2);
  window->touchCancel();
  EXPECT_EQ(view->backgroundColor(), UIColor::clearColor());
}

TEST_F(ClicableViewTest, TapRecognizersStillGetTheTouches) {
  int tapped = 0;
  view->addGestureRecognizer(std::make_shared<os::ui::UITapGestureRecognizer>(
      [&](const std::shared_ptr<os::ui::UIGestureRecognizer>&) { tapped++; }));
  // A full tap must both reach the recognizer once and leave the view clear.
  driver->tap(view);
  EXPECT_EQ(tapped, 1);
  EXPECT_EQ(view->backgroundColor(), UIColor::clearColor());
}

}  // namespace
}  // namespace app
