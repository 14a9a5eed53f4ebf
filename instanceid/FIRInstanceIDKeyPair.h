// FIRInstanceIDKeyPair: one loaded RSA key pair of the installation: the two
// key references and their exported bytes as the keychain keeps them (the
// public key as PKCS #1 DER). Immutable once made.
#pragma once

#include <memory>

#include "os/foundation/Value.h"
#include "os/security/SecKey.h"

class FIRInstanceIDKeyPair {
 public:
  FIRInstanceIDKeyPair(os::security::SecKeyRef privateKey, os::security::SecKeyRef publicKey,
                       os::Data publicKeyData, os::Data privateKeyData)
      : privateKey_(std::move(privateKey)),
        publicKey_(std::move(publicKey)),
        publicKeyData_(std::move(publicKeyData)),
        privateKeyData_(std::move(privateKeyData)) {}

  // Both key references exist.
  bool isValid() const { return privateKey_ && publicKey_; }
  const os::security::SecKeyRef& privateKey() const { return privateKey_; }
  const os::security::SecKeyRef& publicKey() const { return publicKey_; }
  const os::Data& publicKeyData() const { return publicKeyData_; }
  const os::Data& privateKeyData() const { return privateKeyData_; }

 private:
  os::security::SecKeyRef privateKey_;
  os::security::SecKeyRef publicKey_;
  os::Data publicKeyData_;
  os::Data privateKeyData_;
};
using FIRInstanceIDKeyPairPtr = std::shared_ptr<FIRInstanceIDKeyPair>;
