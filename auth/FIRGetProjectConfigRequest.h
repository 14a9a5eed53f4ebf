// FIRGetProjectConfigRequest: read the project configuration used by web
// sign-in ("getProjectConfig"). The one member without a body: it goes out
// as a GET.
#pragma once

#include "auth/FIRIdentityToolkitRequest.h"

class FIRGetProjectConfigRequest : public FIRIdentityToolkitRequest {
 public:
  explicit FIRGetProjectConfigRequest(FIRAuthRequestConfigurationPtr configuration)
      : FIRIdentityToolkitRequest("getProjectConfig", std::move(configuration)) {}
  bool containsPostBody() const override { return false; }
};
