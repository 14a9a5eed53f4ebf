// The RPCs that answer a response object, as (operation, request, response),
// in the order the backend lists them; deleteAccount, whose callback takes
// only an error, is declared by hand.
#pragma once

// Expands X once per row, so code that needs something for each RPC can be generated from this one
// list. With X(op, Req, Res) defined as "void op(const Req&);" the first row becomes "void
// createAuthURI(const FIRCreateAuthURIRequest&);". Nothing separates the rows, so X must bring its
// own semicolon or comma. Every row but the last ends in a backslash, and a // comment inside the
// list would swallow the rows after it, because lines are joined before comments are removed. The
// types must be declared wherever an expansion uses them.
#define FIR_AUTH_RESPONSE_RPCS(X)                                                                \
  X(createAuthURI, FIRCreateAuthURIRequest, FIRCreateAuthURIResponse)                            \
  X(getAccountInfo, FIRGetAccountInfoRequest, FIRGetAccountInfoResponse)                         \
  X(getProjectConfig, FIRGetProjectConfigRequest, FIRGetProjectConfigResponse)                   \
  X(setAccountInfo, FIRSetAccountInfoRequest, FIRSetAccountInfoResponse)                         \
  X(verifyAssertion, FIRVerifyAssertionRequest, FIRVerifyAssertionResponse)                      \
  X(verifyCustomToken, FIRVerifyCustomTokenRequest, FIRVerifyCustomTokenResponse)                \
  X(verifyPassword, FIRVerifyPasswordRequest, FIRVerifyPasswordResponse)                         \
  X(emailLinkSignin, FIREmailLinkSignInRequest, FIREmailLinkSignInResponse)                      \
  X(secureToken, FIRSecureTokenRequest, FIRSecureTokenResponse)                                  \
  X(getOOBConfirmationCode, FIRGetOOBConfirmationCodeRequest, FIRGetOOBConfirmationCodeResponse) \
  X(signUpNewUser, FIRSignUpNewUserRequest, FIRSignUpNewUserResponse)                            \
  X(sendVerificationCode, FIRSendVerificationCodeRequest, FIRSendVerificationCodeResponse)       \
  X(verifyPhoneNumber, FIRVerifyPhoneNumberRequest, FIRVerifyPhoneNumberResponse)                \
  X(verifyClient, FIRVerifyClientRequest, FIRVerifyClientResponse)                               \
  X(signInWithGameCenter, FIRSignInWithGameCenterRequest, FIRSignInWithGameCenterResponse)       \
  X(resetPassword, FIRResetPasswordRequest, FIRResetPasswordResponse)
