/*
 * Exercises a password store kept in two files, a sealed store and its key, through both the
 * SecItem dictionary calls and the shorter Keychain password calls. The store directory is state
 * shared by the whole process, so the fixture points it at a fresh temporary folder before a test
 * body runs, and a test that redirects it must set it back before relying on that folder again.
 * Failure tests follow one pattern: write good items, damage the files or make reads fail, check
 * the status and the bytes on disk, then restore and read the items back. Forked children cover
 * what one process cannot show, such as a file size limit or two writers racing on one store.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "os/foundation/FileManager.h"
#include "os/security/Keychain.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/ScopedEnvironment.h"

namespace os::security {
namespace {

// The length comes from the view, so no terminating zero is added and embedded zeros are kept.
Data bytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

// Gives a test its own root folder with the store one level below it. The store folder itself is
// deliberately not created here: tests check that it is absent after a lookup, or that the first
// write makes it with the right mode.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = morvi_test::tempDir() + "/keychain-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after
    // this call, and root_ must be copied from it afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/store";
    Keychain::setStoreDirectory(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Names one item by class, service and account. The same dictionary serves as the query for
  // find, update and delete, and as the start of an add once kSecValueData is put in.
  static Dictionary generic(std::string_view service, std::string_view account) {
    return {{kSecClass, Value(kSecClassGenericPassword)},
            {kSecAttrService, Value(service)},
            {kSecAttrAccount, Value(account)}};
  }
  // A file that cannot be read gives an empty string, so a test that only checks for text being
  // absent needs another check that something was read.
  static std::string fileText(const std::string& path) {
    auto d = FileManager::readFile(path);
    return d ? std::string(d->begin(), d->end()) : std::string();
  }

  std::string root_;
  std::string dir_;
};

TEST_F(KeychainTest, AddFindUpdateDeleteLifecycle) {
  Dictionary add = generic("svc", "alice");
  add[kSecValueData] = Value(bytes("s3cret"));
  ASSERT_EQ(SecItemAdd(add), errSecSuccess);
  // Adding never replaces: a second add with the same service and account is refused, and changing
  // the value takes SecItemUpdate.
  EXPECT_EQ(SecItemAdd(add), errSecDuplicateItem);

  Dictionary q = generic("svc", "alice");
  q[kSecReturnData] = Value(true);
  Value out;
  ASSERT_EQ(SecItemCopyMatching(q, &out), errSecSuccess);
  EXPECT_EQ(out, Value(bytes("s3cret")));

  ASSERT_EQ(SecItemUpdate(generic("svc", "alice"), {{kSecValueData, Value(bytes("new"))}}),
            errSecSuccess);
  ASSERT_EQ(SecItemCopyMatching(q, &out), errSecSuccess);
  EXPECT_EQ(out, Value(bytes("new")));

  EXPECT_EQ(SecItemDelete(generic("svc", "alice")), errSecSuccess);
  EXPECT_EQ(SecItemCopyMatching(q, &out), errSecItemNotFound);
  // out still held "new" from the lookup before, so this shows that a failed lookup resets the
  // result to null instead of leaving the old secret in it.
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(SecItemDelete(generic("svc", "alice")), errSecItemNotFound);
  EXPECT_EQ(SecItemUpdate(generic("svc", "alice"), {{kSecValueData, Value(bytes("x"))}}),
            errSecItemNotFound);
}

TEST_F(KeychainTest, EmptyStoreAnswersNotFoundWithoutCreatingFiles) {
  EXPECT_EQ(Keychain::password("svc", "nobody"), std::nullopt);
  OSStatus s = 0;
  // The same lookup again, now with the optional status pointer, which tells "not found" apart
  // from other reasons for an empty answer.
  Keychain::password("svc", "nobody", &s);
  EXPECT_EQ(s, errSecItemNotFound);
  // Lookups must leave no trace on disk; the folder appears only once something is written.
  EXPECT_FALSE(FileManager::exists(dir_));
}

TEST_F(KeychainTest, ItemsAreKeyedByServiceAndAccount) {
  ASSERT_EQ(Keychain::setPassword("a", "x", bytes("1")), errSecSuccess);
  ASSERT_EQ(Keychain::setPassword("a", "y", bytes("2")), errSecSuccess);
  ASSERT_EQ(Keychain::setPassword("b", "x", bytes("3")), errSecSuccess);
  ASSERT_EQ(Keychain::setPassword("a", "x", bytes("4")), errSecSuccess);  // replaces
  EXPECT_EQ(Keychain::password("a", "x"), bytes("4"));
  EXPECT_EQ(Keychain::password("a", "y"), bytes("2"));
  EXPECT_EQ(Keychain::password("b", "x"), bytes("3"));

  // Leaving out the account makes the query match every item of service "a". Four writes were made
  // above, but the last replaced a/x and one belongs to "b", so two items are expected.
  Dictionary all{{kSecClass, Value(kSecClassGenericPassword)},
                 {kSecAttrService, Value("a")},
                 {kSecMatchLimit, Value(kSecMatchLimitAll)},
                 {kSecReturnAttributes, Value(true)}};
  Value out;
  ASSERT_EQ(SecItemCopyMatching(all, &out), errSecSuccess);
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i][kSecAttrService], Value("a"));
    EXPECT_EQ(out[i].find(kSecValueData), nullptr) << "data only when asked for";
    EXPECT_TRUE(out[i][kSecAttrCreationDate].isDate());
  }

  // An update that would make two items collide is refused and changes nothing.
  EXPECT_EQ(SecItemUpdate(generic("a", "y"), {{kSecAttrAccount, Value("x")}}), errSecDuplicateItem);
  EXPECT_EQ(Keychain::password("a", "y"), bytes("2"));
  // Removing a/y by its full key must leave its neighbour a/x with the replaced value "4".
  EXPECT_EQ(Keychain::deletePassword("a", "y"), errSecSuccess);
  EXPECT_EQ(Keychain::password("a", "x"), bytes("4"));
}

TEST_F(KeychainTest, MalformedQueriesAreRefused) {
  // One refused add: the label printed on failure, the attributes passed in and the status
  // expected.
  struct Case {
    const char* what;
    Dictionary attrs;
    OSStatus expected;
  };
  Dictionary noClass{{kSecAttrService, Value("s")}, {kSecValueData, Value(bytes("v"))}};
  Dictionary otherClass = generic("s", "a");
  otherClass[kSecClass] = Value("cert");
  // The value must be of the data type; text under kSecValueData is a parameter error and is not
  // converted.
  Dictionary textData = generic("s", "a");
  textData[kSecValueData] = Value("not data");
  for (const Case& c : {Case{"no class", noClass, errSecParam},
                        Case{"unsupported class", otherClass, errSecUnimplemented},
                        Case{"data as text", textData, errSecParam}}) {
    EXPECT_EQ(SecItemAdd(c.attrs), c.expected) << c.what;
  }
  // The class may not appear among the changes. The adds above were all refused, so no item
  // matches, and errSecParam rather than errSecItemNotFound shows that the changes are judged
  // before the item is looked for.
  EXPECT_EQ(SecItemUpdate(generic("s", "a"), {{kSecClass, Value("genp")}}), errSecParam);
}

TEST_F(KeychainTest, StoreIsSealedAndPrivate) {
  const std::string secret = "correct-horse-battery";
  Dictionary add = generic("net.example.service", "account-name");
  add[kSecValueData] = Value(bytes(secret));
  ASSERT_EQ(SecItemAdd(add), errSecSuccess);

  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first add creates both files, and neither may be open to the group or to others.
  for (const std::string& path : {Keychain::storePath(), Keychain::keyPath()}) {
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(FileManager::fileSize(Keychain::keyPath()), 32u);
  std::string sealed = fileText(Keychain::storePath());
  // The account and service names must be hidden as well as the secret, so all three are searched
  // for in the raw bytes.
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_EQ(sealed.find("account-name"), std::string::npos);
  EXPECT_EQ(sealed.find("net.example.service"), std::string::npos);
  // The file starts with a plain four-byte mark. This also proves that the file was read, since
  // the three searches above would pass on an empty string.
  EXPECT_EQ(sealed.rfind("MKCH", 0), 0u);
}

TEST_F(KeychainTest, UnreadableStoreIsReportedAndNeverOverwritten) {
  ASSERT_EQ(Keychain::setPassword("s", "a", bytes("v")), errSecSuccess);
  auto sealed = *FileManager::readFile(Keychain::storePath());

  // One way to spoil the files. The cases share one store, so the loop has to undo each before the
  // next.
  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  auto flipped = sealed;
  // Changes a single bit in the middle of the file, the smallest damage that must still be
  // noticed.
  flipped[flipped.size() / 2] ^= 0x01;
  auto wrongVersion = sealed;
  // Index 4 is the byte right after the four-byte "MKCH" mark.
  wrongVersion[4] = 9;
  // Has the right length of 32 bytes, so the refusal has to come from the store not opening and
  // not from a check of the key's size.
  Data otherKey(32, 0x5a);
  for (const Damage& d : {
           Damage{"flipped bit",
                  [&] { FileManager::writeAtomically(Keychain::storePath(), flipped); }},
           Damage{"unknown version",
                  [&] { FileManager::writeAtomically(Keychain::storePath(), wrongVersion); }},
           Damage{"other key",
                  [&] { FileManager::writeAtomically(Keychain::keyPath(), otherKey); }},
           Damage{"key missing", [&] { FileManager::remove(Keychain::keyPath()); }},
       }) {
    // Taken before the damage, because two of the cases replace or remove the key.
    auto key = *FileManager::readFile(Keychain::keyPath());
    d.apply();
    // Taken after the damage: the refused write below must leave even the damaged bytes exactly as
    // they are.
    auto before = FileManager::readFile(Keychain::storePath());
    OSStatus s = 0;
    EXPECT_EQ(Keychain::password("s", "a", &s), std::nullopt) << d.what;
    EXPECT_EQ(s, errSecDecode) << d.what;
    // Adding an item means opening the existing store first. With the key missing, making a new
    // key and starting afresh would lose the old items, so the write has to fail as well.
    EXPECT_EQ(Keychain::setPassword("s", "b", bytes("w")), errSecDecode) << d.what;
    EXPECT_EQ(FileManager::readFile(Keychain::storePath()), before) << d.what;
    // Repair for the next case.
    FileManager::writeAtomically(Keychain::storePath(), sealed, nullptr, 0600);
    FileManager::writeAtomically(Keychain::keyPath(), key, nullptr, 0600);
    // Stops the test if the repair did not work, as the later cases would then fail for the wrong
    // reason.
    ASSERT_EQ(Keychain::password("s", "a"), bytes("v")) << d.what;
  }
}

// The reads of the store or of its key failing for now (an I/O error, no
// memory, a failed look, too many open files): every call answers
// errSecDecode and leaves a reason naming the file and the system's words;
// no change (an add, an update, a removal) is written over the store or the
// key, and once the reads work again every item is there as it was.
struct KeychainReadFault {
  // Suffix of the test's name; points into strings owned by keychainReadFaults().
  const char* name;
  // Bare file name, used both to choose which reads fail and as text that the failure reason must
  // contain.
  const char* file;
  // The system call that is made to fail: "read", "fstat" or "open".
  const char* calls;
  int error;
};

// Each fault runs as a test of its own with a new fixture, so no fault sees files left by another.
class KeychainFailedReadTest : public KeychainTest,
                               public testing::WithParamInterface<KeychainReadFault> {};

TEST_P(KeychainFailedReadTest, NothingIsWrittenOverAStoreThatCannotBeRead) {
  MORVI_UNDER_FAILING_READS();
  const KeychainReadFault fault = GetParam();
  ASSERT_EQ(Keychain::setPassword("pin", "user", bytes("583")), errSecSuccess);
  ASSERT_EQ(Keychain::setPassword("other", "user", bytes("kept")), errSecSuccess);
  // Both snapshots are taken while reads still work; after the block they are compared byte for
  // byte with what is on disk.
  const auto sealed = FileManager::readFile(Keychain::storePath());
  const auto key = FileManager::readFile(Keychain::keyPath());
  ASSERT_TRUE(sealed && key);
  {
    // The faults last as long as this object, so the block's closing brace is what makes the reads
    // work again.
    morvi_test::ScopedFailingReads failing({fault.file, fault.calls, fault.error});
    OSStatus status = errSecSuccess;
    EXPECT_EQ(Keychain::password("pin", "user", &status), std::nullopt);
    EXPECT_EQ(errSecDecode, status);
    // Copied at once, before the calls below fail in turn and may leave a reason of their own.
    const std::string why = Keychain::lastFailure();
    EXPECT_NE(why.find(fault.file), std::string::npos) << why;
    EXPECT_NE(why.find(std::strerror(fault.error)), std::string::npos) << why;
    EXPECT_EQ(errSecDecode, Keychain::setPassword("pin", "user", bytes("999")));
    EXPECT_EQ(errSecDecode, Keychain::setPassword("new", "user", bytes("x")));
    EXPECT_EQ(errSecDecode, Keychain::deletePassword("other", "user"));
    // Confirms that the injected faults were really met during the calls above.
    EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
  }
  EXPECT_EQ(sealed, FileManager::readFile(Keychain::storePath()));
  EXPECT_EQ(key, FileManager::readFile(Keychain::keyPath()));
  EXPECT_EQ(Keychain::password("pin", "user"), bytes("583"));
  EXPECT_EQ(Keychain::password("other", "user"), bytes("kept"));
  // The add refused during the fault must not turn up later, once reads work again.
  EXPECT_EQ(Keychain::password("new", "user"), std::nullopt);
}

// Pairs two files with four faults, giving eight cases. The names live in a heap vector that is
// never freed, because the cases hold plain pointers into it that are used long after this
// function returns. Call it once only: a second call would append to the same vector and could
// move the strings.
std::vector<KeychainReadFault> keychainReadFaults() {
  static auto* names = new std::vector<std::string>;
  std::vector<KeychainReadFault> out;
  for (const auto& [fileName, file] :
       {std::pair{"Store", "keychain.sealed"}, std::pair{"Key", "keychain.key"}}) {
    for (const auto& [callName, calls, error] :
         {std::tuple{"ReadEIO", "read", EIO}, std::tuple{"ReadENOMEM", "read", ENOMEM},
          std::tuple{"FstatEIO", "fstat", EIO}, std::tuple{"OpenEMFILE", "open", EMFILE}}) {
      names->push_back(std::string(fileName) + callName);
      // The name stays null for now: a later push_back may move the strings, and a pointer taken
      // here could then dangle.
      out.push_back({nullptr, file, calls, error});
    }
  }
  // The two lists grew in step, so index i belongs to the same case in both; for example, index 5
  // is "KeyReadENOMEM".
  for (size_t i = 0; i < out.size(); ++i) out[i].name = (*names)[i].c_str();
  return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, KeychainFailedReadTest, testing::ValuesIn(keychainReadFaults()),
                         [](const testing::TestParamInfo<KeychainReadFault>& info) {
                           // GoogleTest wants these suffixes unique and free of punctuation, which
                           // is why the names are run together from file and fault.
                           return std::string(info.param.name);
                         });

// Every failure leaves its reason for the caller's line: the file or folder
// and what the system said, also for a disk that takes no more bytes (a
// limit on the size of the files the process may write, as a full disk
// does, in a child process of its own).
TEST_F(KeychainTest, AFailureNamesTheFileAndTheSystemsReason) {
  ASSERT_EQ(Keychain::setPassword("s", "a", bytes("v")), errSecSuccess);
  const Data sealed = *FileManager::readFile(Keychain::storePath());
  const Data key = *FileManager::readFile(Keychain::keyPath());
  // A way to break the store, the status a write must then give, and pieces of text that must all
  // appear in the reason.
  struct Case {
    const char* what;
    std::function<void()> apply;
    OSStatus status;
    std::vector<std::string> said;
  };
  const std::string blocker = root_ + "/plain-file";
  for (const Case& c : {
           Case{"store folder under a file",
                [&] {
                  // The temporary stream is closed at the end of this statement, so the plain file
                  // exists before the store is pointed beneath it. Making a folder under a file
                  // fails with ENOTDIR.
                  std::ofstream(blocker) << "x";
                  Keychain::setStoreDirectory(blocker + "/store");
                },
                errSecIO,
                {"Could not create folder", blocker, std::strerror(ENOTDIR)}},
           Case{"key of the wrong size",
                [&] { FileManager::writeAtomically(Keychain::keyPath(), Data(5, 1)); },
                errSecDecode,
                {Keychain::keyPath(), "5 bytes"}},
           Case{"store sealed with another key",
                [&] { FileManager::writeAtomically(Keychain::keyPath(), Data(32, 0x5a)); },
                errSecDecode,
                {Keychain::storePath(), "does not open with its key"}},
           Case{"store that is a folder",
                [&] {
                  // The sealed file has to go first, since a folder cannot be created under a name
                  // already taken by a file.
                  FileManager::remove(Keychain::storePath());
                  std::filesystem::create_directory(Keychain::storePath());
                },
                errSecDecode,
                {"Could not read", Keychain::storePath(), std::strerror(EISDIR)}},
       }) {
    c.apply();
    EXPECT_EQ(Keychain::setPassword("s", "b", bytes("w")), c.status) << c.what;
    const std::string why = Keychain::lastFailure();
    for (const std::string& part : c.said) {
      EXPECT_NE(why.find(part), std::string::npos) << c.what << ": " << why;
    }
    // As it was, for the next case.
    Keychain::setStoreDirectory(dir_);
    // remove_all copes with both a file and the folder left by the last case. It runs after the
    // directory is reset, because storePath() depends on that directory.
    std::filesystem::remove_all(Keychain::storePath());
    FileManager::writeAtomically(Keychain::storePath(), sealed, nullptr, 0600);
    FileManager::writeAtomically(Keychain::keyPath(), key, nullptr, 0600);
    ASSERT_EQ(Keychain::password("s", "a"), bytes("v")) << c.what;
  }

  // The disk takes no more than the key: the store's write fails.
  std::filesystem::remove_all(dir_);
  // Runs in a child because a lowered hard limit cannot be raised again by an ordinary process and
  // would bind the tests that follow. The store folder was just removed, so the child has to make
  // the key and then the store.
  const auto child = morvi_test::answerOfForkedChild([] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process. The limit of 40 bytes lets the 32-byte key through, while a store holding a
    // 200-byte value cannot fit.
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 40;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const OSStatus status = Keychain::setPassword("s", "a", bytes(std::string(200, 'v')));
    // The status goes on the first line and the reason after it, which is how the parent splits
    // them below.
    return std::to_string(status) + "\n" + Keychain::lastFailure();
  });
  ASSERT_EQ(child.status, 0) << child.said;
  const std::string& text = child.said;
  EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(errSecIO)) << text;
  EXPECT_NE(text.find("Could not write"), std::string::npos) << text;
  EXPECT_NE(text.find(Keychain::storePath()), std::string::npos) << text;
  EXPECT_NE(text.find(std::strerror(EFBIG)), std::string::npos) << text;
  // The failed write must not leave a partial store under the real name.
  EXPECT_FALSE(FileManager::exists(Keychain::storePath()));
}

// The store read last is remembered with its bytes; a change made by another
// process in between is still seen.
TEST_F(KeychainTest, ChangesByAnotherProcessAreSeen) {
  ASSERT_EQ(Keychain::setPassword("s", "a", bytes("parent")), errSecSuccess);
  // Makes this process remember the store, so that the reads after each child would show a stale
  // copy if one were used.
  ASSERT_EQ(Keychain::password("s", "a"), bytes("parent"));
  for (const char* value : {"child1", "child2"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = Keychain::setPassword("s", "a", bytes(value)) == errSecSuccess &&
                Keychain::setPassword("s", "other", bytes(value)) == errSecSuccess;
      // _exit leaves at once, so the child never returns into the test runner or reaches TearDown,
      // which would delete the folder the parent is still using.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting first means that the child's writes are finished before the parent reads.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Keychain::password("s", "a"), bytes(value));
    EXPECT_EQ(Keychain::password("s", "other"), bytes(value));
  }
  // And this process's next change keeps what the other one added.
  ASSERT_EQ(Keychain::setPassword("s", "a", bytes("parent again")), errSecSuccess);
  // The item survives only if the parent's change was built on the file as the child left it, not
  // on the parent's older remembered copy.
  EXPECT_EQ(Keychain::password("s", "other"), bytes("child2"));
}

// Two processes adding items to one store that does not exist yet, at the
// same time: every item of both survives (one key is made, no change is
// lost), and a third process reading meanwhile sees only whole states: each
// writer's items so far, in its order, never a store it cannot open.
TEST_F(KeychainTest, TwoProcessesAddingToOneNewStoreLoseNothing) {
  constexpr int kEach = 200;
  ASSERT_FALSE(FileManager::exists(dir_));
  // A pipe used as a starting gate: nothing is written to it, and the children wait for its end of
  // file.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> writers;
  for (const char* name : {"first", "second"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child's own copy of the write end would keep the pipe open, and its read below would
      // never see the end.
      close(gate[1]);
      char c;
      // Both start together: the gate opens when the parent closes it.
      if (read(gate[0], &c, 1) != 0) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        // Accounts run from "1000" to "1199". With four digits throughout, text order and number
        // order agree.
        Dictionary add = generic(name, std::to_string(1000 + i));
        add[kSecValueData] = Value(bytes(std::string(name) + "-" + std::to_string(i)));
        // Exit code 1 means a failed add and 2 a broken gate, so the parent's list of statuses
        // tells them apart.
        if (SecItemAdd(add) != errSecSuccess) _exit(1);
      }
      _exit(0);
    }
    writers.push_back(child);
  }
  // The parent does not need the read end. Closing the write end next is what releases the
  // writers.
  close(gate[0]);
  close(gate[1]);

  // The reader: this process, until both writers are done.
  Dictionary all{{kSecClass, Value(kSecClassGenericPassword)},
                 {kSecMatchLimit, Value(kSecMatchLimitAll)},
                 {kSecReturnAttributes, Value(true)}};
  int reads = 0, running = 2;
  // The highest count seen so far for each service; a service not seen yet starts at zero.
  std::map<std::string, size_t> lastCount;
  std::vector<int> statuses;
  while (running > 0) {
    // Taken by reference so that a finished writer can be set to 0 and skipped, as a child can be
    // waited for only once.
    for (pid_t& w : writers) {
      if (w == 0) continue;
      int status = 0;
      pid_t r = waitpid(w, &status, WNOHANG);
      ASSERT_GE(r, 0);
      if (r == w) {
        // A writer killed by a signal is recorded as 128 plus the signal number, so it cannot pass
        // for a clean exit.
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        w = 0;
        --running;
      }
    }
    // Reading comes after the check on the writers, so one more read is made even in the round
    // where the last of them has finished.
    Value out;
    OSStatus s = SecItemCopyMatching(all, &out);
    ++reads;
    // "Not found" is a fair answer until the first item lands; any other failure means a half-made
    // store was seen.
    ASSERT_TRUE(s == errSecSuccess || s == errSecItemNotFound) << "read " << reads << ": " << s;
    std::map<std::string, std::vector<std::string>> accounts;
    if (s == errSecSuccess)
      for (size_t i = 0; i < out.size(); ++i)
        accounts[out[i][kSecAttrService].asString()].push_back(out[i][kSecAttrAccount].asString());
    for (const auto& [service, seen] : accounts) {
      // A whole state: each writer's first items, in the order it added them.
      for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], std::to_string(1000 + i)) << service << " read " << reads;
      // A later read may show more items of a writer but never fewer, which would mean that one
      // writer had overwritten the other's work.
      ASSERT_GE(seen.size(), lastCount[service]) << service << " read " << reads;
      lastCount[service] = seen.size();
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  EXPECT_GT(reads, 1);

  Value out;
  ASSERT_EQ(SecItemCopyMatching(all, &out), errSecSuccess);
  EXPECT_EQ(out.size(), size_t(2 * kEach));
  EXPECT_EQ(Keychain::password("first", "1000"), bytes("first-0"));
  // The second writer's last item: account "1199" with the value "second-199".
  EXPECT_EQ(Keychain::password("second", std::to_string(1000 + kEach - 1)),
            bytes("second-" + std::to_string(kEach - 1)));
}

TEST_F(KeychainTest, DefaultDirectoryFollowsXdgDataHome) {
  Keychain::setStoreDirectory("");
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned. A
  // variable that was set but empty counts as unset when it is put back.
  std::string old = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", root_.c_str(), 1);
  EXPECT_EQ(Keychain::storeDirectory(), root_ + "/morvi-keychain");
  if (old.empty()) {
    unsetenv("XDG_DATA_HOME");
  } else {
    setenv("XDG_DATA_HOME", old.c_str(), 1);
  }
}

// The default store under a real home that has no data folders yet: every
// folder made on the way is the user's alone, and so are the key and store
// files. Without HOME the store follows the user database's home folder
// (read by python's pwd module), never a shared folder.
TEST_F(KeychainTest, DefaultStoreUnderAHomeIsTheUsersAlone) {
  morvi_test::ScopedEnvironment env;
  // XDG_DATA_HOME has to be out of the way, as it would otherwise decide the folder instead of
  // HOME.
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", root_ + "/home");
  Keychain::setStoreDirectory("");
  const std::string store = root_ + "/home/.local/share/morvi-keychain";
  ASSERT_EQ(Keychain::storeDirectory(), store);
  Dictionary add = generic("svc", "alice");
  add[kSecValueData] = Value(bytes("s3cret"));
  // Under this common mask, folders and files made with the usual default modes would come out as
  // 0755 and 0644. The exact modes checked below therefore have to be asked for by the store
  // itself. The status is kept in a variable so that the mask is restored before an assertion can
  // leave the test.
  const mode_t old = ::umask(022);
  const OSStatus added = SecItemAdd(add);
  ::umask(old);
  ASSERT_EQ(added, errSecSuccess);
  struct stat st {};
  // The fixture made only root_, so all four of these folders were created by that single add.
  for (const std::string& folder : {root_ + "/home", root_ + "/home/.local",
                                    root_ + "/home/.local/share", store}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  for (const char* name : {"keychain.key", "keychain.sealed"}) {
    const std::string path = store + "/" + name;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  EXPECT_EQ(Keychain::password("svc", "alice"), bytes("s3cret"));

  env.set("HOME", std::nullopt);
  // Asks a separate program for the expected home, so the answer does not come from the code under
  // test. The script writes no newline, which lets its output be joined directly with the rest of
  // the path.
  auto judged = morvi_test::runPython(
      "import os, pwd, sys\nsys.stdout.write(pwd.getpwuid(os.getuid()).pw_dir)\n");
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(Keychain::storeDirectory(), judged.output + "/.local/share/morvi-keychain");
  Keychain::setStoreDirectory(dir_);
}

}  // namespace
}  // namespace os::security
