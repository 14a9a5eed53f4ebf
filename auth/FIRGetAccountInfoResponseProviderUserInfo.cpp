/*
 * Copies one provider entry out of the answer by key; absent or mistyped values leave their field
 * empty, so one bad field does not reject the entry.
 */
#include "auth/FIRGetAccountInfoResponseProviderUserInfo.h"

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

FIRGetAccountInfoResponseProviderUserInfo::FIRGetAccountInfoResponseProviderUserInfo(
    const os::Dictionary& d)
    : providerID_(stringValue(d, "providerId")),
      displayName_(stringValue(d, "displayName")),
      photoURL_(stringValue(d, "photoUrl")),
      federatedID_(stringValue(d, "federatedId")),
      email_(stringValue(d, "email")),
      phoneNumber_(stringValue(d, "phoneNumber")) {}
