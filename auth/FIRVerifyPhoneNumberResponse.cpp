/*
 * Fills the phone sign-in response from the answer's dictionary and succeeds even when keys are
 * absent, so callers must check the fields.
 */
#include "auth/FIRVerifyPhoneNumberResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRVerifyPhoneNumberResponse::setWithDictionary(const os::Dictionary& d,
                                                     os::ErrorPtr* /*error*/) {
  IDToken_ = stringValue(d, "idToken");
  refreshToken_ = stringValue(d, "refreshToken");
  // True for true, a non-zero number or text like "1"; a missing key gives false.
  isNewUser_ = boolValue(d, "isNewUser");
  localID_ = stringValue(d, "localId");
  phoneNumber_ = stringValue(d, "phoneNumber");
  temporaryProof_ = stringValue(d, "temporaryProof");
  approximateExpirationDate_ = dateFromNow(d, "expiresIn");
  return true;
}
