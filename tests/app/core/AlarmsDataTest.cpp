/*
 * Exercises the shared alarm list through saving, replacing, deleting and selecting, and checks
 * each step from several sides: the list itself, the values it publishes, the names kept in user
 * defaults and the tracked analytics events. The fixture subscribes once per test and records list
 * sizes, so a test can tell how many publications a single call makes. Several tests fill
 * privateDataSource directly and then call the public methods.
 */
#include "CoreTestSupport.h"
#include "app/core/AlarmsData.h"

namespace app {
namespace {

class AlarmsDataTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    // The tracker is created before the store, because an event manager made earlier sends nothing
    // to it and trackedNames() would find no events.
    os::outside::EventAnalyticsClient::sharedInstanceWithToken("tok");
    store = AlarmsData::shared();
    store->alarms.subscribe([this](const std::vector<Alarm>& l) { published.push_back(l.size()); })
        .disposed(bag);
    store->creatingAlarmChanges.subscribe([this](const Alarm& a) { creating.push_back(a); })
        .disposed(bag);
    // Drops what the set-up itself published, so that each test counts just its own publications.
    published.clear();
  }
  std::vector<std::string> trackedNames() {
    std::vector<std::string> out;
    for (const auto& e : store->mixpanelManager->mixpanel()->trackedEvents()) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<AlarmsData> store;
  std::vector<size_t> published;
  std::vector<Alarm> creating;
  os::rx::DisposeBag bag;
};

TEST_F(AlarmsDataTest, SavingANewAlarmAppendsPersistsAndAnnounces) {
  store->setCreatingAlarm(makeAlarm("Bike", {Action::ring}, 5, 3, 0.15f));
  store->saveCreatingAlarm();
  EXPECT_EQ(published, std::vector<size_t>{1});
  EXPECT_EQ(store->alarmsQuantity(), 1);
  EXPECT_EQ(trackedNames(), std::vector<std::string>{"Alarm Created"});
  EXPECT_EQ(store->mixpanelManager->mixpanel()->trackedEvents()[0].payload["Alarm Name"],
            os::Value("Bike"));
  EXPECT_EQ(UserDefaultManager().loadNames().size(), 1u);
  EXPECT_FALSE(store->creatingAlarm().name);
  EXPECT_TRUE(store->creatingAlarm().actionImage && store->creatingAlarm().actionImage->empty());
  EXPECT_FALSE(store->currentIndexToEdit);
  ASSERT_EQ(creating.size(), 2u) << "the assignment, then the reset";
  EXPECT_FALSE(creating.back().name);
}

TEST_F(AlarmsDataTest, SavingAnEditReplacesInPlaceWithTwoPublications) {
  store->privateDataSource.setValue({makeAlarm("A", {}, 1, 1, 0.1f), makeAlarm("B", {}, 1, 1, 0.1f),
                                     makeAlarm("C", {}, 1, 1, 0.1f)});
  published.clear();
  store->currentIndexToEdit = 0;
  store->setCreatingAlarm(makeAlarm("A2", {Action::vibration}, 2, 2, 0.2f));
  store->saveCreatingAlarm();
  // An edit is a removal followed by an insertion at the same index, each published: three alarms
  // become 2, then 3. A subscriber therefore briefly sees the list without the edited alarm.
  EXPECT_EQ(published, (std::vector<size_t>{2, 3}));
  auto names = alarmNames();
  EXPECT_EQ(names, (std::vector<std::string>{"A2", "B", "C"}));
  EXPECT_FALSE(store->currentIndexToEdit);

  // An index outside the list saves the alarm as a new one.
  store->currentIndexToEdit = 7;
  store->setCreatingAlarm(makeAlarm("D", {}, 1, 1, 0.1f));
  store->saveCreatingAlarm();
  EXPECT_EQ(store->alarmsQuantity(), 4);
  EXPECT_EQ(alarmNames().back(), "D");
}

TEST_F(AlarmsDataTest, DeletingAnnouncesTheDeletedAlarmAndPersists) {
  store->privateDataSource.setValue(
      {makeAlarm("A", {}, 1, 1, 0.1f), makeAlarm("B", {}, 1, 1, 0.1f)});
  // Stores both names first, so that the empty result at the end proves that deleteAlarm() rewrote
  // the stored copy.
  UserDefaultManager().saveAlarms(store->privateDataSource.value());
  store->deleteAlarm(0);
  auto tracked = store->mixpanelManager->mixpanel()->trackedEvents();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].name, "Alarm Deleted");
  EXPECT_EQ(tracked[0].payload["Alarm Name"], os::Value("A"));
  EXPECT_EQ(store->alarmsQuantity(), 1);
  // With one alarm left, 5 and -1 are both outside the list. They must neither remove nor track
  // anything, which is why the event count ends at 2 for the two real deletions.
  store->deleteAlarm(5);
  store->deleteAlarm(-1);
  EXPECT_EQ(store->alarmsQuantity(), 1);
  store->deleteAlarm(0);
  EXPECT_EQ(store->alarmsQuantity(), 0);
  EXPECT_TRUE(UserDefaultManager().loadNames().empty());
  EXPECT_EQ(trackedNames().size(), 2u);
}

TEST_F(AlarmsDataTest, SelectingOutsideTheListChangesNothing) {
  store->privateDataSource.setValue(
      {makeAlarm("A", {}, 1, 1, 0.1f), makeAlarm("B", {}, 1, 1, 0.1f)});
  store->selectActiveAlarm(1);
  EXPECT_EQ(store->activeAlarm.name, "B");
  // With two alarms, 2 is the first index past the end; the earlier selection stays.
  store->selectActiveAlarm(2);
  store->selectActiveAlarm(-1);
  EXPECT_EQ(store->activeAlarm.name, "B");
}

}  // namespace
}  // namespace app
