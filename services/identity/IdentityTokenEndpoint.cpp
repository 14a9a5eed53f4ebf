// The identity service's secure-token exchange ("/v1/token"): refresh tokens
// and authorization codes for new ID tokens.
#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

json IdentityService::State::token(const json& body) {
  std::string grant = text(body, "grantType");
  std::string localId, provider;
  double authTime = now();
  double issuedAt = now();
  if (grant == "refresh_token") {
    std::string refresh = text(body, "refreshToken");
    if (refresh.empty()) refuse("MISSING_REFRESH_TOKEN");
    auto it = refreshTokens.find(refresh);
    if (it == refreshTokens.end()) {
      // One of this service's tokens (it names its account after the last
      // '.') whose account the service no longer has: that account is gone.
      const size_t dot = refresh.rfind('.');
      if (dot != std::string::npos && dot + 1 < refresh.size() &&
          accounts.find(refresh.substr(dot + 1)) == accounts.end())
        refuse("USER_NOT_FOUND");
      refuse("INVALID_REFRESH_TOKEN");
    }
    localId = it->second.localId;
    provider = it->second.provider;
    authTime = it->second.authTime;
    issuedAt = it->second.issuedAt;
  } else if (grant == "authorization_code") {
    auto it = authorizationCodes.find(text(body, "code"));
    if (it == authorizationCodes.end()) refuse("INVALID_AUTHORIZATION_CODE");
    localId = it->second;
    provider = "custom";
    authorizationCodes.erase(it);
  } else {
    refuse("INVALID_GRANT_TYPE");
  }
  auto account = accounts.find(localId);
  if (account == accounts.end()) refuse("USER_NOT_FOUND");
  if (account->second.disabled) refuse("USER_DISABLED");
  if (account->second.validSince > issuedAt) {
    refuse("TOKEN_EXPIRED");
  }
  std::string idToken = issueIDToken(account->second, provider, authTime);
  std::string refresh = text(body, "refreshToken");
  if (grant != "refresh_token") refresh = newRefreshToken(localId, provider, authTime);
  return json{
      {"access_token", idToken},        {"expires_in", lifetimeText()}, {"token_type", "Bearer"},
      {"refresh_token", refresh},       {"id_token", idToken},          {"user_id", localId},
      {"project_id", options.projectID}};
}

}  // namespace services
