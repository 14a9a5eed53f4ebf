// Files of the app's own whose names come near the file system's limit on
// one entry's name (255 bytes): each is saved, read back and removed, and
// what a kill leaves of it (a write's temporary, a removal's hidden name,
// both made of the name, shortened where the whole would not fit) is taken
// away at the next claim, through the user defaults (a suite's file) and
// through a held folder's writer and the path forms. A leftover of another
// name that shares the whole start of the name is never taken for its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os/foundation/Container.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/UserDefaults.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace os {
namespace long_names {

namespace fs = std::filesystem;

// The lengths in bytes of the names tried: one whose every form fits, ones
// whose hidden removal name alone passes the limit (237 to 243), and ones
// whose temporary passes it too, up to the limit itself.
const std::vector<size_t> kLengths = {200, 237, 243, 250, 255};

// The start every name of `length` bytes has: what a kill seam looks for.
std::string tagFor(size_t length) {
  return "long-" + std::to_string(length) + "-";
}

// A name of exactly `length` bytes: the tag, two-byte characters (so a name
// cut short may fall inside one), then `end`.
std::string nameOf(size_t length, const std::string& end = "") {
  std::string name = tagFor(length);
  while (name.size() + 2 + end.size() <= length) name += "\xc3\xb6";  // ö
  while (name.size() + end.size() < length) name += 'x';
  return name + end;
}

// The same name with its last two-byte character before `end` changed:
// another name of the same length and the same start.
std::string siblingOf(const std::string& name, const std::string& end = "") {
  std::string sibling = name;
  const size_t at = sibling.rfind("\xc3\xb6", sibling.size() - end.size());
  sibling.replace(at, 2, "\xc3\xa4");  // ä
  return sibling;
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `act` in a child with the kill seam set to `at`: the child must die
// of SIGKILL there, as a phone ends an app. Its standard error is dropped
// (a start's lines are no matter here).
::testing::AssertionResult killedAt(const std::string& at, const std::function<void()>& act) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, 2);
    ::setenv("MORVI_TEST_KILL_AT", at.c_str(), 1);
    act();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child)
    return ::testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not killed at " << at << ": status " << status;
}

// The one entry of `names` other than `except`, or "" when there is not
// exactly one.
std::string theOtherOf(const std::vector<std::string>& names, const std::string& except) {
  std::vector<std::string> others;
  for (const std::string& name : names)
    if (name != except) others.push_back(name);
  return others.size() == 1 ? others[0] : "";
}

class LongNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string() + "/container";
    Container::setRoot(root_);
    UserDefaults::resetAll();
    prefs_ = Container::preferences();
  }
  void TearDown() override { UserDefaults::resetAll(); }

  // What standard error got while `act` ran, line by line.
  std::vector<std::string> linesOf(const std::function<void()>& act) {
    morvi_test::StderrCapture capture(dir_.path().string() + "/stderr");
    act();
    return capture.lines();
  }

  morvi_test::ScopedTempDir dir_{"long-names"};
  std::string root_;
  std::string prefs_;
};

