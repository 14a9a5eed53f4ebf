// FIRSignInWithGameCenterRequest: sign in with a Game Center identity
// signature ("signInWithGameCenter"). Signature and salt go out in URL-safe
// base64 without padding; a timestamp of 0 is left out.
#pragma once

#include <cstdint>

#include "auth/FIRIdentityToolkitRequest.h"

class FIRSignInWithGameCenterRequest : public FIRIdentityToolkitRequest {
 public:
  FIRSignInWithGameCenterRequest(std::optional<std::string> playerID,
                                 std::optional<std::string> publicKeyURL,
                                 std::optional<os::Data> signature, std::optional<os::Data> salt,
                                 uint64_t timestamp, std::optional<std::string> displayName,
                                 FIRAuthRequestConfigurationPtr configuration);
  std::optional<os::Value> unencodedHTTPRequestBodyWithError(os::ErrorPtr* error) const override;

  std::optional<std::string> playerID;
  std::optional<std::string> publicKeyURL;
  std::optional<os::Data> signature;
  std::optional<os::Data> salt;
  uint64_t timestamp = 0;
  std::optional<std::string> accessToken;
  std::optional<std::string> displayName;
};
