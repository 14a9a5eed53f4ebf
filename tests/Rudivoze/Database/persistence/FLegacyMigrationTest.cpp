// The old single-file cache's pending writes moved into the current cache:
// the archived records read back, every write under its id, the log lines,
// the old folder removed only when everything is stored; and the cache
// folder's backup flag.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FileFlags.h"

namespace {

using morvi_test::LegacyEntry;
using LogLines = morvi_test::DatabaseLogLines;

constexpr const char* kHost = "legacy.db.test";
constexpr const char* kNs = "legacy-ns";

std::string exported(const FWriteRecordPtr& write) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  options.sortedKeys = true;
  return os::JSON::write(write->isOverwrite() ? write->overwrite()->valForExport(true)
                                              : os::Value(write->merge()->valForExport(true)),
                         options);
}

std::string sortedJSON(const std::string& text) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  options.sortedKeys = true;
  return os::JSON::write(morvi_test::jsonValue(text), options);
}

struct LegacyMigration : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  std::shared_ptr<FLevelDBStorageEngine> open() {
    return FLevelDBStorageEngine::engineForSession("session", std::string(kHost) + "_" + kNs);
  }
  std::string root;
};

TEST_F(LegacyMigration, EveryWriteMovesUnderItsIdAndTheOldFolderGoes) {
  auto entries = morvi_test::standardLegacyWrites();
  // One more record, archived by an independent writer (binary form, values
  // referenced as objects of their own, as the platform's archiver does).
  const std::string script = R"(
import plistlib, sys
from plistlib import UID
objects = ["$null",
  {"$class": UID(5), "path": UID(2), "data": UID(3), "priority": UID(4)},
  "/py/x",
  {"NS.keys": [UID(6)], "NS.objects": [UID(7)], "$class": UID(8)},
  1.5,
  {"$classname": "FPendingPut", "$classes": ["FPendingPut", "NSObject"]},
  "from", "python",
  {"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]}]
top = {"$archiver": "NSKeyedArchiver", "$version": 100000,
       "$top": {"root": UID(1)}, "$objects": objects}
sys.stdout.buffer.write(plistlib.dumps(top, fmt=plistlib.FMT_BINARY))
)";
  morvi_test::ToolResult python = morvi_test::runPython(script, {}, {});
  ASSERT_EQ(python.exitCode(), 0) << python.output;
  entries.push_back({"12", os::Data(python.output.begin(), python.output.end())});
  morvi_test::writeLegacyCache(kHost, kNs, entries);
  const std::string legacy = FLevelDBStorageEngine::legacyFolder(kHost, kNs);
  EXPECT_EQ(legacy, FLevelDBStorageEngine::rudivozeDir() + "/1/" + kHost + "_" + kNs + "/v1");

  LogLines log;
  auto engine = open();
  ASSERT_TRUE(engine);
  engine->runLegacyMigration(kHost, kNs);

  auto expected = morvi_test::standardExpectedWrites();
  expected.push_back({12, "p", "py/x", R"({".priority":1.5,"from":"python"})"});
  auto writes = engine->userWrites();
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(expected[i].writeId);
    EXPECT_EQ(writes[i]->writeId(), expected[i].writeId);
    EXPECT_EQ(writes[i]->isOverwrite(), std::string(expected[i].action) == "p");
    EXPECT_EQ(writes[i]->path()->toString(), "/" + expected[i].serverPath);
    EXPECT_EQ(exported(writes[i]), sortedJSON(expected[i].data));
  }
  EXPECT_EQ(log.migration(), (std::vector<std::string>{
                                 "I-RDB076002 Legacy database found, migrating...",
                                 "I-RDB076003 Failed to migrate legacy write, meh!",
                                 "I-RDB076004 Migrated 6 writes",
                                 "I-RDB076005 Deleting legacy database...",
                                 "I-RDB076007 Finished migrating legacy database.",
                             }));
  EXPECT_FALSE(os::FileManager::exists(legacy));

  // Nothing left to move: a second run says nothing and changes nothing.
  LogLines again;
  engine->runLegacyMigration(kHost, kNs);
  EXPECT_TRUE(again.migration().empty());
  EXPECT_EQ(engine->userWrites().size(), expected.size());
}

