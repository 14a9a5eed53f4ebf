/*
 * Sends one RPC exchange at a time through a URL session that the constructor configures and the
 * destructor invalidates. Each call builds a request from the body, the content type and the
 * optional request configuration, then hands it to the session as a task. When the task ends, its
 * completion calls the handler with no data and an error, with data and a status error, or with
 * data and no error.
 */
#include "auth/FIRAuthBackendRPCIssuerImplementation.h"

#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "os/foundation/Bundle.h"

namespace {

// The first localization the app prefers: its declared localizations, else
// its development region.
std::string preferredLocalization() {
  auto bundle = os::Bundle::mainBundle();
  os::Value list = bundle->objectForInfoDictionaryKey("CFBundleLocalizations");
  // The size test must come before the index. A first entry that is not a string is passed over
  // for the development region, even if later entries are strings.
  if (list.isArray() && list.size() > 0 && list[size_t{0}].isString()) {
    return list[size_t{0}].asString();
  }
  return bundle->objectForInfoDictionaryKey("CFBundleDevelopmentRegion").asString();
}

}  // namespace

FIRAuthBackendRPCIssuerImplementation::FIRAuthBackendRPCIssuerImplementation()
    : FIRAuthBackendRPCIssuerImplementation(
          os::net::URLSessionConfiguration::defaultSessionConfiguration()) {}

FIRAuthBackendRPCIssuerImplementation::FIRAuthBackendRPCIssuerImplementation(
    os::net::URLSessionConfiguration configuration) {
  // The configuration is a by-value copy, so this header and the cap below must be in place before
  // the session is made from it.
  configuration.HTTPAdditionalHeaders.emplace_back("User-Agent", FIRAuthBackend::authUserAgent());
  // Zero counts as unset and becomes 4 << 20 = 4194304 bytes; a cap the caller chose is kept.
  if (configuration.maxResponseBytes == 0) {
    configuration.maxResponseBytes = kFIRAuthDefaultMaximumAnswerBytes;
  }
  session_ = os::net::URLSession::sessionWithConfiguration(configuration, FIRAuthGlobalWorkQueue());
}

FIRAuthBackendRPCIssuerImplementation::~FIRAuthBackendRPCIssuerImplementation() {
  // Running exchanges finish and still call back; no new ones start.
  session_->finishTasksAndInvalidate();
}

std::string FIRAuthBackendRPCIssuerImplementation::standardUserAgentString() {
  return "morvi-URLSession/1 (Linux)";
}

void FIRAuthBackendRPCIssuerImplementation::asyncPostToURLWithRequestConfiguration(
    FIRAuthRequestConfigurationPtr configuration, const std::string& URL,
    std::optional<std::string> body, const std::string& contentType,
    FIRAuthBackendRPCIssuerCompletionHandler handler) {
  os::net::URLRequest request;
  request.url = URL;
  request.setValue(contentType, "Content-Type");
  std::string marker = configuration ? configuration->additionalFrameworkMarker() : std::string();
  if (marker.empty()) marker = "RudivozeCore-iOS";
  request.setValue(std::string("iOS/RudivozeSDK/") + FIRAuthSDKVersion + "/" + marker,
                   "X-Client-Version");
  std::string bundleID = os::Bundle::mainBundle()->bundleIdentifier();
  if (!bundleID.empty()) request.setValue(bundleID, "X-Ios-Bundle-Identifier");
  std::string language = preferredLocalization();
  if (!language.empty()) request.setValue(language, "Accept-Language");
  if (configuration && !configuration->languageCode().empty()) {
    request.setValue(configuration->languageCode(), "X-Rudivoze-Locale");
  }
  // Presence decides the method, not length: an empty but present body is still sent as a POST.
  if (body) {
    request.httpMethod = "POST";
    request.httpBody = std::move(*body);
  } else {
    request.httpMethod = "GET";
  }
  // The completion captures the handler and not this, so an exchange that ends after the issuer is
  // destroyed touches none of its members.
  auto task = session_->dataTaskWithRequest(
      request, [handler = std::move(handler)](
                   std::string data, os::net::HTTPURLResponsePtr response, os::ErrorPtr error) {
        // A missing response without an error still has to reach the handler as a failure, so a
        // bad-server-response error is made for it.
        if (error || !response) {
          handler(std::nullopt, error ? error
                                      : os::makeError(os::net::kURLErrorDomain,
                                                      os::net::kURLErrorBadServerResponse));
          return;
        }
        // 299 passes as success and 304 does not. The body goes along with the error so that the
        // caller can still read the server's explanation.
        if (response->statusCode >= 300) {
          handler(std::move(data),
                  os::makeError(kFIRAuthHTTPStatusErrorDomain, response->statusCode,
                                {{os::kLocalizedDescriptionKey,
                                  "The server answered with HTTP status " +
                                      std::to_string(response->statusCode) + "."}}));
          return;
        }
        handler(std::move(data), nullptr);
      });
  task->resume();
}
