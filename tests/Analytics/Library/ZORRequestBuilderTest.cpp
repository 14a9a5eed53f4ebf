/*
 * Pins down how a hit becomes request text: escaping first, then the hit's line, its shortening to
 * a byte limit, the HTTP request and the compressed body. A hit is a dictionary with a timestamp
 * and parameters; the builder writes it as one line, and finished lines travel in a GET's URL or a
 * POST's body. Python reads back a hit line and the POST bodies, so a mistake shared by this
 * library's own encoder and decoder would still show. The line tests hold a virtual clock, because
 * a queue time is the clock's time less the hit's timestamp.
 */
#include <gtest/gtest.h>

#include <map>

#include "Analytics/Library/ZORCompressionUtil.h"
#include "Analytics/Library/ZORRequestBuilder.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"
#include "tests/support/PercentEncodingTable.h"

namespace {

using tracker_test::pythonDecodeLines;

class ZORRequestBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { tracker_test::freshEnvironment(&root_); }
  std::string root_;
};

// Each byte alone: letters, digits and -._~' stay, a space is '+', a byte
// that is not UTF-8 on its own is read as U+FFFD first, the rest is %XX.
TEST(ZORStringUtilTest, EscapingOfEveryByte) {
  // The table splits the bytes in two: `kept` holds those that came back unchanged, and `other`
  // maps each remaining byte to the text it turned into.
  auto table = testsupport::percentEncodingTable(
      [](std::string_view text) { return ZORStringUtil::percentEncode(text); });
  EXPECT_EQ(table.kept,
            testsupport::bytesInOrder(std::string(testsupport::kAlphanumerics) + "-._~'"));
  std::map<int, std::string> other{{' ', "+"}};
  for (int b = 0x80; b < 0x100; ++b) other[b] = "%EF%BF%BD";
  EXPECT_EQ(table.other, other);
}

TEST(ZORStringUtilTest, EscapingAndNumberTexts) {
  struct Case {
    std::string in, out;
  };
  const Case escapes[] = {
      {"a b&c", "a+b%26c"},
      {"-._~'", "-._~'"},
      {":/?#[]@!$&()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%28%29%2A%2B%2C%3B%3D"},
      {"\"%<>\\^{|}`", "%22%25%3C%3E%5C%5E%7B%7C%7D%60"},
      {"\n\t", "%0A%09"},
      {"é€😀", "%C3%A9%E2%82%AC%F0%9F%98%80"},
  };
  for (const auto& c : escapes) {
    EXPECT_EQ(ZORStringUtil::percentEncode(c.in), c.out) << c.in;
    // Decoding has to undo encoding exactly: '+' reads as a space, which works only because a
    // literal plus is written as %2B.
    EXPECT_EQ(ZORStringUtil::percentDecode(c.out), c.in) << c.out;
  }
  EXPECT_EQ(ZORStringUtil::decimalString(2.5, 3), "2.5");
  EXPECT_EQ(ZORStringUtil::decimalString(2.0, 3), "2");
  // -0.125 is exact in binary, so this is a true tie at two places, and it must end at -0.12, not
  // -0.13.
  EXPECT_EQ(ZORStringUtil::decimalString(-0.125, 2), "-0.12");
  EXPECT_EQ(ZORStringUtil::currencyMicrosString(1500000), "1.5");
  // Below one unit no zero is written before the point, unlike in decimalString.
  EXPECT_EQ(ZORStringUtil::currencyMicrosString(-500000), "-.5");
  EXPECT_EQ(ZORStringUtil::currencyMicrosString(3000000), "3");
  // The smallest int64 has no positive counterpart, so code that negates the value before
  // splitting off the six decimals would overflow here.
  EXPECT_EQ(ZORStringUtil::currencyMicrosString(INT64_MIN), "-9223372036854.775808");
  EXPECT_EQ(ZORStringUtil::urlParams("http://x/y?"), "");
  // Only the first '?' starts the parameters; a later one is part of a value.
  EXPECT_EQ(ZORStringUtil::urlParams("http://x/y?a=1?b"), "a=1?b");
  EXPECT_EQ(ZORStringUtil::trim(" \t\nname\r\n"), "name");
  // A later "a" replaces the earlier one, a name without '=' gets an empty value, only the first
  // '=' splits, and a pair with a broken escape is dropped. "%20+" gives two spaces, one from each
  // form.
  EXPECT_EQ(ZORStringUtil::decodeParametersFromQuery("a=1&b&c=x=y&a=2&bad=%zz&d=%20+"),
            (os::Dictionary{{"a", "2"}, {"b", ""}, {"c", "x=y"}, {"d", "  "}}));
  EXPECT_EQ(ZORStringUtil::decodeParametersFromUrl("myapp://open?utm_source=s"),
            (os::Dictionary{{"utm_source", "s"}}));
  // A URL without parameters gives an empty dictionary, while text that is no URL gives no value,
  // so callers can tell the two apart.
  EXPECT_EQ(ZORStringUtil::decodeParametersFromUrl("https://x/"), os::Dictionary{});
  EXPECT_FALSE(ZORStringUtil::decodeParametersFromUrl("not a url"));
}

