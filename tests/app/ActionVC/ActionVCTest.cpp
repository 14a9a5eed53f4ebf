// The action screen: preselection from the alarm, OK visibility, the stored
// order ring, flashlight, vibration, and the trigger set to movement.
#include <gtest/gtest.h>

#include "app/ActionVC/ActionVC.h"
#include "app/Common/Look.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

class ActionVCTest : public testing::ScreenTest {
 protected:
  // The alarm is stored before the screen is shown, since the screen takes its preselection from
  // it. Counting starts only afterwards, so this first store is not included in `changes`.
  std::shared_ptr<ActionVC> showActions(std::optional<std::vector<Action>> actions,
                                        std::optional<Trigger> trigger = Trigger::proximity) {
    Alarm a = makeAlarm("Bike");
    a.actions = std::move(actions);
    a.trigger = trigger;
    AlarmsData::shared()->setCreatingAlarm(a);
    auto screen = show<ActionVC>();
    window->layoutIfNeeded();
    changes = 0;
    AlarmsData::shared()
        ->creatingAlarmChanges.subscribe([this](const Alarm&) { ++changes; })
        .disposed(bag);
    return screen;
  }
  void tapTile(int i) { driver->tap(driver->findAll("selectionButton").at(size_t(i))); }

  int changes = 0;
  // Declared after `changes` and so destroyed before it, which ends the subscription while the
  // counter it writes to still exists.
  os::rx::DisposeBag bag;
};

// Starts with vibration before ring and adds flashlight through tile 1. The stored result is ring,
// flashlight, vibration, so neither the earlier order nor the order of taps survives.
TEST_F(ActionVCTest, PreselectedTilesAndTheStoredOrder) {
  auto screen = showActions(std::vector<Action>{Action::vibration, Action::ring});
  EXPECT_EQ(screen->title(), "Actions");
  EXPECT_TRUE(screen->viewModel->firstVM->isSelectedVM());
  EXPECT_FALSE(screen->viewModel->secondVM->isSelectedVM());
  EXPECT_TRUE(screen->viewModel->thirdVM->isSelectedVM());
  EXPECT_TRUE(screen->okButton->isHidden()) << "until the first tap";
  EXPECT_EQ(eventNames(), std::vector<std::string>{"Opened Action"});

  tapTile(1);
  EXPECT_FALSE(screen->okButton->isHidden());
  driver->savePNG(testing::outputPath("actions.png"));
  EXPECT_TRUE(testing::colorNear(colorAt({40, 64 + 553}), accentOrange())) << "OK";

  driver->tap("okButton");
  time.runUntilIdle();
  const Alarm a = AlarmsData::shared()->creatingAlarm();
  EXPECT_EQ(a.actions, (std::vector<Action>{Action::ring, Action::flashlight, Action::vibration}));
  // The helper's default trigger was proximity, so this value can only come from pressing OK.
  EXPECT_EQ(a.trigger, Trigger::movement);
  EXPECT_EQ(changes, 2) << "the actions, then the trigger";
  EXPECT_TRUE(topAs<CreatingAlarmVC>());
}

// With nothing preselected, tiles 1 and 0 are switched on and off again. OK disappears only when
// the last one goes off, and returns with the next selection.
TEST_F(ActionVCTest, DeselectingEveryTileHidesOK) {
  auto screen = showActions(std::nullopt, std::nullopt);
  tapTile(1);
  tapTile(0);
  EXPECT_FALSE(screen->okButton->isHidden());
  tapTile(0);
  tapTile(1);
  EXPECT_TRUE(screen->okButton->isHidden());
  tapTile(2);
  EXPECT_FALSE(screen->okButton->isHidden());
}

TEST_F(ActionVCTest, BackStoresNothing) {
  showActions(std::vector<Action>{Action::ring});
  tapTile(2);
  driver->tap("back");
  time.runUntilIdle();
  EXPECT_EQ(AlarmsData::shared()->creatingAlarm().actions, std::vector<Action>{Action::ring});
  // Stricter than comparing the actions: a write followed by a restore would leave them equal but
  // still be counted.
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace app
