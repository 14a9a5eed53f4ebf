/*
 * Decides whether text, paths, event types and values from a caller are acceptable, by returning a
 * bool or by throwing with the operation's name in the reason. For paths and keys a predicate
 * holds the rule, and its throwing partner calls it after a separate UTF-8 test. A URL goes
 * through the root path check, which strips a leading .info and hands the rest to the plain path
 * check. Nothing is stored between calls, so they can come in any order.
 */
#include "Rudivoze/Database/utilities/FValidation.h"

#include <cmath>

#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"
#include "os/foundation/Strings.h"

namespace {

bool validationHasAnyOf(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

void FValidation::validateFromWritablePath(std::string_view op, const FPath& path) {
  const std::string* front = path.getFront();
  // Only the first component counts: /.info/a is refused, /a/.info is not. A null front passes.
  if (front && *front == ".info")
    throw os::Exception("WritablePathValidation", "(" + std::string(op) + ") failed to path " +
                                                      path.description() +
                                                      ": Can't modify data under .info");
}

void FValidation::validateFromKnownEventType(std::string_view op, int64_t type) {
  // The cast folds both bounds into one test: -1 becomes 18446744073709551615, which is above 4,
  // so only 0 to 4 pass.
  if (static_cast<uint64_t>(type) > 4)
    throw os::Exception(
        "KnownEventTypeValidation",
        "(" + std::string(op) + ") Unknown event type: " + std::to_string(static_cast<int>(type)));
}

// A slash is allowed here but refused by isValidKey(), so a/b is a valid path and not a valid key.
bool FValidation::isValidPathString(std::string_view path) {
  return !path.empty() && !validationHasAnyOf(path, "[].#$") && os::Strings::isValidUTF8(path);
}

void FValidation::validateFromValidPathString(std::string_view op, std::string_view path) {
  // Tested first so that malformed bytes get their own reason; isValidPathString() would refuse
  // them too, but with the message about characters.
  if (!os::Strings::isValidUTF8(path))
    throw os::Exception("InvalidPathValidation",
                        "(" + std::string(op) + ") Must be a string of valid UTF-8");
  if (!isValidPathString(path))
    throw os::Exception("InvalidPathValidation",
                        "(" + std::string(op) +
                            ") Must be a non-empty string and not contain '.' '#' '$' '[' or ']'");
}

void FValidation::validateFromValidRootPathString(std::string_view op, std::string_view path) {
  std::string candidate(path);
  if (candidate.find(".info") != std::string::npos) {
    // Any leading slashes, then ".info", then a slash or the end.
    size_t i = 0;
    while (i < candidate.size() && candidate[i] == '/') ++i;
    if (candidate.compare(i, 5, ".info") == 0) {
      size_t end = i + 5;
      if (end == candidate.size())
        candidate = "/";
      else if (candidate[end] == '/')
        candidate.erase(0, end);  // keeps the slash after ".info"
    }
  }
  validateFromValidPathString(op, candidate);
}

bool FValidation::isValidKey(std::string_view key) {
  return !key.empty() && !validationHasAnyOf(key, "[].#$/") && os::Strings::isValidUTF8(key);
}

void FValidation::validateFromValidKey(std::string_view op, std::string_view key) {
  if (!os::Strings::isValidUTF8(key))
    throw os::Exception("InvalidKeyValidation",
                        "(" + std::string(op) + ") Must be a string of valid UTF-8");
  if (!isValidKey(key))
    throw os::Exception(
        "InvalidKeyValidation",
        "(" + std::string(op) +
            ") Must be a non-empty string and not contain '/' '.' '#' '$' '[' or ']'");
}

// url.path must be set, as it is dereferenced without a test.
void FValidation::validateFromValidURL(std::string_view op, const FParsedUrl& url) {
  validateFromValidRootPathString(op, url.path->description());
}

bool FValidation::stringNonempty(const std::optional<std::string>& string) {
  return string && !string->empty();
}

void FValidation::validateToken(const std::optional<std::string>& token) {
  if (!stringNonempty(token))
    throw os::Exception("NSInvalidArgumentException",
                        "Can't have empty string or nil for custom token");
}

void FValidation::validateFromValidText(std::string_view op, const os::Value& value,
                                        const char* what) {
  const std::string* text = value.getString();
  if (text && !os::Strings::isValidUTF8(*text))
    throw os::Exception("InvalidRudivozeData", "(" + std::string(op) +
                                                   ") Cannot store a string that is not valid "
                                                   "UTF-8 " +
                                                   what + ".");
}

void FValidation::validateFromFiniteNumber(std::string_view op, const os::Value& value,
                                           const char* what) {
  // Integers leave early because they cannot be NaN or infinite.
  if (!value.isNumber() || value.isInteger()) return;
  const double d = value.asDouble();
  if (std::isnan(d))
    throw os::Exception("InvalidRudivozeData",
                        "(" + std::string(op) + ") Cannot store NaN " + what + ".");
  if (std::isinf(d))
    throw os::Exception("InvalidRudivozeData",
                        "(" + std::string(op) + ") Cannot store an infinite number " + what + ".");
}