// Only names that begin with '&' reach the line, so useSecure and zorVersion stay behind, and so
// does &ev, whose value is null. An empty text is still sent, and the number 7 is written as text.
TEST_F(ZORRequestBuilderTest, LinesCarrySentFieldsOnlyWithTimesAndCacheBusterLast) {
  os::dispatch::VirtualTime clock(1700000000.0);
  ZORRequestBuilder builder;
  os::Dictionary parameters{{"&t", "event"},      {"&ec", "a b&c"},
                            {"&cd1", "screen"},   {"&el", ""},
                            {"&ev", os::Value()}, {"&ni", 7},
                            {"&z", "123456789"},  {"&ul", "é"},
                            {"useSecure", "0"},   {"zorVersion", "3.17"},
                            {"&tid", "UA-1"}};
  os::Dictionary hit{{"timestamp", os::Date{1700000000.0 - 2.5}}, {"parameters", parameters}};
  const std::string line = builder.parametersForHit(hit);
  // The last three pairs, in this order.
  EXPECT_NE(line.find("&ht=1699999997500&qt=2500&z=123456789"), std::string::npos) << line;
  // "&z=123456789" is 12 characters long, so its last occurrence must start 12 before the end:
  // nothing may follow the cache buster.
  EXPECT_EQ(line.rfind("&z=123456789"), line.size() - 12);

  std::string decoded = pythonDecodeLines({line});
  EXPECT_NE(decoded.find("\"fields\": {\"cd1\": \"screen\", \"ec\": \"a b&c\", \"el\": \"\", "
                         "\"ht\": \"1699999997500\", \"ni\": \"7\", \"qt\": \"2500\", \"t\": "
                         "\"event\", \"tid\": \"UA-1\", \"ul\": \"\\u00e9\", \"z\": "
                         "\"123456789\"}"),
            std::string::npos)
      << decoded;
  EXPECT_NE(decoded.find("\"ht\", \"qt\", \"z\"]"), std::string::npos) << decoded;
  EXPECT_NE(line.find("&el&"), std::string::npos) << "an empty value is the bare name";

  // Under a millisecond old: no queue time.
  hit["timestamp"] = os::Date{1700000000.0 - 0.0004};
  // An age of 0.4 ms comes to 0 whole milliseconds, so the pair is omitted, and the hit's time is
  // cut down to ...999, not rounded up to the next second.
  const std::string fresh = builder.parametersForHit(hit);
  EXPECT_EQ(fresh.find("qt="), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("&ht=1699999999999&z=123456789"), std::string::npos) << fresh;
}

