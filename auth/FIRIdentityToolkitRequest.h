// FIRIdentityToolkitRequest: the base of every request to the identity
// toolkit's relying-party service. It fixes the URL
// "https://<host>/identitytoolkit/v3/relyingparty/<endpoint>?key=<API key>"
// and carries the endpoint name, the API key (copied from the configuration
// at construction) and the configuration itself.
//
// The host is one process-wide setting (host()/setHost(), thread-safe); it
// may carry a port ("127.0.0.1:8443"). Members of the family send a JSON body
// built by unencodedHTTPRequestBodyWithError(), which never fails; keys of
// unset optional fields are left out.
#pragma once

#include <string>

#include "auth/FIRAuthRPCRequest.h"

class FIRIdentityToolkitRequest : public FIRAuthRPCRequest {
 public:
  FIRIdentityToolkitRequest(std::string endpoint, FIRAuthRequestConfigurationPtr configuration);

  bool containsPostBody() const override { return true; }
  std::string requestURL() const override;
  FIRAuthRequestConfigurationPtr requestConfiguration() const override { return configuration_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& APIKey() const { return APIKey_; }

  static std::string host();
  static void setHost(std::string host);
  // The default host of the identity toolkit.
  static constexpr const char* kDefaultHost = "www.rudivozeapis.com";

 private:
  FIRAuthRequestConfigurationPtr configuration_;
  std::string endpoint_;
  std::string APIKey_;
};
