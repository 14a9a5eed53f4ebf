// FIRAuthRequestConfiguration: the API key, language code and framework
// marker of one auth instance; every request to the auth servers carries one.
// The API key is fixed at creation; the other two may change between requests
// (set them from the auth work queue).
#pragma once

#include <memory>
#include <string>

class FIRAuthRequestConfiguration {
 public:
  explicit FIRAuthRequestConfiguration(std::string APIKey) : APIKey_(std::move(APIKey)) {}

  const std::string& APIKey() const { return APIKey_; }
  const std::string& languageCode() const { return languageCode_; }
  void setLanguageCode(std::string code) { languageCode_ = std::move(code); }
  const std::string& additionalFrameworkMarker() const { return additionalFrameworkMarker_; }
  void setAdditionalFrameworkMarker(std::string marker) {
    additionalFrameworkMarker_ = std::move(marker);
  }

 private:
  std::string APIKey_;
  std::string languageCode_;
  std::string additionalFrameworkMarker_;
};
using FIRAuthRequestConfigurationPtr = std::shared_ptr<FIRAuthRequestConfiguration>;
