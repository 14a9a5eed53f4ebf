// The identity service's sign-in endpoints: sign-up, password, custom
// token, e-mail link, identity-provider assertion and Game Center.
#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

// Signs users in by checking a credential from the request body, finding or creating the account
// it belongs to, and adding tokens to the answer with issueTokens(). Refusals are thrown and undo
// nothing, so checks that can fail on a request for a new account come before it is created. The
// e-mail link, provider and Game Center routes also accept an "idToken"; they then attach the
// credential to that signed-in account instead of picking one themselves. verifyAssertion() alone
// has two answers that return early without tokens.
json IdentityService::State::signupNewUser(const json& body) {
  bool returnSecureToken = truth(body, "returnSecureToken");
  Account* created = nullptr;
  if (has(body, "email")) {
    std::string email = text(body, "email");
    checkNewEmail(email, nullptr);
    if (!has(body, "password")) refuse("MISSING_PASSWORD");
    std::string password = text(body, "password");
    checkPassword(password);
    created = &create();
    // The address must be in place before setPassword(), which copies it into the provider entry.
    created->email = email;
    setPassword(*created, password);
    // setPassword() has just set validSince through revoke(). A new account has no earlier tokens
    // to cut off, so it goes back to 0.
    created->validSince = 0;
  } else {
    // A password without an address is refused rather than ignored; only a request with neither
    // makes an anonymous account.
    if (has(body, "password")) refuse("MISSING_EMAIL");
    created = &create();
  }
  if (has(body, "displayName")) created->displayName = text(body, "displayName");
  json answer{{"kind", "identitytoolkit#SignupNewUserResponse"}, {"localId", created->localId}};
  if (!created->email.empty()) answer["email"] = created->email;
  issueTokens(answer, *created, created->email.empty() ? "anonymous" : "password",
              returnSecureToken);
  return answer;
}

json IdentityService::State::verifyPassword(const json& body) {
  std::string email = text(body, "email");
  if (email.empty()) refuse("INVALID_EMAIL");
  Account* account = byEmail(email);
  if (!account) refuse("EMAIL_NOT_FOUND");
  if (account->disabled)
    refuse("USER_DISABLED : The user account has been disabled by an administrator.");
  // The limit is tested before the password, so once it is reached the right password is refused
  // too. With a limit of 5, five wrong tries make the sixth fail whatever it holds. A success
  // before that sets the count back to 0.
  if (account->failedSignIns >= options.maxFailedSignIns) {
    refuse(
        "TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts. Please try again "
        "later.");
  }
  // A request without a password is refused before the counter, so it does not count as a failed
  // try.
  if (!has(body, "password")) refuse("MISSING_PASSWORD");
  // An account that has no password, such as one made through a provider, gets the same answer as
  // a wrong password and also counts a failure.
  if (!account->password || !account->password->check(text(body, "password"))) {
    ++account->failedSignIns;
    refuse("INVALID_PASSWORD");
  }
  account->failedSignIns = 0;
  json answer{{"kind", "identitytoolkit#VerifyPasswordResponse"},
              {"localId", account->localId},
              {"email", account->email},
              {"displayName", account->displayName},
              {"registered", true}};
  if (!account->photoUrl.empty()) answer["photoUrl"] = account->photoUrl;
  issueTokens(answer, *account, "password", truth(body, "returnSecureToken"));
  return answer;
}

json IdentityService::State::verifyCustomToken(const json& body) {
  auto claims = signer.verify(text(body, "token"));
  if (!claims || !claims->contains("uid") || !(*claims)["uid"].is_string()) {
    refuse("INVALID_CUSTOM_TOKEN");
  }
  // Custom tokens go through the same signer as ID tokens but name a different audience: ID tokens
  // carry the bare project ID.
  if (claims->value("aud", "") != customTokenAudience()) refuse("CREDENTIAL_MISMATCH");
  if (claims->value("exp", 0.0) <= now()) refuse("INVALID_CUSTOM_TOKEN : Token expired");
  std::string uid = (*claims)["uid"].get<std::string>();
  // This has to come before accounts[uid], which inserts the account when it is missing.
  bool isNew = !accounts.count(uid);
  Account& account = accounts[uid];
  if (isNew) {
    // The token's uid becomes the local ID as it stands, which is why create(), with its random
    // ID, is not used.
    account.localId = uid;
    account.createdAt = now();
  }
  if (account.disabled) refuse("USER_DISABLED");
  json answer{{"kind", "identitytoolkit#VerifyCustomTokenResponse"}, {"isNewUser", isNew}};
  issueTokens(answer, account, "custom", truth(body, "returnSecureToken"));
  return answer;
}

