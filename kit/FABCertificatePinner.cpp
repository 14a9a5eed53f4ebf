/*
 * Answers TLS server-trust challenges by evaluating the server's chain against a fixed set of root
 * certificates, and loads that set. A challenge goes through evaluateTrust(), whose status and
 * result must both be good before a credential is handed back. The loaders at the end yield DER
 * bytes, either from a configured PEM file or from the built-in list.
 */
#include "kit/FABCertificatePinner.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kit/FABConstants.h"
#include "kit/FABNetworkOperation.h"
#include "os/foundation/FileManager.h"

namespace kit::pinned {
std::vector<std::vector<uint8_t>> rootCertificates();
}

os::security::OSStatus FABCertificatePinner::evaluateTrust(
    const os::security::TrustPtr& trust, os::security::SecTrustResultType* result) const {
  *result = os::security::kSecTrustResultInvalid;
  // With no pins the status is success but the result stays invalid, so a caller has to check
  // both; handleChallenge() does and cancels.
  if (certificates_.empty()) return os::security::errSecSuccess;
  if (auto status = trust->setAnchorCertificates(certificates_);
      status != os::security::errSecSuccess) {
    *result = os::security::kSecTrustResultFatalTrustFailure;
    return status;
  }
  // Restricts the evaluation to the pinned anchors, so a chain ending in some other root is not
  // accepted.
  if (auto status = trust->setAnchorCertificatesOnly(true); status != os::security::errSecSuccess) {
    *result = os::security::kSecTrustResultFatalTrustFailure;
    return status;
  }
  os::security::SecTrustResultType evaluated = os::security::kSecTrustResultInvalid;
  auto status = trust->evaluate(&evaluated);
  if (status != os::security::errSecSuccess) return status;
  *result = evaluated;
  return os::security::errSecSuccess;
}

bool FABCertificatePinner::handleChallenge(const os::net::URLAuthenticationChallenge& challenge,
                                           os::net::URLSession&,
                                           const os::net::ChallengeCompletion& completion) const {
  const auto& trust = challenge.protectionSpace.serverTrust;
  if (trust) {
    os::security::SecTrustResultType result;
    auto status = evaluateTrust(trust, &result);
    // Unspecified counts as trusted too: it means the chain evaluated as valid without an explicit
    // user trust setting.
    if (status == os::security::errSecSuccess &&
        (result == os::security::kSecTrustResultProceed ||
         result == os::security::kSecTrustResultUnspecified)) {
      completion(os::net::URLSessionAuthChallengeDisposition::UseCredential,
                 os::net::URLCredential::credentialForTrust(trust));
      return true;
    }
  }
  completion(os::net::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
  return false;
}

os::security::CertificatePtr FABCertificatePinner::createCertificationWithData(const uint8_t* bytes,
                                                                               size_t length) {
  return os::security::Certificate::createWithData(os::Data(bytes, bytes + length));
}

std::vector<os::Data> FABBuiltInPinnedCertificates() {
  std::vector<os::Data> out;
  for (auto& der : kit::pinned::rootCertificates()) out.emplace_back(der.begin(), der.end());
  return out;
}

std::vector<os::Data> FABPinnedCertificates() {
  // A configured file replaces the built-in roots rather than adding to them.
  auto file = FABConfigurationValue(kit::kPinnedRootsSetting);
  if (!file) return FABBuiltInPinnedCertificates();
  std::vector<os::Data> out;
  auto pem = os::FileManager::readFile(*file);
  if (!pem) return out;  // a named file that cannot be read pins nothing
  // The memory BIO reads the buffer in place without copying it, so pem must outlive bio.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  // The loop ends at the first read that yields no certificate, whether at the end of the data or
  // at a block that does not parse; what was read before is kept.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the output buffer itself, hence the OPENSSL_free
    // below.
    int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an entry in OpenSSL's per-thread error queue, which a later
  // OpenSSL call on this thread could mistake for its own.
  ERR_clear_error();
  return out;
}
