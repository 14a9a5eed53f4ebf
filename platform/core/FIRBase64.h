// URL-safe base64 of bytes, as the client components put binary values into
// URLs and JSON: standard base64 (with the given line options), then "/"
// becomes "_", "+" becomes "-", and every "=" is removed. Never fails.
#pragma once

#include <string>

#include "os/foundation/Value.h"

// The platform's base64 line options: break lines after 64 or 76 characters,
// ending them with CR, LF or both (CR LF when a length is given and neither).
enum FIRBase64EncodingOptions : unsigned {
  FIRBase64EncodingNone = 0,
  FIRBase64Encoding64CharacterLineLength = 1u << 0,
  FIRBase64Encoding76CharacterLineLength = 1u << 1,
  FIRBase64EncodingEndLineWithCarriageReturn = 1u << 4,
  FIRBase64EncodingEndLineWithLineFeed = 1u << 5,
};

std::string fir_base64URLEncodedStringWithOptions(const os::Data& data, unsigned options = 0);
