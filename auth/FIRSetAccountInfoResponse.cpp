/*
 * Fills the account-update response from the answer dictionary, building one provider record per
 * object in the "providerUserInfo" array.
 */
#include "auth/FIRSetAccountInfoResponse.h"

#include "auth/detail/ResponseFields.h"
#include "platform/core/FIRLogger.h"

using namespace fir_auth_detail;

bool FIRSetAccountInfoResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr*) {
  email_ = stringValue(d, "email");
  displayName_ = stringValue(d, "displayName");
  IDToken_ = stringValue(d, "idToken");
  approximateExpirationDate_ = dateFromNow(d, "expiresIn");
  refreshToken_ = stringValue(d, "refreshToken");
  // Cleared first, so a second call cannot keep the old list. Afterwards nullopt means the key was
  // absent or held no array, while an empty vector means an array without a single object, such as
  // [] or ["x"].
  providerUserInfo_.reset();
  if (auto it = d.find("providerUserInfo"); it != d.end() && it->second.isArray()) {
    providerUserInfo_.emplace();
    for (const os::Value& element : *it->second.getArray()) {
      if (const os::Dictionary* info = element.getDictionary()) {
        providerUserInfo_->emplace_back(*info);
      } else {
        FIRLogWarning(kFIRLoggerAuth, "I-AUT000102",
                      "Account update answer: a \"providerUserInfo\" element is %@, not an "
                      "object; skipped.",
                      element.className());
      }
    }
  }
  return true;
}
