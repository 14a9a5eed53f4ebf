/*
 * Checks the byte, digest, URL query and UTF-32 helpers, mostly through tables of input and
 * expected result. Digests and query strings are also handed to Python, so that the helpers are
 * not judged only by each other. The tables concentrate on malformed input: broken percent
 * escapes, bytes that are not UTF-8, empty pairs and buffers that are too short.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "measurement/runtime/APMDataUtil.h"
#include "tests/support/ExternalTool.h"

namespace {

// The last eight bytes are read as a big-endian number: 01 02 03 gives 1*65536 + 2*256 + 3 =
// 66051. Shorter data counts as if padded with zeros in front, and the leading FF of the nine-byte
// case is dropped.
TEST(APMDataUtilTest, LeastSignificantBits) {
  struct Case {
    os::Data data;
    uint64_t value;
  } cases[] = {
      {{}, 0},
      {{0x01, 0x02, 0x03}, 66051},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0, 0x01}, 1},
      {{0x80, 0, 0, 0, 0, 0, 0, 0x01}, 0x8000000000000001ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(apm_64LeastSignificantBits(c.data), c.value);
}

TEST(APMDataUtilTest, DigestsAgreeWithAnIndependentJudge) {
  const std::string text = "measurement \xC3\xA9t\xC3\xA9";
  morvi_test::ToolResult r =
      morvi_test::runTool({"/usr/bin/python3", "-c",
                           "import hashlib,sys; d=hashlib.md5(sys.stdin.buffer.read()).digest();"
                           "print(d.hex()); print(int.from_bytes(d[8:],'big',signed=True))"},
                          text);
  ASSERT_EQ(r.exitCode(), 0) << r.output;
  // The tool prints 32 hex digits and a newline, so the signed number made from the digest's last
  // eight bytes starts at index 33.
  const std::string hex = r.output.substr(0, 32);
  const int64_t low = std::stoll(r.output.substr(33));
  EXPECT_EQ(apm_MD5String(text), hex);
  EXPECT_EQ(apm_64LSBMD5(os::Data(text.begin(), text.end())), low);
  EXPECT_EQ(apm_MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(apm_MD5String("\xC3("), std::nullopt);  // not UTF-8
}

// The first of two equal keys wins, so a=1&a=2 gives 1. A key without "=" gets an empty value,
// empty pairs are skipped, and only the first "=" splits. A key or value that cannot be unescaped
// becomes empty, while its pair stays.
TEST(APMDataUtilTest, QueryStringParsing) {
  struct Case {
    const char* text;
    os::Dictionary expected;
  } cases[] = {
      {"a=1&a=2&b", {{"a", os::Value("1")}, {"b", os::Value("")}}},
      {"", {}},
      {"&&x=1&&", {{"x", os::Value("1")}}},
      {"k=a+b%20c", {{"k", os::Value("a b c")}}},
      {"k=v=w", {{"k", os::Value("v=w")}}},
      {"%zz=1&ok=%41", {{"", os::Value("1")}, {"ok", os::Value("A")}}},
      {"e=%E2%82%AC&bad=%E2%82", {{"e", os::Value("\xE2\x82\xAC")}, {"bad", os::Value("")}}},
      {"=v", {{"", os::Value("v")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(c.text), c.expected);
  }
}

// A plus turns into a space. A cut-off or non-hex escape gives no value, and so does %FF, which
// decodes to a byte that is not UTF-8; empty text is valid and stays empty.
TEST(APMDataUtilTest, Unescaping) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"a+b%20c", "a b c"},  {"%2B", "+"},           {"100%", std::nullopt}, {"%4", std::nullopt},
      {"%g0", std::nullopt}, {"%C3%A9", "\xC3\xA9"}, {"%FF", std::nullopt},  {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apm_stringByUnescapingFromURLArgument(c.text), c.expected);
  }
}

TEST(APMDataUtilTest, QueryStringRoundTripsThroughTheParser) {
  const os::Dictionary d{{"app id", os::Value("1:2&x=3")},
                         {"n", os::Value(42)},
                         {"plus+sign", os::Value("50%")},
                         {"\xC3\xA9", os::Value("~._-")}};
  const std::string query = apm_queryString(d);
  // Spaces are written as %20 and a literal plus as %2B, because the parser would read a bare plus
  // as a space.
  EXPECT_EQ(query, "app%20id=1%3A2%26x%3D3&n=42&plus%2Bsign=50%25&%C3%A9=~._-");
  os::Dictionary expected;
  // Query text carries no types, so the number 42 comes back as the string "42".
  for (const auto& [k, v] : d) expected[k] = os::Value(v.isString() ? v.asString() : "42");
  EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(query), expected);
  // An independent reader agrees.
  auto r = morvi_test::runTool({"/usr/bin/python3", "-c",
                                "import sys,urllib.parse,json;"
                                "print(json.dumps(dict(urllib.parse.parse_qsl(sys.stdin.read()))"
                                ",sort_keys=True))"},
                               query);
  EXPECT_EQ(r.output,
            "{\"app id\": \"1:2&x=3\", \"n\": \"42\", \"plus+sign\": \"50%\", \"\\u00e9\": "
            "\"~._-\"}\n");
}

// Lengths count code points, neither bytes nor letters as seen: e with a combining accent is 2.
TEST(APMDataUtilTest, UTF32Lengths) {
  struct Case {
    const char* text;
    size_t length;
  } cases[] = {
      {"", 0},
      {"event_name", 10},
      {"\xC3\xA9t\xC3\xA9", 3},  // two-byte letters
      {"\xE2\x82\xAC", 1},       // a three-byte sign
      {"\xF0\x9F\x98\x80", 1},   // outside the basic plane: one, not two
      {"e\xCC\x81", 2},          // a combining mark counts on its own
      {"\xFF", 1},               // an invalid byte counts as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apm_UTF32Length(c.text), c.length);
  }
}

TEST(APMDataUtilTest, UTF32BytesAreLittleEndianAndBounded) {
  const std::string text = "a\xF0\x9F\x98\x80";
  unsigned char buffer[8] = {};
  ASSERT_TRUE(apm_getUTF32Bytes(text, buffer, sizeof buffer));
  // Four bytes for each code point, lowest first: U+1F600 becomes 00 F6 01 00.
  const unsigned char expected[8] = {0x61, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
  // Six bytes hold the first code point and half of the second. The call fails, yet the complete
  // first one has been written.
  unsigned char small[6] = {};
  EXPECT_FALSE(apm_getUTF32Bytes(text, small, sizeof small));
  EXPECT_EQ(small[0], 0x61);
  EXPECT_EQ(small[4], 0);  // no partial code point
}

TEST(APMDataUtilTest, RandomInt64Varies) {
  const int64_t a = APMNumericUtil::randomInt64();
  const int64_t b = APMNumericUtil::randomInt64();
  const int64_t c = APMNumericUtil::randomInt64();
  // Two equal draws in a row are tolerated; only three equal ones fail.
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
