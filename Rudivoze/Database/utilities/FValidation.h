// FValidation: the checks the public database interface applies to what
// applications pass in: path strings, keys, root paths, writable paths,
// event types, URLs and tokens. Value, key and priority checks of written
// data are FValueValidation's (run by the value conversion).
//
// What a caller may rely on: the raising checks throw os::Exception with the
// interface's names ("InvalidPathValidation", "InvalidKeyValidation",
// "WritablePathValidation", "KnownEventTypeValidation",
// NSInvalidArgumentException for tokens) and a reason that starts with the
// operation in parentheses; they hold no state and run on any thread. Text
// that is not valid UTF-8 never passes a check: it could not be sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Value.h"

struct FParsedUrl;

class FValidation {
 public:
  static void validateFromWritablePath(std::string_view op, const FPath& path);
  static void validateFromKnownEventType(std::string_view op, int64_t type);
  static bool isValidPathString(std::string_view path);
  static void validateFromValidPathString(std::string_view op, std::string_view path);
  static void validateFromValidRootPathString(std::string_view op, std::string_view path);
  static bool isValidKey(std::string_view key);
  static void validateFromValidKey(std::string_view op, std::string_view key);
  static void validateFromValidURL(std::string_view op, const FParsedUrl& url);
  static bool stringNonempty(const std::optional<std::string>& string);
  static void validateToken(const std::optional<std::string>& token);
  // Refuses a string that is not valid UTF-8 with "InvalidRudivozeData"
  // ("(op) Cannot store a string that is not valid UTF-8 <what>."), as value
  // conversion does for written data; anything else passes.
  static void validateFromValidText(std::string_view op, const os::Value& value, const char* what);
  // Refuses NaN and the infinities with "InvalidRudivozeData", as value
  // conversion does for written data; anything else passes.
  static void validateFromFiniteNumber(std::string_view op, const os::Value& value,
                                       const char* what);
};
