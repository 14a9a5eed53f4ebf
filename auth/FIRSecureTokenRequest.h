// FIRSecureTokenRequest: exchange a refresh token (or a one-time
// authorization code) for a fresh access token at the secure-token service,
// "https://<host>/v1/token?key=<API key>". The body's keys are camel case:
// "grantType" always, "scope", "refreshToken" and "code" when set. The host
// is one process-wide setting of its own (thread-safe).
#pragma once

#include <cstdint>
#include <memory>

#include "auth/FIRAuthRPCRequest.h"

enum FIRSecureTokenRequestGrantType : int64_t {
  FIRSecureTokenRequestGrantTypeAuthorizationCode = 0,
  FIRSecureTokenRequestGrantTypeRefreshToken = 1,
};

class FIRSecureTokenRequest : public FIRAuthRPCRequest {
 public:
  static std::shared_ptr<FIRSecureTokenRequest> authCodeRequestWithCode(
      std::optional<std::string> code, FIRAuthRequestConfigurationPtr configuration);
  static std::shared_ptr<FIRSecureTokenRequest> refreshRequestWithRefreshToken(
      std::optional<std::string> refreshToken, FIRAuthRequestConfigurationPtr configuration);
  static const char* grantTypeStringWithGrantType(FIRSecureTokenRequestGrantType grantType);

  FIRSecureTokenRequest(FIRSecureTokenRequestGrantType grantType, std::optional<std::string> scope,
                        std::optional<std::string> refreshToken, std::optional<std::string> code,
                        FIRAuthRequestConfigurationPtr configuration);

  std::string requestURL() const override;
  bool containsPostBody() const override { return true; }
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;
  FIRAuthRequestConfigurationPtr requestConfiguration() const override { return configuration_; }

  FIRSecureTokenRequestGrantType grantType() const { return grantType_; }
  const std::optional<std::string>& scope() const { return scope_; }
  const std::optional<std::string>& refreshToken() const { return refreshToken_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::string& APIKey() const { return APIKey_; }

  static std::string host();
  static void setHost(std::string host);
  static constexpr const char* kDefaultHost = "securetoken.rudivozeapis.com";

 private:
  FIRAuthRequestConfigurationPtr configuration_;
  FIRSecureTokenRequestGrantType grantType_;
  std::optional<std::string> scope_, refreshToken_, code_;
  std::string APIKey_;
};
