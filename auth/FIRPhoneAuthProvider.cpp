/*
 * Has a verification code sent to a phone number after establishing the app's identity. Three ways
 * are tried in order: a stored app credential, a device token checked with the server and
 * confirmed by a notification, and a web challenge that yields a token. Their result goes through
 * one callback to the send step, which attaches the credential or token to its request. If the
 * server refuses the app credential, the stored one is cleared and the sequence runs once more.
 * Work starts on the global work queue, and the caller's completion runs on the main queue.
 */
#include "auth/FIRPhoneAuthProvider.h"

#include "auth/FIRAuth.h"
#include "auth/FIRAuthAPNSTokenManager.h"
#include "auth/FIRAuthAppCredentialManager.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthNotificationManager.h"
#include "auth/FIRAuthURLPresenter.h"
#include "auth/FIRAuthWebUtils.h"
#include "auth/FIRSendVerificationCodeRequest.h"
#include "auth/FIRSendVerificationCodeResponse.h"
#include "auth/FIRVerifyClientRequest.h"
#include "auth/FIRVerifyClientResponse.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/foundation/URLComponents.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/FIROptions.h"

namespace {

constexpr const char* kVerifyAppAuthType = "verifyApp";

}  // namespace

std::shared_ptr<FIRPhoneAuthProvider> FIRPhoneAuthProvider::provider() {
  return providerWithAuth(FIRAuth::auth());
}

std::shared_ptr<FIRPhoneAuthProvider> FIRPhoneAuthProvider::providerWithAuth(
    std::shared_ptr<FIRAuth> auth) {
  return std::make_shared<FIRPhoneAuthProvider>(std::move(auth));
}

// The client ID is looked up through auth_, so the class has to declare auth_ before
// callbackScheme_; members are initialized in declaration order, whatever this list says.
FIRPhoneAuthProvider::FIRPhoneAuthProvider(std::shared_ptr<FIRAuth> auth)
    : auth_(std::move(auth)),
      callbackScheme_(FIRAuthWebUtils::reversedClientID(FIRAuthWebUtils::clientIDForAuth(auth_))) {}

std::shared_ptr<FIRPhoneAuthCredential> FIRPhoneAuthProvider::credentialWithVerificationID(
    const std::string& verificationID, const std::string& verificationCode) const {
  return FIRPhoneAuthCredential::initWithProviderID(FIRPhoneAuthProviderID, verificationID,
                                                    verificationCode);
}

void FIRPhoneAuthProvider::verifyPhoneNumber(const std::optional<std::string>& phoneNumber,
                                             std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                             VerificationResultCallback completion) {
  // Thrown on the caller's thread before any work is queued; later failures are reported through
  // the completion instead.
  if (!FIRAuthWebUtils::isCallbackSchemeRegisteredForCustomURLScheme(callbackScheme_)) {
    throw os::Exception(os::kInternalInconsistencyException, "Please register custom URL scheme '" +
                                                                 callbackScheme_ +
                                                                 "' in the app's Info.plist file.");
  }
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, phoneNumber, UIDelegate, completion] {
    // Gives the caller either an ID or an error, with the error taking precedence. It also absorbs
    // a null completion, so the internal methods can call their callback without testing it.
    auto wrapped = [completion](std::optional<std::string> verificationID, os::ErrorPtr error) {
      if (!completion) return;
      os::dispatch::asyncMain([completion, verificationID, error] {
        if (error) {
          completion(std::nullopt, error);
        } else {
          completion(verificationID, nullptr);
        }
      });
    };
    self->internalVerifyPhoneNumber(phoneNumber, UIDelegate, wrapped);
  });
}

