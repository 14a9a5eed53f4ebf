#include "os/net/TLSLibrary.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace os::net {

bool TLSLibrary::keepForWholeProcess() {
  // The first set-up decides whether the library's exit handler is installed.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
         OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace os::net
