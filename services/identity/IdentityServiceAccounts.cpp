// Accounts, tokens and codes of the identity service: the helpers every
// endpoint uses (mu held).
#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

// Finds, creates and describes accounts, signs and checks their tokens, and keeps one-time codes,
// all in the maps of State. A failed check leaves through refuse(), which throws a Refusal, so a
// helper that returns has passed its checks. A sign-in goes through issueTokens(), which stamps
// the login time, has issueIDToken() sign the claims and may store a refresh token.
// verifyIDToken() later reads those claims back and compares them with the account's validSince,
// which revoke() moves to the present. The pointers and references handed out lead into the maps,
// so they hold only until that entry is erased.
Account* IdentityService::State::byEmail(const std::string& email) {
  std::string wanted = lower(email);
  for (auto& [id, account] : accounts) {
    if (!account.email.empty() && lower(account.email) == wanted) return &account;
  }
  return nullptr;
}

Account* IdentityService::State::byPhone(const std::string& phone) {
  for (auto& [id, account] : accounts) {
    if (!account.phoneNumber.empty() && account.phoneNumber == phone) return &account;
  }
  return nullptr;
}

Account& IdentityService::State::create() {
  std::string id = IdentityTokenSigner::randomToken(21).substr(0, 28);
  // std::map does not move its nodes, so callers may keep this reference while other accounts are
  // added.
  Account& account = accounts[id];
  account.localId = id;
  account.createdAt = account.lastLoginAt = now();
  return account;
}

// authTime is when the user signed in and t is when this token is made, so the two differ when an
// earlier sign-in time is passed in. Times are cut to whole seconds: with t = 1000.9 and a
// lifetime of 3600, iat is 1000 and exp is 4600.
std::string IdentityService::State::issueIDToken(const Account& account,
                                                 const std::string& provider, double authTime) {
  double t = now();
  json claims{{"iss", "https://securetoken.rudivoze.invalid/" + options.projectID},
              {"aud", options.projectID},
              {"auth_time", static_cast<int64_t>(authTime)},
              {"user_id", account.localId},
              {"sub", account.localId},
              {"iat", static_cast<int64_t>(t)},
              {"exp", static_cast<int64_t>(t + options.idTokenLifetime)},
              {"sign_in_provider", provider}};
  if (!account.email.empty()) {
    claims["email"] = account.email;
    claims["email_verified"] = account.emailVerified;
  }
  if (!account.phoneNumber.empty()) claims["phone_number"] = account.phoneNumber;
  return signer.sign(claims);
}

std::string IdentityService::State::lifetimeText() const {
  return std::to_string(static_cast<int64_t>(options.idTokenLifetime));
}

void IdentityService::State::issueTokens(json& answer, Account& account,
                                         const std::string& provider, bool refresh,
                                         double authTime) {
  // The default of -1 means the user signs in right now; a caller that continues an older sign-in
  // passes its time instead.
  if (authTime < 0) authTime = now();
  account.lastLoginAt = now();
  answer["idToken"] = issueIDToken(account, provider, authTime);
  answer["expiresIn"] = lifetimeText();
  if (refresh) answer["refreshToken"] = newRefreshToken(account.localId, provider, authTime);
}

std::string IdentityService::State::newRefreshToken(const std::string& localId,
                                                    const std::string& provider, double authTime) {
  std::string token = IdentityTokenSigner::randomToken(48) + "." + localId;
  refreshTokens[token] = RefreshRecord{localId, provider, now(), authTime};
  return token;
}

// The signature and audience are checked before the account is looked up, so USER_NOT_FOUND and
// USER_DISABLED are answered only to a token this signer accepts for this project.
IdentityService::State::Verified IdentityService::State::verifyIDToken(const std::string& token) {
  if (token.empty()) refuse("INVALID_ID_TOKEN");
  auto claims = signer.verify(token);
  if (!claims || claims->value("aud", "") != options.projectID) refuse("INVALID_ID_TOKEN");
  double exp = (*claims).value("exp", 0.0);
  if (exp <= now()) refuse("TOKEN_EXPIRED");
  auto it = accounts.find(claims->value("user_id", ""));
  if (it == accounts.end()) refuse("USER_NOT_FOUND");
  if (it->second.disabled) refuse("USER_DISABLED");
  // iat has lost its fraction, so validSince must lose it too. After a revoke at 1000.7, a token
  // made at 1000.9 carries iat 1000 and passes against 1000, but would fail against 1000.7; one
  // with iat 999 is refused.
  if ((*claims).value("iat", 0.0) < std::floor(it->second.validSince)) refuse("TOKEN_EXPIRED");
  return {&it->second, claims->value("sign_in_provider", ""), (*claims).value("auth_time", 0.0)};
}

// byEmail() ignores case, so an address differing only in case counts as taken. `self` is the
// account that may already hold it; with null, as at sign-up, no holder is accepted.
void IdentityService::State::checkNewEmail(const std::string& email, const Account* self) {
  if (!validEmail(email)) refuse("INVALID_EMAIL");
  Account* other = byEmail(email);
  if (other && other != self) refuse("EMAIL_EXISTS");
}

