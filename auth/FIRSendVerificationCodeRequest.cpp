/*
 * Builds the body of a "sendVerificationCode" call from the phone number and the proof of the
 * app's identity. That proof can be an app credential, a challenge token or both, since the two
 * are added independently.
 */
#include "auth/FIRSendVerificationCodeRequest.h"

#include "auth/detail/RequestBody.h"

FIRSendVerificationCodeRequest::FIRSendVerificationCodeRequest(
    std::optional<std::string> phoneNumber, std::shared_ptr<const FIRAuthAppCredential> credential,
    std::optional<std::string> challengeToken, FIRAuthRequestConfigurationPtr configuration)
    : FIRIdentityToolkitRequest("sendVerificationCode", std::move(configuration)),
      phoneNumber_(std::move(phoneNumber)),
      appCredential_(std::move(credential)),
      challengeToken_(std::move(challengeToken)) {}

std::optional<os::Value> FIRSendVerificationCodeRequest::unencodedHTTPRequestBodyWithError(
    os::ErrorPtr*) const {
  fir_auth_detail::RequestBody body;
  body.whenSet("phoneNumber", phoneNumber_);
  // The credential may be null; then neither the receipt nor the secret is sent.
  if (appCredential_) {
    body.whenSet("iosReceipt", appCredential_->receipt());
    body.whenSet("iosSecret", appCredential_->secret());
  }
  body.whenSet("challengeToken", challengeToken_);
  return body.value();
}
