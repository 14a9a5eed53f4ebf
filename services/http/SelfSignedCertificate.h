// services::SelfSignedCertificate: a fresh TLS identity for a stand-in served
// over HTTPS on 127.0.0.1.
//
//  - make() writes "<directory>/stand-in.crt" (a self-signed X.509
//    certificate, PEM, valid for one day, for IP 127.0.0.1 and DNS localhost,
//    usable as its own trust anchor) and "<directory>/stand-in.key" (its
//    P-256 key, PEM, mode 0600). A client that trusts the certificate file verifies
//    the server; one that does not, refuses it.
//  - Answers nullopt when the directory cannot be written or OpenSSL fails.
#pragma once

#include <optional>
#include <string>

namespace services {

struct SelfSignedCertificate {
  std::string certificateFile;
  std::string privateKeyFile;

  static std::optional<SelfSignedCertificate> make(const std::string& directory);
};

}  // namespace services
