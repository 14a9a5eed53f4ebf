#include <fcntl.h>
#include <sys/stat.h>

#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"
#include "instanceid/FIRInstanceIDCheckinStore.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/BackupExclusion.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/support/StrictAtimeMount.h"

namespace iid_test {
namespace {

class CheckinStoreTest : public InstanceIDTest {
 protected:
  void SetUp() override {
    InstanceIDTest::SetUp();
    subdir_ = os::Container::applicationSupport() + "/" + kFIRInstanceIDSubDirectoryName;
    os::FileManager::createDirectories(subdir_);
  }
  std::shared_ptr<FIRInstanceIDCheckinStore> store() {
    return std::make_shared<FIRInstanceIDCheckinStore>(kFIRInstanceIDCheckinFileName,
                                                       kFIRInstanceIDSubDirectoryName);
  }
  os::ErrorPtr save(FIRInstanceIDCheckinStore& s, const FIRInstanceIDCheckinPreferencesPtr& p) {
    bool done = false;
    os::ErrorPtr error;
    s.saveCheckinPreferences(p, [&](os::ErrorPtr e) {
      error = e;
      done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
    settle();
    return error;
  }
  void writeKeychain(const std::string& text) {
    FIRInstanceIDAuthKeychain keychain(kFIRInstanceIDCheckinKeychainGeneric);
    keychain.setData(bytes(text), kFIRInstanceIDCheckinKeychainService, "",
                     FIRInstanceIDCheckinStore::bundleIdentifierForKeychainAccount(), nullptr);
    settle();
  }
  void writePlist(const os::Dictionary& d) {
    ASSERT_TRUE(os::PropertyList::writeFile(os::Value(d), subdir_ + "/g-checkin.plist",
                                            os::PropertyListFormat::XML));
  }
  std::string subdir_;
};

TEST_F(CheckinStoreTest, SavingWritesMetadataAndCredentialsApart) {
  auto s = store();
  auto noSecret = std::make_shared<FIRInstanceIDCheckinPreferences>("123", "");
  auto error = save(*s, noSecret);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 6);
  EXPECT_FALSE(s->hasCheckinPlist());

  auto prefs = std::make_shared<FIRInstanceIDCheckinPreferences>("123", "456");
  prefs->setDigest("d");
  EXPECT_FALSE(save(*s, prefs));
  EXPECT_TRUE(s->hasCheckinPlist());
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(subdir_ + "/g-checkin.plist"), true);
  auto read = store()->cachedCheckinPreferences();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->deviceID(), "123");
  EXPECT_EQ(read->digest(), "d");

  // Pre-cached credentials: only the property list is written.
  auto precached = std::make_shared<FIRInstanceIDCheckinPreferences>("777", "888");
  precached->setHasPreCachedAuthCredentials(true);
  EXPECT_FALSE(save(*s, precached));
  auto kept = store()->cachedCheckinPreferences();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->deviceID(), "123");
}

TEST_F(CheckinStoreTest, CredentialSourcesOfTheOldAndCurrentFormats) {
  os::Dictionary current{{kFIRInstanceIDDigestStringKey, os::Value("dg")},
                         {kFIRInstanceIDVersionInfoStringKey, os::Value("vi")},
                         {kFIRInstanceIDDeviceDataVersionKey, os::Value("dd")},
                         {kFIRInstanceIDLastCheckinTimeKey, os::Value(5)},
                         {kFIRInstanceIDGServicesDictionaryKey, os::Value(os::Dictionary{})}};
  // The older form: four metadata keys and the two credentials, six in all.
  os::Dictionary old = current;
  old.erase(kFIRInstanceIDDeviceDataVersionKey);
  old[kFIRInstanceIDDeviceAuthIdKey] = os::Value("1");
  old[kFIRInstanceIDSecretTokenKey] = os::Value("2");
  // Keychain empty, current format: no check-in.
  writePlist(current);
  EXPECT_FALSE(store()->cachedCheckinPreferences());
  // Keychain empty, old format: read from the property list.
  writePlist(old);
  auto fromPlist = store()->cachedCheckinPreferences();
  ASSERT_TRUE(fromPlist);
  EXPECT_EQ(fromPlist->deviceID(), "1");
  EXPECT_EQ(fromPlist->digest(), "dg");
  // Both present: the old format's credentials win; the current format's do not.
  writeKeychain("123|456");
  auto plistFirst = store()->cachedCheckinPreferences();
  ASSERT_TRUE(plistFirst);
  EXPECT_EQ(plistFirst->deviceID(), "1");
  writePlist(current);
  auto fromKeychain = store()->cachedCheckinPreferences();
  ASSERT_TRUE(fromKeychain);
  EXPECT_EQ(fromKeychain->deviceID(), "123");
  // A damaged property list is no metadata, never a crash.
  ASSERT_TRUE(os::FileManager::writeAtomically(subdir_ + "/g-checkin.plist",
                                               std::string_view("<plist><dict><key>x")));
  auto damaged = store()->cachedCheckinPreferences();
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->deviceID(), "123");
  EXPECT_EQ(damaged->lastCheckinTimestampMillis(), 0);
  // A damaged keychain text is no check-in.
  writeKeychain("123|456|789");
  EXPECT_FALSE(store()->cachedCheckinPreferences());
}

