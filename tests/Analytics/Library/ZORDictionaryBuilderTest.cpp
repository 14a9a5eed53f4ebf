/*
 * Checks that hit builders turn typed calls into a flat dictionary of "&" keys, with numbers and
 * booleans rendered as text. The tests fill a builder through its create functions, setters or
 * ecommerce records, then call build and compare the resulting fields. Two side channels are
 * checked as well: the usage codes collected in a shared sequence, and the messages kept by a
 * recording logger. The fixture prepares both before a test body runs, because the expectations
 * are exact strings and counts.
 */
#include <gtest/gtest.h>

#include "Analytics/Library/ZORDictionaryBuilder.h"
#include "Analytics/Library/ZOREcommerceFields.h"
#include "Analytics/Library/ZORFields.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "TrackerTestSupport.h"

namespace {

using os::Value;
// Stands for an argument the caller leaves out. In the event row below, &el and &ev stay in the
// hit as explicit nulls; the keys are not dropped.
const Value null;

class ZORDictionaryBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment();
    logger_ = tracker_test::installLogger();
    // The result is dropped on purpose: reading the sequence also empties it, so codes reported
    // earlier cannot get into the string a test compares.
    ZORUsageTracker::getUsageSequence();
  }
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
};

TEST_F(ZORDictionaryBuilderTest, ConstructorsFillTheirFieldsAndReportTheirCodes) {
  struct Case {
    const char* what;
    ZORDictionaryBuilder builder;
    os::Dictionary fields;
    const char* usage;
  };
  // Braced initializers are evaluated from first to last, so the builders report their codes in
  // row order. Moving a row changes the sequence expected after the table.
  const Case cases[] = {
      {"app view", ZORDictionaryBuilder::createAppView(), {{"&t", "screenview"}}, ".-"},
      {"screen view", ZORDictionaryBuilder::createScreenView(), {{"&t", "screenview"}}, ".9"},
      {"event",
       ZORDictionaryBuilder::createEventWithCategory("c", "a", null, null),
       {{"&t", "event"}, {"&ec", "c"}, {"&ea", "a"}, {"&el", null}, {"&ev", null}},
       ".y"},
      {"exception",
       ZORDictionaryBuilder::createExceptionWithDescription("boom", true),
       {{"&t", "exception"}, {"&exd", "boom"}, {"&exf", "1"}},
       ".h"},
      {"item",
       ZORDictionaryBuilder::createItemWithTransactionId("T1", "Pen", "SKU", "Office", 9.99, 2,
                                                         "EUR"),
       {{"&t", "item"},
        {"&ti", "T1"},
        {"&in", "Pen"},
        {"&ic", "SKU"},
        {"&iv", "Office"},
        {"&ip", "9.99"},
        {"&iq", "2"},
        {"&cu", "EUR"}},
       ".z"},
      {"social",
       ZORDictionaryBuilder::createSocialWithNetwork("net", "like", null),
       {{"&t", "social"}, {"&sn", "net"}, {"&sa", "like"}, {"&st", null}},
       ".k"},
      {"timing",
       ZORDictionaryBuilder::createTimingWithCategory("load", 1500, "img", "l"),
       {{"&t", "timing"}, {"&utc", "load"}, {"&utv", "img"}, {"&utt", "1500"}, {"&utl", "l"}},
       ".j"},
      {"transaction",
       ZORDictionaryBuilder::createTransactionWithId("T1", "shop", 10.5, 0.5, "not a number",
                                                     "USD"),
       {{"&t", "transaction"},
        {"&ti", "T1"},
        {"&ta", "shop"},
        {"&tr", "10.5"},
        {"&tt", "0.5"},
        {"&ts", null},
        {"&cu", "USD"}},
       ".g"},
  };
  // The constructors above ran in order; each reported its own code.
  EXPECT_EQ(ZORUsageTracker::getUsageSequence(), ".-9yhzkjg");
  // Whole dictionaries are compared, so an extra key fails as well as a wrong value. The
  // transaction's shipping text does not parse as a number and must come out as a null &ts.
  for (const auto& c : cases) EXPECT_EQ(c.builder.build(), c.fields) << c.what;
}

