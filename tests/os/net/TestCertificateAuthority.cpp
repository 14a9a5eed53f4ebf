/*
 * Builds a small certificate chain with OpenSSL: a self-signed root, and server certificates
 * signed with the root's key. Both start from newCertificate(), which leaves the issuer,
 * extensions and signature to its caller. make() and issue() fill these in, signing last because
 * the signature covers everything set before it, and then write PEM files. The root's key stays in
 * memory for as long as the object lives, and only the issued keys are written out.
 */
#include "tests/os/net/TestCertificateAuthority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace net_test {
namespace {

// One deleter for four OpenSSL and C types, picked by overload. unique_ptr does not call it for
// null, so a failed fopen never reaches fclose.
struct Closer {
  void operator()(FILE* f) const { fclose(f); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both certificates because some values are computed from them: "hash" from
  // the subject's public key, "keyid:always" from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Closer> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still owns and frees its own. The -1 appends it at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::unique_ptr<X509, Closer> newCertificate(EVP_PKEY* key, long serial, const std::string& cn) {
  std::unique_ptr<X509, Closer> cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from a minute ago, which leaves room for small clock differences, until 24 hours from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

bool writeCertificate(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, Closer> file(fopen(path.c_str(), "w"));
  return file && PEM_write_X509(file.get(), cert) == 1;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, Closer> file(fopen(path.c_str(), "w"));
  return file && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

// Defined here so that the header needs no OpenSSL. The destructor is defaulted below it because
// unique_ptr needs the complete type to delete.
struct TestCertificateAuthority::Keys {
  std::unique_ptr<EVP_PKEY, Closer> key;
  std::unique_ptr<X509, Closer> cert;
};

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::unique_ptr<TestCertificateAuthority> TestCertificateAuthority::make(
    const std::string& directory, const std::string& label) {
  std::unique_ptr<TestCertificateAuthority> ca(new TestCertificateAuthority);
  ca->keys_ = std::make_unique<Keys>();
  ca->directory_ = directory;
  ca->keys_->key.reset(EVP_EC_gen("P-256"));
  if (!ca->keys_->key) return nullptr;
  // The root takes serial 1 and issued certificates 2, 3 and so on, keeping serials distinct
  // within one authority.
  ca->keys_->cert = newCertificate(ca->keys_->key.get(), ca->serial_++, label + " root");
  X509* cert = ca->keys_->cert.get();
  if (!cert) return nullptr;
  // The issuer is the certificate's own subject, which makes this a self-signed root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (!addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, ca->keys_->key.get(), EVP_sha256()) <= 0) {
    return nullptr;
  }
  ca->certificateFile_ = directory + "/" + label + "-ca.crt";
  if (!writeCertificate(ca->certificateFile_, cert)) return nullptr;
  return ca;
}

std::optional<TestCertificateAuthority::Issued> TestCertificateAuthority::issue(
    const std::string& dnsName) {
  std::unique_ptr<EVP_PKEY, Closer> key(EVP_EC_gen("P-256"));
  if (!key) return std::nullopt;
  auto cert = newCertificate(key.get(), serial_++, dnsName);
  if (!cert) return std::nullopt;
  X509* issuer = keys_->cert.get();
  // Must equal the root's subject, since a verifier finds the issuer by this name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (!addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), issuer, NID_subject_alt_name, "DNS:" + dnsName) ||
      !addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }
  Issued out{directory_ + "/" + dnsName + ".crt", directory_ + "/" + dnsName + ".key"};
  // Issuing the same name again overwrites both files with a new pair.
  if (!writeCertificate(out.certificateFile, cert.get()) ||
      !writeKey(out.privateKeyFile, key.get())) {
    return std::nullopt;
  }
  return out;
}

}  // namespace net_test
