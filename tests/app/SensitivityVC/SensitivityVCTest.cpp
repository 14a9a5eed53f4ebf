// The sensitivity screen: the mapping between slider, stored value and
// level, storing on every move, the circles, and the phone's swing, which
// never gets shorter than its floor.
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "app/SensitivityVC/SensitivityVC.h"
#include "os/ui/POPAnimation.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

class SensitivityVCTest : public testing::ScreenTest {
 protected:
  // Puts the alarm in the shared store before building the screen, because the screen takes its
  // opening slider, level and circles from there. The layout pass gives the views their frames,
  // which sliding and reading colours by position depend on.
  std::shared_ptr<SensitivityVC> showScreen(const Alarm& alarm) {
    AlarmsData::shared()->setCreatingAlarm(alarm);
    auto screen = show<SensitivityVC>();
    window->layoutIfNeeded();
    return screen;
  }
};

TEST_F(SensitivityVCTest, SliderStoredValueAndLevel) {
  struct Case {
    float slider, stored;
    int level;
  };
  // The rows follow stored = 0.05 * slider + 0.05, so slider 5 gives 0.3 and slider 20 gives 1.05.
  // A level spans two slider steps, which is why 0 and 1 share level 1, and it stops at 10, so 18
  // and 20 share that one.
  for (const Case& c : {Case{0, 0.05f, 1}, Case{1, 0.1f, 1}, Case{2, 0.15f, 2}, Case{5, 0.3f, 3},
                        Case{18, 0.95f, 10}, Case{20, 1.05f, 10}}) {
    EXPECT_FLOAT_EQ(SensitivityVM::sensitivityForSlider(c.slider), c.stored) << c.slider;
    EXPECT_EQ(SensitivityVM::level(SensitivityVM::sensitivityForSlider(c.slider)), c.level)
        << c.slider;
  }
}

TEST_F(SensitivityVCTest, TheSwingNeverGetsShorterThanItsFloor) {
  // The duration falls by 0.04 s per slider step from 0.6 s: 0.6 - 10 * 0.04 = 0.2. From 15 on the
  // sum would be zero or negative, so the floor takes over.
  EXPECT_FLOAT_EQ(SensitivityVC::swingDuration(0), 0.6f);
  EXPECT_FLOAT_EQ(SensitivityVC::swingDuration(10), 0.2f);
  EXPECT_NEAR(SensitivityVC::swingDuration(14), 0.04f, 1e-6);
  for (float v : {15.0f, 16.0f, 20.0f, 100.0f})
    EXPECT_FLOAT_EQ(SensitivityVC::swingDuration(v), kMinimumSwingDuration) << v;

  // At the slider's top the phone still swings back and forth, once per 0.04 s.
  auto screen = showScreen(makeAlarm("Bike"));
  driver->slide(screen->customSlider.require(), 20);
  // Counts changes of direction over 25 steps of 0.04 s, one virtual second. Two changes inside
  // one step would go unseen, so the bound of 10 is kept loose.
  int stops = 0;
  bool direction = screen->rightDirection;
  for (int i = 0; i < 25; i++) {
    time.advance(0.04);
    if (screen->rightDirection != direction) {
      ++stops;
      direction = screen->rightDirection;
    }
  }
  EXPECT_GE(stops, 10) << "it keeps swinging";
  EXPECT_FLOAT_EQ(screen->speed, kMinimumSwingDuration);
}

TEST_F(SensitivityVCTest, AStoredSensitivityOpensWithItsLevelAndCircles) {
  // The opening slider is the mapping run backwards: (0.3 - 0.05) / 0.05 = 5, which is level 3.
  auto screen = showScreen(makeAlarm("Bike", {Action::ring}, 1, 3, 0.3f));
  EXPECT_EQ(screen->title(), "Movement");
  EXPECT_FLOAT_EQ(screen->customSlider->value(), 5.0f);
  EXPECT_EQ(screen->lbl->text(), "3");
  EXPECT_DOUBLE_EQ(screen->circleBigView->alpha(), 0.8);
  time.advance(0.5);
  driver->savePNG(testing::outputPath("sensitivity.png"));
  EXPECT_TRUE(testing::colorNear(colorAt({40, 64 + 553}), accentOrange())) << "OK";
  // The outer circle's ring (orange at alpha 0.8 on the black).
  const auto ring = colorAt({37.5 + 1, 64 + 40 + 150});
  // Loose bounds on red and blue, since alpha 0.8 over black darkens the orange.
  EXPECT_GT(ring.red(), 0.6);
  EXPECT_LT(ring.blue(), 0.2);
}

TEST_F(SensitivityVCTest, EveryMoveIsStoredAndBackKeepsIt) {
  Alarm a = makeAlarm("Bike");
  a.sensitivity.reset();
  auto screen = showScreen(a);
  EXPECT_DOUBLE_EQ(screen->circleBigView->alpha(), 0.0) << "no sensitivity yet";
  // Slider 2.5 stores 0.05 * 2.5 + 0.05 = 0.175. The value is read before leaving the screen,
  // which shows that the move itself stores it, not a button.
  driver->slide(screen->customSlider.require(), 2.5f);
  EXPECT_NEAR(*AlarmsData::shared()->creatingAlarm().sensitivity, 0.175f, 1e-3);
  EXPECT_EQ(screen->lbl->text(), "2");
  driver->tap("back");
  time.runUntilIdle();
  EXPECT_TRUE(topAs<CreatingAlarmVC>());
  EXPECT_NEAR(*AlarmsData::shared()->creatingAlarm().sensitivity, 0.175f, 1e-3);
}

TEST_F(SensitivityVCTest, OKWithoutTouchingStoresTheDefault) {
  Alarm a = makeAlarm("Bike");
  a.sensitivity.reset();
  showScreen(a);
  driver->tap("okButton");
  time.runUntilIdle();
  // The default equals slider position 2, level 2.
  EXPECT_FLOAT_EQ(*AlarmsData::shared()->creatingAlarm().sensitivity, 0.15f);
  EXPECT_EQ(count(eventNames(), "Opened Movement"), 1u);
}

}  // namespace
}  // namespace app
