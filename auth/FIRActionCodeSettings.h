// FIRActionCodeSettings: how an e-mail action link (password reset, e-mail
// verification, sign-in link) should come back to the app; sent with the
// out-of-band code requests. A new object carries the main bundle's
// identifier and does not handle the code in the app.
#pragma once

#include <optional>
#include <string>

class FIRActionCodeSettings {
 public:
  FIRActionCodeSettings();

  bool handleCodeInApp() const { return handleCodeInApp_; }
  void setHandleCodeInApp(bool handle) { handleCodeInApp_ = handle; }
  const std::optional<std::string>& URL() const { return URL_; }
  void setURL(std::optional<std::string> url) { URL_ = std::move(url); }
  const std::optional<std::string>& iOSBundleID() const { return iOSBundleID_; }
  void setIOSBundleID(std::optional<std::string> id) { iOSBundleID_ = std::move(id); }
  void setAndroidPackageName(std::optional<std::string> packageName, bool installIfNotAvailable,
                             std::optional<std::string> minimumVersion);
  const std::optional<std::string>& androidPackageName() const { return androidPackageName_; }
  const std::optional<std::string>& androidMinimumVersion() const { return androidMinimumVersion_; }
  bool androidInstallIfNotAvailable() const { return androidInstallIfNotAvailable_; }
  const std::optional<std::string>& dynamicLinkDomain() const { return dynamicLinkDomain_; }
  void setDynamicLinkDomain(std::optional<std::string> d) { dynamicLinkDomain_ = std::move(d); }

 private:
  bool handleCodeInApp_ = false;
  bool androidInstallIfNotAvailable_ = false;
  std::optional<std::string> URL_;
  std::optional<std::string> iOSBundleID_;
  std::optional<std::string> androidPackageName_;
  std::optional<std::string> androidMinimumVersion_;
  std::optional<std::string> dynamicLinkDomain_;
};
