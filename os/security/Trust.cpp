/*
 * Decides whether a server's certificate chain leads to an accepted anchor and fits the host name,
 * using OpenSSL's verifier. Certificates are parsed when created and shared by reference count, so
 * an evaluation builds only its verification context and, when custom anchors are set, a store of
 * its own. Anchors must therefore be set before evaluate() is called to have an effect on it. The
 * returned status tells whether the check could be carried out; the verdict is in the result
 * argument.
 */
#include "os/security/Trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "os/security/CertificateStores.h"
#include "os/security/SecKey.h"

namespace os::security {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves `p` past what it read, which is how the end of the certificate is compared with
// the end of the data.
std::shared_ptr<X509> parse(const os::Data& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes mean it was not one DER certificate.
  if (!cert || p != der.data() + der.size()) return nullptr;
  return std::shared_ptr<X509>(cert.release(), X509Free{});
}

// Adds the certificates of `pem` to `store`, taken from the shared parsed
// store of that text.
void addSystemAnchors(X509_STORE* store, const std::string& pem) {
  if (pem.empty()) return;
  X509_STORE* system = CertificateStores::shared(pem);
  if (system == nullptr) return;
  // This call returns a stack whose certificates each carry an extra reference, so
  // sk_X509_pop_free must release the certificates along with the stack. X509_STORE_add_cert takes
  // its own reference, so they stay alive in `store`.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(system);
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509_STORE_add_cert(store, sk_X509_value(certs, i));
  }
  sk_X509_pop_free(certs, X509_free);
  X509_STORE_free(system);
}

bool isIPAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

CertificatePtr Certificate::createWithData(const os::Data& der) {
  if (der.empty()) return nullptr;
  auto parsed = parse(der);
  if (!parsed) return nullptr;
  return std::make_shared<const Certificate>(der, std::move(parsed));
}

// The caller keeps its own reference to `cert`; the one added here belongs to the new shared_ptr,
// which releases it through X509Free.
CertificatePtr Certificate::createWithX509(X509* cert) {
  if (cert == nullptr) return nullptr;
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return nullptr;
  os::Data der(out, out + n);
  OPENSSL_free(out);
  X509_up_ref(cert);
  return std::make_shared<const Certificate>(std::move(der),
                                             std::shared_ptr<X509>(cert, X509Free{}));
}

// Without a parsed form the DER is parsed anew on each call, and the result can be null.
std::shared_ptr<X509> Certificate::x509() const {
  return parsed_ ? parsed_ : parse(der_);
}

std::string Certificate::subjectSummary() const {
  auto cert = x509();
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  // Clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII letters as UTF-8 instead of backslash escapes.
  X509_NAME_print_ex(bio, X509_get_subject_name(cert.get()), 0,
                     XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  long n = BIO_get_mem_data(bio, &text);
  // `text` points into the BIO's own memory, so it is copied before the BIO is freed.
  std::string out(text, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::shared_ptr<Trust> Trust::createForSSLServer(std::vector<CertificatePtr> chain,
                                                 std::string hostName,
                                                 std::string systemAnchorsPEM) {
  return createForSSLServer(std::move(chain), std::move(hostName),
                            std::make_shared<const std::string>(std::move(systemAnchorsPEM)));
}

std::shared_ptr<Trust> Trust::createForSSLServer(
    std::vector<CertificatePtr> chain, std::string hostName,
    std::shared_ptr<const std::string> systemAnchorsPEM) {
  return std::make_shared<Trust>(std::move(chain), std::move(hostName),
                                 std::move(systemAnchorsPEM));
}

// The empty fallback is allocated once and never destroyed, so the reference stays valid even
// during program exit.
const std::string& Trust::systemAnchorsPEM() const {
  static const std::string& none = *new std::string;
  return systemAnchorsPEM_ ? *systemAnchorsPEM_ : none;
}

// One null entry refuses the whole list and leaves the earlier anchors in force. An empty list
// still counts as set: combined with anchors only, it leaves nothing to trust and no chain
// verifies.
OSStatus Trust::setAnchorCertificates(std::vector<CertificatePtr> anchors) {
  for (const auto& anchor : anchors) {
    if (!anchor) return errSecParam;
  }
  anchors_ = std::move(anchors);
  anchorsSet_ = true;
  return errSecSuccess;
}

// Takes effect only once anchors are set; until then evaluation uses the system's store whatever
// this flag says.
OSStatus Trust::setAnchorCertificatesOnly(bool anchorsOnly) {
  anchorsOnly_ = anchorsOnly;
  return errSecSuccess;
}

// The mark is set and popped around a separate function so that each of its early returns still
// restores the queue.
OSStatus Trust::evaluate(SecTrustResultType* result) const {
  // The caller may be inside a TLS handshake that reads the thread's error
  // queue next: leave it as it was.
  ERR_set_mark();
  OSStatus status = evaluateMarked(result);
  ERR_pop_to_mark();
  return status;
}

OSStatus Trust::evaluateMarked(SecTrustResultType* result) const {
  if (result == nullptr) return errSecParam;
  *result = kSecTrustResultInvalid;
  if (chain_.empty() || !chain_.front()) return errSecParam;

  // Each certificate was parsed when it was made: only the store and the
  // verification are this evaluation's own.
  std::shared_ptr<X509> leaf = chain_.front()->x509();
  if (!leaf) return errSecParam;
  // The system's certificates come parsed once from the shared stores; a
  // store of their own only when anchors are set.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(
      anchorsSet_ ? X509_STORE_new() : CertificateStores::shared(systemAnchorsPEM()),
      &X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  // Declared after the leaf, store and stack, which it borrows without owning, so it is destroyed
  // before them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx) return errSecAllocate;

  if (anchorsSet_) {
    for (const auto& anchor : anchors_) {
      if (auto cert = anchor->x509()) X509_STORE_add_cert(store.get(), cert.get());
    }
    if (!anchorsOnly_) addSystemAnchors(store.get(), systemAnchorsPEM());
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (!chain_[i]) continue;
    auto cert = chain_[i]->x509();
    // The stack frees its certificates when it goes, so each needs a reference of its own; if the
    // push fails, that reference is given back at once.
    if (cert && X509_up_ref(cert.get()) == 1) {
      if (sk_X509_push(untrusted.get(), cert.get()) <= 0) X509_free(cert.get());
    }
  }

  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return errSecAllocate;
  }
  // Purpose and host are set on this context's parameters, not on the store, which may be shared
  // with other evaluations.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // With no name to compare, the answer is a trust failure without the chain being verified, since
  // a valid chain alone does not show which server this is.
  if (hostName_.empty()) {
    *result = kSecTrustResultRecoverableTrustFailure;
    return errSecSuccess;
  }
  // An IP address is compared with the certificate's IP address entries and a name with its host
  // names, so the two need different calls.
  if (isIPAddress(hostName_)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, hostName_.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, hostName_.c_str(), hostName_.size());
  }
  *result = X509_verify_cert(ctx.get()) == 1 ? kSecTrustResultUnspecified
                                             : kSecTrustResultRecoverableTrustFailure;
  return errSecSuccess;
}

}  // namespace os::security
