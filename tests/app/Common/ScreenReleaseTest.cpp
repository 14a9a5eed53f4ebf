// Screens left behind are released: many visits to the editor and its timers
// screen leave no more than the screen on top alive, and the store keeps the
// same number of subscribers, so nothing grows with use.
#include <gtest/gtest.h>

#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"
#include "app/TimersVC/TimersVC.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

class ScreenReleaseTest : public testing::ScreenTest {
 protected:
  // Taps and lets the queued move and its transition run.
  void tapAndSettle(const std::string& name) {
    driver->tap(name);
    time.advance(0.3);
  }
  template <class T>
  std::shared_ptr<T> expectTop() {
    auto screen = topAs<T>();
    EXPECT_TRUE(screen) << "on top: " << top()->className();
    seen.push_back(top());
    return screen;
  }
  size_t alive() const {
    size_t n = 0;
    for (const auto& w : seen) n += !w.expired();
    return n;
  }
  size_t storeSubscribers() const {
    auto data = AlarmsData::shared();
    return data->privateDataSource.observerCount() + data->creatingAlarmChanges.observerCount();
  }

  std::vector<std::weak_ptr<os::ui::UIViewController>> seen;
  std::vector<std::weak_ptr<void>> models;
};

TEST_F(ScreenReleaseTest, TwoHundredRoundTripsLeaveOnlyTheScreenOnTop) {
  storeAlarms({makeAlarm("Bike")});
  launch();
  time.advance(1.0);
  expectTop<AlarmsListVC>();

  size_t subscribersAfterFirstTrip = 0;  // once the launch has settled
  for (int trip = 0; trip < 200; trip++) {
    tapAndSettle("add");
    auto editor = expectTop<CreatingAlarmVC>();
    ASSERT_TRUE(editor);
    models.push_back(editor->viewModel);
    tapAndSettle("timersView");
    auto timers = expectTop<TimersVC>();
    ASSERT_TRUE(timers);
    models.push_back(timers->viewModel);
    tapAndSettle("back");
    expectTop<CreatingAlarmVC>();
    tapAndSettle("back");
    auto list = expectTop<AlarmsListVC>();
    ASSERT_TRUE(list);
    models.push_back(list->viewModel);
    ASSERT_EQ(nav->viewControllers().size(), 1u) << "nothing to go back to";
    if (trip == 1) subscribersAfterFirstTrip = storeSubscribers();
    if (trip == 199) {
      EXPECT_EQ(storeSubscribers(), subscribersAfterFirstTrip) << "flat";
    }
  }
  time.advance(1);

  EXPECT_EQ(seen.size(), 1u + 200 * 4);
  EXPECT_LE(alive(), 2u) << "the list on top (and nothing else of the 800 screens)";
  size_t modelsAlive = 0;
  for (const auto& m : models) modelsAlive += !m.expired();
  EXPECT_LE(modelsAlive, 1u) << "the list's view model";
  EXPECT_LE(storeSubscribers(), subscribersAfterFirstTrip);
  EXPECT_EQ(AlarmsData::shared()->alarmsQuantity(), 1) << "nothing was saved on the way";
}

}  // namespace
}  // namespace app
