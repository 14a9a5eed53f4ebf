// FABOnboardingOperation: creates (POST) or updates (PUT) the app's record at
// the configuration service with a multipart form describing the app.
//
// What a caller may rely on:
//  - The form's parts, in order: identifier, instance identifier, name,
//    build and display versions, install source, minimum and built SDK
//    versions, one part per kit version, one arch/uuid pair per slice, then
//    the icon's hash, prerendered flag, width, height and PNG data (only
//    when an icon with data and hash was found). A missing value is skipped.
//  - Create is retried up to 10 times, update once (FABNetworkClient).
//  - The delegate hears the outcome (the client's error, or none) before the
//    operation finishes with it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kit/FABApplicationIdentifierModel.h"
#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkOperation.h"

inline constexpr const char* kFABSDKOnboardingErrorDomain = "FABSDKOnboardingErrorDomain";

class FABOnboardingOperation;
class FABOnboardingOperationDelegate {
 public:
  virtual ~FABOnboardingOperationDelegate() = default;
  virtual void onboardingOperationDidCompleteAppCreation(FABOnboardingOperation& operation,
                                                         const os::ErrorPtr& error) = 0;
  virtual void onboardingOperationDidCompleteAppUpdate(FABOnboardingOperation& operation,
                                                       const os::ErrorPtr& error) = 0;
};

class FABOnboardingOperation : public FABNetworkOperation {
 public:
  FABOnboardingOperation(std::weak_ptr<FABOnboardingOperationDelegate> delegate, bool shouldCreate,
                         std::string APIKey,
                         std::map<std::string, std::string> kitVersionsByKitBundleIdentifier,
                         std::shared_ptr<FABApplicationIdentifierModel> appIdentifierModel,
                         std::string endpointString, std::weak_ptr<FABNetworkClient> networkClient);

  void main() override;
  void beginAppConfigure();
  std::string appCreateURL() const;
  std::string appUpdateURL() const;
  os::net::URLRequest onboardingRequestForAppCreate(bool create, const std::string& body,
                                                    const std::string& contentType,
                                                    uint64_t length) const;
  // The form as the request carries it.
  void encodeForm(class FABMultipartMimeStreamEncoder& encoder) const;
  static os::ErrorPtr errorForCode(int64_t code, os::Dictionary userInfo);
  bool shouldCreate() const { return shouldCreate_; }
  os::ErrorPtr error() const;

 private:
  bool shouldCreate_;
  std::weak_ptr<FABOnboardingOperationDelegate> delegate_;
  std::shared_ptr<FABApplicationIdentifierModel> appIdentifierModel_;
  std::string appEndpoint_;
  std::weak_ptr<FABNetworkClient> networkClient_;
  std::map<std::string, std::string> kitVersionsByKitBundleIdentifier_;
  mutable std::mutex errorMu_;
  os::ErrorPtr error_;
};
