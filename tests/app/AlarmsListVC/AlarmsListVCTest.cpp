// The alarm list: what it shows (drawn headless and checked at the pixels
// that matter), choosing and launching, editing, adding up to the limit,
// deleting (which clears the choice), and the announcement mark.
#include <gtest/gtest.h>

#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/ArmingVC/ArmingVC.h"
#include "app/Common/Look.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "app/SettingsVC/SettingsVC.h"
#include "os/ui/UIAlertController.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

using os::ui::CGPoint;
using os::ui::NSIndexPath;
using testing::colorNear;

// Window points: the content starts below the status and navigation bars.
constexpr double kTop = 64;
// Left of the button's title.
const CGPoint kLaunchCentre{40, kTop + 553};
// The circle of row r: its centre, and a point on its ring.
CGPoint circleCentre(int row) {
  return {15 + 277 + 25, kTop + row * 90 + 8 + 12 + 25};
}
CGPoint ringPoint(int row) {
  auto c = circleCentre(row);
  return {c.x, c.y - 15};
}

class AlarmsListVCTest : public testing::ScreenTest {
 protected:
  std::shared_ptr<AlarmsListVC> showList(const std::vector<Alarm>& alarms) {
    storeAlarms(alarms);
    auto list = show<AlarmsListVC>();
    window->layoutIfNeeded();
    return list;
  }
  std::shared_ptr<TableViewCell> cell(const std::shared_ptr<AlarmsListVC>& list, long row) {
    return std::dynamic_pointer_cast<TableViewCell>(
        list->tableView->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)));
  }
};

TEST_F(AlarmsListVCTest, AnEmptyListShowsItsPictureAndNoLaunchButton) {
  auto list = showList({});
  EXPECT_EQ(list->title(), "My Alarms");
  EXPECT_FALSE(list->emptyListImageView->isHidden());
  EXPECT_TRUE(list->launchButton->isHidden());
  EXPECT_EQ(eventNames(), std::vector<std::string>{"Opened MyAlarms"});

  driver->savePNG(testing::outputPath("list_empty.png"));
  EXPECT_TRUE(colorNear(colorAt({187.5, kTop + 300}), backgroundBlack()));
  EXPECT_TRUE(colorNear(colorAt(kLaunchCentre), backgroundBlack())) << "no launch button";
  // The empty-list picture: the phone's outline in darkGray, the shield inside.
  EXPECT_TRUE(colorNear(colorAt({187.5 - 38 + 1.5, kTop + 120 + 95}), darkGray()));
  EXPECT_TRUE(colorNear(colorAt({187.5, kTop + 120 + 105}), tileGray()));
}

