// The web sign-in utilities: query strings, unescaping, the escaping of one
// query component, callback URL matching, the registered-scheme test, random
// identifiers, and the auth domain picked from a project configuration
// answered by the loopback identity service.
#include <gtest/gtest.h>

#include <set>

#include "BackendTestSupport.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIRAuthWebUtils.h"
#include "os/foundation/Strings.h"
#include "tests/support/PercentEncodingTable.h"

namespace {

class FIRAuthWebUtilsTest : public authtest::AuthTest {};

TEST_F(FIRAuthWebUtilsTest, QueryStringTable) {
  using Map = std::map<std::string, std::string>;
  // The rows fix the odd inputs: the first of two equal keys wins, a pair is split at its first
  // "=" (so "c=x=y" gives "x=y"), a key without "=" gets an empty value, and empty pieces between
  // "&" are skipped. A broken escape such as "%zz" keeps its key with an empty value.
  const std::vector<std::pair<std::string, Map>> cases{
      {"a=1&a=2", {{"a", "1"}}},
      {"b&c=x=y", {{"b", ""}, {"c", "x=y"}}},
      {"v=%zz", {{"v", ""}}},
      {"k=a+b%20c", {{"k", "a b c"}}},
      {"&&x=1&", {{"x", "1"}}},
      {"", {}},
      {"%C3%BC=%E2%9C%93", {{"\xC3\xBC", "\xE2\x9C\x93"}}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(expected, FIRAuthWebUtils::dictionaryWithHttpArgumentsString(text)) << text;
  // Called directly, the unescaper reports a broken escape as no value at all; the empty string in
  // the table above is the dictionary's doing.
  EXPECT_EQ(std::nullopt, FIRAuthWebUtils::stringByUnescapingFromURLArgument("%zz"));
  EXPECT_EQ(std::optional<std::string>("a b c"),
            FIRAuthWebUtils::stringByUnescapingFromURLArgument("a+b%20c"));
}

// One query component keeps letters, digits and -._~!$'()*,;:@/? and escapes
// every other byte.
TEST(FIRAuthWebUtilsEscapingTest, EveryByteOfAQueryComponent) {
  auto table = testsupport::percentEncodingTable([](std::string_view text) {
    return FIRAuthWebUtils::encodeQueryComponent(std::string(text));
  });
  // A byte wrongly kept and a byte wrongly escaped both change table.kept. Among those missing
  // from the list are & = + # and %, which a reader of the query would take for a separator, a
  // blank, a fragment or an escape.
  EXPECT_EQ(table.kept, testsupport::bytesInOrder(std::string(testsupport::kAlphanumerics) +
                                                  "-._~!$'()*,;:@/?"));
  EXPECT_TRUE(table.other.empty());
}

TEST_F(FIRAuthWebUtilsTest, QueryComponentsRoundTripThroughAStandardDecoder) {
  const std::vector<std::string> values{"email,profile",
                                        "a&b=c+d%e#f",
                                        " lead and trail ",
                                        "\"double\" 'single'",
                                        "gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93",
                                        "{\"k\":[1,2]}",
                                        "plain-Value_1.2~"};
  for (const auto& v : values) {
    std::string encoded = FIRAuthWebUtils::encodeQueryComponent(v);
    // Any of these left raw could split, cut short or alter the value once it stands in a URL.
    EXPECT_EQ(std::string::npos, encoded.find_first_of("&=+# \"{}")) << encoded;
    // Two independent decoders have to return the input. Python's parse_qs also reads a raw "+" as
    // a blank, so "c+d" comes back intact only if the plus was sent as %2B.
    EXPECT_EQ(std::optional<std::string>(v), os::Strings::percentDecode(encoded)) << encoded;
    // python3's urllib reads it back the same way.
    auto out =
        morvi_test::runTool({"/usr/bin/python3", "-c",
                             "import sys,urllib.parse;"
                             "sys.stdout.buffer.write(urllib.parse.parse_qs('k='+sys.argv[1],"
                             "keep_blank_values=True)['k'][0].encode())",
                             encoded});
    EXPECT_EQ(0, out.exitCode());
    EXPECT_EQ(v, out.output) << encoded;
  }
  EXPECT_EQ("email,profile", FIRAuthWebUtils::encodeQueryComponent("email,profile"));
  EXPECT_EQ("a%20b", FIRAuthWebUtils::encodeQueryComponent("a b"));
}

TEST_F(FIRAuthWebUtilsTest, ExpectedCallbackTable) {
  const std::string scheme = "com.example.app";
  auto url = [&](const std::string& s, const std::string& inner) {
    return s + "://rudivozeauth/link?deep_link_id=" +
           FIRAuthWebUtils::encodeQueryComponent("https://d/cb?" + inner);
  };
  struct Case {
    std::optional<std::string> url;
    bool expected;
  };
  // The first row is the only match. The next three each change one thing in it: the event ID, the
  // auth type, then the scheme. The others have a foreign host, no deep link, or no URL at all.
  const std::vector<Case> cases{
      {url(scheme, "authType=verifyApp&eventId=abcdefghij"), true},
      {url(scheme, "authType=verifyApp&eventId=otherevent"), false},
      {url(scheme, "authType=signInWithRedirect&eventId=abcdefghij"), false},
      {url("com.other.app", "authType=verifyApp&eventId=abcdefghij"), false},
      {scheme + "://otherhost/link?deep_link_id=x", false},
      {scheme + "://rudivozeauth/link", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected,
              FIRAuthWebUtils::isExpectedCallbackURL(c.url, "abcdefghij", "verifyApp", scheme))
        << c.url.value_or("(none)");
}

TEST_F(FIRAuthWebUtilsTest, RegisteredSchemeIgnoresCase) {
  // The wanted scheme sits in the second URL type, so looking at the first entry alone is not
  // enough. "com.example" is a mere prefix of it and must not match.
  os::Bundle::mainBundle()->setInfoDictionary(os::Dictionary{
      {"CFBundleURLTypes",
       os::Array{os::Dictionary{{"CFBundleURLSchemes", os::Array{"other"}}},
                 os::Dictionary{{"CFBundleURLSchemes", os::Array{"Com.Example.App"}}}}}});
  EXPECT_TRUE(FIRAuthWebUtils::isCallbackSchemeRegisteredForCustomURLScheme("com.example.app"));
  EXPECT_TRUE(FIRAuthWebUtils::isCallbackSchemeRegisteredForCustomURLScheme("COM.EXAMPLE.APP"));
  EXPECT_FALSE(FIRAuthWebUtils::isCallbackSchemeRegisteredForCustomURLScheme("com.example"));
  EXPECT_EQ("c.b.a", FIRAuthWebUtils::reversedClientID("a.b.c"));
}

TEST_F(FIRAuthWebUtilsTest, RandomStringsAreLowercaseLetters) {
  EXPECT_EQ("", FIRAuthWebUtils::randomStringWithLength(0));
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    std::string s = FIRAuthWebUtils::randomStringWithLength(10);
    ASSERT_EQ(10u, s.size());
    ASSERT_EQ(std::string::npos, s.find_first_not_of("abcdefghijklmnopqrstuvwxyz"));
    seen.insert(s);
    letters.insert(s.begin(), s.end());
  }
  // With evenly drawn letters neither count fails by chance: 200 strings make 19,900 pairs among
  // 26^10 (about 1.4e14) possible values, and a given letter is absent from 2,000 draws with a
  // probability near 1e-34.
  EXPECT_EQ(200u, seen.size());
  EXPECT_EQ(26u, letters.size());
}

class FIRAuthWebUtilsDomainTest : public authtest::BackendTest {};

TEST_F(FIRAuthWebUtilsDomainTest, AuthDomainTable) {
  struct Case {
    std::vector<std::string> domains;
    std::optional<std::string> expected;
  };
  // The last acceptable domain in the list wins: the first two rows hold the same three domains in
  // opposite order and give different answers. A bare "x" before the suffix is too short, while
  // "x." is enough.
  const std::vector<Case> cases{
      {{"localhost", "one.rudivozeapp.com", "two.rudivoze.app"}, "two.rudivoze.app"},
      {{"two.rudivoze.app", "one.rudivozeapp.com", "localhost"}, "one.rudivozeapp.com"},
      {{"xrudivozeapp.com"}, std::nullopt},  // one character before the suffix
      {{"x.rudivozeapp.com"}, "x.rudivozeapp.com"},
      {{"localhost"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    os::Array list;
    for (const auto& d : c.domains) list.push_back(d);
    // The injected 200 reply stands in for the service's own project configuration, so the outcome
    // depends on this row's domains alone.
    service_->injectFault(
        "getProjectConfig",
        services::IdentityFault::reply(
            200, os::JSON::write(os::Dictionary{{"projectId", "p"}, {"authorizedDomains", list}})));
    std::atomic<bool> done{false};
    std::optional<std::string> domain;
    os::ErrorPtr error;
    FIRAuthWebUtils::fetchAuthDomainWithRequestConfiguration(configuration, [&](auto d, auto e) {
      // `done` is set last, so once the wait sees it, domain and error are complete.
      domain = d;
      error = e;
      done = true;
    });
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
    EXPECT_EQ(c.expected, domain);
    // A list without an acceptable domain has to arrive as an error, not as a quiet success with
    // no domain.
    if (!c.expected) {
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(FIRAuthErrorCodeInternalError, error->code);
    }
  }
}

}  // namespace
