// os::security keys: RSA key pairs as the platform's key calls see them, kept
// as key items in the same encrypted keychain store as the generic passwords.
//
// What a caller may rely on:
//  - SecKeyGeneratePair() makes an RSA pair (kSecAttrKeyType RSA only;
//    kSecAttrKeySizeInBits 1024..4096, 2048 when absent) with OpenSSL. When
//    kSecAttrIsPermanent is true (at the top level or in kSecPrivateKeyAttrs /
//    kSecPublicKeyAttrs), that key is stored as a key item carrying the given
//    attributes (application tag, label, accessibility, ...). A key is stored
//    in the sealed store only; it never reaches a file in the clear.
//  - A key's external representation is PKCS #1 DER: RSAPublicKey for a
//    public key, RSAPrivateKey for a private one. Key items keep it as their
//    data, so a data query (kSecReturnData) of a key item answers it.
//  - Key items are matched like any item: every attribute of the query must
//    equal the item's (kSecAttrApplicationTag is compared as bytes). Two key
//    items are the same item when class, application tag, key class, key type
//    and application label (SHA-1 of the public key) agree, so two pairs
//    under one tag are two items.
//  - SecKeyCopyMatching() answers a reference (kSecReturnRef) to the first
//    matching key; SecItemAddKey() stores a reference under new attributes.
//  - A reference owns its key and is immutable; share it freely.
#pragma once

#include <memory>

#include "os/foundation/Value.h"
#include "os/security/Keychain.h"

namespace os::security {

inline constexpr OSStatus errSecMissingEntitlement = -34018;
inline constexpr OSStatus errSecAllocate = -108;

inline constexpr const char* kSecClassKey = "keys";
inline constexpr const char* kSecAttrApplicationTag = "atag";
inline constexpr const char* kSecAttrApplicationLabel = "klbl";
inline constexpr const char* kSecAttrKeyType = "type";
inline constexpr const char* kSecAttrKeyTypeRSA = "42";
inline constexpr const char* kSecAttrKeyClass = "kcls";
inline constexpr const char* kSecAttrKeyClassPublic = "0";
inline constexpr const char* kSecAttrKeyClassPrivate = "1";
inline constexpr const char* kSecAttrKeySizeInBits = "bsiz";
inline constexpr const char* kSecAttrIsPermanent = "perm";
inline constexpr const char* kSecPrivateKeyAttrs = "private";
inline constexpr const char* kSecPublicKeyAttrs = "public";
inline constexpr const char* kSecReturnRef = "r_Ref";
inline constexpr const char* kSecValueRef = "v_Ref";
inline constexpr const char* kSecAttrAccessibleAlways = "dk";
inline constexpr const char* kSecAttrAccessibleAlwaysThisDeviceOnly = "dku";

class SecKey {
 public:
  ~SecKey();
  SecKey(const SecKey&) = delete;
  SecKey& operator=(const SecKey&) = delete;

  bool isPrivate() const { return isPrivate_; }
  size_t blockSize() const;  // modulus length in bytes
  // PKCS #1 DER of the key (see above).
  const Data& externalRepresentation() const { return der_; }
  // The public half of a private key (a public key answers itself).
  std::shared_ptr<const SecKey> publicKey() const;
  // SHA-1 of the public key's PKCS #1 DER: the application label of its items.
  Data applicationLabel() const;

  // A key from PKCS #1 DER; nullptr when the bytes are not such a key.
  static std::shared_ptr<const SecKey> createWithData(const Data& der, bool isPrivate);

 private:
  friend struct SecKeyAccess;
  SecKey() = default;
  void* pkey_ = nullptr;  // EVP_PKEY*, kept out of the header
  bool isPrivate_ = false;
  Data der_;
};
using SecKeyRef = std::shared_ptr<const SecKey>;

// Generates a key pair (see above). On failure both references stay null.
OSStatus SecKeyGeneratePair(const Dictionary& parameters, SecKeyRef* publicKey,
                            SecKeyRef* privateKey);
// The PKCS #1 DER of a key; empty for null.
Data SecKeyCopyExternalRepresentation(const SecKeyRef& key);
// The first key item matching `query` (kSecClass must be kSecClassKey).
OSStatus SecKeyCopyMatching(const Dictionary& query, SecKeyRef* key);
// Stores `key` as a key item with `attributes` (kSecClass kSecClassKey; key
// class, type, size and application label are taken from the key).
OSStatus SecItemAddKey(const Dictionary& attributes, const SecKeyRef& key);

}  // namespace os::security
