// FIRSecureTokenService: the tokens of one signed-in user: the short-lived
// access token (the user's ID token) with its expiry date, and the
// long-lived refresh token. It hands the access token out and exchanges the
// refresh token for a new one at the secure-token endpoint when the held one
// is missing, expires within five minutes, or the caller forces a refresh.
//
// What a caller may rely on:
//  - Fetches run one at a time (a serial task queue): a fetch queued behind a
//    refresh sees the refreshed token and sends nothing unless it is forced.
//  - A failed refresh changes nothing and answers (nothing, error, false);
//    the next fetch tries again.
//  - The expiry date changes only together with a new access token; a new
//    refresh token alone sets the updated flag and keeps the expiry.
//  - The archive holds "APIKey", "refreshToken", "accessToken" and
//    "accessTokenExpirationDate", never the authorization code; an archive
//    without "refreshToken" does not decode. A decoded service has no request
//    configuration until its owner installs one.
//  - Call fetchAccessTokenForcingRefresh from the auth global work queue; the
//    callback runs there too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/FIRAuthRequestConfiguration.h"
#include "auth/FIRAuthSerialTaskQueue.h"
#include "os/foundation/Error.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/foundation/Value.h"

using FIRFetchAccessTokenCallback = std::function<void(
    const std::optional<std::string>& token, const os::ErrorPtr& error, bool tokenUpdated)>;

inline constexpr const char* kFIRSecureTokenServiceClassName = "FIRSecureTokenService";

class FIRSecureTokenService : public std::enable_shared_from_this<FIRSecureTokenService> {
 public:
  // A valid token expires more than this many seconds from now.
  static constexpr double kFiveMinutes = 300.0;

  FIRSecureTokenService();
  FIRSecureTokenService(FIRAuthRequestConfigurationPtr configuration,
                        std::string authorizationCode);
  FIRSecureTokenService(FIRAuthRequestConfigurationPtr configuration, std::string accessToken,
                        std::optional<os::Date> accessTokenExpirationDate,
                        std::string refreshToken);

  void fetchAccessTokenForcingRefresh(bool forceRefresh, FIRFetchAccessTokenCallback callback);

  // The held values (read them on the auth global work queue).
  const std::string& rawAccessToken() const { return accessToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::optional<os::Date>& accessTokenExpirationDate() const {
    return accessTokenExpirationDate_;
  }
  FIRAuthRequestConfigurationPtr requestConfiguration() const { return requestConfiguration_; }
  void setRequestConfiguration(FIRAuthRequestConfigurationPtr configuration) {
    requestConfiguration_ = std::move(configuration);
  }
  bool hasValidAccessToken() const;

  static bool supportsSecureCoding() { return true; }
  os::ArchiveNode encodeWithCoder() const;
  // Nullptr when the archive has no refresh token.
  static std::shared_ptr<FIRSecureTokenService> initWithCoder(const os::ArchiveNode& coder);

 private:
  void requestAccessToken(FIRFetchAccessTokenCallback callback);

  std::shared_ptr<FIRAuthSerialTaskQueue> taskQueue_;
  std::string authorizationCode_;
  std::string accessToken_;
  FIRAuthRequestConfigurationPtr requestConfiguration_;
  std::string refreshToken_;
  std::optional<os::Date> accessTokenExpirationDate_;
};
using FIRSecureTokenServicePtr = std::shared_ptr<FIRSecureTokenService>;
