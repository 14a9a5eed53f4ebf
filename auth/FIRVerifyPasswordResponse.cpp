/*
 * Copies a password sign-in answer into the response's fields through the shared field readers,
 * and reports success whatever the dictionary holds.
 */
#include "auth/FIRVerifyPasswordResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRVerifyPasswordResponse::setWithDictionary(const os::Dictionary& d,
                                                  os::ErrorPtr* /*error*/) {
  localID_ = stringValue(d, "localId");
  email_ = stringValue(d, "email");
  displayName_ = stringValue(d, "displayName");
  IDToken_ = stringValue(d, "idToken");
  // Counted from the moment of parsing: "3600" as text gives now plus an hour.
  approximateExpirationDate_ = dateFromNow(d, "expiresIn");
  refreshToken_ = stringValue(d, "refreshToken");
  photoURL_ = stringValue(d, "photoUrl");
  return true;
}
