/*
 * Checks how typed values are made from loose objects, compared and read back, and how user
 * attributes built on them are accepted, refused and encoded. Tests that expect refusal codes
 * create a MonitorLines first; reading codes() also empties it, so a later list holds only what
 * came after the previous read. Encoded attributes are read back by protoc, which keeps the
 * expected text independent of the encoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "measurement/store/APMUserAttribute.h"
#include "measurement/store/APMValue.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

TEST(APMValueTest, ConversionKeepsTheKindOfTheNumber) {
  measurement_test::MonitorLines lines;
  auto given = APMValue::initWithString(APMObject("x"));
  // An object that already wraps an APMValue comes back as the same instance; pointers are
  // compared, so an equal copy would fail.
  EXPECT_EQ(given.get(), APMValue::valueFromObject(APMObject(given)).get());
  struct Case {
    const char* what;
    APMObject object;
    int64_t type;
    std::string description;
  } cases[] = {
      {"integer 3", APMObject(os::Value(3)), APMValue::kInt64, "3"},
      {"double 3.0", APMObject(os::Value(3.0)), APMValue::kDouble, "3"},
      {"double 2.5", APMObject(os::Value(2.5)), APMValue::kDouble, "2.5"},
      {"boolean yes", APMObject(os::Value(true)), APMValue::kInt64, "1"},
      {"unsigned", APMObject(os::Value(7u)), APMValue::kInt64, "7"},
      {"string", APMObject("text"), APMValue::kString, "text"},
  };
  for (const auto& c : cases) {
    auto value = APMValue::valueFromObject(c.object);
    ASSERT_TRUE(value) << c.what;
    // Integer 3 and double 3.0 share the description "3", so only the type check tells them apart.
    EXPECT_EQ(c.type, value->valueType()) << c.what;
    EXPECT_EQ(c.description, value->description()) << c.what;
  }
  EXPECT_TRUE(lines.codes().empty());

  // Refusals: nil, unsupported kinds, strings from nil or non-strings.
  EXPECT_FALSE(APMValue::valueFromObject(APMObject()));
  EXPECT_FALSE(APMValue::valueFromObject(APMObject(os::Value(os::Array{}))));
  EXPECT_FALSE(APMValue::initWithString(APMObject()));
  EXPECT_FALSE(APMValue::initWithString(APMObject(os::Value(1))));
  // One code per refusal, in call order: 35000 for the empty object, 35001 for the array, then
  // 35002 and 35003 for the two strings.
  EXPECT_EQ((std::vector<int>{35000, 35001, 35002, 35003}), lines.codes());
}

TEST(APMValueTest, NoConversionBetweenKinds) {
  auto three = APMValue::initWithInt64(3);
  auto threeDouble = APMValue::initWithDouble(3.0);
  auto text = APMValue::initWithString(APMObject("abc"));
  EXPECT_FALSE(three->isEqual(*threeDouble));
  EXPECT_TRUE(text->isEqual(*APMValue::initWithString(APMObject("abc"))));
  EXPECT_EQ(text->hash(), APMValue::initWithString(APMObject("abc"))->hash());
  EXPECT_TRUE(three->isEqual(*three->copy()));
  // Reading a value as another kind gives zero or nothing, not a conversion: the integer 3 read as
  // a double is 0.0.
  EXPECT_EQ(0, text->int64Value());
  EXPECT_EQ(0.0, three->doubleValue());
  EXPECT_FALSE(three->stringValue());
  EXPECT_EQ(3, three->int64Value());
  EXPECT_EQ(3.0, threeDouble->doubleValue());
  EXPECT_EQ("abc", text->stringValue());
  // The designated form stores what it is given.
  auto odd = APMValue::initWithValueType(APMValue::kString, os::Value(5));
  // Tag and content can disagree: isString() goes by the tag, while stringValue() finds no string
  // in the number 5.
  EXPECT_TRUE(odd->isString());
  EXPECT_FALSE(odd->stringValue());
}

TEST(APMValueTest, UserAttributeRulesAndUploadMessage) {
  measurement_test::MonitorLines lines;
  auto longText = APMValue::initWithString(APMObject(std::string(200, 'u')));
  EXPECT_TRUE(APMUserAttribute::initWithOrigin("app", "_id", longText, 1));
  // Text, origin and time match the line above, so the name alone makes the difference.
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "_ui", longText, 1));
  EXPECT_FALSE(
      APMUserAttribute::initWithOrigin("app", "plan", APMValue::initWithString(APMObject("")), 1));
  EXPECT_TRUE(APMUserAttribute::initWithOrigin("app", "plan", APMValue::initWithInt64(0), 1));
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "a b", APMValue::initWithInt64(0), 1));
  // Three refusals leave two codes, so a refusal can be silent.
  EXPECT_EQ((std::vector<int>{13000, 13002}), lines.codes());

  // Milliseconds are cut toward zero: -1.0009 s is -1000.9 ms and becomes -1000, where rounding
  // down would give -1001. A time of 0 must still be written.
  struct Case {
    double seconds;
    const char* expected;
  } times[] = {{1.5, "1500"}, {1.0009, "1000"}, {-1.0009, "-1000"}, {0, "0"}};
  for (const auto& t : times) {
    auto property =
        APMUserAttribute::initWithOrigin("auto", "_fot", APMValue::initWithDouble(2.25), t.seconds);
    ASSERT_TRUE(property);
    EXPECT_EQ(std::string("set_timestamp_millis: ") + t.expected +
                  "\nname: \"_fot\"\ndouble_value: 2.25\n",
              measurement_test::judge(measurement_test::encoded(*property->protoUserAttribute()),
                                      "UserAttribute"));
  }
  auto named = APMUserAttribute::initWithOrigin("app", "plan",
                                                APMValue::initWithString(APMObject("gold")), 2);
  EXPECT_EQ("set_timestamp_millis: 2000\nname: \"plan\"\nstring_value: \"gold\"\n",
            measurement_test::judge(measurement_test::encoded(*named->protoUserAttribute()),
                                    "UserAttribute"));
  EXPECT_TRUE(named->isPublic());
  EXPECT_EQ("app", named->origin());
  EXPECT_FALSE(
      APMUserAttribute::initWithOrigin("a", "_fot", APMValue::initWithInt64(1), 1)->isPublic());

  // A set time with no 64-bit millisecond value is refused.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -9.3e15}) {
    // A signed 64-bit count ends near 9.223e18: -9.3e15 s is -9.3e18 ms and falls outside, while
    // 9.2e15 s, accepted below, fits.
    EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "plan", APMValue::initWithInt64(1), bad))
        << bad;
  }
  EXPECT_EQ((std::vector<int>{35004, 35004, 35004, 35004}), lines.codes());
  EXPECT_TRUE(APMUserAttribute::initWithOrigin("app", "plan", APMValue::initWithInt64(1), 9.2e15));
}

}  // namespace
