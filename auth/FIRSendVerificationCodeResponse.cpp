/*
 * Copies the "sessionInfo" value of the answer dictionary into the verification ID and reports
 * success whatever it finds.
 */
#include "auth/FIRSendVerificationCodeResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRSendVerificationCodeResponse::setWithDictionary(const os::Dictionary& d,
                                                        os::ErrorPtr* /*error*/) {
  verificationID_ = stringValue(d, "sessionInfo");
  return true;
}
