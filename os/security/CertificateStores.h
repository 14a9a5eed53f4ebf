// CertificateStores: trusted-certificate stores for TLS, parsed once and
// shared, so that a connection or a trust evaluation does not parse a
// whole trust store again.
//
// What a caller may rely on:
//  - shared(pem) answers a store holding exactly the certificates of the PEM
//    text `pem` (other blocks are skipped), made on the first call for that
//    text and shared by every later call with the same text; a few recently
//    used texts are kept. The caller receives one reference of its own: it
//    hands it over (SSL_CTX_set_cert_store) or releases it (X509_STORE_free).
//    Null when the store cannot be made.
//  - A store answered here is never changed afterwards: callers only read it.
//  - systemPEM() is the system's trusted certificates (the TLS library's
//    default file, or the file SSL_CERT_FILE names), read once; empty when
//    it cannot be read.
//  - Thread-safe.
#pragma once

#include <string>

struct x509_store_st;

namespace os::security {

class CertificateStores {
 public:
  static x509_store_st* shared(const std::string& pem);
  static const std::string& systemPEM();
};

}  // namespace os::security
