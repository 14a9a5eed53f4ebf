// FIREmailPasswordAuthCredential: an e-mail address with either its password
// or a sign-in link the service mailed to it. Provider "password".
//
// What a caller may rely on: a link credential has an empty password; the
// archive ("email", "password", "link") decodes to an email-and-password
// credential when email and password are non-empty, to a link credential
// when email and link are and the password is empty, and to nothing
// otherwise. prepareVerifyAssertionRequest() raises: these credentials go
// through the password and e-mail link requests.
#pragma once

#include "auth/FIRAuthCredential.h"

class FIREmailPasswordAuthCredential : public FIRAuthCredential {
 public:
  static std::shared_ptr<FIREmailPasswordAuthCredential> initWithEmailPassword(
      std::string email, std::string password);
  static std::shared_ptr<FIREmailPasswordAuthCredential> initWithEmailLink(std::string email,
                                                                           std::string link);

  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  const std::string& link() const { return link_; }

  void prepareVerifyAssertionRequest(FIRVerifyAssertionRequest& request) const override;
  const char* className() const override { return "FIREmailPasswordAuthCredential"; }
  os::ArchiveNode encodeWithCoder() const override;
  static std::shared_ptr<FIREmailPasswordAuthCredential> initWithCoder(
      const os::ArchiveNode& coder);

  FIREmailPasswordAuthCredential(std::string email, std::string password, std::string link);

 private:
  std::string email_, password_, link_;
};
