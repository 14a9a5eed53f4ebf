/*
 * Reads the three tokens and the lifetime from the answer, then accepts or refuses it. The tokens
 * are stored before the checks, so after a false return the object may be partly filled and its
 * values should not be used.
 */
#include "auth/FIRSecureTokenResponse.h"

#include "auth/FIRAuthErrorUtils.h"
#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRSecureTokenResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr* error) {
  refreshToken_ = stringValue(d, "refresh_token");
  accessToken_ = stringValue(d, "access_token");
  IDToken_ = stringValue(d, "id_token");
  if (accessToken_.empty()) {
    if (error) *error = FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(d);
    return false;
  }
  approximateExpirationDate_ = dateFromNow(d, "expires_in");
  if (!approximateExpirationDate_) {
    if (error) *error = FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(d);
    return false;
  }
  return true;
}
