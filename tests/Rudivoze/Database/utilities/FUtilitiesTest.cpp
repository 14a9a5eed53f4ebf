/*
 * Checks the database's helpers, largely through tables of input and expected result: key
 * ordering, number and error conversion, splitting, hashing, percent coding and URL parsing. The
 * key tests widen step by step, from single pairs to the two sentinels and then a full sort
 * through the same comparison. The logging switch and the id counter keep their state between
 * calls, so their tests either restore it or compare relative values. The URL cases run in a
 * fixture that sets a temporary container root first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Container.h"
#include "tests/support/PercentEncodingTable.h"

namespace {

// Int-like keys sort before other keys and by value, so "9" precedes "10" although '9' is the
// larger character. Keys of equal value go shorter first, which puts "1" before "01".
TEST(FUtilitiesTest, KeyOrderTable) {
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {"0", "-0", -1},
      {"1", "01", -1},
      {"9", "10", -1},
      {"-5", "a", -1},
      {"9", "a", -1},
      {"Z", "a", -1},
      {"a", "a", 0},
      {"-2147483648", "-1", -1},
      // Out of 32-bit range or too long: not int-like, so literal order after ints.
      {"2147483647", "2147483648", -1},
      {"99999999999", "a", -1},
      {"2147483648", "1", 1},
      {"-", "0", 1},
      {"", "0", 1},
      {"", "a", -1},
      // Equal value and length are still told apart ("-0" and "00").
      {"-0", "00", -1},
      // UTF-16 order: U+FF5E (one unit) sorts after U+1F600 (a surrogate pair).
      {"\xEF\xBD\x9E", "\xF0\x9F\x98\x80", 1},
      {"\xC3\xA9", "z", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FUtilities::compareKey(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign (0 stays 0). Sorting relies on this symmetry,
    // and a comparison that is wrong in one direction only would pass the line above.
    EXPECT_EQ(FUtilities::compareKey(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(FUtilitiesTest, SentinelsSortOutsideEveryKey) {
  const std::string& mn = FUtilities::minName();
  const std::string& mx = FUtilities::maxName();
  for (std::string key :
       {"-2147483648", "0", "a", "[MIN_NAME]", "[MAX_NAME]", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_EQ(FUtilities::compareKey(mn, key), -1) << key;
    EXPECT_EQ(FUtilities::compareKey(key, mn), 1) << key;
    EXPECT_EQ(FUtilities::compareKey(mx, key), 1) << key;
    EXPECT_EQ(FUtilities::compareKey(key, mx), -1) << key;
  }
  // The copy has another address, so a sentinel must equal itself by content and not merely by
  // being the same object.
  EXPECT_EQ(FUtilities::compareKey(mn, std::string(mn)), 0);
  EXPECT_EQ(FUtilities::compareKey(mx, std::string(mx)), 0);
  EXPECT_EQ(FUtilities::compareKey(mn, mx), -1);
  EXPECT_EQ(FUtilities::compareKey(mx, mn), 1);
  // A key reading like a sentinel is an ordinary key.
  EXPECT_FALSE(FUtilities::isMinName("[MIN_NAME]"));
  EXPECT_EQ(FUtilities::compareKey("[MIN_NAME]", "a"), -1);  // '[' < 'a' literally
  EXPECT_EQ(FUtilities::compareKey("[MIN_NAME]", "5"), 1);
}

TEST(FUtilitiesTest, SortingKeysGivesTheDocumentedOrder) {
  std::vector<std::string> keys = {
      "b", "10", "a", "-1", "9", "A", "01", "1", FUtilities::maxName(), FUtilities::minName()};
  // The three-way result becomes the "less than" that std::sort needs. It has to be < 0 and not <=
  // 0, because equal keys must not count as less than each other.
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return FUtilities::compareKey(a, b) < 0; });
  std::vector<std::string> expected = {
      FUtilities::minName(), "-1", "1", "01", "9", "10", "A", "a", "b", FUtilities::maxName()};
  EXPECT_EQ(keys, expected);
}

// Only plain digits parse: signs, spaces and trailing letters give nullopt, while leading zeros
// are accepted ("0012" is 12). One above INT64_MAX also gives nullopt instead of wrapping round.
TEST(FUtilitiesTest, IntForString) {
  EXPECT_EQ(FUtilities::intForString("0"), 0);
  EXPECT_EQ(FUtilities::intForString("0012"), 12);
  EXPECT_EQ(FUtilities::intForString("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1a", "9223372036854775808"}) {
    EXPECT_EQ(FUtilities::intForString(bad), std::nullopt) << bad;
  }
}

// The text is the double's 64 bits as 16 hex digits, highest first. For 1 the biased exponent is
// 1023, hence 3ff and a zero fraction; for -2 the sign bit joins exponent 1024 (400) to give c00.
TEST(FUtilitiesTest, Ieee754Text) {
  EXPECT_EQ(FUtilities::ieee754StringForNumber(1), "3ff0000000000000");
  EXPECT_EQ(FUtilities::ieee754StringForNumber(-2), "c000000000000000");
  EXPECT_EQ(FUtilities::ieee754StringForNumber(0), "0000000000000000");
  EXPECT_EQ(FUtilities::ieee754StringForNumber(0.1), "3fb999999999999a");
}

TEST(FUtilitiesTest, SplitStringCountsUtf16Units) {
  using V = std::vector<std::string>;
  EXPECT_EQ(FUtilities::splitString("abcd", 4), V{"abcd"});
  EXPECT_EQ(FUtilities::splitString("abcde", 4), (V{"abcd", "e"}));
  // Empty input yields one empty piece, not an empty list.
  EXPECT_EQ(FUtilities::splitString("", 4), V{""});
  // "é" is one unit; the emoji two: a pair is never cut in half.
  EXPECT_EQ(FUtilities::splitString("\xC3\xA9\xC3\xA9\xC3\xA9", 2),
            (V{"\xC3\xA9\xC3\xA9", "\xC3\xA9"}));
  // "a" plus the emoji would be three units, so "a" is closed early at one unit and the emoji
  // fills the next piece alone. The literal is broken before "b" because b is a hex digit and
  // would otherwise be read as part of the \x80 escape.
  EXPECT_EQ(FUtilities::splitString("a\xF0\x9F\x98\x80"
                                    "b",
                                    2),
            (V{"a", "\xF0\x9F\x98\x80", "b"}));
}

TEST(FUtilitiesTest, JavascriptTypes) {
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value(os::Dictionary{})), "object");
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value("x")), "string");
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value(true)), "boolean");
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value(1)), "number");
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value(1.5)), "number");
  // An array gets the same answer as an empty value, so this result cannot tell the two apart.
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value(os::Array{})), "null");
  EXPECT_STREQ(FUtilities::getJavascriptType(os::Value()), "null");
}

// "ok" gives no error even when a reason is passed. Otherwise a given reason replaces the standard
// message, and a status outside the known ones gets code 9999 with the status itself as its
// message.
TEST(FUtilitiesTest, ErrorForStatus) {
  EXPECT_EQ(FUtilities::errorForStatus("ok", std::string("whatever")), nullptr);
  struct Case {
    const char* status;
    std::optional<std::string> reason;
    int64_t code;
    const char* message;
  } cases[] = {
      {"permission_denied", std::nullopt, 1, "Permission Denied"},
      {"unavailable", std::nullopt, 2, "Service is unavailable"},
      {"write_canceled", std::nullopt, 3, "Write cancelled by user"},
      {"permission_denied", std::string("rules said no"), 1, "rules said no"},
      {"too_big", std::nullopt, 9999, "too_big"},
  };
  for (const auto& c : cases) {
    auto error = FUtilities::errorForStatus(c.status, c.reason);
    // Fatal on purpose, since the lines below dereference the error.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kFRudivozeDatabaseErrorDomain);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->localizedDescription(), c.message);
    EXPECT_EQ(error->userInfo.size(), 1u);
  }
}

// The switch affects level 1 only; levels 2 and 3 pass while it is off.
TEST(FUtilitiesTest, LoggingGate) {
  EXPECT_FALSE(FUtilities::getLoggingEnabled());
  EXPECT_FALSE(FFIsLoggingEnabled(1));
  EXPECT_TRUE(FFIsLoggingEnabled(2));
  EXPECT_TRUE(FFIsLoggingEnabled(3));
  FUtilities::setLoggingEnabled(true);
  EXPECT_TRUE(FFIsLoggingEnabled(1));
  EXPECT_TRUE(FUtilities::getLoggingEnabled());
  // The setting outlives this test, so it is put back. Left on, it would fail the first
  // expectation when the tests are repeated in one process.
  FUtilities::setLoggingEnabled(false);
  EXPECT_FALSE(FFIsLoggingEnabled(1));
}

// Compares with the previous id and not a fixed number, because other code in the process may
// already have drawn ids.
TEST(FUtilitiesTest, LuidsIncreaseByOne) {
  uint64_t a = FUtilities::LUIDGenerator();
  EXPECT_EQ(FUtilities::LUIDGenerator(), a + 1);
}

TEST(FStringUtilitiesTest, Sha1AndUrlHelpers) {
  EXPECT_EQ(FStringUtilities::base64EncodedSha1("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(FStringUtilities::base64EncodedSha1(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  // The explicit length 7 keeps the NUL and "def" in the string. The hash still equals that of
  // "abc", so hashing stops at the first NUL.
  EXPECT_EQ(FStringUtilities::base64EncodedSha1(std::string("abc\0def", 7)),
            "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(FStringUtilities::urlEncoded("a b/c.d-_~\xC3\xA9"), "a%20b%2Fc%2Ed-_~%C3%A9");
  EXPECT_EQ(FStringUtilities::urlDecoded("a+b%20c%2F"), "a b c/");
  // A malformed escape stays as it is and does not stop the rest from decoding: '+' still becomes
  // a space.
  EXPECT_EQ(FStringUtilities::urlDecoded("a+b%zz"), "a b%zz");
  EXPECT_EQ(FStringUtilities::sanitizedForUserAgent("a/b_c"), "a|b|c");
  // Empty segments from doubled or trailing slashes vanish, and the result starts with one slash,
  // even for empty input.
  EXPECT_EQ(FUtilities::decodePath("//a%20b//c+d/"), "/a b/c d");
  EXPECT_EQ(FUtilities::decodePath(""), "/");
}

// The database escapes every byte but letters, digits, '-', '_' and '~'
// ('.' too).
TEST(FStringUtilitiesTest, UrlEncodingOfEveryByte) {
  auto table = testsupport::percentEncodingTable(
      [](std::string_view text) { return FStringUtilities::urlEncoded(text); });
  EXPECT_EQ(table.kept,
            testsupport::bytesInOrder(std::string(testsupport::kAlphanumerics) + "-_~"));
  EXPECT_TRUE(table.other.empty());
}

class FUtilitiesUrlTest : public ::testing::Test {
 protected:
  void SetUp() override { os::Container::useTemporaryRoot(); }
};

// The host is lowercased and keeps its port, and its first label is the namespace. Plain http
// counts as insecure only with an explicit port: port 9000 over ws gives false, while http without
// a port gives true, as does a missing scheme.
TEST_F(FUtilitiesUrlTest, ParseUrlTable) {
  struct Case {
    const char* url;
    const char* host;
    bool secure;
    const char* ns;
    const char* path;
  } cases[] = {
      {"https://MyNs.rudivozeio.com:443/a/b%20c", "myns.rudivozeio.com:443", true, "myns",
       "/a/b c"},
      {"http://myns.rudivozeio.com:80/a/b%20c", "myns.rudivozeio.com:80", false, "myns", "/a/b c"},
      {"HTTPS://ns.example.test:9000", "ns.example.test:9000", true, "ns", "/"},
      {"wss://ns.example.test:9000/", "ns.example.test:9000", true, "ns", "/"},
      {"ws://ns.example.test:9000/x", "ns.example.test:9000", false, "ns", "/x"},
      {"http://ns.example.test/x//y", "ns.example.test", true, "ns", "/x/y"},
      {"ns.example.test/q", "ns.example.test", true, "ns", "/q"},
  };
  for (const auto& c : cases) {
    FParsedUrl parsed = FUtilities::parseUrl(c.url);
    EXPECT_EQ(parsed.repoInfo->host(), c.host) << c.url;
    EXPECT_EQ(parsed.repoInfo->secure(), c.secure) << c.url;
    EXPECT_EQ(parsed.repoInfo->getNamespace(), c.ns) << c.url;
    EXPECT_EQ(parsed.path->toString(), c.path) << c.url;
  }
  // The host needs exactly three labels in these cases: two ("example.test") and four
  // ("a.b.example.test") are both refused, like an empty host.
  for (const char* bad : {"https://example.test", "https://a.b.example.test", "https://", ""}) {
    try {
      FUtilities::parseUrl(bad);
      // Reports the wrongly accepted input without ending the loop, so the remaining ones are
      // still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const os::Exception& e) {
      EXPECT_EQ(e.name(), "No Rudivoze database specified.");
      EXPECT_EQ(e.reason(), std::string("No Rudivoze database found for input: ") + bad);
    }
  }
}

}  // namespace
