/*
 * Runs a web sign-in for one provider ID and makes credentials from tokens the app already holds.
 * A flow moves from the caller to the global work queue, fetches the auth domain, builds the
 * handler URL, presents it, reads the link out of the callback and delivers the result on the main
 * queue. The event ID ties the callback to its flow, and the session ID ties the credential to the
 * handler page. Scopes and custom parameters are read when the URL is built, not when the flow is
 * started, so they should be set beforehand and left alone while it runs.
 */
#include "auth/FIROAuthProvider.h"

#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthURLPresenter.h"
#include "auth/FIRAuthWebUtils.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/foundation/URLComponents.h"
#include "os/security/Digest.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIROptions.h"

namespace {

constexpr const char* kSignInWithRedirectAuthType = "signInWithRedirect";

}  // namespace

std::shared_ptr<FIROAuthProvider> FIROAuthProvider::providerWithProviderID(
    const std::string& providerID) {
  return providerWithProviderID(providerID, FIRAuth::auth());
}

std::shared_ptr<FIROAuthProvider> FIROAuthProvider::providerWithProviderID(
    const std::string& providerID, std::shared_ptr<FIRAuth> auth) {
  return std::make_shared<FIROAuthProvider>(providerID, std::move(auth));
}

std::shared_ptr<FIROAuthCredential> FIROAuthProvider::credentialWithProviderID(
    const std::string& providerID, const std::string& IDToken, const std::string& accessToken) {
  return std::make_shared<FIROAuthCredential>(providerID, IDToken, accessToken, std::nullopt,
                                              std::nullopt);
}

// The second string is the access token here, but the ID token in the overload with three strings;
// dropping an argument there still compiles and changes its meaning.
std::shared_ptr<FIROAuthCredential> FIROAuthProvider::credentialWithProviderID(
    const std::string& providerID, const std::string& accessToken) {
  return std::make_shared<FIROAuthCredential>(providerID, std::nullopt, accessToken, std::nullopt,
                                              std::nullopt);
}

// Members are initialized in declaration order, and auth_ is declared before callbackScheme_, so
// it is already set when the client ID is looked up through it. Moving the declarations would
// break this.
FIROAuthProvider::FIROAuthProvider(std::string providerID, std::shared_ptr<FIRAuth> auth)
    : auth_(std::move(auth)),
      callbackScheme_(FIRAuthWebUtils::reversedClientID(FIRAuthWebUtils::clientIDForAuth(auth_))),
      providerID_(std::move(providerID)) {}

void FIROAuthProvider::getCredentialWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                                   CredentialCallback completion) {
  // Checked before anything is queued, because an exception thrown inside the queued block could
  // not reach the caller.
  if (!FIRAuthWebUtils::isCallbackSchemeRegisteredForCustomURLScheme(callbackScheme_)) {
    throw os::Exception(os::kInternalInconsistencyException, "Please register custom URL scheme '" +
                                                                 callbackScheme_ +
                                                                 "' in the app's Info.plist file.");
  }
  // The flow holds the provider until its completion has run.
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, UIDelegate, completion] {
    // The outcomes of the flow below all go through finish, which moves to the main queue and
    // drops any credential that comes with an error. A null completion is handled here, so the
    // steps below need no check of their own.
    auto finish = [completion](FIRAuthCredentialPtr credential, os::ErrorPtr error) {
      if (!completion) return;
      os::dispatch::asyncMain(
          [completion, credential, error] { completion(error ? nullptr : credential, error); });
    };
    // Drawn anew for each call and captured by the callbacks, so the URL, the callback check and
    // the credential of one flow share the same pair.
    std::string eventID = FIRAuthWebUtils::randomStringWithLength(10);
    std::string sessionID = FIRAuthWebUtils::randomStringWithLength(10);
    self->getHeadFulLiteURLWithEventID(
        eventID, sessionID,
        [self, UIDelegate, finish, eventID, sessionID](std::optional<std::string> url,
                                                       os::ErrorPtr error) {
          if (error) {
            finish(nullptr, error);
            return;
          }
          // The matcher gets copies of the event ID and the scheme, so it needs no reference to
          // the provider.
          std::string scheme = self->callbackScheme_;
          self->auth_->authURLPresenter()->presentURL(
              *url, UIDelegate,
              [eventID, scheme](const std::string& callbackURL) {
                return FIRAuthWebUtils::isExpectedCallbackURL(callbackURL, eventID,
                                                              kSignInWithRedirectAuthType, scheme);
              },
              [self, finish, sessionID](std::optional<std::string> callbackURL,
                                        os::ErrorPtr error) {
                if (error) {
                  finish(nullptr, error);
                  return;
                }
                // The inner error parameter hides the outer one and is null by now; a callback
                // without a usable link is reported through this separate variable.
                os::ErrorPtr linkError;
                auto link = self->OAuthResponseForURL(*callbackURL, &linkError);
                if (!link) {
                  finish(nullptr, linkError);
                  return;
                }
                finish(FIROAuthCredential::initWithProviderID(self->providerID_, sessionID, *link),
                       nullptr);
              });
        });
  });
}

