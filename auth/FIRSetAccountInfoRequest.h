// FIRSetAccountInfoRequest: change the account ("setAccountInfo"): e-mail,
// password, display name, photo, attributes or providers to delete, e-mail
// verified by an out-of-band code. Only set fields are sent; returnSecureToken
// defaults to true.
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRSetAccountInfoRequest : public FIRIdentityToolkitRequest {
 public:
  explicit FIRSetAccountInfoRequest(FIRAuthRequestConfigurationPtr configuration)
      : FIRIdentityToolkitRequest("setAccountInfo", std::move(configuration)) {}
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  std::optional<std::string> accessToken;
  std::optional<std::string> displayName;
  std::optional<std::string> localID;
  std::optional<std::string> email;
  std::optional<std::string> photoURL;
  std::optional<std::string> password;
  std::optional<os::Array> providers;
  std::optional<std::string> OOBCode;
  bool emailVerified = false;
  bool upgradeToFederatedLogin = false;
  std::optional<std::string> captchaChallenge;
  std::optional<std::string> captchaResponse;
  std::optional<os::Array> deleteAttributes;
  std::optional<os::Array> deleteProviders;
  bool returnSecureToken = true;
};