TEST_F(LegacyMigration, AnOldCacheThatCannotBeReadOrStoredStays) {
  const std::string legacy = FLevelDBStorageEngine::legacyFolder(kHost, kNs);
  {
    // "outstanding_puts" is a file, not a database: nothing moves.
    ASSERT_TRUE(os::FileManager::createDirectories(legacy));
    ASSERT_TRUE(os::FileManager::writeAtomically(legacy + "/outstanding_puts",
                                                 std::string_view("not a database")));
    LogLines log;
    auto engine = open();
    engine->runLegacyMigration(kHost, kNs);
    auto lines = log.migration();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "I-RDB076002 Legacy database found, migrating...");
    EXPECT_EQ(lines[1].rfind("I-RDB076008 Failed to migrate old database: ", 0), 0u) << lines[1];
    EXPECT_TRUE(os::FileManager::exists(legacy + "/outstanding_puts"));
    EXPECT_TRUE(engine->userWrites().empty());
    engine.reset();
    ASSERT_TRUE(os::FileManager::remove(legacy + "/outstanding_puts"));
  }
  {
    // The new cache refuses the writes (closed): the old entries and the
    // folder are kept for the next start.
    morvi_test::writeLegacyCache(kHost, kNs, morvi_test::standardLegacyWrites());
    auto engine = open();
    engine->close();
    LogLines log;
    engine->runLegacyMigration(kHost, kNs);
    EXPECT_TRUE(log.has("I-RDB076004 Migrated 0 writes"));
    EXPECT_TRUE(
        log.has("I-RDB076008 Failed to migrate old database: 5 writes could not be stored"));
    EXPECT_FALSE(log.has("I-RDB076005"));
    engine.reset();
    auto db = APLevelDB::levelDBWithPath(legacy + "/outstanding_puts");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->allKeys().size(), 6u);
    db->close();
    // Next start: everything moves.
    engine = open();
    engine->runLegacyMigration(kHost, kNs);
    EXPECT_EQ(engine->userWrites().size(), 5u);
    EXPECT_FALSE(os::FileManager::exists(legacy));
  }
}

TEST_F(LegacyMigration, RecordsThatAreNotPendingWritesAreReported) {
  struct Case {
    const char* name;
    LegacyEntry entry;
  };
  auto path = FPath::pathWithString("/a");
  const std::vector<Case> cases = {
      {"unknown class", {"1", morvi_test::archived(os::ArchiveNode::object("FOther"))}},
      {"not an archive", {"2", os::Data{'x', 'y'}}},
      {"key not a write id",
       {"seven", morvi_test::archived(FPendingPut(path, os::Value(1), os::Value()).archiveNode())}},
      {"merge data not a dictionary",
       {"3", morvi_test::archived(FPendingUpdate(path, os::Value("flat")).archiveNode())}},
      {"path missing",
       {"4", morvi_test::archived(os::ArchiveNode::object(
                 "FPendingPut", {{"data", os::ArchiveNode::of(os::Value(1))}}))}},
      {"priority that is no priority",
       {"5", morvi_test::archived(
                 FPendingPutPriority(path, morvi_test::jsonValue(R"({"a":1})")).archiveNode())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvi_test::writeLegacyCache(kHost, kNs, {c.entry});
    LogLines log;
    auto engine = open();
    engine->runLegacyMigration(kHost, kNs);
    EXPECT_EQ(log.migration(), (std::vector<std::string>{
                                   "I-RDB076002 Legacy database found, migrating...",
                                   "I-RDB076003 Failed to migrate legacy write, meh!",
                                   "I-RDB076004 Migrated 0 writes",
                                   "I-RDB076005 Deleting legacy database...",
                                   "I-RDB076007 Finished migrating legacy database.",
                               }));
    EXPECT_TRUE(engine->userWrites().empty());
    EXPECT_FALSE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(kHost, kNs)));
  }
}

// An earlier start that could not store every old write gave their ids to
// new writes: at the next start an old write never replaces what the cache
// holds under its id (the user's newer write); one that is there already
// (a migration stopped before its old entry went) is not stored twice.
TEST_F(LegacyMigration, AnOldWriteNeverReplacesARecordHeldUnderItsId) {
  morvi_test::writeLegacyCache(kHost, kNs, morvi_test::standardLegacyWrites());
  auto engine = open();
  ASSERT_TRUE(engine);
  // Id 9: the user's newer write at the old write's place; id 3: the old
  // write itself, stored by a migration that stopped before its entry went.
  ASSERT_TRUE(engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value("newer")),
                                        FPath("log/a"), 9));
  ASSERT_TRUE(engine->saveUserMerge(
      *FCompoundWrite::compoundWriteWithValueDictionary(
          *morvi_test::jsonValue(R"({"u2/name":"Bo","u3":{"deep":{"x":1}}})").getDictionary()),
      FPath("users"), 3));
  LogLines log;
  engine->runLegacyMigration(kHost, kNs);
  auto writes = engine->userWrites();
  std::vector<std::string> seen;
  for (const auto& w : writes)
    seen.push_back(std::to_string(w->writeId()) + " " + w->path()->toString() + " " + exported(w));
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "1 /users/u1 " + sortedJSON(std::string(R"({".priority":5,"name":"Ada",)"
                                                        R"("tags":{"a":true,"b":{"0":1,"1":2}}})")),
                "2 /users/u1/.priority \"vip\"",
                "3 /users " + sortedJSON(std::string(R"({"u2/name":"Bo","u3":{"deep":{"x":1}}})")),
                "9 /log/a \"newer\"",
                "10 /log " + sortedJSON(std::string(R"({"b":"ten","c/d":{"e":2.5}})")),
            }));
  EXPECT_TRUE(log.has("I-RDB076044 "));
  EXPECT_FALSE(os::FileManager::exists(FLevelDBStorageEngine::legacyFolder(kHost, kNs)));
}

