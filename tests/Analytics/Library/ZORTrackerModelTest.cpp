/*
 * Checks how analytics hits are put together, from the hash, client id and device texts up to the
 * finished dictionary of a tracker model. The fixture resets the environment, fixes language and
 * locale and rebuilds the process-wide tables before it opens the data store, because the expected
 * texts depend on that state. The model tests set fields, call buildDictionary and compare the
 * result, whose values come from the model, the store and process-wide state such as the screen
 * counter. The advertising identifier comes from a class registered at run time, and the tables
 * are rebuilt after each registration.
 */
#include <gtest/gtest.h>

#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORHitUtil.h"
#include "Analytics/Library/ZORTrackerModel.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"

namespace {

class ZORTrackerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment();
    os::UserDefaults::standard()->setObject(os::Value(os::Array{"de-CH", "en"}), "AppleLanguages");
    os::UserDefaults::standard()->setObject(os::Value("de_CH"), "AppleLocale");
    // The class goes before the tables are rebuilt, so a test that registers nothing sees a
    // parameter list without "&idfa".
    os::runtime::unregisterClass(kZORIdfaClassName);
    ZORTrackerModel::rebuildProcessTables();
    store_ = ZORDataStore::dataStore();
    ASSERT_TRUE(store_->isSetUp());
  }
  // The registration belongs to the process, not to the fixture, and would otherwise reach the
  // next test.
  void TearDown() override { os::runtime::unregisterClass(kZORIdfaClassName); }

  // Registers the advertising-identifier class answering `id`.
  void registerIdfaClass(std::shared_ptr<os::Value> id, int64_t flag = 1) {
    // The lambda holds the shared pointer, so a test can change the answer later by assigning
    // through it. The flag is copied and stays fixed.
    os::runtime::registerClass(
        os::runtime::ClassInfo(kZORIdfaClassName, "NSObject")
            .classMethod<os::Value()>("retrieveId", [id] { return *id; })
            .classMethod<int64_t()>("retrieveTrackingFlag", [flag] { return flag; }));
    ZORTrackerModel::rebuildProcessTables();
  }

  std::shared_ptr<ZORDataStore> store_;
};

TEST(ZORHitUtilTest, HashesAndDeviceTexts) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  const Case cases[] = {{"", 1},
                        {"a", 1589345},
                        {"ab", 104356048},
                        {"hello", 113367198},
                        {"UA-12345-1", 146810131},
                        {"cid-1017", 0},
                        {"cid-26024", 0}};
  // A hash of 0 marks a text whose full hash is not stated; the last two are compared by remainder
  // below, where they fall on 4999 and 5000, either side of the middle of 0 to 9999.
  for (const auto& c : cases) {
    if (c.hash) {
      EXPECT_EQ(ZORHitUtil::gaHash(c.text), c.hash) << c.text;
    }
  }
  EXPECT_EQ(ZORHitUtil::gaHash("cid-1017") % 10000, 4999u);
  EXPECT_EQ(ZORHitUtil::gaHash("cid-26024") % 10000, 5000u);
  // A combining mark joins the letter before it: only the first unit counts.
  EXPECT_EQ(ZORHitUtil::gaHash("e\xCC\x81"), ZORHitUtil::gaHash("e"));

  EXPECT_EQ(ZORHitUtil::hashIdfa("ID", "cid"), "d09ba0cb8a393f3db3179377becec704");
  const std::string cid = ZORHitUtil::generateClientId();
  EXPECT_EQ(cid.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version.
  EXPECT_EQ(cid[14], '4');
  EXPECT_EQ(cid, [&] {
    std::string lower = cid;
    for (auto& c : lower) c = static_cast<char>(tolower(c));
    return lower;
  }());
  EXPECT_EQ(ZORHitUtil::systemLanguageFromLanguages({}), "en");
  EXPECT_EQ(ZORHitUtil::systemLanguageFromLanguages({"PT-br", "en"}), "pt-br");
  // The country is the last part of the locale, after any script and before "@", with either "_"
  // or "-" as separator, in lower case.
  EXPECT_EQ(ZORHitUtil::systemCountryFromLocale("zh_Hans_CN"), "cn");
  EXPECT_EQ(ZORHitUtil::systemCountryFromLocale("en-US@calendar=x"), "us");
  EXPECT_EQ(ZORHitUtil::systemScreenResolution(), "375x667");
  EXPECT_EQ(ZORHitUtil::userAgentStringWithProduct("P", "1", "M", "S", "9", "de", "ch"),
            "P/1 (M; U; CPU S 9 like Mac OS X; de-ch)");
  EXPECT_EQ(ZORHitUtil::millisecondsElapsed(os::Date{10.0}, os::Date{9.9995}), 0);
  // The part below a millisecond is dropped: 2.0019 s is 2001.9 ms and gives 2001.
  EXPECT_EQ(ZORHitUtil::millisecondsElapsed(os::Date{10.0}, os::Date{12.0019}), 2001);
}

