/*
 * Checks an image view that fades under a finger only while the alarm is disarmed and is opaque
 * again after the touch. The alarm state is global, so the fixture sets it to disarmed before and
 * after each test.
 */
#include <gtest/gtest.h>

#include "app/TouchFeedback/ImageViewClickable.h"
#include "app/core/Alarm.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

class ImageViewClickableTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    setAlarmState(AlarmState::disarmed);
    image = std::make_shared<ImageViewClickable>(os::ui::UIImage::imageNamed("morviLogo"));
    image->setFrame({100, 200, 160, 160});
    // Image views ignore touches by default, so without this the presses would not arrive.
    image->setUserInteractionEnabled(true);
    showView(image);
  }
  void TearDown() override { setAlarmState(AlarmState::disarmed); }
  std::shared_ptr<ImageViewClickable> image;
  const os::ui::CGPoint center{180, 280};
};

TEST_F(ImageViewClickableTest, FadesOnlyWhileDisarmed) {
  struct Case {
    AlarmState state;
    double pressedAlpha;
  };
  for (auto c : {Case{AlarmState::disarmed, 0.1}, Case{AlarmState::arming, 1.0},
                 Case{AlarmState::armed, 1.0}, Case{AlarmState::fired, 1.0}}) {
    setAlarmState(c.state);
    window->touchDown(center);
    time.advance(0.1);
    EXPECT_DOUBLE_EQ(image->alpha(), c.pressedAlpha) << int(c.state);
    // The alpha is the value set; the presentation state is what is drawn. Both must agree once
    // the 0.1 s has passed.
    EXPECT_DOUBLE_EQ(image->layer()->presentationState().opacity, c.pressedAlpha) << int(c.state);
    window->touchUp(center);
    time.advance(0.1);
    EXPECT_DOUBLE_EQ(image->alpha(), 1.0) << int(c.state);
    EXPECT_DOUBLE_EQ(image->layer()->presentationState().opacity, 1.0) << int(c.state);
  }
}

TEST_F(ImageViewClickableTest, ATouchThatOutlivesTheDisarmedStateStillEndsOpaque) {
  window->touchDown(center);
  time.advance(0.05);
  const double halfway = image->layer()->presentationState().opacity;
  EXPECT_GT(halfway, 0.1);
  EXPECT_LT(halfway, 1.0);
  // The state changes in mid-fade. If the end of the touch looked at the state as its start does,
  // the image would stay faded at 0.1.
  setAlarmState(AlarmState::arming);
  window->touchCancel();
  time.advance(0.1);
  EXPECT_DOUBLE_EQ(image->alpha(), 1.0);
  EXPECT_DOUBLE_EQ(image->layer()->presentationState().opacity, 1.0);
}

}  // namespace
}  // namespace app
