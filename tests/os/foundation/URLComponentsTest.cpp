#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os/foundation/URLComponents.h"

namespace os {
namespace {

bool sameComponents(const URLComponents& a, const URLComponents& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.user == b.user &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

// Each URL parses to the text it is written back as (nullopt: refused), and
// what parses reads back from that text to the same components.
TEST(URLComponentsTest, ParseAndStringAreEachOthersInverse) {
  struct Case {
    const char* url;
    std::optional<std::string> written;
    std::string host;
    std::optional<int> port;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d", "example.com", {}},
      {"HTTPS://User@Example.COM:8443/P", "https://User@example.com:8443/P", "example.com", 8443},
      {"http://h:/x", "http://h/x", "h", {}},
      {"http://[::1]/x", "http://[::1]/x", "[::1]", {}},
      {"http://[::1]:8080", "http://[::1]:8080", "[::1]", 8080},
      {"http://u:p@h:1", "http://u:p@h:1", "h", 1},
      {"http://:80/", "http://:80/", "", 80},
      {"mailto:a@b:c", "mailto:a@b:c", "", {}},
      {"http://[::1]x", "http://[::1]x", "[::1]x", {}},
      // A ':' the port does not take stays in the host: written back it
      // would be read as a port (or refused), so the URL is refused.
      {"http://h::", {}, "", {}},
      {"http://h:x:", {}, "", {}},
      {"http://h::80/p", {}, "", {}},
      {"http://[::", {}, "", {}},
      {"http://h:x", {}, "", {}},
      {"http://h:123456", {}, "", {}},
  };
  for (const Case& c : cases) {
    auto parsed = URLComponents::parse(c.url);
    if (!c.written) {
      EXPECT_FALSE(parsed) << c.url << " -> " << parsed->string();
      continue;
    }
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->string(), *c.written) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    auto again = URLComponents::parse(parsed->string());
    ASSERT_TRUE(again) << c.url;
    EXPECT_TRUE(sameComponents(*again, *parsed)) << c.url;
    EXPECT_EQ(again->string(), parsed->string()) << c.url;
  }
}

// A redirect's location resolves against the URL it came from, always to a
// URL that parses.
TEST(URLComponentsTest, ResolvedLocationsAreURLsThatParse) {
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {"https://h/a/b?q#f", "c", "https://h/a/c"},
      {"https://h/a/b", "/c?d#e", "https://h/c?d#e"},
      {"https://h/a/b?q", "#f", "https://h/a/b?q#f"},
      {"https://h/a", "//other:8443/x", "https://other:8443/x"},
      {"https://h/a", "http://elsewhere/", "http://elsewhere/"},
      {"https://h/a", "//x::/y", {}},
      {"https://h/a", "//h:x/", {}},
      {"mailto:x", "/c", {}},
  };
  for (const Case& c : cases) {
    auto resolved = URLComponents::resolve(c.base, c.location);
    EXPECT_EQ(resolved, c.resolved) << c.base << " + " << c.location;
    if (resolved) {
      EXPECT_TRUE(URLComponents::parse(*resolved)) << *resolved;
    }
  }
}

}  // namespace
}  // namespace os
