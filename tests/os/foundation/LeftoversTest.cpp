/*
 * Checks how a leftover of an interrupted write or removal is recognised by its name and then
 * cleared from a folder. One test feeds names to leftoverOf and compares the entry each belongs
 * to. The fixture gives the other tests a temporary root with a folder to tidy and one outside it,
 * and they inspect the folder through a held handle, path reads and lstat. The kill test forks
 * children that die partway, so that only what they did on disk remains for the parent to examine
 * and take away.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace os {
namespace {

TEST(LeftoverOfTest, NamesTheEntryAStoppedWriteOrRemovalWasFor) {
  struct Case {
    const char* entry;
    const char* of;  // nullptr: no leftover name
  };
  // Each wrapper is one leading dot plus one marker with its tail, and wrappers nest.
  // "..keychain.key.tmp.a0b1c2.removing.0123abcd" loses its outer dot and removal tail, giving
  // ".keychain.key.tmp.a0b1c2", which then gives "keychain.key". In ".a.tmp.b.tmp.a0b1c2" only the
  // last marker counts, so the entry keeps its own ".tmp.".
  const std::vector<Case> cases = {
      {".net.morvi.alarm.plist.tmp.a0b1c2", "net.morvi.alarm.plist"},
      {".keychain.sealed.tmp.XyZ019", "keychain.sealed"},  // mkstemp's tail
      {".reserve.removing.0123abcd", "reserve"},
      {".reserve.removing.4242-1765900000", "reserve"},  // no random bytes: pid and time
      {"..keychain.key.tmp.a0b1c2.removing.0123abcd", "keychain.key"},
      {".a.tmp.b.tmp.a0b1c2", "a.tmp.b"},
      // Killed again and again while the same leftover was taken away.
      {"....reserve.removing.aaaaaaaa.removing.bbbbbbbb.removing.cccccccc.removing.dddddddd",
       "reserve"},
      {"keychain.sealed.tmp.a0b1c2", nullptr},  // not hidden
      {".keychain.sealed.tmp.a0b1", nullptr},   // tail too short
      {".keychain.sealed.tmp.a0b1c2d", nullptr},
      {".keychain.sealed.tmp.a0b1c!", nullptr},
      {".tmp.a0b1c2", nullptr},  // no entry it was for
      {"..tmp.a0b1c2", nullptr},
      {".x.removing.", nullptr},
      {".x.moved-aside", nullptr},
      {".morvi-write-check", nullptr},
      {"000005.ldb", nullptr},
      {"...", nullptr},
  };
  for (const Case& c : cases) {
    const auto of = leftoverOf(c.entry);
    if (c.of == nullptr) {
      // The fallback text is only for the failure message: it shows which entry was wrongly found.
      EXPECT_FALSE(of.has_value()) << c.entry << " -> " << of.value_or("");
    } else {
      EXPECT_EQ(of.value_or("<none>"), c.of) << c.entry;
    }
  }
}

// The note in outside_ is the target for links planted in own_, so a tidy that reached through a
// link would show up as a changed note or link count.
class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Container::useTemporaryRoot();
    own_ = root_ + "/own";
    outside_ = root_ + "/outside";
    ASSERT_TRUE(FileManager::createDirectories(own_));
    ASSERT_TRUE(FileManager::createDirectories(outside_));
    write(outside_ + "/note", "the user's note");
  }
  // gtest's ASSERT macros need a void function, and a failure here returns from this helper alone,
  // not from the test that called it.
  static void write(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  static std::string read(const std::string& path) {
    auto bytes = FileManager::readFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<gone>";
  }
  // lstat looks at the entry itself, so a symbolic link counts as present whatever has become of
  // its target.
  bool there(const std::string& name) const {
    struct stat st;
    return ::lstat((own_ + "/" + name).c_str(), &st) == 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // A folder or a listing that fails shows as such, never as no entries.
    auto held = HeldFolder::open(own_);
    if (!held.isHere()) return {"<not opened: " + held.reason() + ">"};
    auto entries = held->list();
    if (!entries.isHere()) return {"<not listed: " + entries.reason() + ">"};
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
  std::string root_, own_, outside_;
};

TEST_F(LeftoversTest, TakesAwayItsOwnAndNamesTheRestLeavingAllElseAsItIs) {
  write(own_ + "/prefs.plist", "current");
  write(own_ + "/.prefs.plist.tmp.a0b1c2", "half-written");
  write(own_ + "/.prefs.plist.removing.0123abcd", "old");
  write(own_ + "/..prefs.plist.tmp.zz9zz9.removing.abcd0123", "older");
  write(own_ + "/.other.tmp.a0b1c2", "another component's");
  // This link and the three entries after it have well-formed leftover names for prefs.plist, with
  // tails of six or eight characters. Only their kind or link count can keep them from being taken
  // away.
  ASSERT_EQ(::symlink((outside_ + "/note").c_str(), (own_ + "/.prefs.plist.tmp.link00").c_str()),
            0);
  ASSERT_EQ(
      ::link((outside_ + "/note").c_str(), (own_ + "/.prefs.plist.removing.hard0000").c_str()), 0);
  ASSERT_EQ(::mkfifo((own_ + "/.prefs.plist.tmp.fifo00").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((own_ + "/.prefs.plist.removing.folder00").c_str(), 0700), 0);

  auto held = HeldFolder::open(own_);
  ASSERT_TRUE(held.isHere()) << held.reason();
  // The predicate receives the entry a leftover was for, not its name on disk, so one comparison
  // covers the doubly wrapped name too.
  const Leftovers left =
      held->takeAwayLeftovers([](const std::string& name) { return name == "prefs.plist"; });

  EXPECT_EQ(left.takenAway, 3u);
  EXPECT_TRUE(left.failed.empty());
  // The four are the symbolic link, the hard link, the FIFO and the folder. The leftover of
  // ".other" appears in no count, because the predicate turned it down.
  ASSERT_EQ(left.notOurs.size(), 4u);
  EXPECT_FALSE(there(".prefs.plist.tmp.a0b1c2"));
  EXPECT_FALSE(there(".prefs.plist.removing.0123abcd"));
  EXPECT_FALSE(there("..prefs.plist.tmp.zz9zz9.removing.abcd0123"));
  // What is not this component's, or not a file of the app's own, stays.
  EXPECT_EQ(read(own_ + "/prefs.plist"), "current");
  EXPECT_EQ(read(own_ + "/.other.tmp.a0b1c2"), "another component's");
  for (const char* name : {".prefs.plist.tmp.link00", ".prefs.plist.removing.hard0000",
                           ".prefs.plist.tmp.fifo00", ".prefs.plist.removing.folder00"}) {
    EXPECT_TRUE(there(name)) << name;
  }
  EXPECT_EQ(read(outside_ + "/note"), "the user's note");
  struct stat st;
  ASSERT_EQ(::stat((outside_ + "/note").c_str(), &st), 0);
  // Two links are the note's own name and the hard link in own_; a symbolic link adds none. A
  // count of 1 would mean the hard link had been removed.
  EXPECT_EQ(st.st_nlink, 2u);

  const std::string line = left.line(own_);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("took away 3 files a stopped write or removal left in " + own_),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(own_ + "/.prefs.plist.tmp.link00 is a symbolic link, not a file of the "
                             "app's own: left as it is"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(".prefs.plist.removing.hard0000 is a file with 2 links"), std::string::npos);
  EXPECT_NE(line.find(".prefs.plist.tmp.fifo00 is a FIFO"), std::string::npos) << line;
  EXPECT_NE(line.find(".prefs.plist.removing.folder00 is a folder"), std::string::npos) << line;

  // Once taken away, nothing is left to say.
  const Leftovers again =
      held->takeAwayLeftovers([](const std::string& name) { return name == "prefs.plist"; });
  // The four foreign entries are still there, so the second line is checked only for lacking "took
  // away"; a default-made Leftovers is what must give an empty line.
  EXPECT_EQ(again.takenAway, 0u);
  EXPECT_EQ(again.line(own_).find("took away"), std::string::npos);
  EXPECT_TRUE(Leftovers{}.line(own_).empty());
}

// A child that dies in the window a kill test names: the seam kills it with
// SIGKILL, as a phone ends an app.
int runKilledAt(const char* window, const std::function<void()>& act) {
  ::setenv("MORVI_TEST_KILL_AT", window, 1);
  // The variable is set before the fork so that the child inherits it, and unset in the parent
  // afterwards so that the parent's own writes and removals run to the end.
  const pid_t child = ::fork();
  if (child == 0) {
    // If act returns, the window was never reached: _exit(0) ends the child without running the
    // parent's exit handlers or remaining tests, and the caller gets -1 instead of SIGKILL.
    act();
    ::_exit(0);
  }
  ::unsetenv("MORVI_TEST_KILL_AT");
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(LeftoversTest, WhatKillsInEitherWindowLeaveNeverPilesUp) {
  auto held = HeldFolder::open(own_);
  ASSERT_TRUE(held.isHere()) << held.reason();
  ASSERT_TRUE(held->writeFileAtomically("state", "before"));
  for (int round = 0; round < 30; ++round) {
    const std::string next = "after " + std::to_string(round);
    // The child works on the folder handle inherited through fork. The parent then repeats the
    // write to completion, which is why round 1 expects "after 0" after its kill.
    ASSERT_EQ(runKilledAt("atomic-write:state", [&] { held->writeFileAtomically("state", next); }),
              SIGKILL);
    // Killed before the rename: the file is still what it was.
    EXPECT_EQ(read(own_ + "/state"), round == 0 ? "before" : "after " + std::to_string(round - 1));
    ASSERT_TRUE(held->writeFileAtomically("state", next));
    ASSERT_TRUE(held->writeFileAtomically("gone", "to be removed"));
    ASSERT_EQ(
        runKilledAt("removal:gone:1", [&] { held->removeOwnFile("gone", NotOursThere::Leave); }),
        SIGKILL);
    // The name is already free although the removal never finished: the file sits under its hidden
    // name, which is the round's second leftover.
    EXPECT_FALSE(there("gone"));
  }
  EXPECT_EQ(names().size(), 61u);  // the file and two leftovers a round

  // With no predicate, leftovers of every entry are claimed: 30 temporaries of "state" and 30
  // hidden files of "gone", 60 in all.
  const Leftovers left = held->takeAwayLeftovers();
  EXPECT_EQ(left.takenAway, 60u);
  EXPECT_TRUE(left.notOurs.empty());
  EXPECT_EQ(names(), std::vector<std::string>{"state"});
  EXPECT_EQ(read(own_ + "/state"), "after 29");

  // Kills while a leftover itself is taken away, again and again: it is
  // hidden under a name made of the entry it was left for, never a longer
  // one, and the next claim takes it away.
  ASSERT_TRUE(held->writeFileAtomically(".state.tmp.a0b1c2", "half"));
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(runKilledAt("removal", [&] { (void)held->takeAwayLeftovers(); }), SIGKILL);
    const auto now = names();
    // Each killed pass renames the one leftover instead of adding another, so the count stays at
    // two: "state" and the hidden file.
    ASSERT_EQ(now.size(), 2u);
    // The index relies on the listing giving the hidden name first, since names() does not sort.
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(now[0].rfind(".state.removing.", 0), 0u) << now[0];
    // The prefix is 16 characters and the tail at most 8, so the name stays within 24 even after
    // ten kills; wrapping the previous name each time would exceed that.
    EXPECT_LE(now[0].size(), std::string(".state.removing.").size() + 8) << now[0];
  }
  EXPECT_EQ(held->takeAwayLeftovers().takenAway, 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"state"});
}

}  // namespace
}  // namespace os
