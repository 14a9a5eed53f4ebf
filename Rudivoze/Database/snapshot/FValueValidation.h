// FValueValidation: the checks that plain-value conversion applies as it walks
// a value: leaf values, priorities, dictionary keys and update-dictionary
// keys. The raising checks throw os::Exception("InvalidRudivozeData", ...)
// with a reason that starts with the calling operation in parentheses and
// names the location (at most its first 50 keys, joined by ".").
//
// NaN and the infinities are refused as leaf values and as priorities: they
// have no JSON form and cannot be stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Value.h"

class FValueValidation {
 public:
  static constexpr size_t kMaxLeafStringBytes = 10485760;
  // The most pieces and bytes of a path the client takes from a server: as
  // many levels as a value may have, of keys of a sensible length.
  static constexpr size_t kMaxServerPathDepth = 1000;
  static constexpr size_t kMaxServerPathBytes = 16384;

  // Non-empty and free of "[", "]", ".", "#", "$" and "/".
  static bool isValidKey(std::string_view key);
  // YES for a leaf value (string, number, boolean, server-value placeholder,
  // null); NO for containers and unsupported types; raises for a too-long
  // string, NaN, an infinity, or a placeholder with other keys.
  static bool validateFromIsValidLeafValue(std::string_view op, const os::Value& value,
                                           const std::vector<std::string_view>& path);
  // Raises for a key other than ".priority", ".value", ".sv" that fails
  // isValidKey().
  static void validateFromValidDictionaryKey(std::string_view op, std::string_view key,
                                             const std::vector<std::string_view>& path);
  // Numbers (not booleans, NaN or infinities), strings, null and
  // placeholders are valid priorities. With `throwError` a refusal raises.
  static bool validateFromIsValidPriorityValue(std::string_view op, const os::Value& value,
                                               const std::vector<std::string_view>& path,
                                               bool throwError = true);
  static bool validatePriorityValue(const os::Value& value);
  // A key of an update dictionary: a path whose pieces are valid keys, the
  // last of which may be ".priority" (then `value` must be a valid priority).
  static void validateFromValidUpdateDictionaryKey(std::string_view op, std::string_view key,
                                                   const os::Value& value);

  // A path text of at most kMaxServerPathBytes bytes and
  // kMaxServerPathDepth pieces.
  static bool isWithinServerPathLimits(std::string_view path);

  // The first `maxKeys` keys joined by ".".
  static std::string pathDescription(const std::vector<std::string_view>& path,
                                     size_t maxKeys = 50);
  // The platform class name of a value as messages print it ("NSString", ...).
  static const char* className(const os::Value& value);
};
