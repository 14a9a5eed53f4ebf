/*
 * Sends the app's description to the service as a multipart form and reports the result. Starting
 * the operation encodes the whole form into memory, wraps it in a POST or PUT request and hands
 * that to the network client. The client's completion stores the error, tells the delegate and
 * then finishes the operation, in that order. The client and the delegate are held weakly, so
 * either may be gone by the time it is needed.
 */
#include "kit/FABOnboardingOperation.h"

#include "kit/FABAppIconUtility.h"
#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "kit/FABURLBuilder.h"

FABOnboardingOperation::FABOnboardingOperation(
    std::weak_ptr<FABOnboardingOperationDelegate> delegate, bool shouldCreate, std::string APIKey,
    std::map<std::string, std::string> kitVersionsByKitBundleIdentifier,
    std::shared_ptr<FABApplicationIdentifierModel> appIdentifierModel, std::string endpointString,
    std::weak_ptr<FABNetworkClient> networkClient)
    : FABNetworkOperation(std::move(APIKey)),
      shouldCreate_(shouldCreate),
      delegate_(std::move(delegate)),
      appIdentifierModel_(std::move(appIdentifierModel)),
      appEndpoint_(std::move(endpointString)),
      networkClient_(std::move(networkClient)),
      kitVersionsByKitBundleIdentifier_(std::move(kitVersionsByKitBundleIdentifier)) {}

// Returning from here does not end the operation: it stays unfinished until finishWithError() is
// called, normally from the network completion.
void FABOnboardingOperation::main() {
  beginAppConfigure();
}

std::string FABOnboardingOperation::appCreateURL() const {
  auto builder = FABURLBuilder::URLWithBase(appEndpoint_);
  builder.appendComponent("/spi/v1/platforms/");
  builder.escapeAndAppendComponent("ios");
  builder.appendComponent("/apps");
  return builder.URLString();
}

std::string FABOnboardingOperation::appUpdateURL() const {
  auto builder = FABURLBuilder::URLWithBase(appEndpoint_);
  builder.appendComponent("/spi/v1/platforms/");
  builder.escapeAndAppendComponent("ios");
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent(FABEscapedBundleIdentifier());
  return builder.URLString();
}

os::ErrorPtr FABOnboardingOperation::errorForCode(int64_t code, os::Dictionary userInfo) {
  return os::makeError(kFABSDKOnboardingErrorDomain, code, std::move(userInfo));
}

os::ErrorPtr FABOnboardingOperation::error() const {
  // The completion writes error_ on whichever queue the client uses, so a reader on another thread
  // needs the lock. The result is null before completion as well as after a success.
  std::lock_guard<std::mutex> lock(errorMu_);
  return error_;
}

void FABOnboardingOperation::encodeForm(FABMultipartMimeStreamEncoder& encoder) const {
  // Turns an absent string into an empty os::Value, so the encoder can tell a missing value from
  // an empty one.
  auto optional = [](const std::optional<std::string>& s) {
    return s ? os::Value(*s) : os::Value();
  };
  encoder.addValue(FABEscapedBundleIdentifier(), "app[identifier]");
  encoder.addValue(appIdentifierModel_->instanceIdentifier(), "app[instance_identifier]");
  encoder.addValue(optional(FABBundleDisplayName()), "app[name]");
  encoder.addValue(optional(FABBundleBuildVersion()), "app[build_version]");
  encoder.addValue(optional(FABBundleDisplayVersion()), "app[display_version]");
  encoder.addValue(FABAppInstallSource(), "app[source]");
  encoder.addValue(appIdentifierModel_->minimumSDKString(), "app[minimum_sdk_version]");
  encoder.addValue(appIdentifierModel_->builtSDKString(), "app[built_sdk_version]");
  // The map is ordered by key, so the same kits always give the same sequence of parts. The bundle
  // goes into the part's name: "com.example.kit" gives "app[build][libraries][com.example.kit]".
  for (const auto& [bundle, version] : kitVersionsByKitBundleIdentifier_) {
    encoder.addValue(version, "app[build][libraries][" + bundle + "]");
  }
  // The names carry no index, so only the order ties a uuid to its arch. Keep the two calls
  // together.
  for (const auto& [arch, uuid] : appIdentifierModel_->architectureUUIDMap()) {
    encoder.addValue(arch, "app[slices][][arch]");
    encoder.addValue(uuid, "app[slices][][uuid]");
  }
  auto icon = appIdentifierModel_->icon();
  // The icon's parts are added all together or not at all, so a hash is never sent without its
  // image.
  if (icon && !icon->data().empty() && !icon->dataHash().empty()) {
    encoder.addValue(icon->dataHash(), "app[icon][hash]");
    encoder.addValue(icon->prerendered() ? "true" : "false", "app[icon][prerendered]");
    encoder.addValue(static_cast<uint64_t>(icon->size().width), "app[icon][width]");
    encoder.addValue(static_cast<uint64_t>(icon->size().height), "app[icon][height]");
    encoder.addFileData(icon->data(), "icon.png", "image/png", "app[icon][data]");
  }
}

