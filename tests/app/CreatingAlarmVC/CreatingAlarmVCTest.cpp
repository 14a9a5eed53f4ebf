// The alarm editor and its view model: the segments' markers and indicators,
// the OK button following completeness, the PIN wheels, saving and leaving
// without saving.
#include <gtest/gtest.h>

#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/Common/Look.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "app/core/PinStore.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/support/FailingReads.h"

namespace app {
namespace {

using testing::colorNear;

using testing::kTop;
// Left of the button's title.
const os::ui::CGPoint kOkCentre{40, kTop + 553};

class CreatingAlarmVCTest : public testing::ScreenTest {
 protected:
  // Shows an editor for the given alarm. The alarm and the index go into the shared AlarmsData
  // first, because the editor takes its input from there and not from arguments. Without an index
  // OK appends the alarm to the stored ones; with one it replaces the alarm at that place.
  std::shared_ptr<CreatingAlarmVC> showEditor(const Alarm& alarm,
                                              std::optional<int64_t> index = std::nullopt) {
    auto data = AlarmsData::shared();
    data->setCreatingAlarm(alarm);
    data->currentIndexToEdit = index;
    auto editor = show<CreatingAlarmVC>();
    window->layoutIfNeeded();
    return editor;
  }
};

TEST_F(CreatingAlarmVCTest, ANewAlarmShowsEveryMarkerAndNoOK) {
  auto editor = showEditor(Alarm::empty());
  EXPECT_EQ(editor->title(), "Alarm");
  EXPECT_EQ(editor->nameTextField->text(), "");
  EXPECT_TRUE(editor->actionStackView->arrangedSubviews().empty());
  // Full alpha marks a segment whose choice is still missing; a segment that has been filled in
  // drops to 0.03, as the next test shows.
  EXPECT_DOUBLE_EQ(editor->movementButton->alpha(), 1.0);
  EXPECT_DOUBLE_EQ(editor->actionButton->alpha(), 1.0);
  EXPECT_DOUBLE_EQ(editor->settingsButton->alpha(), 1.0);
  EXPECT_FALSE(editor->imageSensitivity->image());
  EXPECT_TRUE(editor->imageSettings->isHidden());
  EXPECT_TRUE(editor->okButton->isHidden());
  EXPECT_EQ(count(eventNames(), "Opened Creating Alarm"), 1u);

  driver->savePNG(testing::outputPath("editor_new.png"));
  // With the button hidden, the screen's background is what shows at this point.
  EXPECT_TRUE(colorNear(colorAt(kOkCentre), backgroundBlack())) << "no OK";
  EXPECT_TRUE(colorNear(colorAt({25, kTop + 40}), tileGray())) << "the name panel";
}

TEST_F(CreatingAlarmVCTest, ACompleteAlarmShowsItsChoicesAndOK) {
  auto editor = showEditor(makeAlarm("Bike", {Action::vibration, Action::ring}, 2, 3, 0.3f));
  EXPECT_EQ(editor->nameTextField->text(), "Bike");
  EXPECT_EQ(editor->actionStackView->arrangedSubviews().size(), 2u);
  EXPECT_DOUBLE_EQ(editor->actionButton->alpha(), 0.03);
  EXPECT_DOUBLE_EQ(editor->settingsButton->alpha(), 0.03);
  EXPECT_FALSE(editor->imageSettings->isHidden());
  EXPECT_FALSE(editor->okButton->isHidden());
  driver->savePNG(testing::outputPath("editor_complete.png"));
  EXPECT_TRUE(colorNear(colorAt(kOkCentre), accentOrange()));

  // Clearing the name hides OK while typing.
  driver->typeText("nameTextField", "");
  auto field = editor->nameTextField.require();
  // One deletion for each letter of "Bike".
  for (int i = 0; i < 4; i++) field->deleteBackward();
  // Runs the pending work, so the edit has reached the store and the OK button before both are
  // checked.
  time.runUntilIdle();
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().name, "");
  EXPECT_TRUE(editor->okButton->isHidden());
}

TEST_F(CreatingAlarmVCTest, OnlyOneDelaySetKeepsTheTimersMarker) {
  Alarm a = makeAlarm("Bike");
  // The timers segment counts as set only when both delays are there: the alarm keeps one of them,
  // and the marker stays. The actions are absent here, not an empty list, and count as missing
  // too.
  a.disarmDelay.reset();
  a.actions.reset();
  auto editor = showEditor(a);
  EXPECT_TRUE(editor->imageSettings->isHidden());
  EXPECT_DOUBLE_EQ(editor->settingsButton->alpha(), 1.0);
  EXPECT_DOUBLE_EQ(editor->actionButton->alpha(), 1.0);
}

TEST_F(CreatingAlarmVCTest, OKSavesTheAlarmAndTheWheelsPIN) {
  // Stored before the editor opens, since the wheels take their digits from the stored PIN at that
  // time.
  PinStore::savePin("123");
  storeAlarms({makeAlarm("Car")});
  // The list screen loads the stored alarms before it opens the editor.
  AlarmsData::shared()->privateDataSource.setValue(UserDefaultManager().loadNames());
  showEditor(makeAlarm("Bike"));
  auto editor = topAs<CreatingAlarmVC>();
  EXPECT_EQ(editor->viewModel->passwordArray, (std::vector<int>{1, 2, 3}));
  time.advance(0.5);  // the wheels' hint has run its course
  EXPECT_EQ(editor->picker2->selectedRowInComponent(0), 2);
  // The row number is the digit and picker2 is the middle wheel, so row 7 turns 123 into 173.
  driver->pickRow(editor->picker2.require(), 7);
  EXPECT_EQ(editor->viewModel->password, "173");

  driver->tap("okButton");
  time.runUntilIdle();
  EXPECT_TRUE(topAs<AlarmsListVC>());
  const auto stored = UserDefaultManager().loadNames();
  // "Car" is kept and "Bike" is added behind it, because the editor was shown without an index.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].name, "Bike") << "appended";
  EXPECT_EQ(PinStore::storedPin(), "173");
  EXPECT_EQ(count(eventNames(), "Alarm Created"), 1u);
}

// The editor opened while the stored PIN could not be read shows the
// fallback PIN; an OK with no wheel turned keeps the stored PIN, even when
// the keychain reads again by then.
TEST_F(CreatingAlarmVCTest, APinThatCouldNotBeReadIsNotSavedOverByOK) {
  MORVI_UNDER_FAILING_READS();
  // Two different read errors must end the same way: the editor opens, and the stored PIN
  // survives.
  for (int error : {EIO, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    ASSERT_TRUE(PinStore::savePin("482"));
    storeAlarms({makeAlarm("Car")});
    AlarmsData::shared()->privateDataSource.setValue(UserDefaultManager().loadNames());
    {
      // Reads of the keychain file fail only inside this block. The editor opens within it, and OK
      // is tapped after it, when the real PIN can be read again.
      morvi_test::ScopedFailingReads failing({keychainDir_ + "/keychain.sealed", "read", error});
      showEditor(makeAlarm("Bike"));
      // Makes sure that the editor really met the failure; otherwise the rest could pass without
      // testing it.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    auto editor = topAs<CreatingAlarmVC>();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->viewModel->password, PinStore::fallbackPin());
    time.advance(0.5);
    driver->tap("okButton");
    time.runUntilIdle();
    EXPECT_TRUE(topAs<AlarmsListVC>());
    // The password on screen is the fallback, so OK must not simply save what the wheels show; it
    // may store a PIN only after a wheel was turned.
    EXPECT_EQ(PinStore::storedPin(), "482") << "the PIN shown was stored over the real one";
    const auto stored = UserDefaultManager().loadNames();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].name, "Bike");
    // Empties the store for the next error, whose pass again expects exactly two alarms.
    UserDefaultManager().removeAll();
  }
}

TEST_F(CreatingAlarmVCTest, OKReplacesTheEditedAlarm) {
  storeAlarms({makeAlarm("Car"), makeAlarm("Bag")});
  AlarmsData::shared()->privateDataSource.setValue(UserDefaultManager().loadNames());
  // Index 0 means "Car" is being edited: "Boat" takes its place, and "Bag" stays second.
  showEditor(makeAlarm("Boat"), 0);
  driver->tap("okButton");
  time.runUntilIdle();
  const auto stored = UserDefaultManager().loadNames();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "Boat");
  EXPECT_EQ(stored[1].name, "Bag");
}

