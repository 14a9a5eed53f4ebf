#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"
#include "instanceid/FIRInstanceIDCheckinStore.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/BackupExclusion.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/support/StderrCapture.h"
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

// What a test can see of each entry below a folder without reading it:
// lstat's answer (kind, mode, size, links, inode, and every time, access
// time included), one line an entry.
std::string lookedAt(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      out += entry + " gone\n";
      continue;
    }
    out += entry + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_nlink) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  }
  return out;
}

// Every entry below `folder`, the folder itself first, names sorted.
std::vector<std::string> entriesBelow(const std::string& folder) {
  std::vector<std::string> entries{folder};
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    entries.push_back(e.path());
  std::sort(entries.begin() + 1, entries.end());
  return entries;
}

// Library/Application Support replaced by a link to an outside copy of it
// at a random moment while the client writes, reads and removes its list
// there, on a mount that keeps every access time, 100 tries: nothing
// outside is written, removed, added or read (no file read, no folder
// listed); the container holds the folder from its claim, so every write
// is saved in that very folder (now under the name it was moved to) and the
// link is left as it stands. The next claim (a new start) names the link in
// one line and moves it aside, as it is.
TEST_F(CheckinStoreTest, AnApplicationSupportSwappedForALinkIsNeverWrittenThrough) {
  morvi_test::StrictAtimeMount mount(root_ + "/strict", "32m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a strictatime tmpfs: " << mount.why();
  namespace fs = std::filesystem;
  constexpr int kTries = 100;
  constexpr int kActs = 12;
  std::mt19937 random(20260331u);
  const auto started = std::chrono::steady_clock::now();
  int swappedDuringTheRun = 0;
  int64_t runMicros = 5000;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const std::string container = root_ + "/strict/c" + std::to_string(attempt);
    ASSERT_TRUE(os::FileManager::createDirectories(container));
    os::Container::setRoot(container);
    const std::string support = os::Container::applicationSupport();
    ASSERT_TRUE(FIRInstanceIDStore::createSubDirectory(kFIRInstanceIDSubDirectoryName));
    FIRInstanceIDBackupExcludedPlist plist("swapped", kFIRInstanceIDSubDirectoryName);
    ASSERT_TRUE(plist.fileInStandardDirectory());
    int64_t n = 0;
    ASSERT_TRUE(plist.writeDictionary({{"n", os::Value(++n)}}));

    // The outside copy, every access time set far back, so that a read or
    // a listing of anything there shows.
    const std::string outside = root_ + "/strict/outside" + std::to_string(attempt);
    fs::copy(support, outside, fs::copy_options::recursive);
    const std::vector<std::string> entries = entriesBelow(outside);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& e : entries)
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, e.c_str(), old, AT_SYMLINK_NOFOLLOW));
    const std::string outsideBefore = lookedAt(entries);

    const size_t saidBefore = lines().size();
    std::vector<std::string> printed;
    std::vector<int> acts;
    for (int i = 0; i < kActs; ++i)
      acts.push_back(std::uniform_int_distribution<int>(0, 4)(random));
    // Drawn within the length of the last run, so that most swaps meet
    // the run, however fast the build.
    const auto swapAfter =
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, runMicros)(random));
    std::atomic<bool> runEnded{false};
    bool swappedEarly = false;
    {
      morvi_test::StderrCapture console(root_ + "/stderr");
      const auto start = std::chrono::steady_clock::now();
      // The folder and the link trade names at once (no moment without
      // either), and the folder leaves for a name of its own.
      std::thread swapper([&] {
        // Not a wait for something: the moment of the swap is the random
        // draw itself.
        std::this_thread::sleep_until(start + swapAfter);
        const std::string link = fs::path(support).parent_path().string() + "/.swap-link";
        ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
        ASSERT_EQ(0,
                  ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, support.c_str(), RENAME_EXCHANGE));
        swappedEarly = !runEnded.load();
        ASSERT_EQ(0, ::rename(link.c_str(), (support + ".renamed").c_str()));
      });
      for (const int act : acts) {
        if (act == 3) {
          EXPECT_TRUE(plist.deleteFile());
        } else if (act == 4) {
          // Read from the file: a removal left nothing cached.
          plist.deleteFile();
          EXPECT_FALSE(plist.contentAsDictionary());
        } else {
          EXPECT_TRUE(plist.writeDictionary({{"n", os::Value(++n)}}));
        }
      }
      runEnded = true;
      runMicros = std::max<int64_t>(100, std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
      swapper.join();
      // A swap after the run is met by the next write.
      EXPECT_TRUE(plist.writeDictionary({{"n", os::Value(++n)}}));
      printed = console.lines();
    }
    swappedDuringTheRun += swappedEarly ? 1 : 0;

    // Outside: every entry as it was, none read, none listed, none added.
    EXPECT_EQ(lookedAt(entries), outsideBefore);
    EXPECT_EQ(entriesBelow(outside), entries);
    // The link left as it stands; the list, every write in it, in the
    // folder held, now under the name it was moved to.
    EXPECT_EQ(fs::read_symlink(support).string(), outside);
    {
      FIRInstanceIDBackupExcludedPlist again("swapped", kFIRInstanceIDSubDirectoryName);
      EXPECT_TRUE(again.fileInStandardDirectory());
      EXPECT_EQ(again.contentAsDictionary(), (os::Dictionary{{"n", os::Value(n)}}));
      const std::string moved = support + ".renamed/" + kFIRInstanceIDSubDirectoryName;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(moved))) << moved;
    }
    // The next claim: the link, as it was, beside the folder's place, named
    // in one line, on the console or in the client's log; a folder of the
    // container's own in its place.
    {
      morvi_test::StderrCapture console(root_ + "/stderr");
      os::Container::setRoot(container);
      EXPECT_EQ(os::Container::applicationSupport(), support);
      for (const std::string& line : console.lines()) printed.push_back(line);
    }
    EXPECT_EQ(fs::read_symlink(support + ".moved-aside").string(), outside);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(support)));
    std::vector<std::string> naming;
    for (const std::string& line : printed) {
      if (line.find(support) != std::string::npos) naming.push_back(line);
    }
    const auto logged = lines();
    for (size_t i = saidBefore; i < logged.size(); ++i) {
      if (logged[i].message.find(support) != std::string::npos) naming.push_back(logged[i].text());
    }
    ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(naming);
    EXPECT_NE(naming[0].find(support + " was a symbolic link"), std::string::npos) << naming[0];
    EXPECT_NE(naming[0].find(support + ".moved-aside"), std::string::npos) << naming[0];
    fs::remove_all(container);
    fs::remove_all(outside);
    if (HasFailure()) break;
  }
  std::printf("%d swaps of Library/Application Support in %.1f s, %d while the run went on\n",
              kTries,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              swappedDuringTheRun);
}