json IdentityService::State::emailLinkSignin(const json& body) {
  std::string email = text(body, "email");
  if (email.empty()) refuse("MISSING_EMAIL");
  CodeRecord& code = liveCode(text(body, "oobCode"));
  // liveCode() accepts a code of any kind, so one sent for another purpose has to be turned away
  // here.
  if (code.sent.kind != "EMAIL_SIGNIN") refuse("INVALID_OOB_CODE");
  if (lower(code.sent.email) != lower(email)) refuse("INVALID_EMAIL : The email does not match");
  Account* account = nullptr;
  bool isNew = false;
  if (has(body, "idToken")) {
    Verified v = verifyIDToken(text(body, "idToken"));
    // Passing the signed-in account lets it keep its own address, while an address held by another
    // account is refused.
    checkNewEmail(email, v.account);
    account = v.account;
    account->email = email;
  } else {
    account = byEmail(email);
    if (!account) {
      account = &create();
      account->email = email;
      isNew = true;
    }
  }
  if (account->disabled) refuse("USER_DISABLED");
  // The code went to this address, so presenting it shows that the user can read mail there.
  account->emailVerified = true;
  account->emailLinkSignIn = true;
  if (!hasProvider(*account, "password")) {
    account->providers.push_back({"password", email, email, "", "", ""});
  }
  // The code is used up only after the last refusal, so a rejected try leaves it valid. `code`
  // refers to the erased record and must not be used below.
  oobCodes.erase(code.sent.code);
  json answer{{"kind", "identitytoolkit#EmailLinkSigninResponse"},
              {"localId", account->localId},
              {"email", account->email},
              {"isNewUser", isNew}};
  issueTokens(answer, *account, "password", true);
  return answer;
}

