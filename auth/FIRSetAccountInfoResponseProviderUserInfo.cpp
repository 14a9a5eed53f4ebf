/*
 * Builds one linked-provider record by copying three string values out of its dictionary; the
 * dictionary itself is not kept.
 */
#include "auth/FIRSetAccountInfoResponseProviderUserInfo.h"

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

FIRSetAccountInfoResponseProviderUserInfo::FIRSetAccountInfoResponseProviderUserInfo(
    const os::Dictionary& d)
    : providerID_(stringValue(d, "providerId")),
      displayName_(stringValue(d, "displayName")),
      photoURL_(stringValue(d, "photoUrl")) {}
