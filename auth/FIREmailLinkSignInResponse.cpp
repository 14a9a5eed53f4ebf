/*
 * Fills the fields from the answer's dictionary; each call overwrites them all.
 */
#include "auth/FIREmailLinkSignInResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIREmailLinkSignInResponse::setWithDictionary(const os::Dictionary& d,
                                                   os::ErrorPtr* /*error*/) {
  email_ = stringValue(d, "email");
  IDToken_ = stringValue(d, "idToken");
  isNewUser_ = boolValue(d, "isNewUser");
  refreshToken_ = stringValue(d, "refreshToken");
  // Turned into a date while the answer is read, hence only approximate.
  approximateExpirationDate_ = dateFromNow(d, "expiresIn");
  return true;
}
