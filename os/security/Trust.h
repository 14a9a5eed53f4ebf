// os::security::Certificate and Trust: X.509 certificates and the
// evaluation of a server's certificate chain, as the platform's trust
// objects give them to URL-session delegates.
//
// What a caller may rely on:
//  - Certificate::createWithData() accepts DER bytes only; anything else
//    answers nullptr.
//  - A trust made for an SSL server checks, on evaluate(), the whole chain
//    (signatures, validity dates at the current real time, CA constraints,
//    server purpose) up to one of its anchors, AND the host name (or IP
//    address) it was made for. Nothing turns either check off.
//  - Its anchors are the system's trusted certificates (the PEM text given
//    at creation) until setAnchorCertificates() sets others; from then on
//    only those count, unless setAnchorCertificatesOnly(false) adds the
//    system's back.
//  - evaluate() answers errSecSuccess and a result: kSecTrustResultUnspecified
//    when the chain is trusted, kSecTrustResultRecoverableTrustFailure when
//    not. A trust without certificates answers errSecParam.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Value.h"
#include "os/security/Keychain.h"

namespace os::security {

enum SecTrustResultType : uint32_t {
  kSecTrustResultInvalid = 0,
  kSecTrustResultProceed = 1,
  kSecTrustResultDeny = 3,
  kSecTrustResultUnspecified = 4,
  kSecTrustResultRecoverableTrustFailure = 5,
  kSecTrustResultFatalTrustFailure = 6,
  kSecTrustResultOtherError = 7,
};

class Certificate {
 public:
  static std::shared_ptr<const Certificate> createWithData(const os::Data& der);
  const os::Data& data() const { return der_; }
  // The subject in one line ("CN=..., O=..."), for logs and tests.
  std::string subjectSummary() const;

  explicit Certificate(os::Data der) : der_(std::move(der)) {}

 private:
  os::Data der_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

class Trust {
 public:
  // `chain` starts with the server's own certificate. `systemAnchorsPEM`:
  // the trusted certificates in force when no anchors are set.
  static std::shared_ptr<Trust> createForSSLServer(std::vector<CertificatePtr> chain,
                                                   std::string hostName,
                                                   std::string systemAnchorsPEM);

  OSStatus setAnchorCertificates(std::vector<CertificatePtr> anchors);
  OSStatus setAnchorCertificatesOnly(bool anchorsOnly);
  OSStatus evaluate(SecTrustResultType* result) const;

  const std::vector<CertificatePtr>& certificates() const { return chain_; }
  const std::string& hostName() const { return hostName_; }

  Trust(std::vector<CertificatePtr> chain, std::string hostName, std::string systemAnchorsPEM)
      : chain_(std::move(chain)),
        hostName_(std::move(hostName)),
        systemAnchorsPEM_(std::move(systemAnchorsPEM)) {}

 private:
  std::vector<CertificatePtr> chain_;
  std::string hostName_;
  std::string systemAnchorsPEM_;
  std::vector<CertificatePtr> anchors_;
  bool anchorsSet_ = false;
  bool anchorsOnly_ = true;
};
using TrustPtr = std::shared_ptr<Trust>;

}  // namespace os::security
