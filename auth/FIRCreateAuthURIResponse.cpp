/*
 * Copies the known keys of a createAuthUri answer into fields, without failing on absent ones.
 */
#include "auth/FIRCreateAuthURIResponse.h"

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

namespace {
// An absent key and a value of another type both give nullopt, while an empty array stays a set
// value; the elements are not checked.
std::optional<os::Array> arrayValue(const os::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isArray()) return std::nullopt;
  return *it->second.getArray();
}
}  // namespace

bool FIRCreateAuthURIResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr*) {
  providerID_ = stringValue(d, "providerId");
  authURI_ = stringValue(d, "authUri");
  registered_ = boolValue(d, "registered");
  forExistingProvider_ = boolValue(d, "forExistingProvider");
  allProviders_ = arrayValue(d, "allProviders");
  signinMethods_ = arrayValue(d, "signinMethods");
  return true;
}
