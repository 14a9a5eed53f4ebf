// os::JSON: JSON text <-> os::Value, as the platform's JSON serializer does it.
//
// Reading:
//  - The top level must be an array or an object unless allowFragments.
//  - Integers that fit keep their exact value: Integer (int64), or Unsigned
//    when above the int64 maximum; all other numbers (fractions, exponents,
//    integers beyond 64 bits) are Double. true/false stay Boolean; null is Null.
//  - Every failure (syntax, bad UTF-8, disallowed fragment, empty input) is an
//    os::Error in domain "NSCocoaErrorDomain" with code 3840 and an
//    NSLocalizedDescription plus an "NSDebugDescription" saying where.
//  - On failure the returned value is Null; check the error, not the value.
//
// Writing:
//  - Only Null, Boolean, numbers, String, Array and Dictionary are JSON types;
//    Data and Date, NaN and infinities, and strings that are not valid UTF-8
//    are refused with an error (same domain and code).
//  - The top level must be an array or dictionary unless fragmentsAllowed.
//  - Doubles are written in the shortest form that reads back to the same
//    double; integers exactly. Keys always come out sorted (Dictionary is
//    ordered); sortedKeys is accepted for callers that ask for it.
//  - Pretty printing indents by two spaces and separates keys by " : ".
//  - On failure the returned text is empty.
#pragma once

#include <string>
#include <string_view>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kJSONErrorCode = 3840;

struct JSONReadOptions {
  bool allowFragments = false;
};

struct JSONWriteOptions {
  bool prettyPrinted = false;
  bool sortedKeys = false;
  bool fragmentsAllowed = false;
};

class JSON {
 public:
  static Value parse(std::string_view text, const JSONReadOptions& options = {},
                     ErrorPtr* error = nullptr);
  static Value parse(const Data& bytes, const JSONReadOptions& options = {},
                     ErrorPtr* error = nullptr);

  static std::string write(const Value& value, const JSONWriteOptions& options = {},
                           ErrorPtr* error = nullptr);
  // write() appending to `out` (reusing its storage); false (with the error)
  // on failure, `out` then holding a cut-off text after its old contents.
  static bool append(std::string& out, const Value& value, const JSONWriteOptions& options = {},
                     ErrorPtr* error = nullptr);
  // write() as bytes; empty on failure.
  static Data writeData(const Value& value, const JSONWriteOptions& options = {},
                        ErrorPtr* error = nullptr);
  // Appends `text` as a quoted JSON string, escaped as write() escapes it,
  // for callers that write JSON text directly.
  static void appendQuoted(std::string& out, std::string_view text);

  // True when write() would accept the value as a top-level object (an array or
  // dictionary whose contents are all JSON types, no NaN/infinity).
  static bool isValidJSONObject(const Value& value);
};

}  // namespace os
