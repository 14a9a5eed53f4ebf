// The arming screen and the armed screen: the tap that starts arming, the
// countdown, "Alarm Armed", the cover, the PIN pop-up after a movement and
// the right PIN back to the list.
#include <gtest/gtest.h>

#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/ArmedAlarmVC/ArmedAlarmVC.h"
#include "app/ArmingVC/ArmingVC.h"
#include "app/Common/Look.h"
#include "app/core/PinStore.h"
#include "os/ui/UIScreen.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

using testing::colorNear;

// Drives both screens by named taps on a virtual clock, so each delay can be checked to hundredths
// of a second. showArming stores and selects one alarm before it builds the screen. The tests then
// tap, advance the time and read shared state: the alarm state, the main screen's brightness and
// the navigation stack. That state outlives a single tap, so the order of steps within a test
// matters.
class ArmingVCTest : public testing::ScreenTest {
 protected:
  std::shared_ptr<ArmingVC> showArming(const Alarm& alarm) {
    storeAlarms({alarm});
    auto data = AlarmsData::shared();
    data->privateDataSource.setValue(UserDefaultManager().loadNames());
    data->selectActiveAlarm(0);
    auto screen = show<ArmingVC>();
    // Layout is forced here so that taps and pixel reads find the views at their final frames.
    window->layoutIfNeeded();
    return screen;
  }
  static double brightness() { return os::ui::UIScreen::mainScreen()->brightness(); }
};

TEST_F(ArmingVCTest, ATapArmsAfterTheCountdown) {
  auto arming = showArming(makeAlarm("Bike", {Action::ring}, 1, 3));
  EXPECT_EQ(arming->title(), "Arming");
  EXPECT_TRUE(nav->isNavigationBarHidden());
  EXPECT_FALSE(arming->backButton->isHidden());
  driver->savePNG(testing::outputPath("arming.png"));
  EXPECT_TRUE(colorNear(colorAt({20, 600}), tileGray()));

  os::ui::UIScreen::mainScreen()->setBrightness(0.8);
  driver->tap("arm");
  EXPECT_EQ(alarmState(), AlarmState::arming);
  EXPECT_TRUE(arming->backButton->isHidden());
  EXPECT_DOUBLE_EQ(savedBrightness(), 0.8);
  // A second tap neither restarts the ring nor saves the brightness again.
  os::ui::UIScreen::mainScreen()->setBrightness(0.3);
  // Brightness is now 0.3, so a second save would show up as 0.3 instead of 0.8.
  driver->tap("arm");
  EXPECT_DOUBLE_EQ(savedBrightness(), 0.8);

  // The two steps bracket the countdown: still arming at 1.25 s, armed by 1.27 s.
  time.advance(1.25);
  EXPECT_EQ(alarmState(), AlarmState::arming);
  time.advance(0.02);
  EXPECT_EQ(alarmState(), AlarmState::armed);
  EXPECT_DOUBLE_EQ(brightness(), 0.0);
  auto armed = topAs<ArmedAlarmVC>();
  ASSERT_TRUE(armed);
  EXPECT_EQ(count(eventNames(), "Alarm Armed"), 1u);
  const auto props = os::outside::SocialEventLogger::records().back().payload;
  ASSERT_TRUE(props.isDictionary());
  EXPECT_EQ(props.getDictionary()->at("Alarm Name").asString(), "Bike");
}

TEST_F(ArmingVCTest, TapsDoNothingUnlessDisarmed) {
  auto arming = showArming(makeAlarm("Bike"));
  for (auto state : {AlarmState::armed, AlarmState::fired}) {
    setAlarmState(state);
    // An accepted tap would hide the back button, so its staying visible shows the tap was
    // ignored.
    driver->tap("arm");
    EXPECT_EQ(alarmState(), state);
    EXPECT_FALSE(arming->backButton->isHidden());
  }
  setAlarmState(AlarmState::disarmed);
  driver->tap("back");
  EXPECT_TRUE(topAs<AlarmsListVC>());
}

TEST_F(ArmingVCTest, TheArmedScreenCoversThePhoneAndAsksForThePIN) {
  PinStore::savePin("482");
  showArming(makeAlarm("Bike", {Action::ring, Action::flashlight}, 1, 2, 0.25f));
  os::ui::UIScreen::mainScreen()->setBrightness(0.6);
  driver->tap("arm");
  time.advance(1.3);
  auto armed = topAs<ArmedAlarmVC>();
  ASSERT_TRUE(armed);
  EXPECT_TRUE(armed->prefersHomeIndicatorAutoHidden());
  EXPECT_EQ(armed->titleLabel->text(), "Bike");
  EXPECT_DOUBLE_EQ(armed->blackView->alpha(), 0.0);
  EXPECT_TRUE(armed->passwordView->isHidden());

  // One second later the cover fades in over half a second.
  time.advance(1.0);
  time.advance(0.25);
  // The model alpha jumps to its end value, so only the presentation layer shows the fade. Arming
  // ended between 1.25 and 1.27 s and the clock reads 2.55 s, so the fade is about 0.3 s into its
  // 0.5 s; hence the wide bounds.
  const double midway = armed->blackView->layer()->presentationState().opacity;
  EXPECT_GT(midway, 0.1);
  EXPECT_LT(midway, 0.9);
  time.advance(0.3);
  EXPECT_DOUBLE_EQ(armed->blackView->alpha(), 1.0);
  driver->savePNG(testing::outputPath("armed.png"));
  EXPECT_TRUE(colorNear(colorAt({187.5, 100}), os::ui::UIColor::blackColor()));

  // A movement beyond the sensitivity shows the PIN pad and the brightness.
  os::device::MotionSampleSource::shared().setLiveAcceleration(0.6, 0, -1);
  time.advance(0.1);
  // The phone is back at rest, gravity alone on z, yet the pad must stay: one movement is enough.
  os::device::MotionSampleSource::shared().setLiveAcceleration(0, 0, -1);
  EXPECT_FALSE(armed->passwordView->isHidden());
  // Arming set the brightness to 0; 0.6 is the value from before the tap.
  EXPECT_DOUBLE_EQ(brightness(), 0.6);
  driver->savePNG(testing::outputPath("pin_popup.png"));
  // The first digit place's orange ring, over the black pad.
  const auto pad = armed->passwordView->convertRectToView(armed->passwordView->bounds(), nullptr);
  EXPECT_TRUE(colorNear(colorAt({pad.origin.x + 80, pad.origin.y + 21}), accentOrange()));

  time.advance(2.0);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  EXPECT_TRUE(os::device::AVAudioPlayer::anyPlaying());

  driver->tap("key 4");
  driver->tap("key 8");
  // The third digit completes the PIN; no confirming key is tapped.
  driver->tap("key 2");
  time.advance(0.1);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  EXPECT_FALSE(os::device::AVAudioPlayer::anyPlaying());
  EXPECT_FALSE(os::device::AVCaptureDevice::isTorchLit());
  EXPECT_TRUE(topAs<AlarmsListVC>()) << "a new list, without a slide";
  // A single controller means the list replaced the arming screens instead of being pushed on top.
  EXPECT_EQ(nav->viewControllers().size(), 1u);
}

}  // namespace
}  // namespace app