TEST(ZORUsageTrackerTest, SequencesCarryCodesInCallOrderOnce) {
  // Reading the sequence also empties it, so this first read throws away whatever was recorded
  // earlier in the process.
  ZORUsageTracker::getUsageSequence();
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), "");
  for (const char* s : {"set:value:", "not:in:table:", "dictionaryGet:", "get:", "createAppView",
                        "removeTrackerByName:", "send:"}) {
    ZORUsageTracker::trackAction(s);
  }
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), ".KCJ-7L");
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), "");
}

TEST_F(ZORTrackerModelTest, BuildsTheHitWithDefaultsComputedFieldsAndForcedValues) {
  os::dispatch::VirtualTime clock;
  EXPECT_EQ(ZORTrackerModel::requiredParameters(),
            (std::vector<std::string>{"&ul", "&dm", "&sr", "&a", "&_crc", "&cid", "&ds", "&aid",
                                      "&an", "&av", "zorVersion"}));
  ZORTrackerModel model(store_);
  model.setObject(os::Value("UA-1"), "&tid");
  model.setObject(os::Value("9"), "&v");   // forced back to "1"
  model.setObject(os::Value(), "&sr");     // explicit null: left out
  model.setObject(os::Value(""), "&cid");  // empty: the store's
  ZORTrackerModel::setScreenCounter(41);
  os::Dictionary hit = model.buildDictionary();
  EXPECT_EQ(hit["&ul"], os::Value("de-ch"));
  EXPECT_EQ(hit["&dm"], os::Value(ZORHitUtil::deviceModelVersion()));
  EXPECT_TRUE(hit["&sr"].isNull());
  EXPECT_EQ(hit["&a"], os::Value("41"));
  EXPECT_EQ(hit["&_crc"], os::Value("0"));
  EXPECT_EQ(hit["&cid"], os::Value(store_->clientId()));
  EXPECT_EQ(hit["&ds"], os::Value("app"));
  EXPECT_EQ(hit["&an"], os::Value("Morvi"));
  EXPECT_EQ(hit["&av"], os::Value("2.4"));
  EXPECT_EQ(hit["&aid"], os::Value("com.example.morvi"));
  EXPECT_EQ(hit["zorVersion"], os::Value("3.17"));
  EXPECT_EQ(hit["&v"], os::Value("1"));
  EXPECT_EQ(hit["&_v"], os::Value("mi3.1.7"));
  EXPECT_EQ(hit["&tid"], os::Value("UA-1"));
  // Presence is asked with count here: with no class registered, neither key may appear, not even
  // with a null.
  EXPECT_FALSE(hit.count("&idfa"));
  EXPECT_FALSE(hit.count("&ate"));
  // The cache buster grows by one per hit.
  const uint64_t z = std::stoull(hit["&z"].asString());
  EXPECT_EQ(std::stoull(model.buildDictionary()["&z"].asString()), z + 1);

  // A copy with overrides leaves the model alone.
  auto copy = model.copyWithOverride({{"&tid", "UA-2"}, {"&ul", os::Value()}});
  EXPECT_EQ(copy->buildDictionary()["&tid"], os::Value("UA-2"));
  // A null override counts as a value: it suppresses the default "de-ch" instead of falling back
  // to it.
  EXPECT_TRUE(copy->buildDictionary()["&ul"].isNull());
  EXPECT_EQ(model.objectForKeyedSubscript("&tid"), os::Value("UA-1"));
  EXPECT_TRUE(model.objectForKeyedSubscript("&nothing").isNull());
}

