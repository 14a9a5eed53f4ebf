/*
 * Copies three string values out of the answer; "newEmail" is the one kept as verifiedEmail_.
 */
#include "auth/FIRResetPasswordResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRResetPasswordResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr* /*error*/) {
  email_ = stringValue(d, "email");
  verifiedEmail_ = stringValue(d, "newEmail");
  requestType_ = stringValue(d, "requestType");
  return true;
}
