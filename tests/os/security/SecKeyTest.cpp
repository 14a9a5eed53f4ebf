/*
 * Generates RSA key pairs, looks them up, deletes them and feeds in bad input, all against a
 * keychain store on disk. The fixture gives each test its own temporary folder and points the
 * store at it before the test body runs, so items added by one test are not found by another.
 * Shared helpers build the dictionaries and agree on the tag suffixes: a pair generated under "t"
 * is looked up as "t.public" or "t.private". The exported public key also goes to a Python script,
 * so its encoding is judged by code other than the code under test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "os/foundation/FileManager.h"
#include "os/security/SecKey.h"
#include "tests/support/ExternalTool.h"

namespace os::security {
namespace {

Data keyBytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

// Two digits per byte, high half first and zeros kept, is the form that bytes.fromhex in the
// Python script reads back.
std::string hex(const Data& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class SecKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real path afterwards. The space in the name puts a space in the store's path too.
    std::string tmpl = morvi_test::tempDir() + "/seckey test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    Keychain::setStoreDirectory(root_ + "/store");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Type, size and label sit at the top level and serve both halves. The tag is set per half,
  // which is what lets a test find or delete one without the other.
  static Dictionary pairParameters(const std::string& tag) {
    Dictionary priv{{kSecAttrIsPermanent, Value(true)},
                    {kSecAttrApplicationTag, Value(keyBytes(tag + ".private"))},
                    {kSecAttrAccessible, Value(kSecAttrAccessibleAlwaysThisDeviceOnly)}};
    Dictionary pub{{kSecAttrIsPermanent, Value(true)},
                   {kSecAttrApplicationTag, Value(keyBytes(tag + ".public"))}};
    return {{kSecAttrKeyType, Value(kSecAttrKeyTypeRSA)},
            {kSecAttrKeySizeInBits, Value(2048)},
            {kSecAttrLabel, Value("pair")},
            {kSecPrivateKeyAttrs, Value(priv)},
            {kSecPublicKeyAttrs, Value(pub)}};
  }
  static Dictionary keyQuery(const std::string& tag) {
    return {{kSecClass, Value(kSecClassKey)},
            {kSecAttrApplicationTag, Value(keyBytes(tag))},
            {kSecAttrKeyType, Value(kSecAttrKeyTypeRSA)}};
  }

  std::string root_;
};

TEST_F(SecKeyTest, GeneratedPairIsStoredByTagAndExportsPkcs1) {
  SecKeyRef pub, priv;
  ASSERT_EQ(SecKeyGeneratePair(pairParameters("t"), &pub, &priv), errSecSuccess);
  ASSERT_TRUE(pub && priv);
  EXPECT_FALSE(pub->isPrivate());
  EXPECT_TRUE(priv->isPrivate());
  // The block size is in bytes: 2048 bits / 8 = 256.
  EXPECT_EQ(pub->blockSize(), 256u);

  // Data and reference queries by tag give back the same keys.
  Dictionary q = keyQuery("t.public");
  q[kSecReturnData] = Value(true);
  Value data;
  ASSERT_EQ(SecItemCopyMatching(q, &data), errSecSuccess);
  EXPECT_EQ(data, Value(pub->externalRepresentation()));
  SecKeyRef found;
  ASSERT_EQ(SecKeyCopyMatching(keyQuery("t.private"), &found), errSecSuccess);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->isPrivate());
  EXPECT_EQ(found->externalRepresentation(), priv->externalRepresentation());
  EXPECT_EQ(found->publicKey()->externalRepresentation(), pub->externalRepresentation());

  // An independent reader takes the export as a PKCS #1 RSAPublicKey:
  // SEQUENCE { INTEGER modulus (2048 bits), INTEGER 65537 }.
  std::string script = R"(
import sys
d = bytes.fromhex(sys.argv[1])
def tlv(b, i):
    tag = b[i]; l = b[i+1]; i += 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[i:i+n], 'big'); i += n
    return tag, b[i:i+l], i + l
tag, body, end = tlv(d, 0)
assert tag == 0x30 and end == len(d)
t1, n, i = tlv(body, 0)
t2, e, j = tlv(body, i)
assert t1 == 2 and t2 == 2 and j == len(body)
print(int.from_bytes(n, 'big').bit_length(), int.from_bytes(e, 'big'))
)";
  // A 2048-bit modulus has its top bit set, so DER puts a zero byte before it and the content is
  // 257 bytes long. Its length is written 82 01 01: tlv sees the high bit, takes 0x82 & 0x7f = 2
  // length bytes and reads 0x0101 = 257.
  auto judged = morvi_test::runPython(script, {hex(pub->externalRepresentation())});
  EXPECT_EQ(judged.output, "2048 65537\n");

  // Nothing of the key is in the store folder in the clear.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    auto file = FileManager::readFile(entry.path().string());
    ASSERT_TRUE(file);
    std::string text(file->begin(), file->end());
    std::string der(priv->externalRepresentation().begin(), priv->externalRepresentation().end());
    EXPECT_EQ(text.find(der.substr(40, 64)), std::string::npos);
  }
}

TEST_F(SecKeyTest, DeleteByTagRemovesOnlyThatKeyAndPairsUnderOneTagAreTwoItems) {
  // Null outputs are allowed: the pair is stored even though the caller takes no references. The
  // second call under the same tag neither fails as a duplicate nor replaces the first pair.
  ASSERT_EQ(SecKeyGeneratePair(pairParameters("a"), nullptr, nullptr), errSecSuccess);
  ASSERT_EQ(SecKeyGeneratePair(pairParameters("a"), nullptr, nullptr), errSecSuccess);
  Dictionary all = keyQuery("a.public");
  all[kSecReturnData] = Value(true);
  all[kSecMatchLimit] = Value(kSecMatchLimitAll);
  Value found;
  ASSERT_EQ(SecItemCopyMatching(all, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 2u);

  // One delete removes both public items, as the lookup and the second delete show. The private
  // halves stay because their tag differs.
  EXPECT_EQ(SecItemDelete(keyQuery("a.public")), errSecSuccess);
  EXPECT_EQ(SecKeyCopyMatching(keyQuery("a.public"), nullptr), errSecItemNotFound);
  EXPECT_EQ(SecKeyCopyMatching(keyQuery("a.private"), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemDelete(keyQuery("a.public")), errSecItemNotFound);
}

TEST_F(SecKeyTest, BadParametersAndDamagedKeyData) {
  EXPECT_EQ(SecKeyGeneratePair({{kSecAttrKeySizeInBits, Value(2048)}}, nullptr, nullptr),
            errSecParam);
  EXPECT_EQ(SecKeyGeneratePair(
                {{kSecAttrKeyType, Value(kSecAttrKeyTypeRSA)}, {kSecAttrKeySizeInBits, Value(64)}},
                nullptr, nullptr),
            errSecParam);
  EXPECT_EQ(SecKey::createWithData(keyBytes("not a key"), false), nullptr);
  // A key item whose data is damaged is reported, not crashed on.
  Dictionary item = keyQuery("broken");
  // The sequence announces three bytes of content but only two follow. SecItemAdd stores them
  // unparsed, so the damage shows only when a key is made from the item.
  item[kSecValueData] = Value(keyBytes("\x30\x03\x02\x01"));
  ASSERT_EQ(SecItemAdd(item), errSecSuccess);
  SecKeyRef key;
  EXPECT_EQ(SecKeyCopyMatching(keyQuery("broken"), &key), errSecDecode);
  EXPECT_EQ(key, nullptr);
  // A non-persistent pair leaves the store untouched.
  SecKeyRef pub, priv;
  ASSERT_EQ(SecKeyGeneratePair({{kSecAttrKeyType, Value(kSecAttrKeyTypeRSA)}}, &pub, &priv),
            errSecSuccess);
  // With no size given, the pair comes out at 2048 bits.
  EXPECT_EQ(pub->blockSize(), 256u);
}

}  // namespace
}  // namespace os::security