TEST_F(CheckinStoreTest, LegacyItemMovesAndRemovalClearsBoth) {
  FIRInstanceIDAuthKeychain keychain(kFIRInstanceIDCheckinKeychainGeneric);
  keychain.setData(bytes("11|22"), kFIRInstanceIDLegacyCheckinKeychainService, "",
                   kFIRInstanceIDLegacyCheckinKeychainAccount, nullptr);
  settle();
  auto s = store();
  auto prefs = std::make_shared<FIRInstanceIDCheckinPreferences>("5", "6");
  ASSERT_FALSE(save(*s, prefs));
  // A normal launch (property list present) moves the legacy item.
  FIRInstanceIDStore::initWithDelegate({});
  settle();
  FIRInstanceIDAuthKeychain reader(kFIRInstanceIDCheckinKeychainGeneric);
  EXPECT_EQ(reader.dataForService(kFIRInstanceIDCheckinKeychainService,
                                  FIRInstanceIDCheckinStore::bundleIdentifierForKeychainAccount()),
            bytes("11|22"));
  EXPECT_FALSE(reader.dataForService(kFIRInstanceIDLegacyCheckinKeychainService,
                                     kFIRInstanceIDLegacyCheckinKeychainAccount));
  bool done = false;
  s->removeCheckinPreferencesWithHandler([&](os::ErrorPtr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_FALSE(s->hasCheckinPlist());
  EXPECT_FALSE(store()->cachedCheckinPreferences());
}

TEST_F(CheckinStoreTest, BackupExcludedPlistPlacement) {
  std::string docs = os::Container::documents() + "/placed.plist";
  std::string support = subdir_ + "/placed.plist";
  // Only in Documents: moved into the subdirectory.
  ASSERT_TRUE(os::PropertyList::writeFile(os::Value(os::Dictionary{{"a", os::Value(1)}}), docs,
                                          os::PropertyListFormat::XML));
  FIRInstanceIDBackupExcludedPlist moved("placed", kFIRInstanceIDSubDirectoryName);
  EXPECT_TRUE(moved.fileInStandardDirectory());
  EXPECT_FALSE(os::FileManager::exists(docs));
  EXPECT_EQ(moved.contentAsDictionary(), (os::Dictionary{{"a", os::Value(1)}}));
  // In both places: the Documents copy stays in use.
  ASSERT_TRUE(os::PropertyList::writeFile(os::Value(os::Dictionary{{"b", os::Value(2)}}), docs,
                                          os::PropertyListFormat::XML));
  FIRInstanceIDBackupExcludedPlist both("placed", kFIRInstanceIDSubDirectoryName);
  EXPECT_FALSE(both.fileInStandardDirectory());
  EXPECT_EQ(both.contentAsDictionary(), (os::Dictionary{{"b", os::Value(2)}}));
  // Without the subdirectory the file lives in Documents.
  FIRInstanceIDBackupExcludedPlist elsewhere("loose", "No/Such/Folder");
  EXPECT_EQ(elsewhere.plistDirectory(), FIRInstanceIDPlistDirectoryDocuments);
  ASSERT_TRUE(elsewhere.writeDictionary({{"c", os::Value(3)}}));
  EXPECT_TRUE(os::FileManager::exists(os::Container::documents() + "/loose.plist"));
  // A write is answered from the cache; a delete of a missing file succeeds.
  std::filesystem::remove(os::Container::documents() + "/loose.plist");
  EXPECT_EQ(elsewhere.contentAsDictionary(), (os::Dictionary{{"c", os::Value(3)}}));
  EXPECT_TRUE(elsewhere.deleteFile());
  EXPECT_FALSE(elsewhere.contentAsDictionary());
  EXPECT_EQ(elsewhere.pathWithName("x", 7), "");
  EXPECT_EQ(messagesWithCode("I-IID006003").size(), 1u);
  // A file in the way of the subdirectory is refused.
  ASSERT_TRUE(os::FileManager::writeAtomically(os::Container::applicationSupport() + "/blocked",
                                               std::string_view("x")));
  EXPECT_FALSE(FIRInstanceIDStore::createSubDirectory("blocked"));
  EXPECT_EQ(messagesWithCode("I-IID013001").size(), 1u);
  // Its line names the path as valid text, a stray byte escaped.
  ASSERT_TRUE(os::FileManager::writeAtomically(os::Container::applicationSupport() + "/blocked\xff",
                                               std::string_view("x")));
  EXPECT_FALSE(FIRInstanceIDStore::createSubDirectory("blocked\xff"));
  const auto said = messagesWithCode("I-IID013001");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], "Found file instead of directory at " + os::Container::applicationSupport() +
                         "/blocked\\xff");
}

