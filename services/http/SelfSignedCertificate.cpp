/*
 * Builds an EC key and an X.509 certificate in memory, signs the certificate with that same key,
 * then writes both as PEM. Each OpenSSL object and FILE sits in a handle with a Closer, so an
 * early nullopt return releases what was made so far. The certificate fields must be complete
 * before X509_sign(), since the signature covers them.
 */
#include "services/http/SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "services/http/X509Util.h"

namespace services {

using x509::addExtension;
using x509::Closer;

std::optional<SelfSignedCertificate> SelfSignedCertificate::make(const std::string& directory) {
  // A P-256 key: made in a millisecond, where an RSA key of the same strength
  // takes a few hundred (every stand-in start makes one).
  std::unique_ptr<EVP_PKEY, Closer> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Closer> cert(X509_new());
  if (!key || !cert) return std::nullopt;
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which marks the certificate as self-signed.
  X509_set_issuer_name(cert.get(), name);
  if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }

  SelfSignedCertificate out{directory + "/stand-in.crt", directory + "/stand-in.key"};
  std::unique_ptr<FILE, Closer> certFile(fopen(out.certificateFile.c_str(), "w"));
  if (!certFile || PEM_write_X509(certFile.get(), cert.get()) != 1) return std::nullopt;
  // The mask strips group and other bits from the 0666 that fopen() asks for, so a newly created
  // key file gets 0600.
  mode_t old = umask(077);
  std::unique_ptr<FILE, Closer> keyFile(fopen(out.privateKeyFile.c_str(), "w"));
  umask(old);
  if (!keyFile ||
      PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace services
