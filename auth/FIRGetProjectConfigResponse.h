// FIRGetProjectConfigResponse: the project's identifier and the host names
// allowed for web sign-in ("authorizedDomains" as an array, or as JSON text
// holding one). Never refuses an answer.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

class FIRGetProjectConfigResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;
  const std::string& projectID() const { return projectID_; }
  const std::optional<os::Array>& authorizedDomains() const { return authorizedDomains_; }

 private:
  std::string projectID_;
  std::optional<os::Array> authorizedDomains_;
};
