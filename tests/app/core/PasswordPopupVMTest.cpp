/*
 * Feeds the PIN popup's model with single key presses and logs, in one list, when it clears the
 * labels and which digits it shows, so their relative order can be checked. Three digits complete
 * an entry, which is compared with correctPass and then emptied; a match disarms 0.1 s later. That
 * delay runs on the virtual clock, so a test can act between the match and the disarming.
 */
#include "CoreTestSupport.h"
#include "app/core/PasswordPopupVM.h"
#include "app/core/PinStore.h"

namespace app {
namespace {

class PasswordPopupVMTest : public testing::CoreTest {
 protected:
  std::shared_ptr<PasswordPopupVM> make() {
    auto vm = std::make_shared<PasswordPopupVM>();
    vm->bind(keys);
    vm->disarmAlarmSubject.subscribe([this](const os::rx::Unit&) { ++disarms; }).disposed(bag);
    vm->clearLabelsSubject.subscribe([this](const os::rx::Unit&) { log.push_back("clear"); })
        .disposed(bag);
    vm->digitsSubject
        .subscribe([this](const std::vector<std::string>& d) {
          // Joins the digits shown at one moment into one log entry: "4" and "8" become "48".
          std::string s;
          for (const auto& c : d) s += c;
          log.push_back(s);
        })
        .disposed(bag);
    return vm;
  }
  void type(const std::string& digits) {
    for (char c : digits) keys.onNext(std::string(1, c));
  }
  size_t disarmedEvents() {
    size_t n = 0;
    for (const auto& r : os::outside::SocialEventLogger::records()) n += r.name == "Alarm Disarmed";
    return n;
  }

  os::rx::PublishSubject<std::string> keys;
  int disarms = 0;
  std::vector<std::string> log;
  os::rx::DisposeBag bag;
};

TEST_F(PasswordPopupVMTest, RightPinDisarmsATenthOfASecondLater) {
  PinStore::savePin("482");
  setAlarmState(AlarmState::fired);
  AlarmsData::shared()->activeAlarm = makeAlarm("Bike", {Action::ring}, 5, 3, 0.15f);
  auto vm = make();
  type("482");
  // The clear belongs to the first key of an entry and not to its end, so the complete entry stays
  // on the labels.
  EXPECT_EQ(log, (std::vector<std::string>{"clear", "4", "48", "482"}));
  EXPECT_EQ(vm->currentPassword, "");
  vt_.advance(0.099);
  EXPECT_EQ(disarms, 0);
  EXPECT_EQ(alarmState(), AlarmState::fired);
  vt_.advance(0.001);
  EXPECT_EQ(disarms, 1);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  auto recs = os::outside::SocialEventLogger::records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "Alarm Disarmed");
  EXPECT_EQ(recs[0].payload["Alarm Name"], os::Value("Bike"));
  EXPECT_EQ(recs[0].payload.find("Alarm password"), nullptr);
}

TEST_F(PasswordPopupVMTest, WrongPinKeepsLabelsUntilTheNextKey) {
  PinStore::savePin("482");
  auto vm = make();
  type("111");
  vt_.advance(1);
  EXPECT_EQ(disarms, 0);
  type("4");
  EXPECT_EQ(log, (std::vector<std::string>{"clear", "1", "11", "111", "clear", "4"}));
}

TEST_F(PasswordPopupVMTest, RightPinTwiceDisarmsTwice) {
  PinStore::savePin("482");
  auto vm = make();
  // No time passes between the two entries, so the second is complete before the first disarming
  // is due; the two are scheduled separately and both run.
  type("482482");
  vt_.advance(0.1);
  EXPECT_EQ(disarms, 2);
  EXPECT_EQ(disarmedEvents(), 2u);
}

TEST_F(PasswordPopupVMTest, WithoutStoredPinOnlyTheDefaultDisarms) {
  auto vm = make();
  EXPECT_EQ(vm->correctPass, "123");
  // Makes two entries, 000 and 482. The first equals the bundle's fallback PIN, which does not
  // disarm here.
  type("000482");
  vt_.advance(0.1);
  EXPECT_EQ(disarms, 0);
  type("123");
  vt_.advance(0.1);
  EXPECT_EQ(disarms, 1);
}

TEST_F(PasswordPopupVMTest, PinIsReadOnceAtCreation) {
  PinStore::savePin("482");
  auto vm = make();
  // The popup compares with the PIN it read when it was made, so a PIN saved while it is open does
  // not count for it.
  PinStore::savePin("999");
  type("999");
  vt_.advance(0.1);
  EXPECT_EQ(disarms, 0);
  type("482");
  vt_.advance(0.1);
  EXPECT_EQ(disarms, 1);
}

TEST_F(PasswordPopupVMTest, EmptyKeyClearsAgainAndNeverMatchesAnEmptyPin) {
  auto vm = make();
  // An empty key leaves the entry empty, so the next key is again a first key and clears the
  // labels once more.
  keys.onNext("");
  keys.onNext("");
  EXPECT_EQ(log, (std::vector<std::string>{"clear", "", "clear", ""}));
  // An empty entry now equals the PIN, yet it must not disarm: pinOrDefault() answers an empty PIN
  // while the stored one cannot be read.
  vm->correctPass = "";
  keys.onNext("");
  vt_.advance(0.1);
  EXPECT_EQ(disarms, 0);
}

TEST_F(PasswordPopupVMTest, StateIsDisarmedEvenWhenThePopupIsGone) {
  PinStore::savePin("482");
  setAlarmState(AlarmState::fired);
  auto vm = make();
  type("482");
  // Releases the popup within the 0.1 s wait. The global state is still set to disarmed, but the
  // disarm signal and the logged event depend on the model and do not come.
  vm.reset();
  vt_.advance(0.1);
  EXPECT_EQ(alarmState(), AlarmState::disarmed);
  EXPECT_EQ(disarms, 0);
  EXPECT_EQ(disarmedEvents(), 0u);
}

}  // namespace
}  // namespace app