void IdentityService::State::checkPassword(const std::string& password) {
  if (password.size() < 6) refuse("WEAK_PASSWORD : Password should be at least 6 characters");
}

// Set account.email first, because a new "password" entry copies it. The length is not checked
// here; signupNewUser() calls checkPassword() beforehand.
void IdentityService::State::setPassword(Account& account, const std::string& password) {
  account.password = IdentityPasswordHash::make(password, options.scryptN);
  account.passwordUpdatedAt = now();
  revoke(account);
  if (!hasProvider(account, "password")) {
    account.providers.push_back({"password", account.email, account.email, "", "", ""});
  }
}

// Only the account changes: its refresh records stay in the map.
void IdentityService::State::revoke(Account& account) {
  // Earlier ID and refresh tokens stop working; their refreshes answer
  // "TOKEN_EXPIRED".
  account.validSince = now();
}

bool IdentityService::State::hasProvider(const Account& account, const std::string& provider) {
  for (const auto& p : account.providers) {
    if (p.providerId == provider) return true;
  }
  return false;
}

json IdentityService::State::providerUserInfo(const Account& account) {
  json list = json::array();
  for (const auto& p : account.providers) {
    json info{{"providerId", p.providerId}, {"federatedId", p.federatedId}};
    if (!p.email.empty()) info["email"] = p.email;
    if (!p.displayName.empty()) info["displayName"] = p.displayName;
    if (!p.photoUrl.empty()) info["photoUrl"] = p.photoUrl;
    if (!p.phoneNumber.empty()) info["phoneNumber"] = p.phoneNumber;
    if (p.providerId != "password" && p.providerId != "phone") info["rawId"] = p.federatedId;
    list.push_back(info);
  }
  return list;
}

// An absent or null value passes unless `required` is set. A value that is not a string reads as
// "" and so ends as INVALID_CONTINUE_URI.
void IdentityService::State::checkContinueUrl(const json& body, const char* key, bool required) {
  if (!has(body, key)) {
    if (required) refuse("MISSING_CONTINUE_URI");
    return;
  }
  std::string host = urlHost(text(body, key));
  if (host.empty()) refuse("INVALID_CONTINUE_URI");
  for (const auto& domain : options.authorizedDomains) {
    // urlHost() has already lowered the host and cut off the port, so only the configured name
    // needs lowering. The whole host must match: an entry for a domain does not cover its
    // subdomains.
    if (lower(domain) == host) return;
  }
  refuse("UNAUTHORIZED_DOMAIN : Domain not allowlisted by project");
}

std::string IdentityService::State::recordCode(const std::string& kind, const std::string& email,
                                               const std::string& newEmail,
                                               const std::string& localId,
                                               const std::string& continueUrl) {
  CodeRecord record;
  record.sent.kind = kind;
  record.sent.code = IdentityTokenSigner::randomToken(36);
  record.sent.email = email;
  record.sent.newEmail = newEmail;
  record.sent.continueUrl = continueUrl;
  record.localId = localId;
  record.expiresAt = now() + kOOBCodeLifetime;
  // sentCodes is a running list of what was sent, while oobCodes is what liveCode() searches;
  // using up a code removes it only from the latter.
  sentCodes.push_back(record.sent);
  oobCodes[record.sent.code] = record;
  return record.sent.code;
}

// Finding a code neither uses it up nor checks its kind. The caller compares sent.kind and erases
// the record once its work is done, as emailLinkSignin() does.
CodeRecord& IdentityService::State::liveCode(const std::string& code) {
  if (code.empty()) refuse("MISSING_OOB_CODE");
  auto it = oobCodes.find(code);
  if (it == oobCodes.end()) refuse("INVALID_OOB_CODE");
  if (it->second.expiresAt <= now()) refuse("EXPIRED_OOB_CODE");
  return it->second;
}

std::string IdentityService::State::customTokenAudience() const {
  return "https://identitytoolkit.rudivoze.invalid/" + options.projectID;
}

// Units differ by field: with both times at 1000.5, createdAt is the string "1000500" in
// milliseconds and validSince the string "1000" in seconds. passwordUpdatedAt is in milliseconds
// too, but a number.
json IdentityService::State::userJSON(const Account& account) {
  json user{{"localId", account.localId},
            {"emailVerified", account.emailVerified},
            {"disabled", account.disabled},
            {"createdAt", ms(account.createdAt)},
            {"lastLoginAt", ms(account.lastLoginAt)},
            {"validSince", std::to_string(static_cast<int64_t>(account.validSince))},
            {"providerUserInfo", providerUserInfo(account)}};
  if (!account.email.empty()) user["email"] = account.email;
  if (!account.displayName.empty()) user["displayName"] = account.displayName;
  if (!account.photoUrl.empty()) user["photoUrl"] = account.photoUrl;
  if (!account.phoneNumber.empty()) user["phoneNumber"] = account.phoneNumber;
  if (account.password) {
    user["passwordHash"] = kRedactedHash;
    user["passwordUpdatedAt"] = static_cast<int64_t>(account.passwordUpdatedAt * 1000);
  }
  return user;
}

}  // namespace services
