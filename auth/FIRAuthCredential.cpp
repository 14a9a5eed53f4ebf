#include "auth/FIRAuthCredential.h"

os::Dictionary FIRAuthCredential::summary() const {
  return os::Dictionary{{"provider", provider_}, {"class", className()}};
}
