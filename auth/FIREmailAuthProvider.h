// FIREmailAuthProvider: makes e-mail credentials, with a password or with a
// sign-in link. Class operations only; there are no instances.
#pragma once

#include "auth/FIREmailPasswordAuthCredential.h"

class FIREmailAuthProvider {
 public:
  FIREmailAuthProvider() = delete;
  static std::shared_ptr<FIREmailPasswordAuthCredential> credentialWithEmailPassword(
      const std::string& email, const std::string& password) {
    return FIREmailPasswordAuthCredential::initWithEmailPassword(email, password);
  }
  static std::shared_ptr<FIREmailPasswordAuthCredential> credentialWithEmailLink(
      const std::string& email, const std::string& link) {
    return FIREmailPasswordAuthCredential::initWithEmailLink(email, link);
  }
};
