/*
 * Checks how alarms move between Alarm values and flat user-defaults keys, each made of the
 * alarm's name plus a field suffix ("XarmDelay"), with the ordered name list under a key of its
 * own. Cases write raw values through d or whole lists through m.saveAlarms, then read back with
 * m.loadNames or m.loadAlarm. Both members work on the same standard domain, so each sees what the
 * other wrote. One case reads the stored property list with Python as an independent judge, and
 * the last follows the PIN into the keychain rather than the defaults.
 */
#include "CoreTestSupport.h"
#include "app/core/PinStore.h"
#include "app/core/UserDefaultManager.h"

namespace app {
namespace {

class UserDefaultManagerTest : public testing::CoreTest {
 protected:
  std::shared_ptr<os::UserDefaults> d = os::UserDefaults::standard();
  UserDefaultManager m;

  std::string defaultsFile() { return os::UserDefaults::pathForDomain(d->domainName()); }
};

TEST_F(UserDefaultManagerTest, EmptyDomainLoadsAsEmptyList) {
  EXPECT_TRUE(m.loadNames().empty());
  EXPECT_TRUE(alarmNames().empty());
  d->setObject(os::Value("not a list"), kAlarmNamesKey);
  EXPECT_TRUE(m.loadNames().empty());
  // One element of the wrong kind voids the whole list: the valid "a" is not salvaged.
  d->setObject(os::Value(os::Array{os::Value("a"), os::Value(3)}), kAlarmNamesKey);
  EXPECT_TRUE(m.loadNames().empty()) << "a list holding anything but texts";
}

TEST_F(UserDefaultManagerTest, LoadAppliesTheParseRulesToStoredText) {
  struct Case {
    os::Value stored;
    int64_t armDelay;
  };
  // A text counts only if it is an integer from its first to its last character, so "12s" and "
  // 12" give 0 and not 12. Twenty nines exceed int64_t and also give 0 instead of being clamped. A
  // stored 2.5 yields 0, not 2.
  for (const Case& c :
       {Case{os::Value(12), 12}, Case{os::Value("12"), 12}, Case{os::Value("+7"), 7},
        Case{os::Value("-3"), -3}, Case{os::Value("12s"), 0}, Case{os::Value(" 12"), 0},
        Case{os::Value(""), 0}, Case{os::Value("-"), 0}, Case{os::Value("99999999999999999999"), 0},
        Case{os::Value(true), 1}, Case{os::Value(2.5), 0}}) {
    d->setObject(c.stored, "XarmDelay");
    EXPECT_EQ(m.loadAlarm("X").armDelay, c.armDelay) << c.stored.description();
  }
  struct FloatCase {
    os::Value stored;
    float sensitivity;
  };
  // The same whole-text rule holds for fractions: "0,25" gives 0 because the comma stops the
  // parse. Exact comparison works since a stored float comes back bit for bit and 0.25 has an
  // exact binary form.
  for (const FloatCase& c :
       {FloatCase{os::Value(0.15f), 0.15f}, FloatCase{os::Value("0.25"), 0.25f},
        FloatCase{os::Value("0,25"), 0}, FloatCase{os::Value("abc"), 0},
        FloatCase{os::Value(" 0.2"), 0}, FloatCase{os::Value(3), 3.0f}}) {
    d->setObject(c.stored, "Xsensitivity");
    EXPECT_EQ(m.loadAlarm("X").sensitivity, c.sensitivity) << c.stored.description();
  }
  // Slot 1 stays empty, so finding "vibration" in slot 2 shows that a gap does not end the scan.
  // "Ring" in slot 3 is dropped because matching respects case, and the valid word in slot 6 is
  // not picked up either.
  d->setObject(os::Value("ring"), "Xaction0");
  d->setObject(os::Value("vibration"), "Xaction2");
  d->setObject(os::Value("Ring"), "Xaction3");
  d->setObject(os::Value("flashlight"), "Xaction6");
  d->setObject(os::Value("Movement"), "Xtrigger");
  Alarm a = m.loadAlarm("X");
  EXPECT_EQ(a.actions, (std::vector<Action>{Action::ring, Action::vibration}));
  EXPECT_EQ(a.trigger, std::nullopt);
  EXPECT_EQ(a.disarmDelay, 0);
  EXPECT_EQ(a.name, "X");
  EXPECT_EQ(a.silent, false);
  EXPECT_EQ(a.password, std::nullopt);
  ASSERT_TRUE(a.actionImage);
  // One image entry per recognised action, so two here although four action keys are stored.
  EXPECT_EQ(a.actionImage->size(), 2u);
}

TEST_F(UserDefaultManagerTest, SavedListReadsBackHereAndInPythonPlistlib) {
  std::vector<Alarm> list = {
      makeAlarm("Bike", {Action::ring, Action::flashlight}, 5, 3, 0.15f),
      makeAlarm("Bag", {Action::vibration}, 1, 10, 0.3f, Trigger::proximity),
  };
  // The flag does not round-trip: it is set here, reads back as false below, and both alarms store
  // the same text under their silent key.
  list[1].silent = true;
  m.saveAlarms(list);
  EXPECT_EQ(alarmNames(), (std::vector<std::string>{"Bike", "Bag"}));

  auto back = m.loadNames();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].actions, list[0].actions);
  EXPECT_EQ(back[0].armDelay, 5);
  EXPECT_EQ(back[0].disarmDelay, 3);
  EXPECT_EQ(back[0].sensitivity, 0.15f);
  EXPECT_EQ(back[0].trigger, Trigger::movement);
  EXPECT_EQ(back[1].trigger, Trigger::proximity);
  EXPECT_EQ(back[1].silent, false);

