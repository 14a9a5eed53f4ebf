/*
 * Checks plain values, keys and path texts before they become nodes. Failures take two forms:
 * refuse throws with the operation and location, while a false result leaves the decision to the
 * caller. The leaf check uses both, since a container is no error there but merely something to be
 * walked further. Checks keep no state; the path they receive is used for messages alone.
 */
#include "Rudivoze/Database/snapshot/FValueValidation.h"

#include <cmath>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Error.h"
#include "os/foundation/Strings.h"

namespace {

constexpr const char* kInvalidData = "InvalidRudivozeData";

// Never returns, so callers need no return statement after it.
[[noreturn]] void refuse(std::string_view op, const std::string& message) {
  throw os::Exception(kInvalidData, "(" + std::string(op) + ") " + message);
}

// Looks at the stored alternative, so a value held as an integer gives false without being
// converted.
bool isDoubleNaN(const os::Value& v) {
  const double* d = std::get_if<double>(&v.storage());
  return d && std::isnan(*d);
}

bool isDoubleInfinite(const os::Value& v) {
  const double* d = std::get_if<double>(&v.storage());
  return d && std::isinf(*d);
}

}  // namespace

std::string FValueValidation::pathDescription(const std::vector<std::string_view>& path,
                                              size_t maxKeys) {
  std::string out;
  // Stops silently after maxKeys: the keys a, b, c with a limit of 2 give "a.b". An empty path
  // gives an empty string.
  for (size_t i = 0; i < path.size() && i < maxKeys; ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

const char* FValueValidation::className(const os::Value& value) {
  return value.className();
}

bool FValueValidation::isValidKey(std::string_view key) {
  if (key.empty() || !os::Strings::isValidUTF8(key)) return false;
  // Testing single bytes is enough because the refused characters are ASCII, which never occurs
  // inside a multi-byte UTF-8 sequence.
  for (char c : key) {
    switch (c) {
      case '[':
      case ']':
      case '.':
      case '#':
      case '$':
      case '/':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool FValueValidation::validateFromIsValidLeafValue(std::string_view op, const os::Value& value,
                                                    const std::vector<std::string_view>& path) {
  switch (value.type()) {
    case os::Value::Type::String:
      // The limit counts bytes, not characters, and a string of exactly that size is accepted.
      // Testing it first spares an oversized string the UTF-8 scan.
      if (value.getString()->size() > kMaxLeafStringBytes) {
        refuse(op, "String exceeds max size of " + std::to_string(kMaxLeafStringBytes) +
                       " utf8 bytes: " + pathDescription(path));
      }
      if (!os::Strings::isValidUTF8(*value.getString()))
        refuse(op, "String is not valid UTF-8 at path: " + pathDescription(path) + ".");
      return true;
    case os::Value::Type::Double:
      if (isDoubleNaN(value))
        refuse(op, "Cannot store NaN at path: " + pathDescription(path) + ".");
      if (isDoubleInfinite(value)) {
        refuse(op, "Cannot store an infinite number at path: " + pathDescription(path) + ".");
      }
      return true;
    case os::Value::Type::Boolean:
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
      return true;
    case os::Value::Type::Dictionary: {
      const os::Dictionary& d = *value.getDictionary();
      // A dictionary without ".sv" is an ordinary container, which nodeFrom then walks for
      // children.
      if (d.find(".sv") == d.end()) return false;
      if (d.size() > 1) {
        refuse(op, "Cannot store other keys with server value keys." + pathDescription(path) + ".");
      }
      return true;
    }
    case os::Value::Type::Null:
      return true;
    default:
      return false;
  }
}

void FValueValidation::validateFromValidDictionaryKey(std::string_view op, std::string_view key,
                                                      const std::vector<std::string_view>& path) {
  // These names must be let through first, as isValidKey refuses a dot anywhere in a key.
  if (key == ".priority" || key == ".value" || key == ".sv") return;
  if (!os::Strings::isValidUTF8(key))
    refuse(op, "Invalid key in object at path: " + pathDescription(path) +
                   ". Keys must be valid UTF-8");
  if (!isValidKey(key)) {
    refuse(op, "Invalid key in object at path: " + pathDescription(path) +
                   ". Keys must be non-empty and cannot contain '/' '.' '#' '$' '[' or ']'");
  }
}

bool FValueValidation::validateFromIsValidPriorityValue(std::string_view op, const os::Value& value,
                                                        const std::vector<std::string_view>& path,
                                                        bool throwError) {
  // Gives every refusal below its two outcomes: an exception when throwError is set, otherwise a
  // plain false.
  auto no = [&](const char* what) {
    if (throwError) refuse(op, std::string(what) + " at path: " + pathDescription(path) + ".");
    return false;
  };
  switch (value.type()) {
    case os::Value::Type::Double:
      if (isDoubleNaN(value)) return no("Cannot store NaN as priority");
      if (isDoubleInfinite(value)) return no("Cannot store an infinite number as priority");
      return true;
    case os::Value::Type::Boolean:
      return no("Cannot store true/false as priority");
    case os::Value::Type::String:
      if (!os::Strings::isValidUTF8(*value.getString()))
        return no("Cannot store a string that is not valid UTF-8 as priority");
      return true;
    case os::Value::Type::Dictionary: {
      const os::Dictionary& d = *value.getDictionary();
      if (d.find(".sv") != d.end()) {
        // The placeholder has to stand alone: {".sv": "timestamp"} passes, but a second key beside
        // it is refused.
        return d.size() == 1 ? true
                             : no("Cannot store other keys with server value keys as priority");
      }
      return no("Cannot store an NSDictionary as priority");
    }
    case os::Value::Type::Array:
      return no("Cannot store an NSArray as priority");
    // Integers land here because they cannot be NaN or infinite, and null because it means no
    // priority.
    default:
      return true;
  }
}

bool FValueValidation::isWithinServerPathLimits(std::string_view path) {
  if (path.size() > kMaxServerPathBytes) return false;
  // Counts the starts of pieces rather than slashes, so "/a//b/" has two. Exactly
  // kMaxServerPathDepth pieces pass; the next one ends the scan at once.
  size_t pieces = 0;
  bool inPiece = false;
  for (char c : path) {
    if (c == '/') {
      inPiece = false;
    } else if (!inPiece) {
      inPiece = true;
      if (++pieces > kMaxServerPathDepth) return false;
    }
  }
  return true;
}

bool FValueValidation::validatePriorityValue(const os::Value& value) {
  // Allocated once and never destroyed, so the reference stays usable while static objects are
  // torn down at exit. With throwError false, neither the empty operation nor this empty path
  // reaches a message.
  static const std::vector<std::string_view>& kNoPath = *new std::vector<std::string_view>();
  return validateFromIsValidPriorityValue({}, value, kNoPath, false);
}

void FValueValidation::validateFromValidUpdateDictionaryKey(std::string_view op,
                                                            std::string_view key,
                                                            const os::Value& value) {
  if (!os::Strings::isValidUTF8(key)) refuse(op, "Invalid key in object. Keys must be valid UTF-8");
  FPath path(key);
  const size_t n = path.length();
  // A path without pieces skips the loop and is accepted. Apart from a priority, the value is not
  // checked here; compoundWriteFromDictionary has it validated during conversion.
  for (size_t i = 0; i < n; ++i) {
    const std::string& piece = path.pieceAt(i);
    // Only the last piece may be ".priority": "a/.priority" checks the value as a priority, while
    // "a/.priority/b" falls through to isValidKey and is refused for its dot.
    if (piece == ".priority" && i == n - 1) {
      static const std::vector<std::string_view>& kNoPath = *new std::vector<std::string_view>();
      validateFromIsValidPriorityValue(op, value, kNoPath, true);
      return;
    }
    if (!isValidKey(piece)) {
      refuse(op,
             "Invalid key in object. Keys must be non-empty and cannot contain '.' '#' '$' '[' "
             "or ']'");
    }
  }
}