void FIRPhoneAuthProvider::internalVerifyPhoneNumber(const std::optional<std::string>& phoneNumber,
                                                     std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                                     VerificationResultCallback completion) {
  // An absent number and an empty one are treated alike, and this has to come before the
  // dereference below.
  if (!phoneNumber || phoneNumber->empty()) {
    completion(std::nullopt, FIRAuthErrorUtils::missingPhoneNumberErrorWithMessage(""));
    return;
  }
  auto self = shared_from_this();
  // Copied because phoneNumber is a reference that may no longer be valid when the notification
  // check calls back.
  std::string number = *phoneNumber;
  auth_->notificationManager()->checkNotificationForwardingWithCallback(
      [self, number, UIDelegate, completion](bool isNotificationBeingForwarded) {
        // The notification step of the verification depends on the app passing its notifications
        // on, so the flow stops here, before any request is sent, if that does not happen.
        if (!isNotificationBeingForwarded) {
          completion(std::nullopt, FIRAuthErrorUtils::notificationNotForwardedError());
          return;
        }
        self->verifyClientAndSendVerificationCode(number, true, UIDelegate, completion);
      });
}

// Verifies the app, then sends the code. retryOnInvalid is the retry budget: verifyPhoneNumber()
// leads here with true, and the one repeat passes false, so there are at most two rounds and the
// recursion ends.
void FIRPhoneAuthProvider::verifyClientAndSendVerificationCode(
    const std::string& phoneNumber, bool retryOnInvalid,
    std::shared_ptr<FIRAuthUIDelegate> UIDelegate, VerificationResultCallback callback) {
  auto configuration = auth_->requestConfiguration();
  // Captures nothing, so it can be copied into the callback below and used after this method has
  // returned.
  auto send =
      [](std::shared_ptr<FIRSendVerificationCodeRequest> request,
         std::function<void(std::shared_ptr<FIRSendVerificationCodeResponse>, os::ErrorPtr)> done) {
        FIRAuthBackend::sendVerificationCode(request, done);
      };
  // With app verification disabled for testing, the request carries neither credential nor token,
  // and an error goes straight to the caller with no second round.
  if (auth_->settings().isAppVerificationDisabledForTesting()) {
    send(std::make_shared<FIRSendVerificationCodeRequest>(phoneNumber, nullptr, std::nullopt,
                                                          configuration),
         [callback](std::shared_ptr<FIRSendVerificationCodeResponse> response, os::ErrorPtr error) {
           if (error) {
             callback(std::nullopt, error);
           } else {
             callback(response->verificationID(), nullptr);
           }
         });
    return;
  }
  auto self = shared_from_this();
  verifyClientWithUIDelegate(UIDelegate, [self, phoneNumber, retryOnInvalid, UIDelegate, callback,
                                          configuration, send](FIRAuthAppCredentialPtr credential,
                                                               std::optional<std::string> token,
                                                               os::ErrorPtr error) {
    if (error) {
      callback(std::nullopt, error);
      return;
    }
    // At most one of the two is set: the web challenge supplies a token with a null credential,
    // the other ways a credential with no token.
    auto request = std::make_shared<FIRSendVerificationCodeRequest>(phoneNumber, credential, token,
                                                                    configuration);
    send(request,
         [self, phoneNumber, retryOnInvalid, UIDelegate, callback](
             std::shared_ptr<FIRSendVerificationCodeResponse> response, os::ErrorPtr error) {
           if (!error) {
             callback(response->verificationID(), nullptr);
             return;
           }
           // Only a refused app credential is worth another round, since new proof may fix it;
           // other errors reach the caller unchanged.
           if (error->code != FIRAuthErrorCodeInvalidAppCredential) {
             callback(std::nullopt, error);
             return;
           }
           if (retryOnInvalid) {
             // The order matters: verifyClientWithUIDelegate() takes a stored credential first, so
             // without clearing it the second round could send the refused one again.
             self->auth_->appCredentialManager()->clearCredential();
             self->verifyClientAndSendVerificationCode(phoneNumber, false, UIDelegate, callback);
             return;
           }
           // Reached when the second round is refused as well. The refusal is passed on inside an
           // unexpected-response error, with an empty value standing for the response.
           callback(std::nullopt, FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(
                                      os::Value(), error));
         });
  });
}

