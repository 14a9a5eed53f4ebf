/*
 * Takes the code out of the answer and accepts every answer, so callers must check for an empty
 * code themselves.
 */
#include "auth/FIRGetOOBConfirmationCodeResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRGetOOBConfirmationCodeResponse::setWithDictionary(const os::Dictionary& d,
                                                          os::ErrorPtr* /*error*/) {
  OOBCode_ = stringValue(d, "oobCode");
  return true;
}
