// FABCertificatePinner: trusts a TLS server only when its chain ends in one
// of the pinned root certificates; the chain and the host name are still
// checked in full (os::security::Trust).
//
// What a caller may rely on:
//  - handleChallenge() answers use-credential (and true) only for a
//    server-trust challenge whose trust evaluates as trusted against the
//    pinned anchors alone; everything else is cancelled (and false).
//  - An empty pinned set trusts nothing.
//  - The pinned set: FABPinnedCertificates(): the roots named by the
//    kit's setting kPinnedRootsSetting (a PEM file), else the built-in ones.
#pragma once

#include <memory>
#include <vector>

#include "os/net/URLSession.h"
#include "os/security/Trust.h"

class FABCertificatePinner {
 public:
  explicit FABCertificatePinner(std::vector<os::security::CertificatePtr> certificates)
      : certificates_(std::move(certificates)) {}

  os::security::OSStatus evaluateTrust(const os::security::TrustPtr& trust,
                                       os::security::SecTrustResultType* result) const;
  bool handleChallenge(const os::net::URLAuthenticationChallenge& challenge,
                       os::net::URLSession& session,
                       const os::net::ChallengeCompletion& completion) const;
  static os::security::CertificatePtr createCertificationWithData(const uint8_t* bytes,
                                                                  size_t length);
  const std::vector<os::security::CertificatePtr>& certificates() const { return certificates_; }

 private:
  std::vector<os::security::CertificatePtr> certificates_;
};

// The pinned roots, in their order, as DER bytes.
std::vector<os::Data> FABPinnedCertificates();
// The built-in roots alone (those of the published set that this system's
// certificate store holds).
std::vector<os::Data> FABBuiltInPinnedCertificates();
