/*
 * Takes URL text apart by cutting at delimiters, writes it back, and builds absolute URLs from
 * relative locations. parse() peels off the scheme, fragment and query in that order, then divides
 * what is left into authority and path. string() adds the query and fragment to what
 * withoutQueryAndFragment() wrote, and resolve() relies on both parse() and string(). Percent
 * escapes are decoded only when query items are read; the stored components keep them.
 */
#include "os/foundation/URLComponents.h"

#include "os/foundation/Strings.h"

namespace os {
namespace {

std::string lowered(std::string s) {
  for (char& c : s) {
    // ASCII letters only, whatever the locale; other bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool validScheme(const std::string& s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!Strings::isASCIIAlphanumeric(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || !validScheme(url.substr(0, colon))) return std::nullopt;
  URLComponents c;
  c.scheme = lowered(url.substr(0, colon));
  std::string rest = url.substr(colon + 1);
  // The fragment goes first, because a '?' after '#' belongs to it: "a:b#c?d" has the fragment
  // "c?d" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    c.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t question = rest.find('?');
  if (question != std::string::npos) {
    c.query = rest.substr(question + 1);
    rest.resize(question);
  }
  if (rest.rfind("//", 0) == 0) {
    c.hasAuthority = true;
    rest = rest.substr(2);
    // The query is already cut off, so only a '/' can end the authority; without one, all of the
    // rest is authority and the path is empty.
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    c.path = slash == std::string::npos ? std::string() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      c.user = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    size_t portColon = authority.rfind(':');
    // A ']' after the last ':' means that colon is part of a bracketed address: "[::1]" has no
    // port, while "[::1]:80" gives 80.
    if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
      std::string digits = authority.substr(portColon + 1);
      authority.resize(portColon);
      if (!digits.empty()) {
        // At most five digits, so std::stoi cannot overflow or throw; values up to 99999 pass.
        if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
          return std::nullopt;
        c.port = std::stoi(digits);
      }
    }
    // A ':' left in the host would be read back as the port's: only an
    // address in brackets ("[::1]") may hold one.
    if (size_t hostColon = authority.rfind(':');
        hostColon != std::string::npos && authority.find(']', hostColon) == std::string::npos) {
      return std::nullopt;
    }
    c.host = lowered(authority);
  } else {
    c.path = rest;
  }
  return c;
}

std::string URLComponents::withoutQueryAndFragment() const {
  std::string out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!user.empty()) out += user + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  return out + path;
}

std::string URLComponents::string() const {
  std::string out = withoutQueryAndFragment();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::vector<URLQueryItem> URLComponents::queryItems() const {
  std::vector<URLQueryItem> items;
  if (!query) return items;
  const std::string& q = *query;
  size_t start = 0;
  // Ends because a last piece sets start to q.size() + 1. Empty pieces are dropped below, so
  // "a=1&&b" gives two items.
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string::npos) end = q.size();
    std::string piece = q.substr(start, end - start);
    size_t eq = piece.find('=');
    URLQueryItem item;
    std::string rawName = piece.substr(0, eq);
    item.name = Strings::percentDecode(rawName).value_or(rawName);
    if (eq != std::string::npos) {
      std::string rawValue = piece.substr(eq + 1);
      item.value = Strings::percentDecode(rawValue).value_or(rawValue);
    }
    if (!piece.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

std::optional<std::string> URLComponents::queryValue(const std::string& name) const {
  for (const auto& item : queryItems()) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

std::optional<std::string> URLComponents::resolve(const std::string& base,
                                                  const std::string& location) {
  // A location with its own scheme needs no base, not even one that parses.
  if (auto absolute = parse(location)) return absolute->string();
  auto b = parse(base);
  if (!b || !b->hasAuthority) return std::nullopt;
  if (location.rfind("//", 0) == 0) {
    std::string absolute = b->scheme + ":" + location;
    if (!parse(absolute)) return std::nullopt;
    return absolute;
  }
  URLComponents out = *b;
  // The base's fragment is never carried over; only the location can supply one.
  out.fragment.reset();
  std::string rest = location;
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    out.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t question = rest.find('?');
  std::optional<std::string> query;
  if (question != std::string::npos) {
    query = rest.substr(question + 1);
    rest.resize(question);
  }
  // With no path of its own, the location keeps the base's path, and the base's query too unless
  // it brings another.
  if (rest.empty()) {
    if (query) out.query = query;
    return out.string();
  }
  if (rest[0] == '/') {
    out.path = rest;
  } else {
    // Replaces what follows the base path's last '/': "/a/b" with "c" gives "/a/c", and an empty
    // base path gives "/c".
    size_t slash = out.path.rfind('/');
    out.path =
        (slash == std::string::npos ? std::string("/") : out.path.substr(0, slash + 1)) + rest;
  }
  // A new path drops the base's query even when the location has none.
  out.query = query;
  return out.string();
}

}  // namespace os
