/*
 * Parses the answer into a local list and publishes it to users_ only once the count checks pass.
 */
#include "auth/FIRGetAccountInfoResponse.h"

#include "auth/FIRAuthErrorUtils.h"
#include "platform/core/FIRLogger.h"

bool FIRGetAccountInfoResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr* error) {
  // Cleared first, so a refused answer leaves no users from an earlier call.
  users_.clear();
  auto it = d.find("users");
  const os::Array* list = it == d.end() ? nullptr : it->second.getArray();
  std::vector<FIRGetAccountInfoResponseUser> users;
  if (list) {
    for (const os::Value& element : *list) {
      if (const os::Dictionary* user = element.getDictionary()) {
        users.emplace_back(*user);
      } else {
        FIRLogWarning(kFIRLoggerAuth, "I-AUT000100",
                      "Account info answer: a \"users\" element is %@, not an object; skipped.",
                      element.className());
      }
    }
  }
  // Both counts matter: one object plus a number gives list size 2 and one user, and is refused; a
  // lone number gives size 1 and no users, and is refused too.
  if (!list || list->size() != 1 || users.size() != 1) {
    if (error) *error = FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(d);
    return false;
  }
  users_ = std::move(users);
  return true;
}