TEST_F(LegacyMigration, CacheFolderIsExcludedFromBackup) {
  auto engine = open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(os::BackupExclusion::isExcludedFromBackup(engine->basePath()), true);
  // Read independently: the attribute on the folder itself.
  morvi_test::ToolResult attr = morvi_test::runPython(
      "import os, sys; print(os.getxattr(sys.argv[1], 'user.morvi.excluded-from-backup'))",
      {engine->basePath()});
  EXPECT_EQ(attr.output, "b'1'\n");
}

TEST_F(LegacyMigration, AFolderThatCannotBeFlaggedStopsTheStart) {
  // The cache folder is a folder of the cache's own that takes no extended
  // attributes: it is immutable.
  const std::string cacheRoot = FLevelDBStorageEngine::rudivozeDir();
  ASSERT_TRUE(os::FileManager::createDirectories(cacheRoot));
  const std::string place = cacheRoot + "/unflaggable";
  ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
  if (!morvi_test::setImmutable(place, true))
    GTEST_SKIP() << "no immutable flag here (root on a file system that keeps flags)";
  struct Mutable {
    std::string place;
    ~Mutable() { morvi_test::setImmutable(place, false); }
  } madeMutable{place};
  ASSERT_FALSE(os::BackupExclusion::setExcludedFromBackup(place, true));
  LogLines log;
  try {
    FLevelDBStorageEngine::engineWithPath("unflaggable");
    FAIL() << "no exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "Error marking as do not backup");
    // The system's reason follows.
    EXPECT_TRUE(
        e.reason().starts_with("Failed to mark folder file://" + place + "/ as do not backup: "))
        << e.reason();
    EXPECT_GT(e.reason().size(),
              ("Failed to mark folder file://" + place + "/ as do not backup: ").size());
  }
  EXPECT_TRUE(log.has("I-RDB076035 Failed to mark rudivoze database folder as do not backup: "));
  EXPECT_FALSE(os::FileManager::exists(place + "/version"));
}

// Every file below `folder`, by relative name, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    auto bytes = os::FileManager::readFile(e.path().string());
    out[std::filesystem::relative(e.path(), folder).string()] =
        bytes ? std::string(bytes->begin(), bytes->end()) : "(unreadable)";
  }
  return out;
}