// The client's folder removed through the folders held open: its own
// files and folders go; a link (to an outside file or folder), a FIFO and
// a file another name shares are never removed nor followed, but moved
// aside where they stand and named in one line each, and the folder that
// holds them stays. A folder that is a link is left whole.
TEST_F(CheckinStoreTest, RemovingTheSubDirectoryRemovesOnlyTheClientsOwn) {
  namespace fs = std::filesystem;
  const std::string outside = root_ + "/outside";
  ASSERT_TRUE(os::FileManager::createDirectories(outside + "/inner"));
  ASSERT_TRUE(os::FileManager::writeAtomically(outside + "/note", std::string_view("theirs")));
  ASSERT_TRUE(os::FileManager::writeAtomically(outside + "/inner/kept", std::string_view("x")));
  const std::string sub = os::Container::applicationSupport() + "/Removed";
  ASSERT_TRUE(os::FileManager::createDirectories(sub + "/nested/deeper"));
  for (const char* own : {"/a.plist", "/nested/b.plist", "/nested/deeper/c.plist"})
    ASSERT_TRUE(os::FileManager::writeAtomically(sub + own, std::string_view("ours")));
  ASSERT_EQ(0, ::symlink((outside + "/note").c_str(), (sub + "/to-file").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/inner").c_str(), (sub + "/nested/to-folder").c_str()));
  ASSERT_EQ(0, ::mkfifo((sub + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, ::link((outside + "/note").c_str(), (sub + "/nested/shared").c_str()));
  const size_t saidBefore = messagesWithCode("I-IID013004").size();

  os::ErrorPtr error;
  EXPECT_FALSE(FIRInstanceIDStore::removeSubDirectory("Removed", &error));
  EXPECT_FALSE(os::fileKind(error).empty());
  // The client's own files and the folder they alone were in: gone.
  for (const char* own : {"/a.plist", "/nested/b.plist", "/nested/deeper"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(sub + own))) << own;
  // The rest moved aside, as it is; the outside untouched.
  EXPECT_EQ(fs::read_symlink(sub + "/to-file.moved-aside").string(), outside + "/note");
  EXPECT_EQ(fs::read_symlink(sub + "/nested/to-folder.moved-aside").string(), outside + "/inner");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(sub + "/fifo.moved-aside")));
  EXPECT_EQ(fs::hard_link_count(sub + "/nested/shared.moved-aside"), 2u);
  EXPECT_EQ(textOf(outside + "/note"), "theirs");
  EXPECT_EQ(textOf(outside + "/inner/kept"), "x");
  const auto said = messagesWithCode("I-IID013004");
  ASSERT_EQ(said.size(), saidBefore + 4) << allLogText();
  std::vector<std::string> named(said.begin() + static_cast<long>(saidBefore), said.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named[0], sub +
                          "/fifo is a FIFO, not a file of the app's own; it is not removed, "
                          "and is moved aside, as it is, to " +
                          sub + "/fifo.moved-aside");
  EXPECT_NE(named[1].find(sub + "/nested/shared is a file with 2 links"), std::string::npos);
  EXPECT_NE(named[2].find(sub + "/nested/to-folder is a symbolic link"), std::string::npos);
  EXPECT_NE(named[3].find(sub + "/to-file is a symbolic link"), std::string::npos);

  // Once nothing else is there, the folder goes whole; then it is not there.
  fs::remove(sub + "/to-file.moved-aside");
  fs::remove(sub + "/nested/to-folder.moved-aside");
  fs::remove(sub + "/fifo.moved-aside");
  fs::remove(sub + "/nested/shared.moved-aside");
  EXPECT_TRUE(FIRInstanceIDStore::removeSubDirectory("Removed", &error));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub)));
  EXPECT_TRUE(FIRInstanceIDStore::removeSubDirectory("Removed", &error));

  // The folder itself a link: nothing of it, nor of where it leads, goes.
  ASSERT_EQ(0, ::symlink(outside.c_str(), sub.c_str()));
  EXPECT_FALSE(FIRInstanceIDStore::removeSubDirectory("Removed", &error));
  EXPECT_EQ(fs::read_symlink(sub).string(), outside);
  EXPECT_EQ(textOf(outside + "/note"), "theirs");
}

}  // namespace
}  // namespace iid_test
