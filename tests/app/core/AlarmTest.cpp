/*
 * Checks the alarm's value types and globals: turning triggers and actions into text and back,
 * deciding when an alarm is complete, writing floats as text, and the starting state. The pure
 * functions use plain tests, while those that read global state run on the core fixture.
 */
#include "CoreTestSupport.h"
#include "app/core/Alarm.h"

namespace app {
namespace {

using testing::CoreTest;

TEST(AlarmTest, RawValuesMatchExactlyAndCaseSensitively) {
  for (Trigger t :
       {Trigger::distance, Trigger::movement, Trigger::proximity, Trigger::microphone}) {
    EXPECT_EQ(triggerWithRawValue(rawValue(t)), t);
  }
  for (Action a : {Action::ring, Action::flashlight, Action::vibration}) {
    EXPECT_EQ(actionWithRawValue(rawValue(a)), a);
  }
  EXPECT_EQ(rawValue(Trigger::movement), "movement");
  EXPECT_EQ(rawValue(Action::flashlight), "flashlight");
  // Near misses in case or spacing must give nullopt, not the closest trigger.
  for (const char* bad : {"Movement", "movement ", " movement", "", "MOVEMENT"}) {
    EXPECT_EQ(triggerWithRawValue(bad), std::nullopt) << '"' << bad << '"';
  }
  for (const char* bad : {"", "Ring", "flash"}) {
    EXPECT_EQ(actionWithRawValue(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(AlarmTest, IsCompleteNeedsActionsDelaysNameAndSensitivity) {
  Alarm full = Alarm::empty();
  // A list that is set but empty counts as present; only an unset one makes the alarm incomplete.
  full.actions = std::vector<Action>{};
  full.armDelay = 5;
  full.disarmDelay = 3;
  full.name = "Bike";
  full.sensitivity = 0.15f;
  EXPECT_TRUE(full.isComplete()) << "empty action list and no trigger still complete";

  struct Case {
    const char* what;
    std::function<void(Alarm&)> change;
  };
  for (const Case& c : {
           Case{"no actions", [](Alarm& a) { a.actions.reset(); }},
           Case{"no arm delay", [](Alarm& a) { a.armDelay.reset(); }},
           Case{"no disarm delay", [](Alarm& a) { a.disarmDelay.reset(); }},
           Case{"no name", [](Alarm& a) { a.name.reset(); }},
           Case{"empty name", [](Alarm& a) { a.name = ""; }},
           Case{"no sensitivity", [](Alarm& a) { a.sensitivity.reset(); }},
       }) {
    // Each case starts from a fresh copy of the complete alarm, so exactly one thing is wrong at a
    // time.
    Alarm a = full;
    c.change(a);
    EXPECT_FALSE(a.isComplete()) << c.what;
  }
  Alarm e = Alarm::empty();
  EXPECT_FALSE(e.isComplete());
  ASSERT_TRUE(e.actionImage);
  EXPECT_TRUE(e.actionImage->empty());
  EXPECT_FALSE(e.name || e.actions || e.trigger || e.sensitivity || e.password);
}

TEST(AlarmTest, FloatDescriptionIsTheShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  };
  // The text is the fewest digits that read back as the same float, so 0.15f gives 0.15 and not
  // the longer digits of its double value. Whole numbers keep a ".0". Very small and large values
  // switch to an exponent: 0.0001 stays decimal, 0.00001 becomes 1e-05.
  for (const Case& c :
       {Case{0.15f, "0.15"}, Case{1.0f, "1.0"}, Case{0.0f, "0.0"}, Case{-1.5707963f, "-1.5707963"},
        Case{0.05f, "0.05"}, Case{6.2831855f, "6.2831855"}, Case{0.0001f, "0.0001"},
        Case{0.00001f, "1e-05"}, Case{16777216.0f, "1.6777216e+07"}, Case{100.5f, "100.5"}}) {
    EXPECT_EQ(floatDescription(c.value), c.text);
  }
}

class AlarmGlobalsTest : public CoreTest {};

TEST_F(AlarmGlobalsTest, StateStartsDisarmedAndBrightnessIsTakenFromTheScreen) {
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  EXPECT_EQ(rawValue(AlarmState::fired), "fired");
  // The numeric order is not the order of events: armed is 0, although the state starts at
  // disarmed.
  EXPECT_EQ(static_cast<int>(AlarmState::armed), 0);
  EXPECT_EQ(static_cast<int>(AlarmState::fired), 3);
  setSavedBrightness(0.8);
  EXPECT_DOUBLE_EQ(savedBrightness(), 0.8);
  EXPECT_EQ(passwordGlobal(), "");
}

}  // namespace
}  // namespace app
