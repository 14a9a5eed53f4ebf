// Fuzzes URL parsing (os::URLComponents) and redirect resolution.
//
// Input: the URL text; when it holds a NUL byte, the text before it is a
// base URL and the rest a redirect's Location.
// Checks: parse() and string() are each other's inverse: every URL that
// parses writes back to a text that parses to the same components and
// writes back to itself; the query items never crash; a resolved location
// is itself a URL that parses.
#include <cstdlib>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "os/foundation/URLComponents.h"

namespace fuzz_url {

bool same(const os::URLComponents& a, const os::URLComponents& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.user == b.user &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

void checkRoundTrip(const std::string& url) {
  auto parsed = os::URLComponents::parse(url);
  if (!parsed) return;
  const std::string written = parsed->string();
  auto again = os::URLComponents::parse(written);
  if (!again || !same(*again, *parsed) || again->string() != written) std::abort();
  for (const auto& item : parsed->queryItems()) (void)parsed->queryValue(item.name);
  (void)parsed->withoutQueryAndFragment();
}

}  // namespace fuzz_url

MORVI_FUZZ_TARGET(url) {
  const std::string input(morvi_fuzz::text(data, size));
  const size_t nul = input.find('\0');
  if (nul == std::string::npos) {
    fuzz_url::checkRoundTrip(input);
    return 0;
  }
  const std::string base = input.substr(0, nul), location = input.substr(nul + 1);
  fuzz_url::checkRoundTrip(base);
  fuzz_url::checkRoundTrip(location);
  if (auto resolved = os::URLComponents::resolve(base, location)) {
    if (!os::URLComponents::parse(*resolved)) std::abort();
    fuzz_url::checkRoundTrip(*resolved);
  }
  return 0;
}
