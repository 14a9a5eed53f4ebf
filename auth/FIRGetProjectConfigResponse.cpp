/*
 * Reads the project ID and the allowed web sign-in hosts.
 */
#include "auth/FIRGetProjectConfigResponse.h"

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRGetProjectConfigResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr*) {
  projectID_ = stringValue(d, "projectId");
  // Reset first, so a reused response does not keep an old list when this answer has no usable
  // array.
  authorizedDomains_.reset();
  if (os::Value v = jsonOrText(d, "authorizedDomains"); v.isArray()) {
    authorizedDomains_ = *v.getArray();
  }
  return true;
}