json IdentityService::State::verifyAssertion(const json& body) {
  if (!has(body, "requestUri")) refuse("MISSING_REQUEST_URI");
  // The provider's answer comes as a query string in "postBody".
  std::map<std::string, std::string> params;
  std::string postBody = text(body, "postBody");
  size_t start = 0;
  while (start < postBody.size()) {
    size_t end = postBody.find('&', start);
    if (end == std::string::npos) end = postBody.size();
    std::string part = postBody.substr(start, end - start);
    size_t eq = part.find('=');
    // Splits at the first "=" only, so "a=b=c" stores "b=c" under "a". A repeated name keeps its
    // last value, and a part without "=" is skipped.
    if (eq != std::string::npos) params[part.substr(0, eq)] = part.substr(eq + 1);
    start = end + 1;
  }
  // May fill in "providerId" and "access_token", so it has to run before they are read.
  redeemWebLink(body, params);
  std::string provider = params["providerId"];
  // operator[] adds an empty entry for a missing name, which is why the tests here and below ask
  // for empty values rather than absent ones.
  std::string token = !params["id_token"].empty() ? params["id_token"] : params["access_token"];
  auto known = providerTokens.find(provider + "\n" + token);
  if (provider.empty() || token.empty() || known == providerTokens.end()) {
    refuse("INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired.");
  }
  const ProviderToken& idp = known->second;
  bool returnIdpCredential = truth(body, "returnIdpCredential");
  json answer{
      {"kind", "identitytoolkit#VerifyAssertionResponse"},
      {"providerId", provider},
      {"federatedId", idp.federatedId},
      {"email", idp.email},
      {"emailVerified", true},
      {"displayName", idp.displayName},
      {"rawUserInfo",
       json{{"id", idp.federatedId}, {"email", idp.email}, {"name", idp.displayName}}.dump()}};
  if (returnIdpCredential) {
    if (!params["id_token"].empty()) answer["oauthIdToken"] = params["id_token"];
    if (!params["access_token"].empty()) answer["oauthAccessToken"] = params["access_token"];
  }
  // The owner is found by provider and federated ID together, not by e-mail, so a changed address
  // at the provider still leads to the same account.
  Account* owner = nullptr;
  for (auto& [id, account] : accounts) {
    for (const auto& p : account.providers) {
      if (p.providerId == provider && p.federatedId == idp.federatedId) owner = &account;
    }
  }
  Account* account = nullptr;
  bool isNew = false;
  if (has(body, "idToken")) {  // linking to the signed-in user
    Verified v = verifyIDToken(text(body, "idToken"));
    if (owner && owner != v.account) {
      if (!returnIdpCredential) refuse("FEDERATED_USER_ID_ALREADY_LINKED");
      // With the credential asked for, the refusal rides in a success
      // answer, so the caller gets the provider's tokens to sign in with.
      answer["errorMessage"] = "FEDERATED_USER_ID_ALREADY_LINKED";
      return answer;
    }
    account = v.account;
  } else if (owner) {
    account = owner;
  } else {
    Account* sameEmail = idp.email.empty() ? nullptr : byEmail(idp.email);
    // A matching address alone does not sign the user in or link the provider. The answer has no
    // localId or tokens; linking takes a further request with that account's "idToken".
    if (sameEmail) {
      answer["needConfirmation"] = true;
      return answer;
    }
    // An absent "autoCreate" allows a new account; one that is present with any value but true
    // forbids it.
    if (!truth(body, "autoCreate") && body.contains("autoCreate")) refuse("USER_NOT_FOUND");
    account = &create();
    account->email = idp.email;
    account->emailVerified = true;
    account->displayName = idp.displayName;
    isNew = true;
  }
  if (account->disabled) refuse("USER_DISABLED");
  if (!hasProvider(*account, provider)) {
    account->providers.push_back({provider, idp.federatedId, idp.email, idp.displayName, "", ""});
  }
  answer["localId"] = account->localId;
  answer["isNewUser"] = isNew;
  issueTokens(answer, *account, provider, truth(body, "returnSecureToken"));
  return answer;
}

json IdentityService::State::signInWithGameCenter(const json& body) {
  std::string player = text(body, "playerId");
  auto it = gameCenterPlayers.find(player);
  // gameCenterPlayers holds the signature first and the salt second for each player ID.
  if (player.empty() || it == gameCenterPlayers.end() ||
      it->second.first != text(body, "signature") || it->second.second != text(body, "salt") ||
      !has(body, "publicKeyUrl") || !has(body, "timestamp")) {
    refuse("INVALID_IDP_RESPONSE");
  }
  Account* account = nullptr;
  for (auto& [id, a] : accounts) {
    for (const auto& p : a.providers) {
      if (p.providerId == "gamecenter.local" && p.federatedId == player) account = &a;
    }
  }
  bool isNew = false;
  if (has(body, "idToken")) {
    Verified v = verifyIDToken(text(body, "idToken"));
    // A player already tied to another account cannot be linked to this one; being tied to the
    // same account is fine and simply signs in again.
    if (account && account != v.account) refuse("FEDERATED_USER_ID_ALREADY_LINKED");
    account = v.account;
  } else if (!account) {
    account = &create();
    isNew = true;
  }
  if (account->disabled) refuse("USER_DISABLED");
  // The name is set before the provider entry is built, because a new entry copies it.
  if (has(body, "displayName")) account->displayName = text(body, "displayName");
  if (!hasProvider(*account, "gamecenter.local")) {
    account->providers.push_back({"gamecenter.local", player, "", account->displayName, "", ""});
  }
  json answer{{"localId", account->localId},
              {"playerId", player},
              {"isNewUser", isNew},
              {"displayName", account->displayName}};
  // A refresh token is issued whatever "returnSecureToken" says, as in emailLinkSignin().
  issueTokens(answer, *account, "gamecenter.local", true);
  return answer;
}

}  // namespace services
