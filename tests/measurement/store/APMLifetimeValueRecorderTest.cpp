/*
 * Records purchases through the lifetime value recorder into a database file and checks the
 * attributes left behind. purchase() builds an event and runs the recorder inside a transaction;
 * the tests then read the attributes back through totals() or a query of their own. Totals are
 * kept in micros under one attribute for each currency, so most expectations are sums of micros.
 * The virtual clock gives attributes different ages where the order of dropping matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "measurement/store/APMLifetimeValueRecorder.h"
#include "os/dispatch/Dispatch.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/measurement/store/MonitorLines.h"

using namespace measurement_test;

namespace {

class APMLifetimeValueRecorderTest : public ::testing::Test {
 protected:
  // The old files go before the database opens, so a test starts without totals. The engine is
  // installed before the database and, in TearDown(), removed after it.
  void SetUp() override {
    removeDatabaseFiles();
    engine_ = SettingsEngine::install();
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
    ASSERT_NE(database_, nullptr);
  }
  void TearDown() override {
    database_.reset();
    SettingsEngine::uninstall();
  }
  // Records one purchase as the engine does: inside a transaction that a NO
  // rolls back.
  bool purchase(const std::string& name, APMObject currency, APMObject value) {
    // A nil currency or value leaves its key out, so a case with nullptr tests a missing parameter
    // and not a null one.
    APMObjectMap parameters;
    if (!currency.isNil()) parameters["currency"] = currency;
    if (!value.isNil()) parameters["value"] = value;
    // Parameters as given, without the event's own currency check.
    APMParameters raw;
    for (auto& [k, v] : parameters) raw[k] = APMValue::valueFromObject(v);
    auto event = std::make_shared<APMEvent>("app", name, kNow, 0, raw);
    bool answer = false;
    // The recorder's answer serves twice: it decides between commit and rollback, and it is what
    // the test gets back.
    database_->performTransaction([&] {
      answer = APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database_, *event);
      return answer;
    });
    return answer;
  }
  std::map<std::string, int64_t> totals() {
    std::map<std::string, int64_t> out;
    for (const auto& a : database_->userAttributesIncludingInternal(true, nullptr)) {
      out[a->name()] = a->value()->int64Value();
      EXPECT_EQ(a->origin(), "auto");
    }
    return out;
  }

  // Declared first, so the clock is set before the database opens and is destroyed after it.
  os::dispatch::VirtualTime time_{kNow};
  std::shared_ptr<SettingsEngine> engine_;
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(APMLifetimeValueRecorderTest, AddsPurchasesInMicros) {
  // 9.99 becomes 9,990,000 micros. The value of "_iap" counts as micros already, so 990,000 is
  // added as it is and the total is 10,980,000. "usd" and "USD" share one attribute.
  EXPECT_TRUE(purchase("ecommerce_purchase", "usd", 9.99));
  EXPECT_TRUE(purchase("_iap", "USD", 990000));
  // 2.5 micros are stored as 3, and -2.5 below as -3: halves round away from zero.
  EXPECT_TRUE(purchase("ecommerce_purchase", "eur", 0.0000025));
  EXPECT_TRUE(purchase("ecommerce_purchase", "gbp", -0.0000025));
  EXPECT_TRUE(purchase("ecommerce_purchase", "jpy", 3));
  EXPECT_EQ(totals(),
            (std::map<std::string, int64_t>{
                {"_ltv_USD", 10980000}, {"_ltv_EUR", 3}, {"_ltv_GBP", -3}, {"_ltv_JPY", 3000000}}));
}

TEST_F(APMLifetimeValueRecorderTest, UnusableValuesChangeNothing) {
  struct Case {
    const char* name;
    APMObject currency, value;
    int code;  // 0: no line
  } cases[] = {
      {"ecommerce_purchase", "us", 1.0, 22000},
      {"ecommerce_purchase", "usdx", 1.0, 22000},
      {"ecommerce_purchase", nullptr, 1.0, 22000},
      {"_iap", "usd", "12", 22001},
      {"_iap", "usd", nullptr, 22001},
      {"_iapx", "usd", 5, 0},
      {"purchase", "usd", 5, 0},
  };
  for (const auto& c : cases) {
    MonitorLines lines;
    // An unusable purchase still answers true, so it does not roll back the transaction around it.
    EXPECT_TRUE(purchase(c.name, c.currency, c.value)) << c.name;
    auto codes = lines.codes();
    if (c.code != 0) {
      EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end()) << c.name;
    } else {
      EXPECT_TRUE(codes.empty()) << c.name;
    }
    EXPECT_TRUE(totals().empty()) << c.name;
  }
}

TEST_F(APMLifetimeValueRecorderTest, OutOfRangeAnswersNoAtTheExactBounds) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Doubles next to 2^63 lie 1024 apart below it and 2048 above, and 2^63 - 1 is not among them.
  // The upper bound is therefore exclusive and the lower inclusive. The last two rows pass
  // integers, which is why max is accepted although the same number written as a double is not.
  struct Case {
    const char* name;
    APMObject value;
    bool accepted;
  } cases[] = {
      {"ecommerce_purchase", 1e13, false},                // 10^19 micros
      {"ecommerce_purchase", 9223372036854.773, true},    // just below 2^63 micros
      {"ecommerce_purchase", 9223372036854.775, false},   // 2^63 micros after rounding
      {"ecommerce_purchase", -9223372036854.775, true},   // -2^63 micros exactly
      {"ecommerce_purchase", -9223372036854.777, false},  // below -2^63
      {"_iap", 9223372036854775807.0, false},             // the double is 2^63
      {"_iap", -9223372036854775808.0, true},             // -2^63 fits
      {"_iap", max, true},
      {"_iap", min, true},
  };
  for (const auto& c : cases) {
    // Each case needs an empty store, or an accepted value would be added to the next one.
    SetUp();
    MonitorLines lines;
    EXPECT_EQ(purchase(c.name, "usd", c.value), c.accepted) << c.value.description();
    auto codes = lines.codes();
    EXPECT_EQ(std::find(codes.begin(), codes.end(), 22002) != codes.end(), !c.accepted)
        << c.value.description();
    TearDown();
  }
  // A running total that would leave the range is refused and rolled back.
  SetUp();
  EXPECT_TRUE(purchase("_iap", "usd", max));
  EXPECT_FALSE(purchase("_iap", "usd", 1));
  EXPECT_EQ(totals().at("_ltv_USD"), max);
  // The sum decides, not the total already reached: a purchase that leads back into the range is
  // still taken.
  EXPECT_TRUE(purchase("_iap", "usd", -1));
  EXPECT_EQ(totals().at("_ltv_USD"), max - 1);
}

// In SQL LIKE an underscore matches any single character and ASCII case is ignored, so a loose
// pattern would catch these names and drop one of them first.
TEST_F(APMLifetimeValueRecorderTest, AFifthCurrencyDropsTheOldestOnlyAmongLifetimeValues) {
  // A public property spelled like a lifetime value under a wildcard or
  // case-blind match, set longest ago of all.
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "for n, t in [('altv_usd', 1.0), ('_LTV_usd', 2.0), ('x_ltv_', 3.0)]:\n"
      "    db.execute('INSERT INTO user_attributes VALUES (?, ?, 5, ?)', (n, t, 'app'))\n"
      "db.commit()\n");
  const char* currencies[] = {"AAA", "BBB", "CCC", "DDD"};
  // One second apart, so AAA is the oldest of the four when EEE arrives.
  for (int i = 0; i < 4; ++i) {
    time_.setWall(kNow + i);
    ASSERT_TRUE(purchase("_iap", currencies[i], 1));
  }
  time_.setWall(kNow + 10);
  ASSERT_TRUE(purchase("_iap", "EEE", 2));
  std::vector<std::string> names;
  for (const auto& a : database_->userAttributesIncludingInternal(true, nullptr)) {
    names.push_back(a->name());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_LTV_usd", "_ltv_BBB", "_ltv_CCC", "_ltv_DDD",
                                             "_ltv_EEE", "altv_usd", "x_ltv_"}));
  // A further purchase in a known currency drops nothing.
  ASSERT_TRUE(purchase("_iap", "BBB", 1));
  // BBB is the oldest one left, so it would be the one to go if an update were counted as a new
  // currency.
  EXPECT_EQ(database_->allLifetimeValueUserAttributes(nullptr)->size(), 4u);
}

}  // namespace
