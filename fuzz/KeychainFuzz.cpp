// Fuzzes the keychain's store file: what another process, an earlier build
// or a damaged disk left in the store, read by every keychain call.
//
// Input: byte 0 picks the form: bit 0 set, the rest is the store's content,
// sealed here as the keychain seals it (AES-256-GCM under the key file's
// key), so the property list inside is what is fuzzed; clear, the rest is the
// sealed file itself.
//
// Checks: no crash; a store that reads answers the same items again after a
// change, and an item added to it is found.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "os/foundation/FileManager.h"
#include "os/security/Keychain.h"
#include "os/security/SecKey.h"

namespace fuzz_keychain {

using namespace os::security;

const os::Data& key() {
  static const auto* k = [] {
    auto* bytes = new os::Data(32);
    for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
  }();
  return *k;
}

// "MKCH", version 1, a nonce, the content, the tag; the header is
// authenticated too.
os::Data seal(const uint8_t* plain, size_t size) {
  os::Data out{'M', 'K', 'C', 'H', 1};
  const size_t header = out.size();
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
  const size_t cipherAt = out.size();
  out.resize(cipherAt + size + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key().data(), out.data() + header) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), int(header)) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + cipherAt, &len, plain, int(size)) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + cipherAt + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + cipherAt + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  out.resize(cipherAt + total + 16);
  return out;
}

void write(const std::string& path, const os::Data& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace fuzz_keychain

MORVI_FUZZ_TARGET(keychain) {
  using namespace fuzz_keychain;
  if (size < 1) return 0;
  const std::string folder = os::FileManager::join(morvi_fuzz::workFolder(), "keychain");
  Keychain::setStoreDirectory(folder);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  write(Keychain::keyPath(), key());
  write(Keychain::storePath(),
        (data[0] & 1) ? seal(data + 1, size - 1) : os::Data(data + 1, data + size));

  const os::Dictionary all{{kSecClass, kSecClassGenericPassword},
                           {kSecMatchLimit, kSecMatchLimitAll},
                           {kSecReturnAttributes, true},
                           {kSecReturnData, true}};
  os::Value before;
  const OSStatus status = SecItemCopyMatching(all, &before);
  os::Value one;
  SecItemCopyMatching({{kSecClass, kSecClassGenericPassword},
                       {kSecAttrService, "s"},
                       {kSecAttrAccount, "a"},
                       {kSecReturnData, true}},
                      &one);
  SecKeyRef found;
  SecKeyCopyMatching({{kSecClass, kSecClassKey}, {"atag", os::Data{'t'}}}, &found);
  if (status == errSecSuccess || status == errSecItemNotFound) {
    // A readable store stays readable through a change, and keeps its items.
    SecItemUpdate({{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "s"}},
                  {{kSecAttrLabel, "changed"}});
    const OSStatus added = SecItemAdd({{kSecClass, kSecClassGenericPassword},
                                       {kSecAttrService, "fuzz-new"},
                                       {kSecAttrAccount, "fuzz-new"},
                                       {kSecValueData, os::Data{1, 2, 3}}});
    if (added == errSecSuccess) {
      auto password = Keychain::password("fuzz-new", "fuzz-new");
      if (!password || *password != os::Data{1, 2, 3}) std::abort();
      os::Value after;
      SecItemCopyMatching(all, &after);
      if (after.size() != before.size() + 1) std::abort();
    }
  }
  std::filesystem::remove_all(folder, ec);
  return 0;
}