TEST_F(CreatingAlarmVCTest, BackLeavesWithoutSaving) {
  showEditor(makeAlarm("Bike"));
  driver->tap("back");
  time.runUntilIdle();
  EXPECT_TRUE(topAs<AlarmsListVC>());
  EXPECT_TRUE(UserDefaultManager().loadNames().empty());
  EXPECT_EQ(count(eventNames(), "Alarm Created"), 0u);
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().name, "Bike") << "left as it was";
}

TEST_F(CreatingAlarmVCTest, ViewModelPINDigitsAndWheelTurns) {
  // A character that is not a digit becomes 0 and is not dropped, so the digits after it stay on
  // their own wheels.
  EXPECT_EQ(CreatingAlarmVM::passwordDigits("4x2"), (std::vector<int>{4, 0, 2}));
  EXPECT_TRUE(CreatingAlarmVM::passwordDigits("").empty());

  CreatingAlarmVM vm;
  vm.password = "85";
  // Only the first character changes, 85 to 35; a short password is not padded to three.
  vm.setPasswordDigit(0, 3);
  EXPECT_EQ(vm.password, "35") << "keeps two characters";
  // Index 2 lies past the end of a two-character password. The whole password becomes the fallback
  // PIN, and the 9 is not kept.
  vm.setPasswordDigit(2, 9);
  EXPECT_EQ(vm.password, PinStore::fallbackPin()) << "a wheel past the end";
}

}  // namespace
}  // namespace app
