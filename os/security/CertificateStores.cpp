#include "os/security/CertificateStores.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace os::security {
namespace {

constexpr size_t kKeptStores = 8;

struct Entry {
  size_t hash = 0;
  std::string pem;
  X509_STORE* store = nullptr;  // the cache's own reference
};

// Never destroyed: a thread may still connect while the process exits.
struct Cache {
  std::mutex mu;
  std::vector<Entry> entries;  // most recently used last
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

X509_STORE* parseStore(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // What the parse leaves in the thread's error queue (the end of the text
  // reads as an error) must not reach a handshake that reads it next.
  ERR_set_mark();
  if (!pem.empty()) {
    if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
  }
  ERR_pop_to_mark();
  return store;
}

}  // namespace

x509_store_st* CertificateStores::shared(const std::string& pem) {
  const size_t hash = std::hash<std::string_view>{}(pem);
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      Entry& e = c.entries[i];
      if (e.hash != hash || e.pem != pem) continue;
      X509_STORE* store = e.store;
      X509_STORE_up_ref(store);
      if (i + 1 != c.entries.size()) {
        Entry moved = std::move(e);
        c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
        c.entries.push_back(std::move(moved));
      }
      return store;
    }
  }
  // Parsed outside the lock: other texts are served meanwhile. Two threads
  // that parse the same text at once both keep theirs valid; one is cached.
  X509_STORE* store = parseStore(pem);
  if (store == nullptr) return nullptr;
  X509_STORE_up_ref(store);  // the caller's reference
  X509_STORE* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.entries.size() >= kKeptStores) {
      evicted = c.entries.front().store;
      c.entries.erase(c.entries.begin());
    }
    c.entries.push_back(Entry{hash, pem, store});
  }
  if (evicted != nullptr) X509_STORE_free(evicted);
  return store;
}

const std::string& CertificateStores::systemPEM() {
  static const std::string& pem = *new std::string([] {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }());
  return pem;
}

}  // namespace os::security