TEST_F(CheckinStoreTest, DamagedKeyPairRecordRegeneratesThePair) {
  std::string id;
  {
    FIRInstanceIDKeyPairStore store;
    id = store.appIdentityWithError(nullptr).value_or("");
  }
  settle();
  ASSERT_TRUE(os::FileManager::writeAtomically(subdir_ + "/com.rudivoze.iid.keypair.plist",
                                               std::string_view("bplist00\x01\x02")));
  FIRInstanceIDKeyPairStore store;
  auto next = store.appIdentityWithError(nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 11u);
  EXPECT_NE(*next, id);
  // The record is whole again.
  auto judged = morvi_test::runPython(
      "import plistlib,sys\nprint(list(plistlib.load(open(sys.argv[1],'rb'))))\n",
      {subdir_ + "/com.rudivoze.iid.keypair.plist"});
  EXPECT_EQ(judged.output, "['|S|cre']\n");
  settle();
}

std::string textOf(const std::string& path) {
  auto bytes = os::FileManager::readFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(unreadable)");
}

// The key pair's and the identity's lists reached only from their held
// folder: a FIFO, a symbolic and a hard link, or a folder at a list's name,
// and the folder itself as a link, on a mount that keeps every access time:
// nothing waits, the outside file is neither read nor replaced, nothing
// outside is removed, and each is moved aside and named in one line.
TEST_F(CheckinStoreTest, EntriesThatAreNotTheListsAreMovedAsideUnread) {
  morvi_test::StrictAtimeMount mount(root_ + "/strict");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a strictatime tmpfs: " << mount.why();
  const std::string outside = root_ + "/strict/outside";
  const std::string secret =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>outside</key>"
      "<string>secret</string></dict></plist>\n";
  enum class Plant { Fifo, SymbolicLink, HardLink, Folder, FolderIsALink };
  struct Case {
    Plant plant;
    std::string kind;
  };
  const std::vector<Case> cases = {{Plant::Fifo, "a FIFO"},
                                   {Plant::SymbolicLink, "a symbolic link"},
                                   {Plant::HardLink, "a file with 2 links"},
                                   {Plant::Folder, "a folder"},
                                   {Plant::FolderIsALink, "a symbolic link"}};
  const std::vector<std::string> names = {FIRInstanceIDKeyPairStore::keyStoreFileName(),
                                          kFIRInstanceIDCheckinFileName};
  int round = 0;
  for (const auto& name : names) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.kind + " " + std::to_string(static_cast<int>(c.plant)));
      ++round;
      const std::string container = root_ + "/strict/c" + std::to_string(round);
      ASSERT_TRUE(os::FileManager::createDirectories(container));
      os::Container::setRoot(container);
      const std::string folder =
          os::Container::applicationSupport() + "/" + kFIRInstanceIDSubDirectoryName;
      ASSERT_TRUE(os::FileManager::createDirectories(folder));
      const std::string list = folder + "/" + name + ".plist";
      std::filesystem::remove_all(outside);
      ASSERT_TRUE(os::FileManager::createDirectories(outside));
      const std::string target = outside + "/" + name + ".plist";
      ASSERT_TRUE(os::FileManager::writeAtomically(target, std::string_view(secret)));
      // An access time well in the past: any read moves it to now.
      const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, target.c_str(), old, AT_SYMLINK_NOFOLLOW));
      std::string entry = list;
      switch (c.plant) {
        case Plant::Fifo:
          ASSERT_EQ(0, mkfifo(list.c_str(), 0600));
          break;
        case Plant::SymbolicLink:
          ASSERT_EQ(0, symlink(target.c_str(), list.c_str()));
          break;
        case Plant::HardLink:
          ASSERT_EQ(0, link(target.c_str(), list.c_str()));
          break;
        case Plant::Folder:
          ASSERT_TRUE(os::FileManager::createDirectories(list));
          ASSERT_TRUE(os::FileManager::writeAtomically(list + "/inside", std::string_view("kept")));
          break;
        case Plant::FolderIsALink:
          std::filesystem::remove_all(folder);
          ASSERT_EQ(0, symlink(outside.c_str(), folder.c_str()));
          entry = folder;
          break;
      }
      const char* code = c.plant == Plant::FolderIsALink ? "I-IID006005" : "I-IID006004";
      const size_t saidBefore = messagesWithCode(code).size();
      // As the client's start does.
      if (!FIRInstanceIDStore::hasSubDirectory(kFIRInstanceIDSubDirectoryName)) {
        ASSERT_TRUE(FIRInstanceIDStore::createSubDirectory(kFIRInstanceIDSubDirectoryName));
      }
      FIRInstanceIDBackupExcludedPlist plist(name, kFIRInstanceIDSubDirectoryName);
      EXPECT_FALSE(plist.contentAsDictionary()) << "nothing of the outside is read";
      ASSERT_TRUE(plist.writeDictionary({{"ours", os::Value(2)}}));
      FIRInstanceIDBackupExcludedPlist again(name, kFIRInstanceIDSubDirectoryName);
      EXPECT_EQ(again.contentAsDictionary(), (os::Dictionary{{"ours", os::Value(2)}}));
      struct stat own {};
      ASSERT_EQ(0, lstat(list.c_str(), &own));
      EXPECT_TRUE(S_ISREG(own.st_mode));
      EXPECT_EQ(1u, own.st_nlink);

      // The outside file: the same bytes, never read, still where it was.
      struct stat st {};
      ASSERT_EQ(0, lstat(target.c_str(), &st));
      EXPECT_EQ(1000000000, st.st_atim.tv_sec) << "the outside file was read";
      EXPECT_EQ(secret, textOf(target));
      // Moved aside, as it was, and named once.
      const std::string aside = entry + ".moved-aside";
      struct stat moved {};
      EXPECT_EQ(0, lstat(aside.c_str(), &moved));
      if (c.plant == Plant::Folder) {
        EXPECT_EQ("kept", textOf(aside + "/inside"));
      }
      const auto said = messagesWithCode(code);
      ASSERT_EQ(saidBefore + 1, said.size()) << allLogText();
      EXPECT_NE(std::string::npos, said.back().find(entry + " ")) << said.back();
      EXPECT_NE(std::string::npos, said.back().find(c.kind)) << said.back();
      EXPECT_NE(std::string::npos, said.back().find(aside)) << said.back();
    }
  }
}

}  // namespace
}  // namespace iid_test