// Finds proof of the app's identity and calls completion with a credential, a token or an error,
// leaving the other two arguments empty. May call it before returning, when a credential is
// already stored.
void FIRPhoneAuthProvider::verifyClientWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                                      VerifyClientCallback completion) {
  if (auto credential = auth_->appCredentialManager()->credential()) {
    completion(credential, std::nullopt, nullptr);
    return;
  }
  auto self = shared_from_this();
  // The token error is left unnamed and dropped: whatever the cause, having no device token leads
  // to the web challenge and does not fail the flow.
  auth_->tokenManager()->getTokenWithCallback([self, UIDelegate, completion](
                                                  FIRAuthAPNSTokenPtr token, os::ErrorPtr) {
    if (!token) {
      self->challengeFlowWithUIDelegate(UIDelegate, completion);
      return;
    }
    auto request = std::make_shared<FIRVerifyClientRequest>(
        token->string(), token->type() == FIRAuthAPNSTokenType::Sandbox,
        self->auth_->requestConfiguration());
    FIRAuthBackend::verifyClient(request, [self, UIDelegate, completion](
                                              std::shared_ptr<FIRVerifyClientResponse> response,
                                              os::ErrorPtr error) {
      if (error) {
        // A refused app credential can arrive as the cause inside an internal error, so that one
        // code is unwrapped before the test. This cause, or a missing app token, falls back to the
        // web challenge; any other error ends the flow.
        os::ErrorPtr underlying = error->code == FIRAuthErrorCodeInternalError
                                      ? FIRAuthErrorUtils::underlyingError(*error)
                                      : nullptr;
        if ((underlying && underlying->code == FIRAuthErrorCodeInvalidAppCredential) ||
            error->code == FIRAuthErrorCodeMissingAppToken) {
          self->challengeFlowWithUIDelegate(UIDelegate, completion);
          return;
        }
        completion(nullptr, std::nullopt, error);
        return;
      }
      // Turns the server's absolute time into seconds from now: a time of 1005 when the clock
      // reads 1000 gives 5. No suggested time gives 0, and one already past gives a negative
      // number.
      double timeout =
          response->suggestedTimeOutDate()
              ? response->suggestedTimeOutDate()->timeIntervalSince1970() - os::dispatch::now()
              : 0;
      self->auth_->appCredentialManager()->didStartVerificationWithReceipt(
          response->receipt(), timeout, [timeout, completion](FIRAuthAppCredentialPtr credential) {
            // A credential without a secret means the notification did not arrive in time. That is
            // logged but is not an error here: the credential is still passed on, and the server's
            // answer to the send request decides. If it is refused, the retry in
            // verifyClientAndSendVerificationCode() applies.
            if (!credential->secret()) {
              FIRLogWarning(kFIRLoggerAuth, "I-AUT000014",
                            "Failed to receive remote notification to verify app identity within "
                            "%.0f second(s)",
                            timeout);
            }
            completion(credential, std::nullopt, nullptr);
          });
    });
  });
}

// Shows a web page that challenges the user and turns its callback into a token. The event ID is
// new for each challenge and goes into both the URL and the callback check, so the two must keep
// using the same value.
void FIRPhoneAuthProvider::challengeFlowWithUIDelegate(
    std::shared_ptr<FIRAuthUIDelegate> UIDelegate, VerifyClientCallback completion) {
  std::string eventID = FIRAuthWebUtils::randomStringWithLength(10);
  auto self = shared_from_this();
  challengeURLWithEventID(eventID, [self, eventID, UIDelegate, completion](
                                       std::optional<std::string> url, os::ErrorPtr error) {
    if (error) {
      completion(nullptr, std::nullopt, error);
      return;
    }
    // Copied, as the event ID is, so that the matcher does not depend on the provider's lifetime.
    std::string scheme = self->callbackScheme_;
    self->auth_->authURLPresenter()->presentURL(
        *url, UIDelegate,
        [eventID, scheme](const std::string& callbackURL) {
          return FIRAuthWebUtils::isExpectedCallbackURL(callbackURL, eventID, kVerifyAppAuthType,
                                                        scheme);
        },
        [self, completion](std::optional<std::string> callbackURL, os::ErrorPtr error) {
          // A failed presentation comes with an error, and this return keeps the dereference of
          // callbackURL below from running in that case.
          if (error) {
            completion(nullptr, std::nullopt, error);
            return;
          }
          os::ErrorPtr tokenError;
          auto token = self->challengeTokenForURL(*callbackURL, &tokenError);
          // Success is judged by the token, not by tokenError, because challengeTokenForURL() sets
          // the error only when it answers nullopt.
          if (token) {
            completion(nullptr, token, nullptr);
          } else {
            completion(nullptr, std::nullopt, tokenError);
          }
        });
  });
}

