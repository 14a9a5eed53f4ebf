/*
 * Makes a signing authority and the server leaves that chain to it. make() builds a self-signed CA
 * certificate, writes it for clients to trust and keeps its key in a shared Key; issue() then
 * signs a new key pair's certificate with that key and writes both leaf files into the same
 * directory. One serial counter serves authorities and leaves alike. A leaf verifies because its
 * issuer name and authority key identifier are taken from the CA certificate, so that certificate
 * must be finished first.
 */
#include "services/http/TestCertificateAuthority.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "services/http/X509Util.h"

namespace services {

namespace {

using x509::addExtension;
using x509::Closer;

EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

// Atomic, so concurrent make() and issue() calls draw different numbers within the process: an
// authority may get 1000 and its first leaf 1001.
std::atomic<long> serial{1000};

bool writeCert(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, Closer> f(fopen(path.c_str(), "w"));
  return f && PEM_write_X509(f.get(), cert) == 1;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  mode_t old = umask(077);
  std::unique_ptr<FILE, Closer> f(fopen(path.c_str(), "w"));
  umask(old);
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// i2d_X509() allocates the buffer when handed a null pointer, so it is copied out and released
// with OPENSSL_free(). A failed encoding gives an empty vector.
std::vector<uint8_t> derOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::vector<uint8_t> out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The class holds it by shared_ptr, so
// copies of an authority sign with the same key and the last copy frees it.
struct TestCertificateAuthority::Key {
  std::unique_ptr<EVP_PKEY, Closer> key;
  std::unique_ptr<X509, Closer> cert;
};

std::optional<TestCertificateAuthority> TestCertificateAuthority::make(
    const std::string& directory) {
  auto k = std::make_shared<Key>();
  k->key.reset(newKey());
  k->cert.reset(X509_new());
  if (!k->key || !k->cert) return std::nullopt;
  X509* cert = k->cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago, which tolerates a client clock that runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, k->key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("morvi test authority"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  // The "hash" identifier is computed from the public key, so X509_set_pubkey() has to come
  // earlier. Leaves refer to this identifier later, through their authority key identifier.
  if (!addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, k->key.get(), EVP_sha256()) <= 0)
    return std::nullopt;
  TestCertificateAuthority ca;
  ca.directory_ = directory;
  ca.certificateFile_ = directory + "/test-ca.crt";
  if (!writeCert(ca.certificateFile_, cert)) return std::nullopt;
  // `cert` is a plain pointer into `k`; moving the shared_ptr below hands over ownership without
  // touching the certificate.
  ca.der_ = derOf(cert);
  ca.key_ = std::move(k);
  return ca;
}

// Gives each leaf a key of its own, and touches the disk only after signing has succeeded.
// `fileName` is joined to the directory as it stands, so a second leaf of the same name overwrites
// the first one's files.
std::optional<TestCertificateAuthority::Leaf> TestCertificateAuthority::issue(
    const std::vector<std::string>& dnsNames, const std::string& fileName,
    bool includeLoopbackAddress) const {
  std::unique_ptr<EVP_PKEY, Closer> key(newKey());
  std::unique_ptr<X509, Closer> cert(X509_new());
  if (!key || !cert || !key_) return std::nullopt;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = dnsNames.empty() ? "127.0.0.1" : dnsNames.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Chain building matches this name against the authority's subject, so it is copied from there.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(key_->cert.get()));
  std::string san;
  auto add = [&san](std::string_view entry, std::string_view name) {
    if (!san.empty()) san += ',';
    san += entry;
    san += name;
  };
  for (const auto& dns : dnsNames) add("DNS:", dns);
  if (includeLoopbackAddress) add("IP:", "127.0.0.1");
  // Signing stands last in the chain because it covers the extensions. With no names and no
  // loopback address `san` is empty, and that extension is left out.
  if (!addExtension(cert.get(), key_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      (!san.empty() && !addExtension(cert.get(), key_->cert.get(), NID_subject_alt_name, san)) ||
      !addExtension(cert.get(), key_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      // Names the authority's key, so that a client trusting several test
      // authorities (all of one name) finds the one that signed.
      !addExtension(cert.get(), key_->cert.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), key_->key.get(), EVP_sha256()) <= 0)
    return std::nullopt;
  Leaf leaf{directory_ + "/" + fileName + ".crt", directory_ + "/" + fileName + ".key",
            derOf(cert.get())};
  if (!writeCert(leaf.certificateFile, cert.get()) || !writeKey(leaf.privateKeyFile, key.get()))
    return std::nullopt;
  return leaf;
}

}  // namespace services
