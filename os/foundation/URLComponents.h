// os::URLComponents: a URL taken apart into its components and put together
// again, as the platform's URL components object does for the parts the
// components here use.
//
// What a caller may rely on:
//  - parse() splits "scheme://user@host:port/path?query#fragment"; a URL
//    without "//" after the scheme has no host ("mailto:x"). Text that has no
//    scheme ("a letter, then letters, digits, + - .", then ":") answers
//    nullopt, and so does a host that keeps a ':' outside brackets once its
//    port is taken off ("h::", "h:x:"). Components are kept as written
//    (percent escapes included); the scheme and host are lowercased.
//  - string() and parse() are each other's inverse: for every URL that
//    parses, parse(c.string()) gives the same components and string() the
//    same text again.
//  - queryItems() splits the query at "&" and each item at its first "=";
//    names and values are percent-decoded ("+" stays "+"); an item whose
//    escapes are malformed keeps its raw text. An item without "=" has no
//    value (nullopt).
//  - string() writes the URL back; withoutQueryAndFragment() drops both.
//  - resolve() gives the absolute URL a redirect's Location names, always a
//    URL that parse() accepts (nullopt when the location makes none).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace os {

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;
};

struct URLComponents {
  std::string scheme;
  bool hasAuthority = false;
  std::string user;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;     // raw, without '?'
  std::optional<std::string> fragment;  // raw, without '#'

  static std::optional<URLComponents> parse(const std::string& url);
  std::string string() const;
  std::string withoutQueryAndFragment() const;
  std::vector<URLQueryItem> queryItems() const;
  // The value of the first item named `name` (nullopt when none, or when it
  // has no value).
  std::optional<std::string> queryValue(const std::string& name) const;
  static std::optional<std::string> resolve(const std::string& base, const std::string& location);
};

}  // namespace os