void FIRPhoneAuthProvider::challengeURLWithEventID(
    const std::string& eventID,
    std::function<void(std::optional<std::string> url, os::ErrorPtr error)> completion) {
  auto configuration = auth_->requestConfiguration();
  // Looked up before the fetch, so the lambda captures plain values and the configuration and has
  // no need of the provider.
  std::string clientID = FIRAuthWebUtils::clientIDForAuth(auth_);
  FIRAuthWebUtils::fetchAuthDomainWithRequestConfiguration(
      configuration, [configuration, clientID, eventID, completion](
                         std::optional<std::string> authDomain, os::ErrorPtr error) {
        if (error) {
          if (completion) completion(std::nullopt, error);
          return;
        }
        // "authType" uses the same constant as the callback check in
        // challengeFlowWithUIDelegate(); a change to only one of them would make the check look
        // for a type that was not asked for.
        std::vector<std::pair<std::string, std::string>> items{
            {"apiKey", configuration->APIKey()},
            {"authType", kVerifyAppAuthType},
            {"ibi", os::Bundle::mainBundle()->bundleIdentifier()},
            {"clientId", clientID},
            {"v", FIRAuthBackend::authUserAgent()},
            {"eventId", eventID}};
        // An empty language code leaves "hl" out instead of sending it with no value.
        if (!configuration->languageCode().empty())
          items.emplace_back("hl", configuration->languageCode());
        if (completion) {
          completion(
              "https://" + *authDomain + "/__/auth/handler?" + FIRAuthWebUtils::queryString(items),
              nullptr);
        }
      });
}

// Reads the token in two steps: the callback's "deep_link_id" value is itself a URL, whose query
// holds the answer. If that value is D and D's query has challengeToken=T, the result is T.
std::optional<std::string> FIRPhoneAuthProvider::challengeTokenForURL(const std::string& url,
                                                                      os::ErrorPtr* error) {
  // Lets the caller pass a null error pointer; nullopt alone then signals the failure.
  auto set = [error](os::ErrorPtr e) {
    if (error) *error = std::move(e);
  };
  auto callback = os::URLComponents::parse(url);
  // A callback that does not parse counts as one without a deep link and gets the same error.
  std::optional<std::string> deepLink =
      callback ? FIRAuthWebUtils::queryItemValue("deep_link_id", callback->queryItems())
               : std::nullopt;
  if (!deepLink) {
    set(FIRAuthErrorUtils::appVerificationUserInteractionFailureWithReason(
        "The callback URL has no deep link (\"deep_link_id\")."));
    return std::nullopt;
  }
  auto link = os::URLComponents::parse(*deepLink);
  // A deep link that does not parse gives an empty list, so neither lookup finds anything and the
  // error below quotes the deep link as received.
  std::vector<os::URLQueryItem> items = link ? link->queryItems() : std::vector<os::URLQueryItem>{};
  // Returned before the error text is looked at, so a token wins if both are present.
  if (auto token = FIRAuthWebUtils::queryItemValue("challengeToken", items)) return token;
  auto errorText = FIRAuthWebUtils::queryItemValue("rudivozeError", items);
  if (!errorText) {
    set(FIRAuthErrorUtils::appVerificationUserInteractionFailureWithReason(
        "The deep link holds neither a challenge token (\"challengeToken\") nor an error "
        "(\"rudivozeError\"): " +
        *deepLink));
    return std::nullopt;
  }
  os::ErrorPtr mapped = FIRAuthWebUtils::errorFromCallbackErrorText(
      *errorText, &FIRAuthErrorUtils::appVerificationUserInteractionFailureWithReason,
      "An unknown error occurred with the following response: " + *deepLink);
  set(mapped);
  return std::nullopt;
}