  std::string out = python(
      "import plistlib,sys\n"
      "d = plistlib.load(open(sys.argv[1], \"rb\"))\n"
      "for k in sorted(d): print(k, repr(d[k]))\n",
      {defaultsFile()});
  // The dump is compared whole, so an additional or missing key fails too. Python sorts by code
  // point, which puts "TavrelNames" before "myDefault...". The sensitivities are floats widened to
  // double, hence 0.30000001192092896 for 0.3f, and repr shows numbers without quotes.
  EXPECT_EQ(out,
            "Bagaction0 'vibration'\n"
            "BagarmDelay 1\n"
            "BagdisarmDelay 10\n"
            "Bagsensitivity 0.30000001192092896\n"
            "Bagsilent 'puste2'\n"
            "Bagtrigger 'proximity'\n"
            "Bikeaction0 'ring'\n"
            "Bikeaction1 'flashlight'\n"
            "BikearmDelay 5\n"
            "BikedisarmDelay 3\n"
            "Bikesensitivity 0.15000000596046448\n"
            "Bikesilent 'puste2'\n"
            "Biketrigger 'movement'\n"
            "TavrelNames ['Bike', 'Bag']\n"
            "myDefaultMOrviTest 'myDefaultTest'\n");
}

TEST_F(UserDefaultManagerTest, SaveRewritesOnlyTheAlarmKeys) {
  d->setObject(os::Value(true), "DataCollectionSwitch");
  d->setObject(os::Value(true), kNotificationKey);
  // Three actions first, so that the one-action save that follows has leftovers to remove.
  m.saveAlarms(
      {makeAlarm("Old", {Action::ring, Action::vibration, Action::flashlight}, 1, 1, 0.1f)});
  // Set again because the first save already cleared it; without this the check after the second
  // save would prove nothing.
  d->setObject(os::Value(true), kNotificationKey);

  Alarm shorter = makeAlarm("Old", {Action::ring}, 2, 2, 0.2f, std::nullopt);
  m.saveAlarms({shorter, makeAlarm("New", {}, 3, 3, 0.3f)});

  EXPECT_EQ(d->objectForKey("DataCollectionSwitch"), os::Value(true)) << "another component's key";
  EXPECT_TRUE(d->objectForKey(kNotificationKey).isNull()) << "the flag is cleared by a save";
  EXPECT_FALSE(d->boolForKey(kNotificationKey));
  EXPECT_TRUE(d->objectForKey("Oldaction1").isNull()) << "no stale action";
  EXPECT_TRUE(d->objectForKey("Oldtrigger").isNull()) << "absent trigger is removed";
  auto back = m.loadNames();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].actions, std::vector<Action>{Action::ring});
  EXPECT_TRUE(back[1].actions->empty());

  // Saving an empty list also removes the field keys of alarms saved earlier, while keys of other
  // components stay.
  m.saveAlarms({});
  EXPECT_TRUE(m.loadNames().empty());
  EXPECT_TRUE(d->objectForKey("NewarmDelay").isNull());
  EXPECT_EQ(d->objectForKey("DataCollectionSwitch"), os::Value(true));
}

TEST_F(UserDefaultManagerTest, NamelessAlarmIsSkippedAndActionlessKeepsOnlyItsName) {
  // The nameless alarm sits in the middle on purpose of order: "C" must close up to index 1 and
  // "Quiet" to index 2.
  Alarm nameless = makeAlarm("x", {Action::ring}, 1, 1, 0.1f);
  nameless.name.reset();
  Alarm actionless = makeAlarm("Quiet", {}, 4, 4, 0.4f);
  // An absent action list differs from an empty one: the alarm's other fields are not written, so
  // its delay of 4 reads back as 0.
  actionless.actions.reset();
  m.saveAlarms({makeAlarm("A", {Action::ring}, 1, 1, 0.1f), nameless,
                makeAlarm("C", {Action::vibration}, 2, 2, 0.2f), actionless});
  EXPECT_EQ(alarmNames(), (std::vector<std::string>{"A", "C", "Quiet"}));
  auto back = m.loadNames();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].armDelay, 2);
  EXPECT_TRUE(back[2].actions->empty());
  EXPECT_EQ(back[2].armDelay, 0);
  EXPECT_EQ(back[2].sensitivity, 0.0f);
  EXPECT_TRUE(d->objectForKey("Quietsilent").isNull());
}

TEST_F(UserDefaultManagerTest, DuplicateNamesShareTheirKeys) {
  // Both alarms map to keys such as "TwinarmDelay", so the later 9 replaces the earlier 1. The
  // name list still holds two entries, and both load the same values.
  m.saveAlarms({makeAlarm("Twin", {Action::ring}, 1, 1, 0.1f),
                makeAlarm("Twin", {Action::vibration}, 9, 9, 0.9f)});
  auto back = m.loadNames();
  ASSERT_EQ(back.size(), 2u);
  for (const auto& a : back) {
    EXPECT_EQ(a.armDelay, 9);
    EXPECT_EQ(a.actions, std::vector<Action>{Action::vibration});
  }
}

TEST_F(UserDefaultManagerTest, PinGoesToTheKeychainAndAnEmptyOneKeepsIt) {
  setPasswordGlobal("482");
  m.saveAlarms({makeAlarm("A", {Action::ring}, 1, 1, 0.1f)});
  EXPECT_TRUE(d->objectForKey(kPasswordKey).isNull());
  EXPECT_EQ(PinStore::storedPin(), "482");

  setPasswordGlobal("");
  m.saveAlarms({});
  EXPECT_EQ(PinStore::storedPin(), "482") << "a save before the editor ran keeps the PIN";
}

}  // namespace
}  // namespace app
