/*
 * Checks the JSON reader and writer against fixed texts, against each other and against Python's
 * json module. Reading and writing report failure through an error pointer, with a null value or
 * an empty string as the result, so the tests look at both. The Python tests write a file under a
 * temporary container root and pass its path to a script that prints ok when its assertions hold.
 * Object members come out in key order, whatever order they were given in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "PythonJudge.h"
#include "os/foundation/JSON.h"

namespace os {
namespace {

TEST(JSONTest, ParsesExactTypes) {
  ErrorPtr error;
  // Whole numbers up to 9223372036854775807 are Integer, from there to 18446744073709551615
  // Unsigned, and one more falls to Double. A point or an exponent makes a Double even when the
  // value is whole, as in 1.0 and 1e2.
  Value v = JSON::parse(
      R"({"min":-9223372036854775808,"max":9223372036854775807,"umax":18446744073709551615,)"
      R"("big":18446744073709551616,"f":1.0,"e":1e2,"t":true,"n":null,"s":"\u00e9\ud83d\ude00"})",
      {}, &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(v["min"].type(), Value::Type::Integer);
  EXPECT_EQ(v["min"].asInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v["max"].type(), Value::Type::Integer);
  EXPECT_EQ(v["max"].asInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v["umax"].type(), Value::Type::Unsigned);
  EXPECT_EQ(v["umax"].asUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v["big"].type(), Value::Type::Double);
  EXPECT_EQ(v["f"].type(), Value::Type::Double);
  EXPECT_EQ(v["e"].type(), Value::Type::Double);
  EXPECT_EQ(v["t"].type(), Value::Type::Boolean);
  EXPECT_TRUE(v["n"].isNull());
  EXPECT_NE(v.find("n"), nullptr);
  EXPECT_EQ(v["s"].asString(), "\xC3\xA9\xF0\x9F\x98\x80");
}

// Members in any order, and a repeated key, whose last value counts.
TEST(JSONTest, MembersOutOfOrderAndRepeatedKeys) {
  ErrorPtr error;
  Value v = JSON::parse(R"({"m":1,"b":{"y":2,"x":3},"z":4,"b2":5,"a":6,"m":7,"a":8})", {}, &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(v,
            Value(Dictionary{
                {"a", 8}, {"b", Dictionary{{"x", 3}, {"y", 2}}}, {"b2", 5}, {"m", 7}, {"z", 4}}));
  std::vector<std::string> keys;
  for (const auto& [k, e] : *v.getDictionary()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "b2", "m", "z"}));
}

TEST(JSONTest, ErrorsAreCocoa3840) {
  struct Case {
    std::string text;
    bool fragments;
  };
  // Blank text stays an error even with fragments allowed, since it holds no value. The 600 nested
  // arrays are well formed and are refused for their depth alone.
  const Case cases[] = {
      {"", false},
      {"   ", true},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"[1] [2]", false},
      {"[01]", false},
      {"[NaN]", false},
      {"[1e999]", false},  // out of range for a double
      {"[\"\\ud800\"]", false},
      {"[\"\xff\"]", false},
      {"[\"a\nb\"]", false},
      {"42", false},
      {"\"s\"", false},
      {"null", false},
      {std::string(600, '[') + std::string(600, ']'), false},
  };
  for (const auto& c : cases) {
    ErrorPtr error;
    Value v = JSON::parse(c.text, JSONReadOptions{c.fragments}, &error);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain") << c.text;
    EXPECT_EQ(error->code, 3840) << c.text;
    EXPECT_FALSE(error->localizedDescription().empty());
    EXPECT_TRUE(error->userInfo.count("NSDebugDescription")) << c.text;
    EXPECT_TRUE(v.isNull());
  }
}

TEST(JSONTest, FragmentsOnlyWhenAllowed) {
  ErrorPtr error;
  EXPECT_EQ(JSON::parse("42", JSONReadOptions{true}, &error), Value(42));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(JSON::parse(" \"x\" ", JSONReadOptions{true}, &error), Value("x"));
  // A parsed null looks like the result of a failure, so only the error tells them apart.
  JSON::parse("null", JSONReadOptions{true}, &error);
  EXPECT_EQ(error, nullptr);

  EXPECT_EQ(JSON::write(Value(3), {}, &error), "");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 3840);
  EXPECT_EQ(JSON::write(Value(3), JSONWriteOptions{.fragmentsAllowed = true}, &error), "3");
  // The failed write above had set this variable, so a success must clear it.
  EXPECT_EQ(error, nullptr);
}

TEST(JSONTest, WriteRefusesNonJSONValues) {
  // JSON has no form for infinities, NaN, raw data or dates, and a lone \xC3 is the start of a
  // two-byte UTF-8 character without its second byte.
  const Value bad[] = {
      Value(Array{std::nan("")}),
      Value(Array{std::numeric_limits<double>::infinity()}),
      Value(Dictionary{{"x", -std::numeric_limits<double>::infinity()}}),
      Value(Array{Data{1}}),
      Value(Array{Date{1}}),
      Value(Array{"\xC3"}),
      Value(Dictionary{{"\xFF", 1}}),
  };
  for (const Value& v : bad) {
    ErrorPtr error;
    EXPECT_EQ(JSON::write(v, {}, &error), "") << v.description();
    ASSERT_NE(error, nullptr) << v.description();
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
    EXPECT_FALSE(JSON::isValidJSONObject(v));
  }
  EXPECT_TRUE(JSON::isValidJSONObject(Value(Array{1, "a", nullptr})));
}

TEST(JSONTest, DoublesAreShortestAndRoundTrip) {
  struct Case {
    double d;
    const char* text;
  };
  // Each text is the shortest that reads back to the same double. 1.0 loses its point and so reads
  // back as an integer; asDouble in the random check below compares the number whatever type it
  // was read as.
  const Case cases[] = {{0.1, "0.1"},
                        {1.0, "1"},
                        {-0.5, "-0.5"},
                        {1e21, "1e+21"},
                        {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : cases) {
    EXPECT_EQ(JSON::write(Value(Array{c.d})), std::string("[") + c.text + "]");
  }
  // The fixed seed gives the same bit patterns on each run. Random bits spread over the whole
  // range of exponents; those that form NaN or infinity are skipped because write refuses them.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = JSON::write(Value(Array{d}));
    Value back = JSON::parse(text);
    ASSERT_EQ(back[size_t{0}].asDouble(), d) << text;
  }
}

TEST(JSONTest, RoundTripAndPrettyForm) {
  // The lowest 64-bit value is built by subtraction, since 9223372036854775808 doesn't fit a
  // signed literal before the minus is applied.
  Value v(Dictionary{{"b", Array{true, false, nullptr, -9223372036854775807LL - 1,
                                 18446744073709551615ULL, 2.5, "x"}},
                     {"a", Dictionary{{"q", "\"\\/\b\f\n\r\t\x01 \xE2\x82\xAC"}}},
                     {"e", Array{}},
                     {"o", Dictionary{}}});
  std::string compact = JSON::write(v);
  EXPECT_EQ(JSON::parse(compact), v);
  EXPECT_EQ(compact,
            R"({"a":{"q":"\"\\/\b\f\n\r\t\u0001 €"},"b":[true,false,null,-9223372036854775808,)"
            R"(18446744073709551615,2.5,"x"],"e":[],"o":{}})");
  std::string pretty =
      JSON::write(Value(Dictionary{{"k", Array{1, 2}}}), JSONWriteOptions{.prettyPrinted = true});
  EXPECT_EQ(pretty, "{\n  \"k\" : [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(JSON::parse(JSON::write(v, JSONWriteOptions{.prettyPrinted = true})), v);
}

TEST(JSONTest, PythonReadsWhatWeWriteExactly) {
  Container::useTemporaryRoot();
  Value v(Dictionary{{"i", -9223372036854775807LL - 1},
                     {"u", 18446744073709551615ULL},
                     {"d", 0.1},
                     {"s", "\xF0\x9F\x98\x80\"\x01"},
                     {"n", nullptr},
                     {"a", Array{true, 1e300}}});
  std::string path = Container::tmp() + "/v.json";
  ASSERT_TRUE(FileManager::writeAtomically(path, JSON::write(v)));
  // Python's integers have no size limit, so -2**63 and 2**64 - 1 are compared exactly. True
  // equals 1 in Python, so the type is checked apart.
  auto r = testing::runPython(R"(
import json, sys
v = json.load(open(sys.argv[1], encoding='utf-8'))
assert v == {"i": -2**63, "u": 2**64 - 1, "d": 0.1, "s": "\U0001F600\"\x01", "n": None,
             "a": [True, 1e300]}, v
assert type(v["a"][0]) is bool
print("ok")
)",
                              {path});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.status, 0);
}

// Each ASCII character, the zero byte included, alone and between other
// text, is escaped (or not) byte for byte as Python's writer does it.
TEST(JSONTest, EveryASCIICharacterIsWrittenAsPythonWritesIt) {
  Container::useTemporaryRoot();
  Array strings;
  for (int c = 0; c < 0x80; ++c) {
    // Built from a count and a character, since a C string would end at the zero byte.
    const std::string one(1, static_cast<char>(c));
    strings.push_back(one);
    // The character stands after plain text, after a two-byte character and twice in a row, so the
    // joins between escaped and unescaped text are covered.
    strings.push_back("ab" + one + "\xC3\xA9" + one + one + "z");
  }
  const std::string path = Container::tmp() + "/ascii.json";
  ASSERT_TRUE(FileManager::writeAtomically(path, JSON::write(Value(strings))));
  auto r = testing::runPython(R"(
import json, sys
raw = open(sys.argv[1], 'rb').read()
expected = []
for c in range(0x80):
    expected += [chr(c), "ab" + chr(c) + "\u00e9" + chr(c) * 2 + "z"]
text = json.dumps(expected, ensure_ascii=False, separators=(',', ':'))
assert raw == text.encode('utf-8'), (raw, text)
print("ok")
)",
                              {path});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace os

TEST(JSONTest, AppendWritesAfterTheTextThereAsWriteWould) {
  const os::Value value(os::Dictionary{{"b", 1.5}, {"a", os::Array{true, "x\n"}}});
  std::string out = "head:";
  ASSERT_TRUE(os::JSON::append(out, value));
  // Comparing with write and with a literal text catches a change the two functions share.
  EXPECT_EQ(out, "head:" + os::JSON::write(value));
  EXPECT_EQ(out, "head:{\"a\":[true,\"x\\n\"],\"b\":1.5}");
  // A refused value says so with write()'s error.
  os::ErrorPtr error;
  std::string refused = "head:";
  EXPECT_FALSE(
      os::JSON::append(refused, os::Value(os::Dictionary{{"d", os::Date{1.0}}}), {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, os::kJSONErrorCode);
  // rfind at position 0 tests for a prefix: the earlier text survives a refusal, while what may
  // follow it is left open.
  EXPECT_EQ(refused.rfind("head:", 0), 0u);
  // A fragment only when allowed.
  std::string fragment;
  EXPECT_FALSE(os::JSON::append(fragment, os::Value(7)));
  EXPECT_TRUE(os::JSON::append(fragment, os::Value(7), {.fragmentsAllowed = true}));
  EXPECT_EQ(fragment, "7");
}
