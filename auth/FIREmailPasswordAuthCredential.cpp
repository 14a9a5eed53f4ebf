/*
 * Holds an e-mail address with either a password or a sign-in link, and archives and restores it.
 * The two factories leave the unused secret as an empty string, and initWithCoder relies on that
 * to tell which kind was stored.
 */
#include "auth/FIREmailPasswordAuthCredential.h"

#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthProviderIDs.h"

FIREmailPasswordAuthCredential::FIREmailPasswordAuthCredential(std::string email,
                                                               std::string password,
                                                               std::string link)
    : FIRAuthCredential(FIREmailAuthProviderID),
      email_(std::move(email)),
      password_(std::move(password)),
      link_(std::move(link)) {}

std::shared_ptr<FIREmailPasswordAuthCredential>
FIREmailPasswordAuthCredential::initWithEmailPassword(std::string email, std::string password) {
  return std::make_shared<FIREmailPasswordAuthCredential>(std::move(email), std::move(password),
                                                          "");
}

std::shared_ptr<FIREmailPasswordAuthCredential> FIREmailPasswordAuthCredential::initWithEmailLink(
    std::string email, std::string link) {
  return std::make_shared<FIREmailPasswordAuthCredential>(std::move(email), "", std::move(link));
}

// This credential does not take part in assertion requests, so a call raises an exception instead
// of leaving the request unfilled.
void FIREmailPasswordAuthCredential::prepareVerifyAssertionRequest(
    FIRVerifyAssertionRequest&) const {
  FIRAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(
      "Attempt to call prepareVerifyAssertionRequest: on a FIREmailPasswordAuthCredential.");
}

// The three keys are written for both kinds and must match those read in initWithCoder.
os::ArchiveNode FIREmailPasswordAuthCredential::encodeWithCoder() const {
  return os::ArchiveNode::object(
      className(),
      {{"email", textNode(email_)}, {"password", textNode(password_)}, {"link", textNode(link_)}});
}

std::shared_ptr<FIREmailPasswordAuthCredential> FIREmailPasswordAuthCredential::initWithCoder(
    const os::ArchiveNode& coder) {
  std::string email = textOf(coder, "email"), password = textOf(coder, "password"),
              link = textOf(coder, "link");
  if (email.empty()) return nullptr;
  // The password is tried first, so an archive holding both restores as a password credential and
  // drops the link. One with neither gives null.
  if (!password.empty()) return initWithEmailPassword(email, password);
  if (!link.empty()) return initWithEmailLink(email, link);
  return nullptr;
}
