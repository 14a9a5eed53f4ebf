/*
 * Pins down how Value compares, converts, looks up and prints its contents. The rule running
 * through it is that a lossy or impossible request has a defined answer: unequal, saturated, the
 * caller's fallback, or null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "os/foundation/Value.h"

namespace os {
namespace {

TEST(ValueTest, NumbersCompareByValueBooleansDoNot) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // The large numbers sit where conversion to double would lie: 2^53 + 1 rounds to 2^53, and the
  // int64_t maximum to 2^63, so mixed comparisons must be exact. Likewise -1 cast to unsigned
  // would equal the uint64_t maximum.
  const Case cases[] = {
      {Value(1), Value(1u), true},
      {Value(1), Value(1.0), true},
      {Value(-1), Value(std::numeric_limits<uint64_t>::max()), false},
      {Value(std::numeric_limits<int64_t>::max()), Value(9223372036854775808.0), false},
      {Value(std::numeric_limits<uint64_t>::max()), Value(18446744073709551616.0), false},
      {Value(int64_t{1} << 53), Value(9007199254740992.0), true},
      {Value((int64_t{1} << 53) + 1), Value(9007199254740992.0), false},
      {Value(1), Value(1.5), false},
      {Value(true), Value(1), false},
      {Value(std::nan("")), Value(std::nan("")), false},
      {Value("1"), Value(1), false},
      {Value(Array{1, "a", nullptr}), Value(Array{1.0, "a", nullptr}), true},
      {Value(Dictionary{{"k", 2}}), Value(Dictionary{{"k", 2u}}), true},
      {Value(Dictionary{{"k", 2}}), Value(Dictionary{{"j", 2}}), false},
      {Value(Date{5}), Value(5.0), false},
  };
  // Checks both operand orders, since mixed types may take different paths.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.description() << " vs " << c.a.description();
  }
}

TEST(ValueTest, ConversionsSaturateAndParseStrings) {
  EXPECT_EQ(Value(1e30).asInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Value(-1e30).asInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value(-2.7).asInt64(), -2);
  // Negative numbers clamp to 0 instead of wrapping round.
  EXPECT_EQ(Value(-5).asUInt64(), 0u);
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).asInt64(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Value(" 42 ").asInt64(), 42);
  EXPECT_EQ(Value("18446744073709551615").asUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(Value("2.5").asDouble(), 2.5);
  // Trailing text makes the whole string unusable, so the fallback is returned rather than 12.
  EXPECT_EQ(Value("12abc").asInt64(7), 7);
  EXPECT_EQ(Value(std::nan("")).asInt64(7), 7);
  EXPECT_TRUE(Value("YES").asBool());
  EXPECT_TRUE(Value("true").asBool());
  // "0" is recognised as false and overrides the fallback, whereas "maybe" below is not and yields
  // it.
  EXPECT_FALSE(Value("0").asBool(true));
  EXPECT_TRUE(Value("maybe").asBool(true));
  EXPECT_EQ(Value(Data{1}).asString("fb"), "fb");
}

TEST(ValueTest, LookupAnswersSharedNullWhenAbsent) {
  Value v(Dictionary{{"a", Array{1, 2}}});
  EXPECT_EQ(v["a"][1], Value(2));
  EXPECT_TRUE(v["a"][2].isNull());
  // Lookups on null give null again, so chains need no check at each step.
  EXPECT_TRUE(v["missing"]["deeper"].isNull());
  EXPECT_TRUE(Value(3)["a"].isNull());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v["a"].size(), 2u);
  // Unlike operator[], find() tells an absent key by a null pointer.
  EXPECT_EQ(v.find("b"), nullptr);
}

TEST(ValueTest, Description) {
  Value v(Dictionary{{"d", Data{0xab, 0x01}},
                     {"t", Date{0.5}},
                     {"s", "q\"\n"},
                     {"a", Array{nullptr, true, 0.1, -3}}});
  // Keys print in sorted order, not in the order given above.
  EXPECT_EQ(
      v.description(),
      R"({"a": [null, true, 0.1, -3], "d": <ab01>, "s": "q\"\n", "t": 1970-01-01T00:00:00.500Z})");
}

}  // namespace
}  // namespace os