// A hit's line is made to fit a limit with room for its queue time: a long
// text keeps as much as fits, cut at a character, whatever its characters
// take escaped (1, 3, 6, 9 or 12 bytes, 9 for a byte that is not UTF-8); a
// parameter with a long name is left out, the text beside it kept; a limit
// smaller than the hit's time and cache buster leaves the hit as it came.
TEST_F(ZORRequestBuilderTest, FittingAHitKeepsAsMuchTextAsFitsCutAtACharacter) {
  // The clock stands still, so fitHit and parametersForHit work from the same queue time and the
  // measured length is the written one.
  os::dispatch::VirtualTime clock(1700000000.0);
  ZORRequestBuilder builder;
  const double monthAgo = 1700000000.0 - 2592000.0;  // a ten-digit queue time
  auto hitWith = [&](const std::string& name, const std::string& text) {
    return os::Dictionary{
        {"timestamp", os::Date{monthAgo}},
        {"parameters",
         os::Dictionary{
             {"&t", "event"}, {"&tid", "UA-1"}, {"&ni", 7}, {"&z", "123"}, {name, text}}}};
  };
  const std::string units[] = {"a",
                               " ",
                               "&",
                               "\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80",
                               "\xFF",
                               "a\xE2\x82\xAC \xF0\x9F\x98\x80&"};
  const uint64_t limit = 1000;
  for (const auto& unit : units) {
    // The trace shows the unit escaped, which keeps bytes that are not UTF-8 readable in a failure
    // message.
    SCOPED_TRACE(ZORStringUtil::percentEncode(unit));
    std::string text;
    while (text.size() < 20000) text += unit;
    os::Dictionary hit = hitWith("&el", text);
    ZORParameterChanges changes;
    ASSERT_TRUE(builder.fitHit(hit, limit, changes));
    EXPECT_FALSE(changes.empty());
    const std::string line = builder.parametersForHit(hit);
    EXPECT_LE(line.size(), limit);
    // The lower bound catches cutting too much: one character takes at most 12 bytes escaped,
    // which leaves 28 of the 40 for reserved room.
    EXPECT_GE(line.size(), limit - 40) << "no more was cut than the room and one character";
    const std::string kept = hit["parameters"]["&el"].asString();
    // The kept text is compared with the repaired text, not the raw one: each \xFF becomes the
    // three bytes of U+FFFD, so the raw text would be no match for it.
    const std::string valid = ZORStringUtil::validUTF8(text);
    EXPECT_LT(kept.size(), valid.size());
    EXPECT_EQ(valid.compare(0, kept.size(), kept), 0);
    EXPECT_TRUE(os::Strings::isValidUTF8(kept));
    // Values that did not need cutting keep their type; the number must not turn into text.
    EXPECT_EQ(hit["parameters"]["&ni"], os::Value(7));
    // Measured again, it fits as it is.
    ZORParameterChanges again;
    EXPECT_TRUE(builder.fitHit(hit, limit, again));
    EXPECT_TRUE(again.empty());
  }

  os::Dictionary named = hitWith("&cd" + std::string(2000, 'n'), "v");
  named["parameters"].getDictionary()->emplace("&el", std::string(600, 'e'));
  ZORParameterChanges changes;
  ASSERT_TRUE(builder.fitHit(named, limit, changes));
  // Six parameters went in. The name alone is over 2000 bytes, so no cut of its value could help,
  // and that one entry goes.
  EXPECT_EQ(named["parameters"].getDictionary()->size(), 5u);
  EXPECT_EQ(named["parameters"]["&el"].asString(), std::string(600, 'e'));
  EXPECT_LE(builder.parametersForHit(named).size(), limit);

  os::Dictionary tight = hitWith("&el", "some text");
  const os::Dictionary before = tight;
  ZORParameterChanges none;
  // The &ht, &qt and &z pairs alone take 17 + 14 + 6 = 37 bytes, more than 30, so cutting the text
  // cannot help.
  EXPECT_FALSE(builder.fitHit(tight, 30, none));
  EXPECT_EQ(tight, before);
  EXPECT_TRUE(none.empty());
}

