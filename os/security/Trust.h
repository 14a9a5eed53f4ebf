// os::security::Certificate and Trust: X.509 certificates and the
// evaluation of a server's certificate chain, as the platform's trust
// objects give them to URL-session delegates.
//
// What a caller may rely on:
//  - Certificate::createWithData() accepts DER bytes only; anything else
//    answers nullptr. A certificate is parsed once, when it is made, and
//    every evaluation reads that parsed form: nothing is parsed again per
//    handshake. createWithX509() takes one a TLS library has parsed already.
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

struct x509_st;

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
  // From a certificate already parsed (a handshake's peer certificate): the
  // certificate takes a reference of its own and keeps its DER encoding.
  // nullptr when it has none.
  static std::shared_ptr<const Certificate> createWithX509(x509_st* cert);
  const os::Data& data() const { return der_; }
  // The subject in one line ("CN=..., O=..."), for logs and tests.
  std::string subjectSummary() const;
  // The parsed certificate (shared, never changed through it); parsed from
  // the DER bytes now when the certificate was made without it. Null when
  // they are no certificate.
  std::shared_ptr<x509_st> x509() const;

  explicit Certificate(os::Data der) : der_(std::move(der)) {}
  Certificate(os::Data der, std::shared_ptr<x509_st> parsed)
      : der_(std::move(der)), parsed_(std::move(parsed)) {}

 private:
  os::Data der_;
  std::shared_ptr<x509_st> parsed_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

class Trust {
 public:
  // `chain` starts with the server's own certificate. `systemAnchorsPEM`:
  // the trusted certificates in force when no anchors are set.
  static std::shared_ptr<Trust> createForSSLServer(std::vector<CertificatePtr> chain,
                                                   std::string hostName,
                                                   std::string systemAnchorsPEM);
  // The same, sharing a text that stays unchanged (a whole system store
  // need not be copied into each trust); null reads as empty.
  static std::shared_ptr<Trust> createForSSLServer(
      std::vector<CertificatePtr> chain, std::string hostName,
      std::shared_ptr<const std::string> systemAnchorsPEM);

  OSStatus setAnchorCertificates(std::vector<CertificatePtr> anchors);
  OSStatus setAnchorCertificatesOnly(bool anchorsOnly);
  OSStatus evaluate(SecTrustResultType* result) const;

  const std::vector<CertificatePtr>& certificates() const { return chain_; }
  const std::string& hostName() const { return hostName_; }

  Trust(std::vector<CertificatePtr> chain, std::string hostName,
        std::shared_ptr<const std::string> systemAnchorsPEM)
      : chain_(std::move(chain)),
        hostName_(std::move(hostName)),
        systemAnchorsPEM_(std::move(systemAnchorsPEM)) {}

 private:
  OSStatus evaluateMarked(SecTrustResultType* result) const;
  std::vector<CertificatePtr> chain_;
  std::string hostName_;
  const std::string& systemAnchorsPEM() const;
  std::shared_ptr<const std::string> systemAnchorsPEM_;
  std::vector<CertificatePtr> anchors_;
  bool anchorsSet_ = false;
  bool anchorsOnly_ = true;
};
using TrustPtr = std::shared_ptr<Trust>;

}  // namespace os::security
