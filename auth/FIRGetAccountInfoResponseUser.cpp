/*
 * Reads one account from its dictionary: plain fields in the initialiser list, then the linked
 * providers in the constructor body. Nothing here rejects the account; unusable provider data is
 * logged and left out.
 */
#include "auth/FIRGetAccountInfoResponseUser.h"

#include "auth/detail/ResponseFields.h"
#include "platform/core/FIRLogger.h"

using namespace fir_auth_detail;

namespace {
std::optional<os::Date> millisecondsDate(const os::Dictionary& d, const char* key) {
  auto seconds = secondsValue(d, key);  // the same decimal text, in milliseconds here
  if (!seconds) return std::nullopt;
  return os::Date{*seconds / 1000.0};
}
}  // namespace

FIRGetAccountInfoResponseUser::FIRGetAccountInfoResponseUser(const os::Dictionary& d)
    : localID_(stringValue(d, "localId")),
      email_(stringValue(d, "email")),
      emailVerified_(boolValue(d, "emailVerified")),
      displayName_(stringValue(d, "displayName")),
      photoURL_(stringValue(d, "photoUrl")),
      creationDate_(millisecondsDate(d, "createdAt")),
      lastLoginDate_(millisecondsDate(d, "lastLoginAt")),
      passwordHash_(stringValue(d, "passwordHash")),
      phoneNumber_(stringValue(d, "phoneNumber")) {
  auto it = d.find("providerUserInfo");
  if (it == d.end()) return;
  // Created before the type check, so a "providerUserInfo" of the wrong type gives an empty list,
  // while an absent key leaves nullopt.
  providerUserInfo_.emplace();
  const os::Array* list = it->second.getArray();
  if (!list) {
    FIRLogWarning(kFIRLoggerAuth, "I-AUT000101",
                  "Account info answer: \"providerUserInfo\" is %@, not an array; ignored.",
                  it->second.className());
    return;
  }
  for (const os::Value& element : *list) {
    if (const os::Dictionary* info = element.getDictionary()) {
      providerUserInfo_->emplace_back(*info);
    } else {
      FIRLogWarning(kFIRLoggerAuth, "I-AUT000101",
                    "Account info answer: a \"providerUserInfo\" element is %@, not an object; "
                    "skipped.",
                    element.className());
    }
  }
}
