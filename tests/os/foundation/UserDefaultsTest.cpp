/*
 * Drives the defaults store from its setters and batches down to the property-list files, then
 * judges the result by reading back through the same object, another object on the same domain, a
 * store reopened after resetAll(), or Python's plistlib. The domain name decides which file under
 * the container's preferences folder is used, so the tests share state through that name and the
 * current container root, not through object identity. Failure cases block the write itself and
 * check that memory and disk still agree afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "PythonJudge.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/Error.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/UserDefaults.h"

namespace os {
namespace {

// Gives each test its own container root and an empty bundle. root_ is kept because some tests
// build paths below it or switch the container back to it.
class UserDefaultsTest : public ::testing::Test {
 protected:
  // The bundle identifier becomes the name of the standard domain, so it has to be in place before
  // a test calls standard(). resetAll() keeps stores loaded by an earlier test of the same process
  // from answering here.
  void SetUp() override {
    root_ = Container::useTemporaryRoot();
    Bundle::setMainBundlePath(root_);  // an empty bundle...
    Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
    UserDefaults::resetAll();
  }
  std::string root_;
};

TEST_F(UserDefaultsTest, PersistsAcrossReopenAndKeepsSuitesApart) {
  auto standard = UserDefaults::standard();
  EXPECT_EQ(standard->domainName(), "com.example.morvi");
  standard->setObject(Value("standard"), "who");
  standard->setInteger(-7, "n");
  // A date and raw bytes have property-list types of their own, so nesting them checks that they
  // come back typed rather than as a number or a string.
  standard->setObject(Value(Dictionary{{"when", Date{1600000000}}, {"blob", Data{9, 8}}}),
                      "nested");

  UserDefaults suite("com.example.suite");
  suite.setObject(Value("suite"), "who");
  suite.setBool(true, "flag");
  EXPECT_FALSE(standard->boolForKey("flag"));

  // Another object on the same domain sees the same store at once.
  EXPECT_EQ(UserDefaults("com.example.suite").stringForKey("who"), "suite");

  // No synchronize() comes before this, so the values read below show that the setters need no
  // explicit save.
  UserDefaults::resetAll();  // as a new process would
  auto reopened = UserDefaults::standard();
  EXPECT_EQ(reopened->stringForKey("who"), "standard");
  EXPECT_EQ(reopened->integerForKey("n"), -7);
  EXPECT_EQ(reopened->objectForKey("nested")["when"], Value(Date{1600000000}));
  EXPECT_EQ(UserDefaults("com.example.suite").stringForKey("who"), "suite");
  EXPECT_TRUE(UserDefaults("com.example.suite").boolForKey("flag"));

  // The script compares whole dictionaries, so a stray key fails it as surely as a missing one.
  // 1600000000 seconds after the start of 1970 is 2020-09-13 12:26:40 UTC.
  auto r = testing::runPython(R"(
import plistlib, sys, datetime, os
prefs = sys.argv[1]
std = plistlib.load(open(os.path.join(prefs, "com.example.morvi.plist"), "rb"))
assert std == {"who": "standard", "n": -7,
               "nested": {"when": datetime.datetime(2020, 9, 13, 12, 26, 40), "blob": b"\x09\x08"}}, std
suite = plistlib.load(open(os.path.join(prefs, "com.example.suite.plist"), "rb"))
assert suite == {"who": "suite", "flag": True}, suite
print(oct(os.stat(os.path.join(prefs, "com.example.suite.plist")).st_mode & 0o777))
)",
                              {Container::preferences()});
  // A failed assert ends the script before it prints, so this single comparison covers both files'
  // contents as well as the mode, which is read and write for the owner alone.
  EXPECT_EQ(r.out, "0o600\n");
}

TEST_F(UserDefaultsTest, ReadsFilesOtherWritersMade) {
  auto defaults = UserDefaults::standard();
  // Puts a key both in memory and on disk, so that its absence later proves the reload.
  defaults->setObject(Value(1), "old");
  auto r = testing::runPython(
      R"(
import plistlib, sys
for path, fmt in ((sys.argv[1], plistlib.FMT_XML), (sys.argv[2], plistlib.FMT_BINARY)):
    with open(path, "wb") as f:
        plistlib.dump({"greeting": "hi", "count": 2**64 - 1, "ratio": 0.25, "on": True}, f, fmt=fmt)
print("ok")
)",
      {UserDefaults::pathForDomain("com.example.morvi"), UserDefaults::pathForDomain("xml.suite")});
  // Stops here if the files were not written, as the reads below would then say nothing about
  // parsing.
  ASSERT_EQ(r.out, "ok\n");
  // synchronize() picks up what another writer put on disk.
  EXPECT_TRUE(defaults->synchronize());
  // The reload replaces what was in memory instead of merging into it: the other writer's file has
  // no such key.
  EXPECT_TRUE(defaults->objectForKey("old").isNull());
  // Covers both formats: the standard domain's file was written as XML and is reloaded by
  // synchronize(), while xml.suite, despite its name, holds the binary format and is first opened
  // here.
  for (const UserDefaults& d : {*defaults, UserDefaults("xml.suite")}) {
    EXPECT_EQ(d.stringForKey("greeting"), "hi");
    // 2**64 - 1 does not fit a signed 64-bit integer, so this fails if the reader goes through
    // int64_t or double.
    EXPECT_EQ(d.objectForKey("count"), Value(18446744073709551615ULL));
    EXPECT_DOUBLE_EQ(d.doubleForKey("ratio"), 0.25);
    EXPECT_TRUE(d.boolForKey("on"));
  }
}

TEST_F(UserDefaultsTest, RegistrationTypedGettersAndDomains) {
  UserDefaults d("com.example.typed");
  // Registered values are fallbacks, consulted when the domain itself has no value for the key.
  // The string "YES" reads as true through the typed getter.
  d.registerDefaults({{"level", 3}, {"name", "fallback"}, {"on", "YES"}});
  EXPECT_EQ(d.integerForKey("level"), 3);
  EXPECT_TRUE(d.boolForKey("on"));
  // The stored string now hides the registered 3, and integerForKey() parses it to 12 while
  // stringForKey() still gives the text.
  d.setObject(Value("12"), "level");
  EXPECT_EQ(d.integerForKey("level"), 12);
  EXPECT_EQ(d.stringForKey("level"), "12");
  d.setDouble(2.5, "ratio");
  EXPECT_EQ(d.stringForKey("ratio"), "2.5");
  // A number converts to a string but not to data or an array; those getters answer nullopt
  // instead of a made-up value.
  EXPECT_EQ(d.dataForKey("ratio"), std::nullopt);
  EXPECT_EQ(d.arrayForKey("ratio"), std::nullopt);
  EXPECT_EQ(d.stringForKey("absent"), std::nullopt);
  // The integer getter has no way to say "absent": a missing key reads the same as a stored 0.
  EXPECT_EQ(d.integerForKey("absent"), 0);

  // The representation merges both layers: "level" comes from the stored value, which wins over
  // the registered one, and "name" from the registration.
  Dictionary rep = d.dictionaryRepresentation();
  EXPECT_EQ(rep.at("level"), Value("12"));
  EXPECT_EQ(rep.at("name"), Value("fallback"));
  // Registered values are not persisted.
  EXPECT_EQ(d.persistentDomainForName("com.example.typed"),
            (Dictionary{{"level", "12"}, {"ratio", 2.5}}));

  d.setObject(Value(), "level");  // null removes
  // With the stored "12" gone the registered 3 shows through again, not the 0 of an absent key.
  EXPECT_EQ(d.integerForKey("level"), 3);

  // Null has no property-list form, even inside an array, so the setter throws and leaves the key
  // unset. A top-level null is different: it means removal, as above.
  EXPECT_THROW(d.setObject(Value(Array{nullptr}), "bad"), Exception);
  EXPECT_TRUE(d.objectForKey("bad").isNull());

  // Replaces the whole domain rather than adding to it, which is why "ratio" disappears.
  d.setPersistentDomain({{"only", 1}}, "com.example.typed");
  EXPECT_TRUE(d.objectForKey("ratio").isNull());
  EXPECT_EQ(d.integerForKey("only"), 1);
  // Removing a domain clears it in memory and deletes its file too, instead of leaving an empty
  // one behind.
  d.removePersistentDomainForName("com.example.typed");
  EXPECT_TRUE(d.objectForKey("only").isNull());
  EXPECT_FALSE(FileManager::exists(UserDefaults::pathForDomain("com.example.typed")));
}

TEST_F(UserDefaultsTest, SuiteNamesStayInsidePreferences) {
  UserDefaults evil("../../escape");
  evil.setBool(true, "x");
  std::string path = UserDefaults::pathForDomain("../../escape");
  // rfind() with position 0 is a prefix test. Together with the next check, which finds no further
  // slash, it shows the whole suite name became one file name directly inside the preferences
  // folder.
  EXPECT_EQ(path.rfind(Container::preferences() + "/", 0), 0u) << path;
  EXPECT_EQ(path.find('/', Container::preferences().size() + 1), std::string::npos) << path;
  EXPECT_TRUE(FileManager::exists(path));
  // Two levels up from Library/Preferences is the root, so this is where the name would have led
  // if it were used as a relative path.
  EXPECT_FALSE(FileManager::exists(root_ + "/escape.plist"));
}

TEST_F(UserDefaultsTest, NewContainerRootIsReadAfresh) {
  // The same domain name is used under two roots, with 1 stored in the first and 2 in the second.
  // Going back to the first must give 1, so neither cached values nor writes may cross from one
  // root to the other.
  UserDefaults("s").setInteger(1, "k");
  Container::useTemporaryRoot();
  EXPECT_TRUE(UserDefaults("s").objectForKey("k").isNull());
  UserDefaults("s").setInteger(2, "k");
  Container::setRoot(root_);
  EXPECT_EQ(UserDefaults("s").integerForKey("k"), 1);
}

// A container whose Library is a plain file takes no preferences: the
// failure is said on standard error once (not on every change), each
// change is undone, and synchronize() answers false. Once the folder can
// be made, the next change is written.
TEST_F(UserDefaultsTest, AFailingSaveIsReportedOnce) {
  // With a plain file in place of the Library folder, the Preferences folder below it cannot be
  // created, so each save fails.
  std::filesystem::remove_all(root_ + "/Library");
  ASSERT_TRUE(FileManager::writeAtomically(root_ + "/Library", std::string_view("x")));
  Container::setRoot(root_);
  auto defaults = UserDefaults::standard();
  ::testing::internal::CaptureStderr();
  defaults->setObject(Value("Bike"), "name");
  defaults->setInteger(3, "delay");
  EXPECT_FALSE(defaults->synchronize());
  // Three saves were attempted by now, two from the setters and one from synchronize(), yet a
  // single newline is expected below.
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("UserDefaults: cannot save " + root_ + "/Library/Preferences/", 0), 0u)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(defaults->stringForKey("name"), std::nullopt) << "a change not written is undone";
  EXPECT_EQ(defaults->integerForKey("delay"), 0);

  // Clears the obstacle without resetting the store, so the same object has to recover and create
  // the folders on its next write.
  std::filesystem::remove(root_ + "/Library");
  UserDefaults::Batch batch;
  batch.setObject(Value("Bike"), "name");
  EXPECT_TRUE(defaults->apply(batch));
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_EQ(defaults->stringForKey("name"), "Bike");
  UserDefaults::resetAll();  // as a new process would
  EXPECT_EQ(UserDefaults::standard()->stringForKey("name"), "Bike");
}

// The line names the file, and the reason that quotes it, as valid text: a
// stray byte of the container's name is escaped.
TEST_F(UserDefaultsTest, AFailingSaveNamesItsFileAsValidText) {
  // The byte 0xff cannot occur in valid UTF-8, yet it is allowed in a POSIX file name.
  const std::string odd = root_ + "/odd\xff";
  ASSERT_TRUE(FileManager::createDirectories(odd));
  ASSERT_TRUE(FileManager::writeAtomically(odd + "/Library", std::string_view("x")));
  Container::setRoot(odd);
  auto defaults = UserDefaults::standard();
  ::testing::internal::CaptureStderr();
  defaults->setInteger(3, "delay");
  EXPECT_FALSE(defaults->synchronize());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The doubled backslash makes this the four visible characters \xff, not the byte itself.
  const std::string shown = root_ + "/odd\\xff/Library/Preferences/";
  EXPECT_EQ(said.rfind("UserDefaults: cannot save " + shown, 0), 0u) << said;
  const std::string library = root_ + "/odd\\xff/Library";
  // First and last occurrence differ only if the text appears at least twice: once in the file's
  // path and once in the reason.
  EXPECT_NE(said.find(library), said.rfind(library)) << "in the reason too: " << said;
  EXPECT_EQ(said.find('\xff'), std::string::npos) << said;
}

// A batch's changes apply in their order and reach the file in one write,
// judged by Python's plistlib; a value that is not a property-list value
// is refused as it is added, before anything of the batch applies.
TEST_F(UserDefaultsTest, ABatchAppliesInOrderAndIsWrittenAsOne) {
  auto defaults = UserDefaults::standard();
  defaults->setObject(Value("old"), "c");
  defaults->setInteger(1, "kept");
  // Order decides the outcome for repeated keys: "d" is set and then removed, so it ends absent,
  // while "e" is removed and then set, so it stays.
  UserDefaults::Batch batch;
  batch.setObject(Value("A"), "a");
  batch.setInteger(2, "b");
  batch.removeObjectForKey("c");
  batch.setObject(Value("gone"), "d");
  batch.removeObjectForKey("d");
  batch.removeObjectForKey("e");
  batch.setObject(Value(Array{Value("x"), Value(3)}), "e");
  batch.setObject(Value(), "kept-too");  // Null removes (nothing there)
  EXPECT_THROW(batch.setObject(Value(Array{nullptr}), "bad"), Exception);
  // Each accepted call counts, removals and repeated keys included. The refused one adds nothing,
  // so the batch is still usable after the exception.
  EXPECT_EQ(batch.size(), 8u);
  EXPECT_TRUE(defaults->apply(batch));

  auto r = testing::runPython(R"(
import plistlib, sys
print(sorted(plistlib.load(open(sys.argv[1], "rb")).items()))
)",
                              {UserDefaults::pathForDomain("com.example.morvi")});
  // "kept" was stored before the batch and is not named in it, so it must survive: a batch changes
  // keys, it does not replace the domain.
  EXPECT_EQ(r.out, "[('a', 'A'), ('b', 2), ('e', ['x', 3]), ('kept', 1)]\n");
  EXPECT_TRUE(defaults->objectForKey("bad").isNull());
  // An empty batch counts as success.
  EXPECT_TRUE(defaults->apply(UserDefaults::Batch()));
}

// A batch whose write fails (the file size limit of the process, in a
// child) is answered false and undone in memory; the file keeps what it
// held, and no temporary stays beside it.
TEST_F(UserDefaultsTest, ABatchThatCannotBeWrittenIsUndone) {
  auto defaults = UserDefaults::standard();
  defaults->setObject(Value("before"), "who");
  const std::string path = UserDefaults::pathForDomain("com.example.morvi");
  // The size limit holds for a whole process and, once the hard limit is lowered, an unprivileged
  // one cannot raise it again, so only a child takes it on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, since expectations failing in its copy of the test
  // would not reach the parent. Ignoring SIGXFSZ turns an oversized write into an error return; by
  // default the signal would kill the process.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // 200 bytes is less than the 400-character value alone, so the batch cannot fit whatever the
    // format's overhead.
    limit.rlim_cur = limit.rlim_max = 200;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    UserDefaults::Batch batch;
    batch.setObject(Value("after"), "who");
    batch.setObject(Value(std::string(400, 'v')), "big");
    const bool saved = defaults->apply(batch);
    // Both keys must be rolled back: the replaced "who" to its earlier value and the new "big" to
    // absent.
    const bool undone = defaults->stringForKey("who") == std::optional<std::string>("before") &&
                        defaults->objectForKey("big").isNull() && !defaults->synchronize();
    ::_exit(saved ? 1 : undone ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported saved; 2: not undone";
  auto r = testing::runPython(R"(
import plistlib, sys, os
print(plistlib.load(open(sys.argv[1], "rb")))
print(sorted(os.listdir(os.path.dirname(sys.argv[1]))))
)",
                              {path});
  // The folder listing has one entry, so a leftover temporary file would show up here.
  EXPECT_EQ(r.out, "{'who': 'before'}\n['com.example.morvi.plist']\n");
}

// Four threads, each with its own object on one domain, write 25 distinct keys apiece. An update
// built on stale contents would drop another thread's key and leave fewer than 100.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      UserDefaults d("concurrent");
      for (int i = 0; i < 25; ++i)
        d.setInteger(i, "t" + std::to_string(t) + "_" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // Forces the count below to come from the file rather than from memory.
  UserDefaults::resetAll();
  EXPECT_EQ(UserDefaults("concurrent").dictionaryRepresentation().size(), 100u);
}

}  // namespace
}  // namespace os