TEST_F(ZORRequestBuilderTest, RequestsAndCompressedBodiesAsIndependentToolsReadThem) {
  ZORRequestBuilder builder;
  builder.setUserAgent("Agent/1");
  const std::string payload = "t=event&v=1&z=1\nt=screenview&v=1&z=2";
  auto get = builder.requestGetUrl("https://h/collect", payload);
  EXPECT_EQ(get.httpMethod, "GET");
  // The payload is appended as it stands, line break included; its values were escaped when the
  // lines were built.
  EXPECT_EQ(get.url, "https://h/collect?" + payload);
  EXPECT_TRUE(get.httpBody.empty());
  EXPECT_FALSE(get.valueForHTTPHeaderField("Content-Length"));
  EXPECT_EQ(get.valueForHTTPHeaderField("Content-Type"),
            "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(get.valueForHTTPHeaderField("User-Agent"), "Agent/1");

  struct Case {
    int compression;
    const char* encoding;
    const char* judge;
  };
  // 2 asks for gzip and 1 for deflate in its zlib wrapping; 0 and an unlisted number such as 7
  // both send plain text, which "bytes" passes through unchanged.
  const Case cases[] = {{2, "gzip", "gzip.decompress"},
                        {1, "deflate", "zlib.decompress"},
                        {0, nullptr, "bytes"},
                        {7, nullptr, "bytes"}};
  for (const auto& c : cases) {
    auto post = builder.requestPostUrl("https://h/batch", payload, c.compression);
    EXPECT_EQ(post.httpMethod, "POST");
    EXPECT_EQ(post.valueForHTTPHeaderField("Content-Encoding"),
              c.encoding ? std::optional<std::string>(c.encoding) : std::nullopt);
    // The length is that of the body after compression, not of the payload.
    EXPECT_EQ(post.valueForHTTPHeaderField("Content-Length"), std::to_string(post.httpBody.size()));
    auto r = morvi_test::runPython(std::string("import sys, gzip, zlib\n"
                                               "sys.stdout.write(") +
                                       c.judge + "(sys.stdin.buffer.read()).decode())\n",
                                   {}, post.httpBody);
    EXPECT_EQ(r.exitCode(), 0) << r.output;
    EXPECT_EQ(r.output, payload) << c.compression;
  }

  // A failed compression sends the payload as it is, never an empty body.
  ZORRequestBuilder failing(std::make_shared<tracker_test::FailingCompressor>());
  auto fallback = failing.requestPostUrl("https://h/batch", payload, 2);
  EXPECT_EQ(fallback.httpBody, payload);
  // The encoding header must go with the compression, or the receiver would try to unpack plain
  // text.
  EXPECT_FALSE(fallback.valueForHTTPHeaderField("Content-Encoding"));
  EXPECT_EQ(fallback.valueForHTTPHeaderField("Content-Length"), std::to_string(payload.size()));
}

TEST(ZORCompressionUtilTest, EdgesOfCompressionAndInflation) {
  // Empty input gives no value instead of an empty archive.
  EXPECT_FALSE(ZORCompressionUtil::gzip(""));
  const std::string text(5000, 'x');
  for (int level : {-1, 0, 1, 9, 12, -5}) {
    // Both formats go back through the same inflate, which has to tell the gzip and zlib wrappers
    // apart by itself.
    for (auto make : {&ZORCompressionUtil::gzip, &ZORCompressionUtil::deflate}) {
      // The level is passed each time, since default arguments do not apply to a call through a
      // function pointer.
      auto packed = make(text, level);
      ASSERT_TRUE(packed) << level;
      auto back = ZORCompressionUtil::inflate(*packed);
      ASSERT_TRUE(back);
      EXPECT_EQ(std::string(back->begin(), back->end()), text);
    }
  }
  // Level 0 works as level 1, level 12 as level 9.
  EXPECT_EQ(ZORCompressionUtil::deflate(text, 0), ZORCompressionUtil::deflate(text, 1));
  EXPECT_EQ(ZORCompressionUtil::deflate(text, 12), ZORCompressionUtil::deflate(text, 9));
  // Raw deflate data has no wrapper to recognise, hence its own inflate function.
  auto raw = ZORCompressionUtil::rawDeflate(text);
  ASSERT_TRUE(raw);
  EXPECT_EQ(ZORCompressionUtil::rawInflate(*raw)->size(), text.size());
  auto packed = *ZORCompressionUtil::gzip(text);
  os::Data truncated(packed.begin(), packed.begin() + packed.size() / 2);
  // Half a stream gives no value, not the part that could be read; one extra byte after a whole
  // stream is refused too.
  EXPECT_FALSE(ZORCompressionUtil::inflate(truncated));
  os::Data trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(ZORCompressionUtil::inflate(trailing));
}

}  // namespace