// A suite whose file's name is each length: saved and read back by the
// next start, a write and a removal each stopped by a kill and what they
// left taken away by the next start in one line, and the suite removed. A
// stopped removal of another suite whose name shares the whole start is
// left for that suite's own start.
TEST_F(LongNamesTest, ASuiteWhoseFileNameNearsTheLimitIsSavedRemovedAndTidied) {
  for (const size_t length : kLengths) {
    const std::string file = nameOf(length, ".plist");
    const std::string suite = file.substr(0, file.size() - 6);
    const std::string sibling = siblingOf(file, ".plist").substr(0, file.size() - 6);
    SCOPED_TRACE(std::to_string(length) + " bytes: " + file);
    ASSERT_EQ(file.size(), length);
    const std::string tookAwayOne =
        "UserDefaults: took away 1 file a stopped write or removal left in " + prefs_;

    std::vector<std::string> lines =
        linesOf([&] { UserDefaults(suite).setObject(Value("first"), "key"); });
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    ASSERT_EQ(entriesOf(prefs_), std::vector<std::string>{file});
    UserDefaults::resetAll();  // the next start
    EXPECT_EQ(UserDefaults(suite).stringForKey("key"), "first");

    // A write stopped between its temporary and its rename.
    ASSERT_TRUE(killedAt("atomic-write:" + tagFor(length), [&] {
      UserDefaults::resetAll();
      UserDefaults(suite).setObject(Value("second"), "key");
    }));
    const std::string temporary = theOtherOf(entriesOf(prefs_), file);
    EXPECT_NE(temporary.find(".tmp."), std::string::npos)
        << ::testing::PrintToString(entriesOf(prefs_));
    EXPECT_TRUE(leftoverOf(temporary).has_value()) << temporary;
    std::optional<std::string> read;
    lines = linesOf([&] {
      UserDefaults::resetAll();
      read = UserDefaults(suite).stringForKey("key");
    });
    EXPECT_EQ(read, "first");
    EXPECT_EQ(lines, std::vector<std::string>{tookAwayOne});
    EXPECT_EQ(entriesOf(prefs_), std::vector<std::string>{file});

    // A removal stopped once the file had its hidden name, and another
    // suite's, of the same length and start.
    ASSERT_TRUE(killedAt("removal:" + tagFor(length) + ":1", [&] {
      UserDefaults::resetAll();
      UserDefaults(suite).removePersistentDomainForName(suite);
    }));
    const std::vector<std::string> hidden = entriesOf(prefs_);
    ASSERT_EQ(hidden.size(), 1u) << ::testing::PrintToString(hidden);
    EXPECT_NE(hidden[0].find(".removing."), std::string::npos) << hidden[0];
    EXPECT_TRUE(leftoverOf(hidden[0]).has_value()) << hidden[0];
    UserDefaults::resetAll();
    linesOf([&] { UserDefaults(sibling).setObject(Value("other"), "key"); });
    ASSERT_TRUE(killedAt("removal:" + tagFor(length) + ":1", [&] {
      UserDefaults::resetAll();
      UserDefaults(sibling).removePersistentDomainForName(sibling);
    }));
    const std::string siblings = theOtherOf(entriesOf(prefs_), hidden[0]);
    ASSERT_FALSE(siblings.empty()) << ::testing::PrintToString(entriesOf(prefs_));
    lines = linesOf([&] {
      UserDefaults::resetAll();
      read = UserDefaults(suite).stringForKey("key");
    });
    EXPECT_EQ(read, std::nullopt);
    EXPECT_EQ(lines, std::vector<std::string>{tookAwayOne});
    EXPECT_EQ(entriesOf(prefs_), std::vector<std::string>{siblings});
    lines = linesOf([&] { read = UserDefaults(sibling).stringForKey("key"); });
    EXPECT_EQ(read, std::nullopt);
    EXPECT_EQ(lines, std::vector<std::string>{tookAwayOne});
    EXPECT_TRUE(entriesOf(prefs_).empty()) << ::testing::PrintToString(entriesOf(prefs_));

    // Saved again and removed whole.
    lines = linesOf([&] {
      UserDefaults(suite).setObject(Value("third"), "key");
      UserDefaults(suite).removePersistentDomainForName(suite);
    });
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(entriesOf(prefs_).empty()) << ::testing::PrintToString(entriesOf(prefs_));
    UserDefaults::resetAll();
    EXPECT_EQ(UserDefaults(suite).stringForKey("key"), std::nullopt);
  }
}