TEST_F(ZORDictionaryBuilderTest, EcommerceRecordsBuildTheirIndexedFields) {
  ZOREcommerceProduct pen;
  pen.setId("P1").setName("Pen").setPrice(9.99).setQuantity(2).setCustomDimension(4, "blue");
  ZOREcommerceProduct ink;
  ink.setBrand("Acme");
  ZOREcommercePromotion promo;
  promo.setCreative("banner").setPosition(null);
  ZOREcommerceProductAction first, second;
  first.setAction("detail");
  second.setAction("purchase").setTransactionId("T9").setRevenue(12);

  ZORDictionaryBuilder b = ZORDictionaryBuilder::createEventWithCategory("shop", "buy", "x", 1);
  // The value comes first and the key second. This plants a &ti that collides with the purchase's
  // transaction id.
  b.set("T0", "&ti");
  // A builder holds one product action, so the second call replaces "detail" with "purchase".
  b.setProductAction(first).setProductAction(second);
  // Products are numbered from 1 in the order they are added: pen fills &pr1 and ink &pr2.
  b.addProduct(pen).addProduct(ink).addPromotion(promo);
  // Lists are numbered by first use and products count from 1 within their list, so ink becomes
  // &il1pi1 and the pen added next to the same list &il1pi2.
  b.addProductImpression(ink, "search", "engine");
  b.addProductImpression(pen, "search", "other source");  // keeps the first source
  b.addProductImpression(pen, null, null);                // the list named ""
  os::Dictionary hit = b.build();
  EXPECT_EQ(hit["&pa"], Value("purchase"));
  EXPECT_EQ(hit["&ti"], Value("T9"));  // the action's wins
  EXPECT_EQ(hit["&tr"], Value("12"));
  EXPECT_EQ(hit["&pr1id"], Value("P1"));
  EXPECT_EQ(hit["&pr1pr"], Value("9.99"));
  EXPECT_EQ(hit["&pr1qt"], Value("2"));
  EXPECT_EQ(hit["&pr1cd4"], Value("blue"));
  EXPECT_EQ(hit["&pr2br"], Value("Acme"));
  EXPECT_EQ(hit["&promo1cr"], Value("banner"));
  // Reading through at requires the key to exist, so this tells a position kept as null from one
  // that was never written.
  EXPECT_TRUE(hit.at("&promo1ps").isNull());
  EXPECT_EQ(hit["&il1nm"], Value("search"));
  EXPECT_EQ(hit["&il1ls"], Value("engine"));
  EXPECT_EQ(hit["&il1pi1br"], Value("Acme"));
  EXPECT_EQ(hit["&il1pi2nm"], Value("Pen"));
  EXPECT_EQ(hit["&il2nm"], Value(""));
  // A null source leaves the key out altogether, unlike the null position above.
  EXPECT_FALSE(hit.count("&il2ls"));
  EXPECT_EQ(hit["&il2pi1id"], Value("P1"));

  EXPECT_EQ(ZORFields::contentGroupForIndex(1), "&cg1");
  // The field suffix may carry its own ampersand, which is dropped when the prefix goes on: "&br"
  // at index 2 gives "&pr2br".
  EXPECT_EQ(ZOREcommerceFields::productFieldForIndex(2, "&br"), "&pr2br");
  EXPECT_EQ(ZOREcommerceFields::productImpressionForList("&il1", 3, "nm"), "&il1pi3nm");
  EXPECT_EQ(ZOREcommerceFields::promotionForIndex(1, "cr"), "&promo1cr");
}

TEST_F(ZORDictionaryBuilderTest, CampaignUrlsSetAllElevenFieldsAndTypeMistakesAreLogged) {
  ZORDictionaryBuilder b;
  b.setCampaignParametersFromUrl(
      "myapp://open?utm_source=news%20letter&utm_campaign=spring&gclid=G1&unrelated=1");
  os::Dictionary hit = b.build();
  // Three parameters match and the eight missing ones are written as nulls, which makes 11;
  // "unrelated" adds nothing.
  EXPECT_EQ(hit.size(), 11u);
  EXPECT_EQ(hit["&cs"], Value("news letter"));
  EXPECT_EQ(hit["&cn"], Value("spring"));
  EXPECT_EQ(hit["&gclid"], Value("G1"));
  for (const char* absent : {"&cm", "&ck", "&cc", "&ci", "&dclid", "&gmob_t", "&aclid", "&anid"}) {
    EXPECT_TRUE(hit.at(absent).isNull()) << absent;
  }
  // No query part: the whole text is the query.
  ZORDictionaryBuilder bare;
  bare.setCampaignParametersFromUrl("utm_medium=email");
  EXPECT_EQ(bare.build()["&cm"], Value("email"));

  ZORDictionaryBuilder c;
  // The number 5 is refused and logged because setAll takes text or null, yet the valid "&a"
  // beside it is still stored.
  c.set(null, "&el").setAll({{"&a", "x"}, {"&b", 5}, {"&c", null}});
  EXPECT_EQ(c.get("&a"), "x");
  EXPECT_FALSE(c.get("&el"));       // explicit null: no message
  EXPECT_FALSE(c.get("&missing"));  // logged
  EXPECT_FALSE(c.build().count("&b"));
  c.set("v", "");
  EXPECT_EQ(logger_->count("Unexpected value type: NSNumber"), 1u);
  EXPECT_EQ(logger_->count("Unexpected type in Builder: (null)"), 1u);
  EXPECT_EQ(logger_->count("nil key not allowed in setString"), 1u);
  EXPECT_EQ(logger_->count("Unexpected type in Builder"), 1u);
}

}  // namespace
