/*
 * Turns RSA keys into keychain items and back, leaving the key arithmetic to OpenSSL. Each key
 * pairs an EVP_PKEY with its PKCS #1 DER, and wrap() sets both once, for generated pairs and
 * decoded bytes alike. Storing runs from SecKeyGeneratePair() through SecItemAddKey() to
 * SecItemAdd(). Finding runs through SecItemCopyMatching() and decodes the item's data into a new
 * key, so the DER is the form that travels between the two directions.
 */
#include "os/security/SecKey.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace os::security {

// Reaches the private constructor, which std::make_shared could not call, and the private fields.
// set() hands ownership of `p` to the key, whose destructor frees it.
struct SecKeyAccess {
  static std::shared_ptr<SecKey> make() { return std::shared_ptr<SecKey>(new SecKey()); }
  static EVP_PKEY* pkey(const SecKey& k) { return static_cast<EVP_PKEY*>(k.pkey_); }
  static void set(SecKey& k, EVP_PKEY* p, bool isPrivate, Data der) {
    k.pkey_ = p;
    k.isPrivate_ = isPrivate;
    k.der_ = std::move(der);
  }
};

namespace {

// PKCS #1 ("type-specific") DER of the public part or of the whole pair.
Data encode(EVP_PKEY* pkey, bool isPrivate) {
  Data out;
  // A private pair asked for with EVP_PKEY_PUBLIC_KEY yields just its public half; publicKey() and
  // applicationLabel() rely on that.
  int selection = isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr);
  // An empty result is the failure signal, which wrap() and decode() both test for.
  if (!ctx) return out;
  unsigned char* buffer = nullptr;
  size_t length = 0;
  if (OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 &&
      OSSL_ENCODER_to_data(ctx, &buffer, &length) == 1 && buffer) {
    out.assign(buffer, buffer + length);
  }
  if (buffer) {
    // For a private key this buffer holds the secret numbers, so it is wiped before it goes back
    // to the allocator.
    if (isPrivate) OPENSSL_cleanse(buffer, length);
    OPENSSL_free(buffer);
  }
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

EVP_PKEY* decode(const Data& der, bool isPrivate) {
  if (der.empty()) return nullptr;
  EVP_PKEY* pkey = nullptr;
  int selection = isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                        selection, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = der.data();
  size_t left = der.size();
  // The decoder lowers `left` by what it consumed, so a key followed by extra bytes is refused.
  bool ok = OSSL_DECODER_CTX_get_num_decoders(ctx) > 0 &&
            OSSL_DECODER_from_data(ctx, &p, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(ctx);
  // With trailing bytes the key has already been built and must be freed; for the other failures
  // EVP_PKEY_free() accepts null.
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// Owns `pkey` from the call on, freeing it on failure, so a caller must not free it after a null
// answer. The DER is encoded afresh from the key, not copied from whatever bytes the key came
// from.
SecKeyRef wrap(EVP_PKEY* pkey, bool isPrivate) {
  Data der = encode(pkey, isPrivate);
  if (der.empty()) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  auto key = SecKeyAccess::make();
  SecKeyAccess::set(*key, pkey, isPrivate, std::move(der));
  return key;
}

const Value* member(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// The key's own attributes win even when they say false: with true at the top level and false
// under kSecPrivateKeyAttrs, the private key is not stored.
bool isPermanent(const Dictionary& top, const Dictionary& own) {
  if (const Value* v = member(own, kSecAttrIsPermanent)) return v->asBool(false);
  if (const Value* v = member(top, kSecAttrIsPermanent)) return v->asBool(false);
  return false;
}

}  // namespace

SecKey::~SecKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
  std::fill(der_.begin(), der_.end(), 0);
}

size_t SecKey::blockSize() const {
  return size_t(EVP_PKEY_get_size(static_cast<EVP_PKEY*>(pkey_)));
}

// Both branches build a new SecKey with its own EVP_PKEY, so the result does not depend on this
// object's lifetime. A failed encode gives empty data, which createWithData() answers with null.
std::shared_ptr<const SecKey> SecKey::publicKey() const {
  if (!isPrivate_) return createWithData(der_, false);
  return createWithData(encode(static_cast<EVP_PKEY*>(pkey_), false), false);
}

// Hashes the public part for either kind of key, so the two halves of a pair carry the same label
// and can be matched to each other.
Data SecKey::applicationLabel() const {
  Data pub = isPrivate_ ? encode(static_cast<EVP_PKEY*>(pkey_), false) : der_;
  Data digest(SHA_DIGEST_LENGTH);
  unsigned int len = 0;
  if (EVP_Digest(pub.data(), pub.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  return digest;
}

std::shared_ptr<const SecKey> SecKey::createWithData(const Data& der, bool isPrivate) {
  EVP_PKEY* pkey = decode(der, isPrivate);
  if (!pkey) return nullptr;
  return wrap(pkey, isPrivate);
}

OSStatus SecKeyGeneratePair(const Dictionary& parameters, SecKeyRef* publicKey,
                            SecKeyRef* privateKey) {
  if (publicKey) publicKey->reset();
  if (privateKey) privateKey->reset();
  const Value* type = member(parameters, kSecAttrKeyType);
  if (!type || type->asString() != kSecAttrKeyTypeRSA) return errSecParam;
  int64_t bits = 2048;
  // The fallback of -1 lies below 1024, so a size that cannot be read as an integer is refused
  // instead of becoming 2048.
  if (const Value* size = member(parameters, kSecAttrKeySizeInBits)) bits = size->asInt64(-1);
  if (bits < 1024 || bits > 4096) return errSecParam;
  Dictionary privateAttrs, publicAttrs;
  if (const Value* v = member(parameters, kSecPrivateKeyAttrs); v && v->getDictionary()) {
    privateAttrs = *v->getDictionary();
  }
  if (const Value* v = member(parameters, kSecPublicKeyAttrs); v && v->getDictionary()) {
    publicAttrs = *v->getDictionary();
  }

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (!ctx) return errSecAllocate;
  EVP_PKEY* pkey = nullptr;
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)) == 1 &&
            EVP_PKEY_generate(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || !pkey) {
    EVP_PKEY_free(pkey);
    return errSecAllocate;
  }
  // From here `priv` owns `pkey`, or wrap() has already freed it, so the returns below need no
  // cleanup.
  SecKeyRef priv = wrap(pkey, true);
  SecKeyRef pub = priv ? priv->publicKey() : nullptr;
  if (!priv || !pub) return errSecAllocate;

  // Takes the attributes by value, as it edits them before storing. The permanence flag is an
  // instruction to this call and is dropped from the item; a top-level label fills in only where
  // the key's own attributes have none.
  auto store = [&](Dictionary attrs, const SecKeyRef& key) -> OSStatus {
    attrs.erase(kSecAttrIsPermanent);
    attrs[kSecClass] = Value(kSecClassKey);
    if (const Value* label = member(parameters, kSecAttrLabel);
        label && !attrs.count(kSecAttrLabel)) {
      attrs[kSecAttrLabel] = *label;
    }
    return SecItemAddKey(attrs, key);
  };
  if (isPermanent(parameters, publicAttrs)) {
    if (OSStatus s = store(publicAttrs, pub)) return s;
  }
  if (isPermanent(parameters, privateAttrs)) {
    if (OSStatus s = store(privateAttrs, priv)) return s;
  }
  // The references are handed out only after every requested store has succeeded; an earlier
  // return leaves them null from the reset at the top.
  if (publicKey) *publicKey = pub;
  if (privateKey) *privateKey = priv;
  return errSecSuccess;
}

Data SecKeyCopyExternalRepresentation(const SecKeyRef& key) {
  return key ? key->externalRepresentation() : Data();
}

OSStatus SecKeyCopyMatching(const Dictionary& query, SecKeyRef* key) {
  if (key) key->reset();
  const Value* cls = member(query, kSecClass);
  if (!cls || cls->asString() != kSecClassKey) return errSecParam;
  Dictionary q = query;
  q.erase(kSecReturnRef);
  // The data is needed to rebuild the key and the attributes to learn its class. Dropping the
  // match limit restores the default of one item, so `found` is a single dictionary and not an
  // array.
  q[kSecReturnData] = Value(true);
  q[kSecReturnAttributes] = Value(true);
  q.erase(kSecMatchLimit);
  Value found;
  if (OSStatus s = SecItemCopyMatching(q, &found)) return s;
  const Value* der = found.find(kSecValueData);
  // The class must be known before decoding, because it selects which PKCS #1 structure the bytes
  // are read as.
  bool isPrivate = found[kSecAttrKeyClass].asString() == kSecAttrKeyClassPrivate;
  SecKeyRef made =
      der && der->getData() ? SecKey::createWithData(*der->getData(), isPrivate) : nullptr;
  if (!made) return errSecDecode;
  if (key) *key = std::move(made);
  return errSecSuccess;
}

OSStatus SecItemAddKey(const Dictionary& attributes, const SecKeyRef& key) {
  if (!key) return errSecParam;
  const Value* cls = member(attributes, kSecClass);
  if (!cls || cls->asString() != kSecClassKey) return errSecParam;
  Dictionary item;
  for (const auto& [k, v] : attributes) {
    if (k != kSecValueRef) item[k] = v;
  }
  // Written after the caller's attributes are copied, so these values replace any the caller gave
  // and the item always describes the real key.
  item[kSecAttrKeyClass] =
      Value(key->isPrivate() ? kSecAttrKeyClassPrivate : kSecAttrKeyClassPublic);
  item[kSecAttrKeyType] = Value(kSecAttrKeyTypeRSA);
  // For a 2048-bit key blockSize() is 256 bytes, and 256 * 8 gives back 2048.
  item[kSecAttrKeySizeInBits] = Value(int64_t(key->blockSize() * 8));
  item[kSecAttrApplicationLabel] = Value(key->applicationLabel());
  item[kSecValueData] = Value(key->externalRepresentation());
  return SecItemAdd(item);
}

}  // namespace os::security
