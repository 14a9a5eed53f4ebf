// FIRCreateAuthURIResponse: which sign-in methods an e-mail address has, and
// the provider's authorization address. Never refuses an answer.
#pragma once

#include <optional>
#include <string>

#include "auth/FIRAuthRPCResponse.h"

// Holds the parsed answer. The string and array getters return references into this object, so
// they must not outlive it, and another setWithDictionary call changes what they show.
class FIRCreateAuthURIResponse : public FIRAuthRPCResponse {
 public:
  bool setWithDictionary(const os::Dictionary& dictionary, os::ErrorPtr* error) override;

  const std::string& authURI() const { return authURI_; }
  bool registered() const { return registered_; }
  const std::string& providerID() const { return providerID_; }
  bool forExistingProvider() const { return forExistingProvider_; }
  const std::optional<os::Array>& allProviders() const { return allProviders_; }
  const std::optional<os::Array>& signinMethods() const { return signinMethods_; }

 private:
  std::string authURI_;
  bool registered_ = false;
  std::string providerID_;
  bool forExistingProvider_ = false;
  // Unset means the answer had no such array, which differs from an empty one; test before
  // dereferencing.
  std::optional<os::Array> allProviders_, signinMethods_;
};
