// The identity service's account endpoints: reading, changing and deleting
// an account, the sign-in methods of an address, and the project settings.
#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

// The token alone selects the account; `users` is an array that holds just that one.
json IdentityService::State::getAccountInfo(const json& body) {
  Verified v = verifyIDToken(text(body, "idToken"));
  return json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
              {"users", json::array({userJSON(*v.account)})}};
}

// Changes an account on one of two proofs. An e-mailed code takes the first branch, which applies
// what the code stands for, ignores the other fields and returns no tokens. Otherwise an ID token
// is needed, and the fields are applied in a fixed order: address, password, profile, then
// removals. Refused lookups rely on refuse() not returning, since the lines after it use the
// result.
json IdentityService::State::setAccountInfo(const json& body) {
  Account* account = nullptr;
  std::string provider = "password";
  double authTime = -1;
  if (has(body, "oobCode")) {
    CodeRecord& code = liveCode(text(body, "oobCode"));
    auto it = accounts.find(code.localId);
    if (it == accounts.end()) refuse("USER_NOT_FOUND");
    account = &it->second;
    if (code.sent.kind == "VERIFY_EMAIL") {
      if (lower(account->email) != lower(code.sent.email)) refuse("INVALID_OOB_CODE");
      account->emailVerified = true;
    } else if (code.sent.kind == "VERIFY_AND_CHANGE_EMAIL") {
      // Checked when the code was requested, and again now, because another account may have taken
      // the address since.
      checkNewEmail(code.sent.newEmail, account);
      account->email = code.sent.newEmail;
      account->emailVerified = true;
    } else {
      refuse("INVALID_OOB_CODE");
    }
    // The code is spent only once its change is applied; a request refused above does not get this
    // far.
    oobCodes.erase(code.sent.code);
    json answer{{"kind", "identitytoolkit#SetAccountInfoResponse"},
                {"localId", account->localId},
                {"email", account->email},
                {"emailVerified", account->emailVerified},
                {"providerUserInfo", providerUserInfo(*account)}};
    return answer;
  }
  Verified v = verifyIDToken(text(body, "idToken"));
  account = v.account;
  // New tokens carry over the provider and sign-in time of the presented token, unless a password
  // change below replaces them.
  provider = v.provider;
  authTime = v.authTime;
  bool credentialsChanged = false;
  if (has(body, "email")) {
    std::string email = text(body, "email");
    checkNewEmail(email, account);
    if (lower(email) != lower(account->email)) {
      account->email = email;
      account->emailVerified = false;
      credentialsChanged = true;
    }
  }
  if (has(body, "password")) {
    std::string password = text(body, "password");
    checkPassword(password);
    // Runs after the address change, so one request can give an account without an address both an
    // address and a password.
    if (account->email.empty()) refuse("MISSING_EMAIL");
    setPassword(*account, password);
    credentialsChanged = true;
    // Setting a password counts as a fresh password sign-in in the tokens issued below.
    provider = "password";
    authTime = now();
  }
  // Copies the address into the password provider's entry after both changes above, so that the
  // entry agrees with the account.
  for (auto& p : account->providers) {
    if (p.providerId == "password") p.email = p.federatedId = account->email;
  }
  if (has(body, "displayName")) account->displayName = text(body, "displayName");
  if (has(body, "photoUrl")) account->photoUrl = text(body, "photoUrl");
  // Unknown attribute names are passed over, whereas deleteProvider below refuses a provider the
  // account lacks.
  if (body.contains("deleteAttribute") && body["deleteAttribute"].is_array()) {
    for (const auto& attribute : body["deleteAttribute"]) {
      if (attribute == "DISPLAY_NAME") account->displayName.clear();
      if (attribute == "PHOTO_URL") account->photoUrl.clear();
      if (attribute == "PASSWORD") {  // unlinking the password sign-in
        account->password.reset();
        std::erase_if(account->providers,
                      [](const ProviderInfo& p) { return p.providerId == "password"; });
      }
    }
  }
  if (body.contains("deleteProvider") && body["deleteProvider"].is_array()) {
    for (const auto& removed : body["deleteProvider"]) {
      if (!removed.is_string()) continue;
      std::string id = removed.get<std::string>();
      if (!hasProvider(*account, id)) refuse("NO_SUCH_PROVIDER");
      std::erase_if(account->providers, [&](const ProviderInfo& p) { return p.providerId == id; });
      // These two providers also keep data on the account itself, which has to go with the entry.
      if (id == "phone") account->phoneNumber.clear();
      if (id == "password") account->password.reset();
    }
  }
  json answer{{"kind", "identitytoolkit#SetAccountInfoResponse"},
              {"localId", account->localId},
              {"emailVerified", account->emailVerified},
              {"providerUserInfo", providerUserInfo(*account)}};
  if (!account->email.empty()) answer["email"] = account->email;
  if (!account->displayName.empty()) answer["displayName"] = account->displayName;
  if (!account->photoUrl.empty()) answer["photoUrl"] = account->photoUrl;
  if (account->password) answer["passwordHash"] = kRedactedHash;
  // Changing the address or password issues tokens even if the request did not ask for them;
  // changing only the display name does so only with returnSecureToken.
  if (truth(body, "returnSecureToken") || credentialsChanged) {
    issueTokens(answer, *account, provider, true, authTime);
  }
  return answer;
}

