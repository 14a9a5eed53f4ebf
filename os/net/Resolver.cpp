/*
 * Turns a host name into numeric addresses, trying local answers before the network. A lookup
 * tests for a literal address, then a hosts-file override, then the reserved "invalid" names, and
 * asks the system resolver last; the first step that applies settles the result. The hosts file is
 * opened afresh for each override lookup, so the only changing state held here is the configured
 * path, guarded by one mutex. Names are brought to one form before they are compared.
 */
#include "os/net/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "os/net/URLSession.h"
#include "os/net/detail/Ascii.h"

namespace os::net {
namespace {

std::mutex& hostsMutex() {
  static std::mutex mu;
  return mu;
}

// Lives for the process: the database client's network thread may resolve
// a host while static objects are being destroyed at exit.
std::string& hostsFileSetting() {
  static std::string* path = new std::string();
  return *path;
}

// Returns a copy, so the file is read without holding the lock. A path set to "" falls through to
// the environment variable.
std::string currentHostsFile() {
  {
    std::lock_guard<std::mutex> lock(hostsMutex());
    if (!hostsFileSetting().empty()) return hostsFileSetting();
  }
  const char* env = std::getenv("MORVI_HOSTS_FILE");
  return env != nullptr ? std::string(env) : std::string();
}

// "[::1]" -> "::1"; anything else unchanged.
std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool isIPAddress(const std::string& text) {
  // Sized for the larger IPv6 form, so it holds either result; only the success code is used.
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A trailing dot names the same host ("example.com." is "example.com").
std::string canonicalName(const std::string& host) {
  std::string name = detail::asciiLower(host);
  // The size check keeps a lone "." from becoming an empty name.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

bool Resolver::isNumericHost(const std::string& host) {
  std::string bare = stripBrackets(host);
  if (bare.size() != host.size()) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
  }
  return isIPAddress(host);
}

bool Resolver::isReservedInvalid(const std::string& host) {
  std::string name = canonicalName(host);
  static const std::string& kSuffix = *new std::string(".invalid");
  // The suffix includes its dot, so "a.invalid" matches while "notinvalid" does not.
  return name == "invalid" ||
         (name.size() > kSuffix.size() &&
          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

void Resolver::setHostsFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(hostsMutex());
  hostsFileSetting() = path;
}

std::optional<std::string> Resolver::overrideFor(const std::string& host) {
  auto entry = overrideEntryFor(host);
  if (!entry) return std::nullopt;
  return entry->address;
}

namespace {

// "name:port" -> {"name", port}; a bare name has no port. An IPv6 literal
// never reaches here (addresses are told apart before). A malformed port
// answers nullopt: the name is unusable.
std::optional<std::pair<std::string, std::optional<int>>> splitNamePort(const std::string& word) {
  auto colon = word.rfind(':');
  if (colon == std::string::npos) return std::make_pair(word, std::optional<int>());
  std::string digits = word.substr(colon + 1);
  // At most five digits keeps std::stoi within int: "99999" converts and is then refused by the
  // range check, while "8443" passes both.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = std::stoi(digits);
  if (port < 1 || port > 65535) return std::nullopt;
  return std::make_pair(word.substr(0, colon), std::optional<int>(port));
}

}  // namespace

std::optional<Resolver::Override> Resolver::overrideEntryFor(const std::string& host) {
  if (host.empty()) return std::nullopt;
  std::string path = currentHostsFile();
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const std::string wanted = canonicalName(host);
  std::string line;
  while (std::getline(in, line)) {
    // Cut before splitting, so words in a comment are never taken for names or addresses.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // The first field that reads as an address is the address, in either
    // order; the others are names.
    auto address = std::find_if(words.begin(), words.end(),
                                [](const std::string& w) { return isIPAddress(stripBrackets(w)); });
    if (address == words.end()) continue;
    for (auto it = words.begin(); it != words.end(); ++it) {
      if (it == address) continue;
      auto named = splitNamePort(*it);
      // A word with a malformed port is passed over, but the other names on its line can still
      // match.
      if (named && canonicalName(named->first) == wanted) {
        return Override{stripBrackets(*address), named->second};
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> Resolver::resolve(const std::string& host, os::ErrorPtr* error) {
  auto fail = [&]() -> std::vector<std::string> {
    if (error != nullptr) {
      *error = makeURLError(kURLErrorCannotFindHost, host);
    }
    return {};
  };
  // Cleared first, so a caller reusing its error variable does not see an old failure after a
  // success.
  if (error != nullptr) *error = nullptr;
  if (host.empty()) return fail();
  if (isNumericHost(host)) return {stripBrackets(host)};
  if (auto address = overrideFor(host)) return {*address};
  // Tested before getaddrinfo, so a network that answers for unknown names cannot make a reserved
  // one resolve.
  if (isReservedInvalid(host)) return fail();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return fail();
  }
  std::vector<std::string> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    // Drops repeats while keeping the order the system resolver chose.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  // Freed before the empty check, so the failing return releases the list too.
  freeaddrinfo(found);
  if (addresses.empty()) return fail();
  return addresses;
}

}  // namespace os::net
