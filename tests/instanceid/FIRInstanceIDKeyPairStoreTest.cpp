/*
 * Checks the key pair store from outside: tests drive its calls, then compare the answers with
 * what the keychain, the creation-time plist and a separate Python computation say. A store makes
 * or loads its pair when asked for the identity. Destroying that store and building another on the
 * same container and keychain plays the part of a relaunch. The tests call settle() between
 * launches before they look at stored state. A parameterized suite repeats this path with file
 * reads made to fail, and the last two tests cover the string encoding alone, without a store.
 */
#include <cerrno>
#include <cstring>

#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDStringEncoding.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/security/SecKey.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/support/FailingReads.h"

namespace iid_test {
namespace {

std::string hex(const os::Data& d) {
  return FIRInstanceIDStringForAPNSDeviceToken(d);
}

// The identifier as an independent reader computes it from the stored public
// key: SHA-1, first byte 0x70 | low nibble, 8 bytes, base64url unpadded.
std::string judgedIdentifier(const os::Data& publicKey) {
  // The key travels as a hex argument because the script parses it with bytes.fromhex. Eight bytes
  // encode to eleven characters plus one "=", which rstrip removes to match the store's unpadded
  // form.
  std::string script = R"(
import base64, hashlib, sys
d = bytearray(hashlib.sha1(bytes.fromhex(sys.argv[1])).digest())
d[0] = 0x70 | (d[0] & 0x0f)
print(base64.urlsafe_b64encode(bytes(d[:8])).decode().rstrip('='))
)";
  auto r = morvi_test::runPython(script, {hex(publicKey)});
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // After a failed run the function still returns the first line of whatever was printed.
  EXPECT_EQ(r.exitCode(), 0) << r.output;
  return r.output.substr(0, r.output.find('\n'));
}

// Queries the keychain afresh on each call instead of asking a store. No item and an item without
// data both come back as empty Data, so callers check empty() where that difference from a real
// key matters.
os::Data storedPublicKey() {
  auto v = FIRInstanceIDKeychain::sharedInstance().itemWithQuery(
      FIRInstanceIDKeyQueryWithTag(FIRInstanceIDPublicKeyTag(""), true, true));
  return v && v->getData() ? *v->getData() : os::Data();
}

using KeyPairStoreTest = InstanceIDTest;

TEST_F(KeyPairStoreTest, FreshInstallGeneratesOnePairAndAStableIdentifier) {
  // The client's start makes its subdirectory before any store exists.
  os::FileManager::createDirectories(os::Container::applicationSupport() + "/" +
                                     kFIRInstanceIDSubDirectoryName);
  std::string first;
  {
    FIRInstanceIDKeyPairStore store;
    EXPECT_TRUE(store.invalidateKeyPairsIfNeeded());  // no creation-time file yet
    settle();
    os::ErrorPtr error;
    auto id = store.appIdentityWithError(&error);
    ASSERT_TRUE(id) << (error ? error->localizedDescription() : "");
    first = *id;
  }
  settle();
  ASSERT_EQ(first.size(), 11u);
  // The first byte lies in 0x70 to 0x7f, so its top six bits are 0111xx, that is 28 to 31, and
  // base64url maps those to "c" through "f".
  EXPECT_NE(std::string("cdef").find(first[0]), std::string::npos) << first;
  EXPECT_EQ(
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Recomputed by python from the public key the keychain holds.
  os::Data publicKey = storedPublicKey();
  ASSERT_FALSE(publicKey.empty());
  EXPECT_EQ(judgedIdentifier(publicKey), first);

  // The creation time is recorded under "|S|cre" in a backup-excluded file.
  std::string plist = os::Container::applicationSupport() +
                      "/Rarivu/RudivozeInstanceID/com.rudivoze.iid.keypair.plist";
  ASSERT_TRUE(os::FileManager::exists(plist));
  auto judged = morvi_test::runPython(
      "import plistlib,sys,os\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "print(sorted(d.keys()), type(d['|S|cre']).__name__,"
      " os.getxattr(sys.argv[1], 'user.morvi.excluded-from-backup'))\n",
      {plist});
  // The whole line is compared, so an extra key, a non-integer time or another attribute value
  // fails. A missing attribute makes getxattr raise, which changes the output too.
  EXPECT_EQ(judged.output, "['|S|cre'] int b'1'\n");

  // A restart (new store, same container and keychain) finds the same pair.
  FIRInstanceIDKeyPairStore again;
  EXPECT_FALSE(again.invalidateKeyPairsIfNeeded());
  EXPECT_EQ(again.appIdentityWithError(nullptr), first);
}

TEST_F(KeyPairStoreTest, UnrecordedOrDamagedPairsAreReplacedNeverCrashedOn) {
  std::string id;
  {
    FIRInstanceIDKeyPairStore store;
    id = store.appIdentityWithError(nullptr).value_or("");
  }
  settle();
  // The creation-time record goes away: the stored pair is not used.
  {
    FIRInstanceIDKeyPairStore store;
    // Removed before this store is first asked for an identity, while the keychain items stay in
    // place. The ask therefore meets a stored pair with no record of when it was made.
    ASSERT_TRUE(store.removeKeyPairCreationTimePlistWithError(nullptr));
    auto next = store.appIdentityWithError(nullptr);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, id);
    id = *next;
  }
  settle();
  // Exactly one public key item remains under the tag.
  os::Dictionary all = FIRInstanceIDKeyQueryWithTag(FIRInstanceIDPublicKeyTag(""), true, true);
  // Asking for every match makes the answer countable: a public key left behind by the replaced
  // pair would show up as a second item.
  all[os::security::kSecMatchLimit] = os::Value(os::security::kSecMatchLimitAll);
  auto items = FIRInstanceIDKeychain::sharedInstance().itemWithQuery(all);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  // Ties the surviving item to the new identity; the count alone would also hold if the old key
  // had stayed and the new one had not been saved.
  EXPECT_EQ(judgedIdentifier(storedPublicKey()), id);

  // A truncated private key item: reported, and a new pair takes its place.
  using namespace os::security;
  os::Dictionary q{{kSecClass, os::Value(kSecClassKey)},
                   {kSecAttrApplicationTag, os::Value(bytes(FIRInstanceIDPrivateKeyTag("")))}};
  // Overwrites the private key's data alone. The public key item and the creation-time record stay
  // as they were, so the damage shows up when the private key itself is used.
  ASSERT_EQ(SecItemUpdate(q, {{kSecValueData, os::Value(bytes("\x30\x82\x01"))}}), errSecSuccess);
  FIRInstanceIDKeyPairStore store;
  auto replaced = store.appIdentityWithError(nullptr);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, id);
  EXPECT_FALSE(messagesWithCode("I-IID009000").empty());
  settle();
}

TEST_F(KeyPairStoreTest, ConcurrentFirstLoadsMakeOnePair) {
  FIRInstanceIDKeyPairStore store;
  // Sized before the threads start, so each thread writes its own element and the vector is not
  // reallocated under them. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { ids[i] = store.appIdentityWithError(nullptr).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Failed asks become empty strings, which would all equal each other above. The length check
  // rules that case out.
  EXPECT_EQ(ids[0].size(), 11u);
}

TEST_F(KeyPairStoreTest, DeletingTheSavedPairRemovesItemsAndRecord) {
  FIRInstanceIDKeyPairStore store;
  auto id = store.appIdentityWithError(nullptr);
  ASSERT_TRUE(id);
  bool done = false;
  // Starts as a real error so that a null result afterwards proves the completion ran and reported
  // success.
  os::ErrorPtr result = os::makeError("x", 1);
  store.deleteSavedKeyPairWithSubtype("", [&](os::ErrorPtr e) {
    result = e;
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_FALSE(result);
  EXPECT_TRUE(storedPublicKey().empty());
  // The cached copy has to go along with the stored items, or the next ask could still answer with
  // the deleted identity.
  EXPECT_FALSE(store.hasCachedKeyPairs());
  auto next = store.appIdentityWithError(nullptr);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *id);
}

TEST_F(KeyPairStoreTest, PairUnderTheOlderTagsMovesToTheCurrentOnes) {
  std::string subdir = os::Container::applicationSupport() + "/" + kFIRInstanceIDSubDirectoryName;
  os::FileManager::createDirectories(subdir);
  auto legacy = FIRInstanceIDKeychain::sharedInstance().generateKeyPairWithPrivateTag(
      FIRInstanceIDLegacyPrivateKeyTag(""), FIRInstanceIDLegacyPublicKeyTag(""));
  ASSERT_TRUE(legacy && legacy->isValid());
  // The record is planted beside the older pair because a pair without one is replaced, as an
  // earlier test shows, and then there would be nothing to move.
  ASSERT_TRUE(os::PropertyList::writeFile(
      os::Value(os::Dictionary{{"|S|cre", os::Value(1600000000)}}),
      subdir + "/com.rudivoze.iid.keypair.plist", os::PropertyListFormat::XML));
  std::string expected = judgedIdentifier(legacy->publicKeyData());
  {
    FIRInstanceIDKeyPairStore store;
    EXPECT_FALSE(store.invalidateKeyPairsIfNeeded());
    EXPECT_EQ(store.appIdentityWithError(nullptr), expected);
  }
  settle();
  EXPECT_EQ(storedPublicKey(), legacy->publicKeyData());
  EXPECT_TRUE(FIRInstanceIDKeyDataMatchesForTags(FIRInstanceIDLegacyPublicKeyTag(""),
                                                 FIRInstanceIDPublicKeyTag("")));
  // Moved once: the next launch finds it under the current tags.
  FIRInstanceIDKeyPairStore again;
  EXPECT_FALSE(again.invalidateKeyPairsIfNeeded());
  EXPECT_EQ(again.appIdentityWithError(nullptr), expected);
}

// The reads of the pair's record or of the keychain's files failing for
// now (an I/O error, no memory, a failed look, too many open files) during
// a launch that asks for the identity: the ask fails with the error and one
// line naming the file and the system's reason; no pair is made, removed or
// recorded over the kept one; the next ask of that launch, and the next
// launch, find the kept pair.
class KeyPairStoreFailedReadTest : public InstanceIDTest,
                                   public testing::WithParamInterface<StoredReadFault> {};

TEST_P(KeyPairStoreFailedReadTest, AFailedReadKeepsThePairAndItsRecord) {
  MORVI_UNDER_FAILING_READS();
  const StoredReadFault fault = GetParam();
  os::FileManager::createDirectories(os::Container::applicationSupport() + "/" +
                                     kFIRInstanceIDSubDirectoryName);
  const std::string record = os::Container::applicationSupport() + "/" +
                             kFIRInstanceIDSubDirectoryName + "/" +
                             FIRInstanceIDKeyPairStore::keyStoreFileName() + ".plist";
  std::string kept;
  {
    FIRInstanceIDKeyPairStore store;
    EXPECT_TRUE(store.invalidateKeyPairsIfNeeded());
    settle();
    os::ErrorPtr error;
    auto id = store.appIdentityWithError(&error);
    ASSERT_TRUE(id) << (error ? error->localizedDescription() : "");
    kept = *id;
  }
  settle();
  const auto recordBefore = os::FileManager::readFile(record);
  ASSERT_TRUE(recordBefore);
  const os::Data keyBefore = storedPublicKey();
  ASSERT_FALSE(keyBefore.empty());
  {
    // Drops the lines logged by the first launch, so the count below covers the failing launch
    // alone.
    std::lock_guard lock(logMutex_);
    lines_.clear();
  }
  {
    FIRInstanceIDKeyPairStore store;
    {
      morvi_test::ScopedFailingReads failing({fault.file, fault.calls, fault.error});
      // True is the answer for a missing record, as on the fresh install above. A record that
      // exists but can't be read must not be taken for one, since that would cost the kept pair.
      EXPECT_FALSE(store.invalidateKeyPairsIfNeeded()) << "no fresh install";
      settle();
      os::ErrorPtr error;
      auto id = store.appIdentityWithError(&error);
      EXPECT_FALSE(id) << "answered " << *id;
      EXPECT_NE(nullptr, error);
      settle();
      // Shows that the injected fault was really hit; otherwise a case whose reads were not
      // intercepted would prove nothing about it.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    const auto said = messagesWithCode(fault.code);
    // Two calls ran under the fault, the invalidation check and the ask, yet one line is expected
    // from both together.
    EXPECT_EQ(1u, said.size()) << allLogText();
    for (const auto& line : said) {
      EXPECT_NE(line.find(fault.file), std::string::npos) << line;
      EXPECT_NE(line.find(std::strerror(fault.error)), std::string::npos) << line;
    }
    // The next ask reads again.
    os::ErrorPtr error;
    // The same store object is asked again, so this also shows that the earlier failure was not
    // remembered as an answer.
    auto id = store.appIdentityWithError(&error);
    ASSERT_TRUE(id) << (error ? error->localizedDescription() : "");
    EXPECT_EQ(kept, *id);
  }
  settle();
  {
    // A launch in which only the first read of the ask fails.
    FIRInstanceIDKeyPairStore store;
    EXPECT_FALSE(store.invalidateKeyPairsIfNeeded());
    settle();
    {
      // The invalidation check has already passed with working reads, so the fault lands in the
      // ask itself.
      morvi_test::ScopedFailingReads failing({fault.file, fault.calls, fault.error, 1, 0, 1});
      os::ErrorPtr error;
      auto id = store.appIdentityWithError(&error);
      EXPECT_FALSE(id) << "answered " << *id;
      settle();
      EXPECT_EQ(1u, morvi_test::FailingReads::failed());
    }
    os::ErrorPtr error;
    auto id = store.appIdentityWithError(&error);
    ASSERT_TRUE(id) << (error ? error->localizedDescription() : "");
    EXPECT_EQ(kept, *id);
  }
  settle();
  // The snapshot was asserted to exist, so equality means the record is still there with the same
  // bytes, not rewritten with a new time.
  EXPECT_EQ(recordBefore, os::FileManager::readFile(record));
  EXPECT_EQ(keyBefore, storedPublicKey());
  FIRInstanceIDKeyPairStore next;
  EXPECT_FALSE(next.invalidateKeyPairsIfNeeded());
  settle();
  os::ErrorPtr error;
  auto id = next.appIdentityWithError(&error);
  ASSERT_TRUE(id) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(kept, *id);
}

std::vector<StoredReadFault> pairReadFaults() {
  // Each file is paired with the log code its failure must carry; the two keychain files share
  // one.
  return storedReadFaults({{"Record", "com.rudivoze.iid.keypair.plist", "I-IID006006"},
                           {"KeychainStore", "keychain.sealed", "I-IID023004"},
                           {"KeychainKey", "keychain.key", "I-IID023004"}},
                          {{"ReadEIO", "read", EIO},
                           {"ReadENOMEM", "read", ENOMEM},
                           {"FstatEIO", "fstat", EIO},
                           {"OpenEMFILE", "open", EMFILE}});
}

INSTANTIATE_TEST_SUITE_P(Faults, KeyPairStoreFailedReadTest, testing::ValuesIn(pairReadFaults()),
                         storedReadFaultName);

TEST(InstanceIDIdentityTest, FirstCharacterFollowsTheNibbleRule) {
  // A digest beginning 0xA3 keeps the low nibble: 0x73 -> "c".
  os::Data d = {0x73, 0, 0, 0, 0, 0, 0, 0};
  // 0x73 is 01110011; its top six bits, 011100, are 28, which is "c".
  EXPECT_EQ(FIRInstanceIDWebSafeBase64WithoutPadding(d).substr(0, 1), "c");
  EXPECT_EQ(FIRInstanceIDAppIdentity(nullptr), "");
}

TEST(StringEncodingTest, Base64UrlCasesAndRefusals) {
  auto e = FIRInstanceIDStringEncoding::rfc4648Base64WebsafeStringEncoding();
  ASSERT_TRUE(e);
  struct Case {
    std::string plain, padded, unpadded;
  } cases[] = {{"abc", "YWJj", "YWJj"}, {"ab", "YWI=", "YWI"}, {"a", "YQ==", "YQ"}, {"", "", ""}};
  for (const auto& c : cases) {
    // Padding is state on the shared encoder, so it is set before each encode. The decode below
    // runs with padding off and must still accept padded text.
    e->setDoPad(true);
    EXPECT_EQ(e->encode(bytes(c.plain)), c.padded);
    e->setDoPad(false);
    EXPECT_EQ(e->encode(bytes(c.plain)), c.unpadded);
    EXPECT_EQ(e->decode(c.padded), bytes(c.plain));
  }
  e->setDoPad(true);
  // The bits 111110 111111 1111, filled with two zeros, give 62, 63 and 60: "-", "_" and "8". This
  // covers both characters in which the web-safe alphabet differs from plain base64.
  EXPECT_EQ(e->encode({0xFB, 0xFF}), "-_8=");
  // "R" is 17, 010001, so its four unused low bits are not zero; "YQ==" is the accepted spelling
  // of that byte. The next two refusals are data after padding and a character outside the
  // alphabet.
  EXPECT_EQ(e->decode("YR=="), std::nullopt);
  EXPECT_EQ(e->decode("Y=Q="), std::nullopt);
  EXPECT_EQ(e->decode("Y*Q="), std::nullopt);
  EXPECT_EQ(FIRInstanceIDStringEncoding::stringEncodingWithString(std::string(63, 'a')), nullptr);
  // Four characters is a power of two, so the length is fine here; the repeated "a" is what makes
  // decoding ambiguous.
  EXPECT_EQ(FIRInstanceIDStringEncoding::stringEncodingWithString("abca"), nullptr);
  auto hex16 = FIRInstanceIDStringEncoding::stringEncodingWithString("0123456789abcdef");
  ASSERT_TRUE(hex16);
  EXPECT_EQ(hex16->encode({0x0A, 0xFF}), "0aff");
  // The alphabet is printed as the hex of its bytes: "0" appears as 30 and "a" as 61.
  EXPECT_EQ(hex16->description(), "<Base16 StringEncoder: <30313233343536373839616263646566>>");
}

}  // namespace
}  // namespace iid_test