json IdentityService::State::deleteAccount(const json& body) {
  Verified v = verifyIDToken(text(body, "idToken"));
  // localId is optional, but when given it must name the token's own account, so nobody deletes
  // another's.
  if (has(body, "localId") && text(body, "localId") != v.account->localId) {
    refuse("INVALID_LOCAL_ID");
  }
  // Needs the account, so it comes before the erase.
  revoke(*v.account);
  accounts.erase(v.account->localId);
  return json{{"kind", "identitytoolkit#DeleteAccountResponse"}};
}

// Tells which ways of signing in an address has. An unknown address is no error: it gets
// `registered` false and neither of the two lists.
json IdentityService::State::createAuthUri(const json& body) {
  std::string identifier = text(body, "identifier");
  if (identifier.empty() || !validEmail(identifier)) refuse("INVALID_IDENTIFIER");
  if (!has(body, "continueUri")) refuse("MISSING_CONTINUE_URI");
  if (urlHost(text(body, "continueUri")).empty()) refuse("INVALID_CONTINUE_URI");
  if (has(body, "providerId") && text(body, "providerId") != "password") {
    // A provider other than "password" counts as known when at least one entry of providerTokens
    // names it.
    bool known = false;
    for (const auto& [key, token] : providerTokens)
      known = known || token.providerId == text(body, "providerId");
    if (!known) refuse("INVALID_PROVIDER_ID");
  }
  Account* account = byEmail(identifier);
  json answer{{"kind", "identitytoolkit#CreateAuthUriResponse"},
              {"registered", account != nullptr},
              {"sessionId", IdentityTokenSigner::randomToken(12)}};
  if (account) {
    // The lists differ: allProviders copies the linked entries, while signinMethods takes
    // "password" and "emailLink" from the account's own state. With a password, the e-mail link
    // and google.com linked, the methods are "password", "emailLink", "google.com". Skipping
    // "password" in the second loop avoids listing it twice.
    json providers = json::array(), methods = json::array();
    for (const auto& p : account->providers) providers.push_back(p.providerId);
    if (account->password) methods.push_back("password");
    if (account->emailLinkSignIn) methods.push_back("emailLink");
    for (const auto& p : account->providers) {
      if (p.providerId != "password") methods.push_back(p.providerId);
    }
    answer["allProviders"] = providers;
    answer["signinMethods"] = methods;
  }
  return answer;
}

// Takes no token and reads only the options the service was set up with.
json IdentityService::State::getProjectConfig() {
  json domains = json::array();
  for (const auto& d : options.authorizedDomains) domains.push_back(d);
  return json{{"projectId", options.projectID}, {"authorizedDomains", domains}};
}

}  // namespace services
