/*
 * Reads the receipt and turns the suggested timeout into a date counted from the time of parsing.
 */
#include "auth/FIRVerifyClientResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRVerifyClientResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr* /*error*/) {
  receipt_ = stringValue(d, "receipt");
  suggestedTimeOutDate_ = dateFromNow(d, "suggestedTimeout");
  return true;
}