TEST_F(ZORTrackerModelTest, ScreenCounterWrapsToOneNeverToZeroOrBelow) {
  ZORTrackerModel model(store_);
  struct Case {
    int32_t from;
    const char* next;
  };
  // 2147483647 is the largest int32_t, so adding one would overflow; the counter goes to 1
  // instead. From -5 a plain step would give -4, which is also replaced by 1.
  const Case cases[] = {
      {1, "2"}, {2147483646, "2147483647"}, {2147483647, "1"}, {-5, "1"}, {0, "1"}};
  for (const auto& c : cases) {
    ZORTrackerModel::setScreenCounter(c.from);
    model.willSendScreenView();
    EXPECT_EQ(model.rudidId(), c.next) << c.from;
  }
}

TEST_F(ZORTrackerModelTest, ANewAdvertisingIdentifierRotatesTheClientIdAndCountsTheChange) {
  os::dispatch::VirtualTime clock(1700000000.0);
  auto id = std::make_shared<os::Value>("AAAA-1111");
  registerIdfaClass(id, 0);
  // Registering the class puts "&idfa" second in the list, right after "&ul".
  EXPECT_EQ(ZORTrackerModel::requiredParameters()[1], "&idfa");
  ZORTrackerModel model(store_);
  // Not allowed: neither field.
  os::Dictionary hit = model.buildDictionary();
  EXPECT_TRUE(hit["&idfa"].isNull());
  EXPECT_TRUE(hit["&ate"].isNull());

  model.setAllowIDFACollection(true);
  const std::string firstCid = store_->clientId();
  hit = model.buildDictionary();
  EXPECT_EQ(hit["&idfa"], os::Value("AAAA-1111"));
  EXPECT_EQ(hit["&ate"], os::Value("0"));
  EXPECT_EQ(hit["&cid"], os::Value(firstCid));  // the first identifier only records its hash
  EXPECT_EQ(hit["&_crc"], os::Value("0"));
  // The stored hash mixes the identifier with the client id, so it must be compared using the
  // client id it was made with.
  EXPECT_EQ(store_->hashedIdfa(), ZORHitUtil::hashIdfa("AAAA-1111", firstCid));

  *id = os::Value("BBBB-2222");
  // The registered class now answers the new value. It no longer matches the stored hash, so this
  // build replaces the client id and raises the count from 0 to 1.
  hit = model.buildDictionary();
  EXPECT_NE(hit["&cid"], os::Value(firstCid));
  EXPECT_EQ(hit["&cid"], os::Value(store_->clientId()));
  EXPECT_EQ(hit["&_crc"], os::Value("1"));
  EXPECT_EQ(model.buildDictionary()["&cid"], hit["&cid"]);  // stable while unchanged

  // A day after the last reset the count starts again.
  clock.advance(86401);
  // 86401 is one second more than the 86400 seconds of a day, just past the limit.
  EXPECT_EQ(model.buildDictionary()["&_crc"], os::Value("0"));

  // The properties reach the old file and are read back by a new store.
  store_->save();
  auto reopened = ZORDataStore::dataStore();
  EXPECT_EQ(reopened->clientId(), store_->clientId());
  EXPECT_EQ(reopened->hashedIdfa(), store_->hashedIdfa());
}

}  // namespace
