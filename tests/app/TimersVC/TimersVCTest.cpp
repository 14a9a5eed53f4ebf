// The timers screen: opening values, whole seconds by truncation, OK storing
// only the two delays, back storing nothing.
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "app/TimersVC/TimersVC.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

class TimersVCTest : public testing::ScreenTest {
 protected:
  // Stores the alarm before showing the screen, because the sliders take their opening values from
  // the shared store. Tests later read the same store to see what the screen wrote back.
  std::shared_ptr<TimersVC> showTimers(const Alarm& alarm) {
    AlarmsData::shared()->setCreatingAlarm(alarm);
    auto timers = show<TimersVC>();
    window->layoutIfNeeded();
    return timers;
  }
};

TEST_F(TimersVCTest, AnAlarmWithoutDelaysOpensAtTwoAndTwo) {
  Alarm a = makeAlarm("Bike");
  // Both delays are removed, so the twos below can only be the screen's own defaults.
  a.armDelay.reset();
  a.disarmDelay.reset();
  auto timers = showTimers(a);
  EXPECT_EQ(timers->title(), "Timers");
  EXPECT_FLOAT_EQ(timers->armSlider->value(), 2.0f);
  EXPECT_FLOAT_EQ(timers->disarmSlider->value(), 2.0f);
  EXPECT_EQ(timers->armValueLabel->text(), "2");
  EXPECT_EQ(timers->disarmValueLabel->text(), "2");
  EXPECT_EQ(eventNames(), std::vector<std::string>{"Opened Timer"});

  driver->savePNG(testing::outputPath("timers.png"));
  EXPECT_TRUE(testing::colorNear(colorAt({25, 64 + 30}), tileGray())) << "the arm panel";
  EXPECT_TRUE(testing::colorNear(colorAt({40, 64 + 553}), accentOrange())) << "OK";

  // The sliders were not touched, so OK must store the defaults shown, turning the unset delays
  // into 2 and 2.
  driver->tap("okButton");
  time.runUntilIdle();
  const Alarm stored = AlarmsData::shared()->creatingAlarm();
  EXPECT_EQ(stored.armDelay, 2);
  EXPECT_EQ(stored.disarmDelay, 2);
  EXPECT_EQ(stored.name, "Bike");
  EXPECT_EQ(stored.sensitivity, 0.15f) << "nothing else changes";
  EXPECT_TRUE(topAs<CreatingAlarmVC>());
}

TEST_F(TimersVCTest, SlidersGiveWholeSecondsByTruncation) {
  auto timers = showTimers(makeAlarm("Bike", {Action::ring}, 5, 3));
  EXPECT_FLOAT_EQ(timers->armSlider->value(), 5.0f);
  EXPECT_FLOAT_EQ(timers->disarmSlider->value(), 3.0f);
  // 4.99 tells truncation from rounding: it must read 4, where rounding would give 5. In the same
  // way 5.9 reads 5 and 1.2 reads 1.
  driver->slide(timers->armSlider.require(), 4.99f);
  EXPECT_EQ(timers->armValueLabel->text(), "4");
  driver->slide(timers->armSlider.require(), 5.9f);
  driver->slide(timers->disarmSlider.require(), 1.2f);
  EXPECT_EQ(timers->armValueLabel->text(), "5");
  EXPECT_EQ(timers->disarmValueLabel->text(), "1");
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().armDelay, 5) << "nothing stored while sliding";

  // Only now do the slider values reach the store, as whole seconds: the disarm delay goes from 3
  // to 1.
  driver->tap("okButton");
  time.runUntilIdle();
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().armDelay, 5);
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().disarmDelay, 1);
}

TEST_F(TimersVCTest, BackStoresNothing) {
  auto timers = showTimers(makeAlarm("Bike", {Action::ring}, 3, 3));
  // Moves the slider away from the stored 3, so a screen that stored on leaving would show up as
  // 1.
  driver->slide(timers->armSlider.require(), 1.0f);
  driver->tap("back");
  time.runUntilIdle();
  EXPECT_TRUE(topAs<CreatingAlarmVC>());
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().armDelay, 3);
}

}  // namespace
}  // namespace app
