// FABURLBuilder: a request URL built from a base, path pieces and query
// parameters, as the kit framework and the crash reporter build theirs.
//
// What a caller may rely on:
//  - Text is appended as given, or percent-escaped first: escaping turns
//    every byte that is never legal in a URL (controls, space, non-ASCII
//    bytes of the UTF-8 form, and " % < > \ ^ ` { | }) into %XX and leaves
//    letters, digits and the URL's reserved and unreserved marks as they are
//    (so / ? & = + : stay).
//  - appendValue() opens the query with "?" and joins with "&"; a null value
//    leaves no trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class FABURLBuilder {
 public:
  static FABURLBuilder URLWithBase(const std::string& base);
  void appendComponent(const std::string& component);
  static std::string escapeString(const std::string& text);
  void escapeAndAppendComponent(const std::string& component);
  // A non-string value is written as its description (a number as decimal).
  void appendValue(const os::Value& value, const std::string& name);
  // The text when it is an absolute URL with a host, free of spaces,
  // controls and non-ASCII bytes; else nullopt.
  std::optional<std::string> URL() const;

  const std::string& URLString() const { return text_; }
  uint64_t queryParams() const { return queryParams_; }

 private:
  std::string text_;
  uint64_t queryParams_ = 0;
};
