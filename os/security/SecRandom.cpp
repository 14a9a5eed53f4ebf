/*
 * Draws bytes from OpenSSL's generator and turns them into evenly spread integers by rejecting
 * surplus values.
 */
#include "os/security/SecRandom.h"

#include <openssl/rand.h>

#include "os/foundation/Error.h"

namespace os::security {

bool SecRandom::copyBytes(void* bytes, size_t count) {
  if (count == 0) return true;
  return RAND_bytes(static_cast<unsigned char*>(bytes), static_cast<int>(count)) == 1;
}

uint32_t SecRandom::uniform(uint32_t upperBound) {
  if (upperBound < 2) return 0;
  // Values below `limit` map evenly onto [0, upperBound).
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % upperBound);
  // For a bound of 10 the limit is 4294967290; the six values from there up are drawn again, as
  // they would favour 0 to 5.
  while (true) {
    uint32_t value = 0;
    if (!copyBytes(&value, sizeof value)) {
      throw os::Exception(os::kInternalInconsistencyException, "The secure random source failed.");
    }
    if (value < limit) return value % upperBound;
  }
}

}  // namespace os::security