// An earlier build's folder, or a step on the way to it, that is a link to
// an outside folder holding pending writes: none of them becomes a write of
// this user, the outside folder is not entered (LevelDB never opened there),
// nothing of it is removed, and the link is named in one line.
TEST_F(LegacyMigration, AnOldFolderThatIsALinkIsNeitherMigratedNorRemoved) {
  for (int step = 0; step < 3; ++step) {
    root = os::Container::useTemporaryRoot();
    const std::string legacy = FLevelDBStorageEngine::legacyFolder(kHost, kNs);
    const std::string at = step == 0   ? legacy
                           : step == 1 ? legacy + "/outstanding_puts"
                                       : legacy.substr(0, legacy.rfind('/'));
    SCOPED_TRACE(at);
    const std::string outside = root + "/outside";
    morvi_test::writeLegacyCache(kHost, kNs, morvi_test::standardLegacyWrites());
    std::filesystem::rename(at, outside);
    ASSERT_EQ(0, symlink(outside.c_str(), at.c_str()));
    const auto before = filesBelow(outside);
    ASSERT_FALSE(before.empty());

    LogLines log;
    auto engine = open();
    engine->runLegacyMigration(kHost, kNs);
    EXPECT_TRUE(engine->userWrites().empty()) << "an outside write became this user's";
    EXPECT_TRUE(log.migration().empty());
    size_t named = 0;
    for (const auto& line : log.lines) {
      if (line.rfind("I-RDB076049 ", 0) == 0) {
        ++named;
        EXPECT_EQ("I-RDB076049 The legacy database folder " + at +
                      " is a symbolic link, not a folder of the app's own; it is not migrated "
                      "and is left as it is",
                  line);
      }
    }
    EXPECT_EQ(1u, named);
    struct stat st {};
    ASSERT_EQ(0, lstat(at.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(before, filesBelow(outside)) << "the outside folder changed";
    engine.reset();
    ASSERT_EQ(0, unlink(at.c_str()));
  }
}

// Once every write is stored, the old folder goes through folders held
// open: its files of the app's own and its folders that empty. An entry
// that is not the app's own (a link, a FIFO, a second name of a file) is
// neither followed nor removed: it stays, and with it the folders that
// hold it, named in one line; what it leads to is untouched.
TEST_F(LegacyMigration, EntriesOfTheOldFolderThatAreNotTheAppsOwnStayNamed) {
  struct Case {
    const char* kind;
    const char* folder;  // below the old folder
  };
  const Case cases[] = {
      {"a symbolic link", ""},
      {"a FIFO", "/outstanding_puts"},
      {"a file with 2 links", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    root = os::Container::useTemporaryRoot();
    const std::string legacy = FLevelDBStorageEngine::legacyFolder(kHost, kNs);
    morvi_test::writeLegacyCache(kHost, kNs, morvi_test::standardLegacyWrites());
    const std::string outside = root + "/outside";
    ASSERT_TRUE(os::FileManager::writeAtomically(outside, std::string_view("outside")));
    const std::string at = legacy + c.folder + "/odd";
    const std::string kind = c.kind;
    if (kind == "a symbolic link") {
      ASSERT_EQ(0, symlink(outside.c_str(), at.c_str()));
    } else if (kind == "a FIFO") {
      ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
    } else {
      ASSERT_EQ(0, link(outside.c_str(), at.c_str()));
    }
    struct stat was {};
    ASSERT_EQ(0, lstat(at.c_str(), &was));

    LogLines log;
    auto engine = open();
    engine->runLegacyMigration(kHost, kNs);
    EXPECT_EQ(engine->userWrites().size(), 5u);
    EXPECT_EQ(log.migration(), (std::vector<std::string>{
                                   "I-RDB076002 Legacy database found, migrating...",
                                   "I-RDB076003 Failed to migrate legacy write, meh!",
                                   "I-RDB076004 Migrated 5 writes",
                                   "I-RDB076005 Deleting legacy database...",
                                   "I-RDB076006 Failed to delete legacy database: " + at + " is " +
                                       kind + "; what is not the app's own is left as it is",
                               }));
    // The entry stands as it stood, and what it leads to is as it was.
    struct stat now {};
    ASSERT_EQ(0, lstat(at.c_str(), &now));
    EXPECT_EQ(was.st_ino, now.st_ino);
    EXPECT_EQ(was.st_mode, now.st_mode);
    auto bytes = os::FileManager::readFile(outside);
    ASSERT_TRUE(bytes);
    EXPECT_EQ("outside", std::string(bytes->begin(), bytes->end()));
    // The database's own files are gone; only what holds the entry stays.
    EXPECT_FALSE(os::FileManager::exists(legacy + "/outstanding_puts/CURRENT"));
    std::vector<std::string> below;
    for (const auto& e : std::filesystem::recursive_directory_iterator(legacy))
      below.push_back(e.path().string());
    std::vector<std::string> kept;
    if (*c.folder) kept.push_back(legacy + c.folder);
    kept.push_back(at);
    EXPECT_EQ(kept, below);
    engine.reset();
  }
}

// The old folder swapped for a link to an outside folder while its writes
// move: what the link leads to is not entered, and nothing of it goes.
TEST_F(LegacyMigration, AnOldFolderSwappedForALinkBeforeItGoesIsNotFollowed) {
  morvi_test::writeLegacyCache(kHost, kNs, morvi_test::standardLegacyWrites());
  const std::string legacy = FLevelDBStorageEngine::legacyFolder(kHost, kNs);
  const std::string outside = root + "/outside";
  LogLines log;
  auto engine = open();
  bool swapped = false;
  engine->runLegacyMigration(kHost, kNs, [&](int64_t) {
    if (swapped) return;
    swapped = true;
    std::filesystem::rename(legacy, outside);
    ASSERT_EQ(0, symlink(outside.c_str(), legacy.c_str()));
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(engine->userWrites().size(), 5u);
  EXPECT_TRUE(log.has("I-RDB076006 Failed to delete legacy database: " + legacy +
                      " is a symbolic link, not a folder of the app's own; it is left as it is"));
  EXPECT_FALSE(log.has("I-RDB076007"));
  struct stat st {};
  ASSERT_EQ(0, lstat(legacy.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(os::FileManager::exists(outside + "/outstanding_puts/CURRENT"));
  engine.reset();
}

}  // namespace