// The same through a held folder's writer and through the path forms: a
// file of each length written, rewritten, read back and removed; a kill in
// each window leaves one entry, and the next claim takes both away.
TEST_F(LongNamesTest, AHeldFolderOrPathWriterSavesRemovesAndTidiesEveryLength) {
  const std::string folder = root_ + "/Library/Long";
  struct Writer {
    const char* what;
    std::function<bool(const HeldFolder&, const std::string&, const std::string&, ErrorPtr*)> write;
    std::function<bool(const HeldFolder&, const std::string&, ErrorPtr*)> remove;
  };
  const std::vector<Writer> writers = {
      {"held folder",
       [](const HeldFolder& held, const std::string& name, const std::string& bytes,
          ErrorPtr* error) { return held.writeFileAtomically(name, bytes, error); },
       [](const HeldFolder& held, const std::string& name, ErrorPtr* error) {
         return held.removeOwnFile(name, NotOursThere::Leave, nullptr, error);
       }},
      {"path",
       [](const HeldFolder& held, const std::string& name, const std::string& bytes,
          ErrorPtr* error) { return writeOwnFileAtomically(held.pathOf(name), bytes, error); },
       [](const HeldFolder& held, const std::string& name, ErrorPtr* error) {
         return removeOwnFile(held.pathOf(name), NotOursThere::MoveAside, nullptr, error);
       }},
  };
  ErrorPtr error;
  auto held = HeldFolder::make(folder, nullptr, &error);
  ASSERT_TRUE(held) << (error ? error->localizedDescription() : "");
  for (const Writer& writer : writers) {
    for (const size_t length : kLengths) {
      const std::string name = nameOf(length);
      SCOPED_TRACE(std::string(writer.what) + ", " + std::to_string(length) + " bytes: " + name);
      ASSERT_EQ(name.size(), length);
      auto describe = [&] { return error ? error->localizedDescription() : std::string(); };

      EXPECT_TRUE(writer.write(*held, name, "first", &error)) << describe();
      EXPECT_TRUE(writer.write(*held, name, "second", &error)) << describe();
      const Found<Data> bytes = held->readFile(name, 64);
      ASSERT_TRUE(bytes.isHere()) << bytes.reason();
      EXPECT_EQ(*bytes, Data({'s', 'e', 'c', 'o', 'n', 'd'}));
      EXPECT_EQ(entriesOf(folder), std::vector<std::string>{name});

      ASSERT_TRUE(killedAt("atomic-write:" + tagFor(length),
                           [&] { writer.write(*held, name, "third", nullptr); }));
      ASSERT_TRUE(killedAt("removal:" + tagFor(length) + ":1",
                           [&] { writer.remove(*held, name, nullptr); }));
      const std::vector<std::string> left = entriesOf(folder);
      ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
      for (const std::string& entry : left) {
        const std::optional<std::string> of = leftoverOf(entry);
        ASSERT_TRUE(of) << entry;
        EXPECT_TRUE(isLeftoverFor(*of, name)) << entry;
        EXPECT_FALSE(isLeftoverFor(*of, siblingOf(name))) << entry;
      }

      const Leftovers taken = held->takeAwayLeftovers();
      EXPECT_EQ(taken.takenAway, 2u) << taken.line(folder);
      EXPECT_TRUE(taken.failed.empty()) << taken.line(folder);
      EXPECT_TRUE(taken.notOurs.empty()) << taken.line(folder);
      EXPECT_TRUE(entriesOf(folder).empty()) << ::testing::PrintToString(entriesOf(folder));

      EXPECT_TRUE(writer.write(*held, name, "fourth", &error)) << describe();
      EXPECT_TRUE(writer.remove(*held, name, &error)) << describe();
      EXPECT_TRUE(entriesOf(folder).empty()) << ::testing::PrintToString(entriesOf(folder));
    }
  }
}

// A shortened leftover name is its own name's only: a change anywhere in
// it, or another name of the same start, and it is no longer.
TEST_F(LongNamesTest, AShortenedLeftoverNameIsItsOwnNamesAndNoOthers) {
  const std::string folder = root_ + "/Library/Long";
  auto held = HeldFolder::make(folder, nullptr);
  ASSERT_TRUE(held);
  const std::string name = nameOf(255);
  ASSERT_TRUE(killedAt("atomic-write:" + tagFor(255),
                       [&] { held->writeFileAtomically(name, "cut short"); }));
  const std::vector<std::string> left = entriesOf(folder);
  ASSERT_EQ(left.size(), 1u);
  const std::optional<std::string> of = leftoverOf(left[0]);
  ASSERT_TRUE(of) << left[0];
  // Its start is the name's, cut between two characters.
  const size_t tilde = of->rfind('~');
  ASSERT_NE(tilde, std::string::npos) << *of;
  EXPECT_LT(of->size(), name.size());
  EXPECT_EQ(name.compare(0, tilde, *of, 0, tilde), 0) << *of;
  EXPECT_NE(static_cast<unsigned char>(name[tilde]) & 0xC0, 0x80) << *of;

  std::string digestChanged = *of;
  digestChanged.back() = digestChanged.back() == '0' ? '1' : '0';
  std::string startChanged = *of;
  startChanged[tagFor(255).size()] = 'y';
  struct Case {
    std::string leftFor;
    std::string name;
    bool is;
  };
  const std::vector<Case> cases = {
      {*of, name, true},
      {name, name, true},                          // a form that fit: the name itself
      {*of, siblingOf(name), false},               // the same start, another end
      {digestChanged, name, false},                // another digest
      {startChanged, name, false},                 // another start
      {*of, name.substr(0, tilde), false},         // the start alone
      {*of, name + "x", false},                    // a longer name of the same start
      {of->substr(0, tilde), name, false},         // no digest
      {*of + "0", name, false},                    // a digest too long
      {"~" + of->substr(tilde + 1), name, false},  // no start: never made so
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLeftoverFor(c.leftFor, c.name), c.is) << c.leftFor << " for " << c.name;
  }
}

}  // namespace long_names
}  // namespace os
