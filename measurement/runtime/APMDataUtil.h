// Digests and strings of the measurement engine.
//  - apm_MD5Data: the 16-byte MD5 digest of the bytes.
//  - apm_64LeastSignificantBits: the last 8 bytes (all when shorter) read as
//    an unsigned big-endian integer; 0 for no bytes.
//  - apm_64LSBMD5: the 64 least significant bits of the MD5 digest, as a
//    signed integer.
//  - apm_MD5String: MD5 of the UTF-8 bytes as 32 lowercase hex digits;
//    nothing when the text is not valid UTF-8.
//  - apm_queryString: "key=value" pairs joined with "&" in key order; each
//    side is percent-escaped except for the unreserved characters
//    (A-Z a-z 0-9 - . _ ~), so apm_dictionaryWithHttpArgumentsString reads back
//    exactly what was written.
//  - apm_dictionaryWithHttpArgumentsString: pairs split at "&" (empty pieces
//    skipped) and at the first "="; a piece without "=" has the value "";
//    for a key given twice the first occurrence wins; a side that does not
//    unescape reads as "".
//  - apm_stringByUnescapingFromURLArgument: "+" becomes a blank, then percent
//    escapes are decoded; nothing when an escape is malformed or the result is
//    not valid UTF-8.
//  - apm_UTF32Length: the number of code points (the unit of every name and
//    value length limit); an invalid UTF-8 byte counts as one.
//  - apm_getUTF32Bytes: the text as UTF-32 little-endian into the buffer,
//    whole code points only, at most `maxBytes`; true when all of it fitted.
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

os::Data apm_MD5Data(const os::Data& data);
uint64_t apm_64LeastSignificantBits(const os::Data& data);
int64_t apm_64LSBMD5(const os::Data& data);
std::optional<std::string> apm_MD5String(std::string_view text);

std::string apm_queryString(const os::Dictionary& dictionary);
os::Dictionary apm_dictionaryWithHttpArgumentsString(std::string_view text);
std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text);

size_t apm_UTF32Length(std::string_view text);
bool apm_getUTF32Bytes(std::string_view text, void* buffer, size_t maxBytes);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool APMIsValidUTF8(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD (one replacement per byte, as apm_UTF32Length counts them); valid
// text is returned unchanged.
std::string APMValidUTF8(std::string_view text);

class APMNumericUtil {
 public:
  // A random signed 64-bit integer from the system's secure generator; 0
  // (logged, 26004) when the generator fails.
  static int64_t randomInt64();
};
