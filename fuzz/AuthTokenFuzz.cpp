// Fuzzes the authentication client's reading of ID tokens: a JWT's payload
// read for its claims and dates, and the token result kept and read back.
//
// Input: a token; an input that starts with '{' is a payload, sent inside a
// token with a fixed header and signature (URL-safe Base64 without padding,
// as the identity service writes it).
//
// Checks: a token is read or refused with an error, never both; a token
// result written with its coder reads back with the same token and claims.
#include <cstdlib>
#include <string>

#include "auth/FIRAuthTokenResult.h"
#include "auth/FIRUser.h"
#include "fuzz/FuzzTarget.h"
#include "os/foundation/Base64.h"

MORVI_FUZZ_TARGET(auth_token) {
  std::string token(morvi_fuzz::text(data, size));
  if (!token.empty() && token[0] == '{') {
    const std::string payload = os::Base64::encodeURL(os::Data(data, data + size));
    token = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + payload + ".c2lnbmF0dXJl";
  }
  os::ErrorPtr error;
  auto result = FIRUser::parseIDToken(token, &error);
  if (!result) {
    if (!error) std::abort();
    return 0;
  }
  if (error) std::abort();
  os::Dictionary coder;
  result->encodeWithCoder(coder);
  auto back = FIRAuthTokenResult::initWithCoder(coder);
  if (!back || back->token() != result->token() || back->claims() != result->claims()) std::abort();
  return 0;
}
