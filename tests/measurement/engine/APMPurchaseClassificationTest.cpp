/*
 * Checks how a purchase is turned into flag parameters, first from the records of a receipt and
 * then from dates remembered for the product. The fixture's helper builds the parameters, runs the
 * classification against one store and reduces the result to a set of flag names. That store lives
 * as long as the fixture, so calls within a test influence each other: a paid subscription saves
 * its date, and later calls for the same product are judged by it. Empty and malformed receipts
 * must leave the purchase without flags.
 */
#include <gtest/gtest.h>

#include <set>

#include "measurement/engine/APMPurchaseClassification.h"
#include "measurement/engine/APMPurchaseDatesStore.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "measurement/store/APMValue.h"
#include "tests/measurement/engine/ReceiptBuilder.h"

namespace {

using receipt_test::Bytes;
using receipt_test::Record;

// Reduces a result to the names of its flags. The product ID is skipped because the caller passed
// it in; every other parameter must be the integer 1, so an unexpected value fails here and not
// just in the set comparison.
std::set<std::string> flagsOf(const APMObjectMap& parameters) {
  std::set<std::string> out;
  for (const auto& [name, value] : parameters) {
    if (name == "product_id") continue;
    EXPECT_TRUE(value.apmValue && value.apmValue->isInt64() && value.apmValue->int64Value() == 1)
        << name;
    out.insert(name);
  }
  return out;
}

// The defaults suite carries the fixture's address in its name, which keeps fixtures that exist at
// the same time from sharing dates.
class APMPurchaseClassificationTest : public ::testing::Test {
 protected:
  APMPurchaseClassificationTest()
      : store_(APMUserDefaults::make("com.example.dates." +
                                     std::to_string(reinterpret_cast<uintptr_t>(this)))) {}

  std::set<std::string> classify(const Bytes& receipt, std::optional<std::string> x,
                                 std::optional<std::string> y, std::optional<double> date,
                                 const std::string& product = "p") {
    const APMObjectMap given{{"product_id", APMObject(product)}};
    auto result = APMClassifyPurchaseWithReceipt(
        given, product, x, y, date, APMReceiptBytes(receipt.data(), receipt.size()), store_);
    return flagsOf(result);
  }

  APMPurchaseDatesStore store_;
};

TEST_F(APMPurchaseClassificationTest, ReceiptRecordsDecideTheKindOfPurchase) {
  using S = std::set<std::string>;
  // One receipt and purchase, the flags expected, and whether a date must be in the store
  // afterwards.
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::optional<std::string> x, y;
    S expected;
    bool stores;
  };
  const Case cases[] = {
      {"first purchase, type 2", {{"p", "7", "7", 2, {}, 0, 0}}, "7", "7", {"subscription"}, false},
      {"first purchase, type 0", {{"p", "7", "7", 0, {}, 0, 0}}, "7", "7", {}, false},
      {"restore of a non-consumable", {{"p", "7", "7", 0, {}, 0, 0}}, "9", "7", {"invalid"}, false},
      {"ids differ in the receipt", {{"p", "8", "7", 0, {}, 0, 0}}, "8", {}, {}, false},
      {"product not in the receipt", {{"q", "7", "7", 2, {}, 0, 0}}, "7", "7", {}, false},
      {"paid subscription",
       {{"p", "7", "7", 2, "2027-01-01", 0, 0}},
       "7",
       "7",
       {"subscription"},
       true},
      {"free trial alone",
       {{"p", "7", "7", 2, "2027-01-01", 1, 0}},
       "7",
       "7",
       {"subscription", "free_trial"},
       false},
      {"free trial bought again",
       {{"p", "7", "7", 2, "2027-01-01", 1, 0}},
       "9",
       "7",
       {"subscription", "free_trial", "invalid"},
       false},
      {"free trial then paid",
       {{"p", "7", "7", 2, "2027-01-01", 1, 0},
        {"q", "5", "5", 2, "x", 0, 0},
        {"p", "8", "7", 2, "2027-02-01", 0, 0}},
       "8",
       "7",
       {"subscription"},
       true},
      {"introductory offer",
       {{"p", "7", "7", 2, "2027-01-01", 0, 1}},
       "7",
       "7",
       {"subscription", "price_is_discounted"},
       false},
  };
  double date = 1700000000.0;
  for (const auto& c : cases) {
    // Each case gets its own product, the first being "p.1700000000.000000". With a shared name, a
    // date saved by one case would decide the next one before its receipt was read.
    const std::string product = std::string("p.") + std::to_string(date);
    std::vector<Record> records = c.records;
    for (auto& r : records) {
      // Just the placeholder "p" is renamed. Records for "q" keep their name and so still fail to
      // match.
      if (r.productID == "p") r.productID = product;
    }
    // Moves the clock after the name was made, so the first case classifies and stores 1700000100
    // under the name built from 1700000000.
    date += 100;
    EXPECT_EQ(classify(receipt_test::receipt(records), c.x, c.y, date, product), c.expected)
        << c.what;
    EXPECT_EQ(store_.dateForProduct(product).has_value(), c.stores) << c.what;
    if (c.stores) {
      EXPECT_EQ(*store_.dateForProduct(product), date) << c.what;
    }
  }
}

// Follows one product through four purchases: the receipt decides the first, the stored date the
// other three.
TEST_F(APMPurchaseClassificationTest, StoredDatesClassifyWithoutTheReceipt) {
  const Bytes paid = receipt_test::receipt({{"p", "7", "7", 2, "2027-01-01", 0, 0}});
  EXPECT_EQ(classify(paid, "7", "7", 2000.0), std::set<std::string>{"subscription"});
  EXPECT_EQ(store_.dateForProduct("p"), 2000.0);
  // The receipt is no longer read: one without the product gives the same.
  const Bytes unrelated = receipt_test::receipt({{"q", "1", "1", 0, {}, 0, 0}});
  // The date equals the stored 2000, so the purchase counts as a repeat and is flagged invalid.
  EXPECT_EQ(classify(unrelated, "7", "7", 2000.0), std::set<std::string>{"invalid"});
  // 3000 is later than the stored 2000: a new subscription period, and the stored date moves
  // forward.
  EXPECT_EQ(classify(unrelated, "8", "7", 3000.0), std::set<std::string>{"subscription"});
  EXPECT_EQ(store_.dateForProduct("p"), 3000.0);
  // 2500 differs from the stored 3000 and still classifies as a subscription, but the stored date
  // does not move back.
  EXPECT_EQ(classify(unrelated, "6", "7", 2500.0), std::set<std::string>{"subscription"});
  EXPECT_EQ(store_.dateForProduct("p"), 3000.0);
}

TEST_F(APMPurchaseClassificationTest, NoReceiptLeavesAPlainPurchase) {
  EXPECT_EQ(classify({}, "7", "7", 1.0), std::set<std::string>{});
  EXPECT_EQ(classify({}, {}, {}, {}), std::set<std::string>{});
  // Bytes that do not form a receipt must give the same empty result as having none.
  const Bytes garbage{0x30, 0x82, 0xFF, 0xFF, 0x02, 0x01, 0x11, 0x02, 0x01, 0x05, 0x04};
  EXPECT_EQ(classify(garbage, "7", "7", 1.0), std::set<std::string>{});
}

}  // namespace
