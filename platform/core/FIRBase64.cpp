/*
 * Encodes the bytes first, then optionally splits the text into lines, and finally rewrites the
 * alphabet character by character, which leaves the line endings untouched.
 */
#include "platform/core/FIRBase64.h"

#include "os/foundation/Base64.h"

std::string fir_base64URLEncodedStringWithOptions(const os::Data& data, unsigned options) {
  std::string encoded = os::Base64::encode(data);
  // The 64-character flag wins if both are set; with neither, the line-ending flags have no
  // effect.
  size_t lineLength = (options & FIRBase64Encoding64CharacterLineLength)   ? 64
                      : (options & FIRBase64Encoding76CharacterLineLength) ? 76
                                                                           : 0;
  if (lineLength) {
    std::string ending;
    if (options & FIRBase64EncodingEndLineWithCarriageReturn) ending += '\r';
    if (options & FIRBase64EncodingEndLineWithLineFeed) ending += '\n';
    if (ending.empty()) ending = "\r\n";
    std::string lines;
    for (size_t i = 0; i < encoded.size(); i += lineLength) {
      if (i) lines += ending;
      lines += encoded.substr(i, lineLength);
    }
    encoded = std::move(lines);
  }
  std::string result;
  result.reserve(encoded.size());
  for (char c : encoded) {
    // Padding is dropped after the split, so a 64-character last line ending in "==" comes out
    // with 62.
    if (c == '=') continue;
    result += c == '/' ? '_' : c == '+' ? '-' : c;
  }
  return result;
}
