// FIRAuthBackendImplementation: the seventeen RPCs of the authentication
// client. Each takes its request and a callback that receives the filled
// response or an error, exactly once, on the auth global work queue
// (deleteAccount's callback receives only the error).
#pragma once

#include <functional>
#include <memory>

#include "os/foundation/Error.h"

// Forward declarations are enough here because the types appear only inside shared_ptr and
// std::function signatures. Code that builds a request or reads a response must include that
// type's own header.
class FIRCreateAuthURIRequest;
class FIRCreateAuthURIResponse;
class FIRGetAccountInfoRequest;
class FIRGetAccountInfoResponse;
class FIRGetProjectConfigRequest;
class FIRGetProjectConfigResponse;
class FIRSetAccountInfoRequest;
class FIRSetAccountInfoResponse;
class FIRVerifyAssertionRequest;
class FIRVerifyAssertionResponse;
class FIRVerifyCustomTokenRequest;
class FIRVerifyCustomTokenResponse;
class FIRVerifyPasswordRequest;
class FIRVerifyPasswordResponse;
class FIREmailLinkSignInRequest;
class FIREmailLinkSignInResponse;
class FIRSecureTokenRequest;
class FIRSecureTokenResponse;
class FIRGetOOBConfirmationCodeRequest;
class FIRGetOOBConfirmationCodeResponse;
class FIRSignUpNewUserRequest;
class FIRSignUpNewUserResponse;
// Has no response type beside it because deleteAccount reports only an error; the default
// implementation keeps the response object to itself.
class FIRDeleteAccountRequest;
class FIRSendVerificationCodeRequest;
class FIRSendVerificationCodeResponse;
class FIRVerifyPhoneNumberRequest;
class FIRVerifyPhoneNumberResponse;
class FIRVerifyClientRequest;
class FIRVerifyClientResponse;
class FIRSignInWithGameCenterRequest;
class FIRSignInWithGameCenterResponse;
class FIRResetPasswordRequest;
class FIRResetPasswordResponse;

// On success the response is set and the error is null; on failure the response is null and the
// error is set. Test the error before touching the response.
template <class Response>
using FIRAuthRPCCallback = std::function<void(std::shared_ptr<Response>, os::ErrorPtr)>;
using FIRDeleteCallback = std::function<void(os::ErrorPtr)>;

// The interface behind FIRAuthBackend's static calls, which lets the whole backend be swapped. Its
// methods are pure virtual, so adding one obliges each concrete implementation to define it. An
// RPC of the usual shape also needs an entry in FIR_AUTH_RESPONSE_RPCS, from which FIRAuthBackend
// and the default implementation declare their methods.
class FIRAuthBackendImplementation {
 public:
  // Lets an implementation be destroyed through a pointer to this base.
  virtual ~FIRAuthBackendImplementation() = default;
  // The shape shared by the RPCs other than deleteAccount: a shared request, and a callback typed
  // by the response. The regularity lets macros generate the methods from a name and two types.
  // The caller never supplies the response object; the implementation creates it.
  virtual void createAuthURI(std::shared_ptr<FIRCreateAuthURIRequest> request,
                             FIRAuthRPCCallback<FIRCreateAuthURIResponse> callback) = 0;
  virtual void getAccountInfo(std::shared_ptr<FIRGetAccountInfoRequest> request,
                              FIRAuthRPCCallback<FIRGetAccountInfoResponse> callback) = 0;
  virtual void getProjectConfig(std::shared_ptr<FIRGetProjectConfigRequest> request,
                                FIRAuthRPCCallback<FIRGetProjectConfigResponse> callback) = 0;
  virtual void setAccountInfo(std::shared_ptr<FIRSetAccountInfoRequest> request,
                              FIRAuthRPCCallback<FIRSetAccountInfoResponse> callback) = 0;
  // In the default implementation, a well-formed answer can still end in an error here: when the
  // request has returnIDPCredential set and the answer carries an errorMessage that maps to a
  // client error.
  virtual void verifyAssertion(std::shared_ptr<FIRVerifyAssertionRequest> request,
                               FIRAuthRPCCallback<FIRVerifyAssertionResponse> callback) = 0;
  virtual void verifyCustomToken(std::shared_ptr<FIRVerifyCustomTokenRequest> request,
                                 FIRAuthRPCCallback<FIRVerifyCustomTokenResponse> callback) = 0;
  virtual void verifyPassword(std::shared_ptr<FIRVerifyPasswordRequest> request,
                              FIRAuthRPCCallback<FIRVerifyPasswordResponse> callback) = 0;
  virtual void emailLinkSignin(std::shared_ptr<FIREmailLinkSignInRequest> request,
                               FIRAuthRPCCallback<FIREmailLinkSignInResponse> callback) = 0;
  virtual void secureToken(std::shared_ptr<FIRSecureTokenRequest> request,
                           FIRAuthRPCCallback<FIRSecureTokenResponse> callback) = 0;
  virtual void getOOBConfirmationCode(
      std::shared_ptr<FIRGetOOBConfirmationCodeRequest> request,
      FIRAuthRPCCallback<FIRGetOOBConfirmationCodeResponse> callback) = 0;
  virtual void signUpNewUser(std::shared_ptr<FIRSignUpNewUserRequest> request,
                             FIRAuthRPCCallback<FIRSignUpNewUserResponse> callback) = 0;
  // A null error means the account deletion succeeded. This signature does not fit the macros, so
  // the method is declared and forwarded by hand.
  virtual void deleteAccount(std::shared_ptr<FIRDeleteAccountRequest> request,
                             FIRDeleteCallback callback) = 0;
  virtual void sendVerificationCode(
      std::shared_ptr<FIRSendVerificationCodeRequest> request,
      FIRAuthRPCCallback<FIRSendVerificationCodeResponse> callback) = 0;
  // The default implementation reports an answer holding both a phone number and a temporary proof
  // as a credential-already-in-use error, so the callback gets no response in that case.
  virtual void verifyPhoneNumber(std::shared_ptr<FIRVerifyPhoneNumberRequest> request,
                                 FIRAuthRPCCallback<FIRVerifyPhoneNumberResponse> callback) = 0;
  virtual void verifyClient(std::shared_ptr<FIRVerifyClientRequest> request,
                            FIRAuthRPCCallback<FIRVerifyClientResponse> callback) = 0;
  virtual void signInWithGameCenter(
      std::shared_ptr<FIRSignInWithGameCenterRequest> request,
      FIRAuthRPCCallback<FIRSignInWithGameCenterResponse> callback) = 0;
  virtual void resetPassword(std::shared_ptr<FIRResetPasswordRequest> request,
                             FIRAuthRPCCallback<FIRResetPasswordResponse> callback) = 0;
};
