// The identity service's out-of-band code endpoints: sending e-mail action
// codes and using them (password reset, verification, e-mail change).
#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

// Records a code for later use by setAccountInfo() or resetPassword(). The checks on app and link
// domain come before the type is looked at, so a bad domain is reported even for an unknown type.
// Each branch finishes its checks before recordCode(), so a refused request records nothing.
json IdentityService::State::getOobConfirmationCode(const json& body) {
  std::string type = text(body, "requestType");
  std::string continueUrl = text(body, "continueUrl");
  if (truth(body, "androidInstallApp") && !has(body, "androidPackageName")) {
    refuse("MISSING_ANDROID_PACKAGE_NAME");
  }
  if (has(body, "dynamicLinkDomain")) {
    std::string domain = text(body, "dynamicLinkDomain");
    bool known = false;
    for (const auto& d : options.authorizedDomains) known = known || lower(d) == lower(domain);
    if (!known) refuse("INVALID_DYNAMIC_LINK_DOMAIN");
  }
  json answer{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}};
  if (type == "PASSWORD_RESET") {
    std::string email = text(body, "email");
    if (email.empty()) refuse("MISSING_EMAIL");
    if (!validEmail(email)) refuse("INVALID_EMAIL");
    checkContinueUrl(body, "continueUrl", false);
    Account* account = byEmail(email);
    if (!account) refuse("EMAIL_NOT_FOUND");
    // Uses the account's stored spelling of the address, not the one typed in the request.
    recordCode(type, account->email, "", account->localId, continueUrl);
    answer["email"] = account->email;
  } else if (type == "VERIFY_EMAIL") {
    // The address comes from the token's account; an `email` in the body is not read.
    Verified v = verifyIDToken(text(body, "idToken"));
    if (v.account->email.empty()) refuse("MISSING_EMAIL");
    checkContinueUrl(body, "continueUrl", false);
    recordCode(type, v.account->email, "", v.account->localId, continueUrl);
    answer["email"] = v.account->email;
  } else if (type == "EMAIL_SIGNIN") {
    std::string email = text(body, "email");
    if (email.empty()) refuse("MISSING_EMAIL");
    if (!validEmail(email)) refuse("INVALID_EMAIL");
    checkContinueUrl(body, "continueUrl", true);
    Account* account = byEmail(email);
    // An address without an account is accepted here, unlike for a password reset: the code is
    // then recorded with an empty account id.
    recordCode(type, email, "", account ? account->localId : "", continueUrl);
    answer["email"] = email;
  } else if (type == "VERIFY_AND_CHANGE_EMAIL") {
    Verified v = verifyIDToken(text(body, "idToken"));
    std::string newEmail = text(body, "newEmail");
    if (newEmail.empty()) refuse("MISSING_NEW_EMAIL");
    checkNewEmail(newEmail, v.account);
    checkContinueUrl(body, "continueUrl", false);
    // Records both addresses, and the account keeps its current one until setAccountInfo() is
    // given the code. The answer names the new address.
    recordCode(type, v.account->email, newEmail, v.account->localId, continueUrl);
    answer["email"] = newEmail;
  } else {
    refuse("INVALID_REQUEST_TYPE");
  }
  return answer;
}

// Serves two steps: without newPassword it describes a live code of whatever kind and leaves it
// unspent, and with newPassword it carries out the reset. A page can thus show the address first
// and send the same code again with the password.
json IdentityService::State::resetPassword(const json& body) {
  CodeRecord& code = liveCode(text(body, "oobCode"));
  json answer{{"kind", "identitytoolkit#ResetPasswordResponse"},
              {"email", code.sent.email},
              {"requestType", code.sent.kind}};
  if (!code.sent.newEmail.empty()) answer["newEmail"] = code.sent.newEmail;
  if (!has(body, "newPassword")) return answer;  // only checks the code
  // Checked only now, because the description above is also given for verification and e-mail
  // change codes.
  if (code.sent.kind != "PASSWORD_RESET") refuse("INVALID_OOB_CODE");
  std::string password = text(body, "newPassword");
  checkPassword(password);
  auto it = accounts.find(code.localId);
  if (it == accounts.end()) refuse("USER_NOT_FOUND");
  if (it->second.disabled) refuse("USER_DISABLED");
  setPassword(it->second, password);
  it->second.emailVerified = true;  // the reset link proved the address
  // Spent last, so a password that checkPassword() refuses leaves the code for another try. The
  // answer was filled in earlier and no longer needs the record.
  oobCodes.erase(code.sent.code);
  return answer;
}

}  // namespace services