// The length is sent as "Content-Length", so it must be the byte count of the body passed with it,
// and the content type must carry the boundary used in that body.
os::net::URLRequest FABOnboardingOperation::onboardingRequestForAppCreate(
    bool create, const std::string& body, const std::string& contentType, uint64_t length) const {
  auto request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(create ? appCreateURL()
                                                                                  : appUpdateURL());
  request.httpMethod = create ? "POST" : "PUT";
  request.setValue(contentType, "Content-Type");
  request.setValue(std::to_string(length), "Content-Length");
  request.httpBody = body;
  return request;
}

void FABOnboardingOperation::beginAppConfigure() {
  auto stream = std::make_shared<FABMemoryOutputStream>();
  auto encoder = FABMultipartMimeStreamEncoder::encoderWithStream(
      stream, FABMultipartMimeStreamEncoder::generateBoundary());
  if (!encoder) {
    FABLog("configure failed during onboarding");
    finishWithError(
        errorForCode(0, {{os::kLocalizedDescriptionKey, "Multipart mime encoder was nil"}}));
    return;
  }
  // This has to come before the request is built, which takes the encoded bytes and their length
  // from the stream and the encoder.
  encoder->encode([this](FABMultipartMimeStreamEncoder& e) { encodeForm(e); });
  auto request = onboardingRequestForAppCreate(
      shouldCreate_, stream->data(), encoder->contentTypeHTTPHeaderValue(), encoder->length());
  auto client = networkClient_.lock();
  // The completion holds this reference, which keeps the operation alive while the request runs.
  // The operation must therefore already be owned by a shared_ptr.
  auto self = std::static_pointer_cast<FABOnboardingOperation>(shared_from_this());
  auto done = [self](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr error) {
    {
      // The lock covers just the assignment. The delegate may call error() from its callback,
      // which would deadlock if the mutex were still held.
      std::lock_guard<std::mutex> lock(self->errorMu_);
      self->error_ = error;
    }
    if (auto delegate = self->delegate_.lock()) {
      if (self->shouldCreate_) {
        delegate->onboardingOperationDidCompleteAppCreation(*self, error);
      } else {
        delegate->onboardingOperationDidCompleteAppUpdate(*self, error);
      }
    }
    // Comes last, so whoever waits for the operation to finish finds error() set and the delegate
    // already told.
    self->finishWithError(error);
  };
  // With the client gone, the same completion runs at once on this thread with error -3, so the
  // delegate is told and the operation still finishes.
  if (!client) {
    done({}, nullptr, os::makeError("FABNetworkError", -3));
    return;
  }
  // The client calls the completion exactly once, after its retries, so the operation finishes
  // once however many attempts were made.
  client->startDataTaskWithRequest(request, shouldCreate_ ? 10 : 1, done);
}
