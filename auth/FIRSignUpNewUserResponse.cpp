/*
 * Copies the token pair from a sign-up answer and turns the lifetime "expiresIn" into an absolute
 * expiry date.
 */
#include "auth/FIRSignUpNewUserResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRSignUpNewUserResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr* /*error*/) {
  IDToken_ = stringValue(d, "idToken");
  approximateExpirationDate_ = dateFromNow(d, "expiresIn");
  refreshToken_ = stringValue(d, "refreshToken");
  return true;
}