TEST_F(AlarmsListVCTest, RowsDarkenDownTheListAndOneCircleIsChosen) {
  std::vector<Alarm> alarms;
  for (int i = 0; i < 6; i++) alarms.push_back(makeAlarm("Alarm " + std::to_string(i)));
  auto list = showList(alarms);
  EXPECT_TRUE(list->emptyListImageView->isHidden());
  const double cards[] = {64, 54, 44, 34, 24, 24};
  for (int r = 0; r < 5; r++) {
    auto c = cell(list, r);
    ASSERT_TRUE(c) << r;
    const double v = cards[r] / 255;
    EXPECT_TRUE(colorNear(*c->backGroundView->backgroundColor(), os::ui::UIColor(v, v, v, 1), 0.5))
        << "row " << r;
    EXPECT_EQ(c->nameLabel->text(), "Alarm " + std::to_string(r));
  }

  driver->tapAt(circleCentre(2));
  driver->tapAt(circleCentre(0));
  EXPECT_EQ(list->selectedCellIndex, 0);
  EXPECT_FALSE(list->launchButton->isHidden());
  driver->savePNG(testing::outputPath("list_chosen.png"));
  EXPECT_TRUE(colorNear(colorAt(ringPoint(0)), accentOrange())) << "the chosen circle";
  EXPECT_TRUE(colorNear(colorAt(ringPoint(2)), backgroundBlack())) << "no longer chosen";
  EXPECT_TRUE(
      colorNear(colorAt({40, kTop + 45}), os::ui::UIColor(64 / 255.0, 64 / 255.0, 64 / 255.0)));
  EXPECT_TRUE(colorNear(colorAt(kLaunchCentre), accentOrange())) << "launch, in the active look";

  // Launch: the chosen alarm becomes the active one; the arming screen opens.
  driver->tap("launch");
  EXPECT_EQ(AlarmsData::shared()->activeAlarm.name, "Alarm 0");
  EXPECT_TRUE(topAs<ArmingVC>());
  EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(AlarmsListVCTest, DeletingARowClearsTheChoice) {
  auto list = showList({makeAlarm("Bike"), makeAlarm("Car"), makeAlarm("Bag")});
  driver->tapAt(circleCentre(1));
  ASSERT_EQ(list->selectedCellIndex, 1);
  ASSERT_FALSE(list->launchButton->isHidden());

  // Swipe the first row from its leading edge and tap the trash.
  driver->swipe(cell(list, 0), os::ui::SwipeDirection::Right, 120);
  const auto& buttons = list->tableView->swipeActionButtons();
  ASSERT_EQ(buttons.size(), 1u);
  driver->tap(buttons[0]);
  time.runUntilIdle();

  EXPECT_EQ(AlarmsData::shared()->alarmsQuantity(), 2);
  EXPECT_EQ(UserDefaultManager().loadNames().size(), 2u) << "gone from storage too";
  EXPECT_EQ(count(eventNames(), "Alarm Deleted"), 1u);
  // "Car" is now row 0: the old choice (row 1) would name "Bag".
  EXPECT_FALSE(list->selectedCellIndex);
  EXPECT_TRUE(list->launchButton->isHidden());
  window->layoutIfNeeded();
  EXPECT_TRUE(colorNear(colorAt(ringPoint(0)), backgroundBlack()));
  EXPECT_TRUE(colorNear(colorAt(ringPoint(1)), backgroundBlack()));
  EXPECT_TRUE(colorNear(colorAt(kLaunchCentre), backgroundBlack()));
}

TEST_F(AlarmsListVCTest, TappingARowEditsACopyOfThatAlarm) {
  showList({makeAlarm("Bike"), makeAlarm("Car")});
  driver->tap("Car");
  time.runUntilIdle();
  auto data = AlarmsData::shared();
  EXPECT_EQ(data->creatingAlarm().name, "Car");
  EXPECT_EQ(data->currentIndexToEdit, 1);
  EXPECT_TRUE(topAs<CreatingAlarmVC>());
}

TEST_F(AlarmsListVCTest, AddingStopsAtSixAlarms) {
  std::vector<Alarm> alarms;
  for (int i = 0; i < 5; i++) alarms.push_back(makeAlarm("A" + std::to_string(i)));
  showList(alarms);
  AlarmsData::shared()->currentIndexToEdit = 3;
  driver->tap("add");
  time.runUntilIdle();
  EXPECT_TRUE(topAs<CreatingAlarmVC>());
  EXPECT_FALSE(AlarmsData::shared()->creatingAlarm().name);
  EXPECT_FALSE(AlarmsData::shared()->currentIndexToEdit);

  alarms.push_back(makeAlarm("A5"));
  showList(alarms);
  driver->tap("add");
  time.runUntilIdle();
  auto alert =
      std::dynamic_pointer_cast<os::ui::UIAlertController>(top()->presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Alarms Limit");
  EXPECT_EQ(alert->message(), "You can only have 6 alarms");
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0]->title(), "Ok");
}

TEST_F(AlarmsListVCTest, AnUnseenAnnouncementMarksTheInfoButton) {
  auto list = showList({});
  auto feed = RudivozeManger::shared();
  NotificationRecord marked;
  marked.notificationMark = true;
  feed->rudivozeNotificationSubject.onNext(marked);
  EXPECT_TRUE(list->notificationIsActive);
  auto info = nav->navigationBar()->leftButton();
  ASSERT_TRUE(info);
  ASSERT_TRUE(list->navigationItem()->leftBarButtonItem());
  EXPECT_EQ(list->navigationItem()->leftBarButtonItem()->tintColor(), accentOrange());

  driver->tap("info");
  time.runUntilIdle();
  EXPECT_EQ(count(eventNames(), "Tapped Info Button Notified"), 1u);
  ASSERT_TRUE(topAs<SettingsVC>());
  EXPECT_TRUE(os::UserDefaults::standard()->boolForKey(kNotificationKey)) << "seen";

  // Back at a new list: the same record no longer marks; one without the
  // mark clears the flag again.
  auto again = show<AlarmsListVC>();
  feed->rudivozeNotificationSubject.onNext(marked);
  EXPECT_FALSE(again->notificationIsActive);
  EXPECT_EQ(again->navigationItem()->leftBarButtonItem()->tintColor(), midGray());
  feed->rudivozeNotificationSubject.onNext(NotificationRecord{});
  EXPECT_FALSE(os::UserDefaults::standard()->boolForKey(kNotificationKey));
}

}  // namespace
}  // namespace app