void FIROAuthProvider::getHeadFulLiteURLWithEventID(
    const std::string& eventID, const std::string& sessionID,
    std::function<void(std::optional<std::string> url, os::ErrorPtr error)> completion) {
  // shared_from_this() needs a provider owned by a shared_ptr, as the factories make it; one on
  // the stack would throw std::bad_weak_ptr. The captured pointer keeps scopes_, customParameters_
  // and auth_ valid until the domain fetch answers.
  auto self = shared_from_this();
  auto configuration = auth_->requestConfiguration();
  FIRAuthWebUtils::fetchAuthDomainWithRequestConfiguration(
      configuration, [self, configuration, eventID, sessionID, completion](
                         std::optional<std::string> authDomain, os::ErrorPtr error) {
        if (error) {
          if (completion) completion(std::nullopt, error);
          return;
        }
        // Values go in unescaped, since httpArgumentsStringForArgs() escapes them; escaping one
        // here would encode it twice.
        std::vector<std::pair<std::string, std::string>> args{
            {"apiKey", configuration->APIKey()},
            {"authType", kSignInWithRedirectAuthType},
            {"ibi", os::Bundle::mainBundle()->bundleIdentifier()},
            {"clientId", FIRAuthWebUtils::clientIDForAuth(self->auth_)},
            {"sessionId", hashforString(sessionID)},
            {"v", FIRAuthBackend::authUserAgent()},
            {"eventId", eventID},
            {"providerId", self->providerID_}};
        if (!self->scopes_.empty()) {
          std::string joined;
          for (const auto& scope : self->scopes_) {
            // The comma goes in only once there is text before it: "email" and "profile" give
            // "email,profile", and an empty first scope leaves no stray comma.
            if (!joined.empty()) joined += ',';
            joined += scope;
          }
          args.emplace_back("scopes", joined);
        }
        // The emptiness test matters: customParametersStringWithError() also answers nullopt for
        // an empty map, but without an error. Inside this branch nullopt therefore means that
        // writing the JSON failed, and the flow ends with that error.
        if (!self->customParameters_.empty()) {
          os::ErrorPtr jsonError;
          auto custom = self->customParametersStringWithError(&jsonError);
          if (!custom) {
            if (completion) completion(std::nullopt, jsonError);
            return;
          }
          args.emplace_back("customParameters", *custom);
        }
        if (!configuration->languageCode().empty())
          args.emplace_back("hl", configuration->languageCode());
        std::string url =
            "https://" + *authDomain + "/__/auth/handler?" + httpArgumentsStringForArgs(args);
        if (completion) completion(url, nullptr);
      });
}

// Writes two digits per byte, high half first: 0x3a gives hex[3] and hex[10], so "3a". The bytes
// are read as unsigned, which keeps b >> 4 within 0 to 15.
std::string FIROAuthProvider::hashforString(const std::string& text) {
  os::Data digest = os::security::sha256(text);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string FIROAuthProvider::httpArgumentsStringForArgs(
    const std::vector<std::pair<std::string, std::string>>& args) {
  return FIRAuthWebUtils::queryString(args);
}

std::optional<std::string> FIROAuthProvider::customParametersStringWithError(
    os::ErrorPtr* error) const {
  if (customParameters_.empty()) return std::nullopt;
  os::Dictionary dictionary;
  for (const auto& [name, value] : customParameters_) dictionary[name] = value;
  // Failure is detected with a local error, so it is noticed even when the caller passes a null
  // error pointer.
  os::ErrorPtr jsonError;
  std::string text = os::JSON::write(os::Value(dictionary), {}, &jsonError);
  if (jsonError) {
    if (error) *error = FIRAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(jsonError);
    return std::nullopt;
  }
  return text;
}

// Unwraps two nested URLs: the callback's query holds the deep link, and the deep link's own query
// holds the result. If "deep_link_id" is D and D's query has link=L, the answer is L.
std::optional<std::string> FIROAuthProvider::OAuthResponseForURL(const std::string& url,
                                                                 os::ErrorPtr* error) {
  auto set = [error](os::ErrorPtr e) {
    if (error) *error = std::move(e);
  };
  auto callback = os::URLComponents::parse(url);
  // A callback that does not parse, or has no query, is read as an empty query string and so ends
  // in the missing deep link error below.
  auto query = FIRAuthWebUtils::dictionaryWithHttpArgumentsString(
      callback ? callback->query.value_or("") : std::string());
  auto deepLink = query.find("deep_link_id");
  if (deepLink == query.end()) {
    set(FIRAuthErrorUtils::webSignInUserInteractionFailureWithReason(
        "The callback URL has no deep link (\"deep_link_id\")."));
    return std::nullopt;
  }
  auto link = os::URLComponents::parse(deepLink->second);
  auto inner = FIRAuthWebUtils::dictionaryWithHttpArgumentsString(link ? link->query.value_or("")
                                                                       : std::string());
  // Looked up first, so a link wins even if the deep link also carries an error text.
  if (auto it = inner.find("link"); it != inner.end()) return it->second;
  auto errorText = inner.find("rudivozeError");
  if (errorText == inner.end()) {
    set(FIRAuthErrorUtils::webSignInUserInteractionFailureWithReason(
        "The deep link holds neither a sign-in link (\"link\") nor an error "
        "(\"rudivozeError\"): " +
        deepLink->second));
    return std::nullopt;
  }
  os::ErrorPtr mapped = FIRAuthWebUtils::errorFromCallbackErrorText(
      errorText->second, &FIRAuthErrorUtils::webSignInUserInteractionFailureWithReason, "");
  set(mapped);
  return std::nullopt;
}
