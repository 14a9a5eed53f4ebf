#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Analytics/Library/ZORAnalyticsPropertiesStore.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "tests/measurement/store/ForeignEntries.h"
#include "tests/support/EscapedLineJudge.h"
#include "tests/support/FolderSwap.h"
#include "tests/support/SqliteLock.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

class ZORAnalyticsPropertiesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment();
    logger_ = tracker_test::installLogger();
    sql_ = std::make_unique<ZORSqlStore>("props-test.sql");
    store_ = std::make_unique<ZORAnalyticsPropertiesStore>(*sql_);
  }
  // Runs python's sqlite3 on the file; the script's output.
  std::string python(const std::string& body) {
    sql_->closeDatabase();
    auto r = morvi_test::runPython(
        "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" + body, {sql_->databasePath()});
    EXPECT_EQ(r.exitCode(), 0) << r.output;
    return r.output;
  }
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
  std::unique_ptr<ZORSqlStore> sql_;
  std::unique_ptr<ZORAnalyticsPropertiesStore> store_;
};

TEST_F(ZORAnalyticsPropertiesStoreTest, NumbersHitsPerTrackingIdAndStartsAgainForANewClient) {
  os::dispatch::VirtualTime clock(1700000000.5);
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c1"), "0");
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c1"), "1");
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-2", "c1"), "0");
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c1"), "2");
  EXPECT_FALSE(store_->nextHitNumberForTrackingId("", "c1"));
  EXPECT_FALSE(store_->nextHitNumberForTrackingId("UA-1", ""));
  EXPECT_EQ(python("print(db.execute(\"SELECT tid, cid, hit_number, "
                   "last_modified_time_since_1970, checked_iad_campaign FROM properties ORDER BY "
                   "tid\").fetchall())\n"
                   "print(db.execute(\"SELECT sql FROM sqlite_master WHERE name='properties'\")"
                   ".fetchone()[0])\n"),
            "[('UA-1', 'c1', 2, 1700000000.5, 0), ('UA-2', 'c1', 0, 1700000000.5, 0)]\n"
            "CREATE TABLE properties ('tid' TEXT PRIMARY KEY NOT NULL, 'cid' TEXT NOT NULL, "
            "'hit_number' INTEGER NOT NULL, 'last_modified_time_since_1970' REAL NOT NULL, "
            "'checked_iad_campaign' INTEGER NOT NULL)\n");

  // Another client id for one tracking id clears every row.
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c2"), "0");
  EXPECT_EQ(python("print(db.execute('SELECT tid, cid, hit_number FROM properties').fetchall())\n"),
            "[('UA-1', 'c2', 0)]\n");

  EXPECT_TRUE(store_->setCheckedIAdCampaignForTrackingId("UA-1"));
  EXPECT_FALSE(store_->setCheckedIAdCampaignForTrackingId("UA-1"));
  EXPECT_FALSE(store_->setCheckedIAdCampaignForTrackingId("UA-none"));
  EXPECT_EQ(logger_->count("Attempted to set iAd flag for tracking ID with no record"), 1u);
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c2"), "1");
  EXPECT_TRUE((*store_->propertyRecordForTrackingId("UA-1"))["checked_iad_campaign"].asBool());
}

TEST_F(ZORAnalyticsPropertiesStoreTest, LimitsOfNumbersAndOfTheTable) {
  ASSERT_EQ(store_->nextHitNumberForTrackingId("UA-max", "c"), "0");
  ASSERT_EQ(store_->nextHitNumberForTrackingId("UA-neg", "c"), "0");
  python(
      "db.execute(\"UPDATE properties SET hit_number = 2147483646 WHERE tid = 'UA-max'\")\n"
      "db.execute(\"UPDATE properties SET hit_number = -3 WHERE tid = 'UA-neg'\")\n"
      "db.commit()\n");
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-max", "c"), "2147483647");
  EXPECT_FALSE(store_->nextHitNumberForTrackingId("UA-max", "c"));
  EXPECT_FALSE(store_->nextHitNumberForTrackingId("UA-neg", "c"));
  EXPECT_EQ(logger_->count("Record has negative hit number"), 1u);

  python(
      "db.executemany('INSERT INTO properties VALUES (?, ?, 0, 0, 0)', [('T%d' % i, 'c') for i in "
      "range(998)])\n"
      "db.commit()\n");
  EXPECT_EQ(store_->trackerIdCount(), 1000);
  EXPECT_TRUE(store_->isPropertiesTableFull());
  EXPECT_FALSE(store_->nextHitNumberForTrackingId("T5", "c"));
  EXPECT_FALSE(store_->nextHitNumberForTrackingId("UA-new", "c"));
  EXPECT_EQ(logger_->count("Reached properties storage limit"), 2u);
}

TEST_F(ZORAnalyticsPropertiesStoreTest, DamagedFilesAreReplacedLockedOnesKept) {
  ASSERT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "0");
  ASSERT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "1");
  const std::string path = sql_->databasePath();

  // Held by another process: the open fails, the file and its numbers stay.
  sql_->closeDatabase();
  {
    morvi_test::SqliteLock lock(path);
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(store_->nextHitNumberForTrackingId("UA-1", "c"));
    EXPECT_TRUE(os::FileManager::exists(path));
  }
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "2");

  // A table lacking a column is dropped and made anew; an extra column is
  // kept.
  python(
      "db.execute('DROP TABLE properties')\n"
      "db.execute('CREATE TABLE properties (tid TEXT PRIMARY KEY, cid TEXT, hit_number INTEGER, "
      "last_modified_time_since_1970 REAL)')\n"
      "db.execute(\"INSERT INTO properties VALUES ('UA-1', 'c', 7, 0)\")\n"
      "db.commit()\n");
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "0");
  EXPECT_EQ(logger_->count("Columns of properties table are not valid."), 1u);
  python("db.execute('ALTER TABLE properties ADD COLUMN extra TEXT')\ndb.commit()\n");
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "1");

  // A file that is no database: deleted and created empty.
  sql_->closeDatabase();
  ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string(8192, '\x5a')));
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "0");

  // A file that fails the quick check: the same.
  ASSERT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "1");
  python(
      "db.executemany('INSERT INTO properties VALUES (?, ?, 0, 0, 0)', [('T%d' % i, 'c' * 300) for "
      "i in range(200)])\n"
      "db.commit()\n");
  {
    // Damage an inner page of the table's tree.
    auto bytes = *os::FileManager::readFile(path);
    ASSERT_GT(bytes.size(), 4096u * 4);
    for (size_t i = 4096 * 2 + 100; i < 4096 * 2 + 600; ++i) bytes[i] = 0xff;
    ASSERT_TRUE(os::FileManager::writeAtomically(path, bytes));
  }
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "0");
  EXPECT_EQ(store_->trackerIdCount(), 1);

  // Deleted while open: noticed, reopened, the table made again.
  ASSERT_TRUE(os::FileManager::remove(path));
  EXPECT_EQ(store_->nextHitNumberForTrackingId("UA-1", "c"), "0");
  EXPECT_TRUE(os::FileManager::exists(path));
}

// The properties store, its rollback journal or its write-ahead log as a
// link to an outside file (marked immutable where the file system allows)
// or a FIFO. Nothing outside changes, bytes or flags, and nothing is waited
// on. A store that is not its own stays as it is, named in one line however
// often it is asked for; a side file is moved aside, named in one line, and
// the numbers are kept in a store of its own.
TEST_F(ZORAnalyticsPropertiesStoreTest, EntriesThatAreNotTheStoresOwnAreLeftAsTheyAre) {
  morvi_test::ScopedTempDir dir("tracker not its own");
  const std::string root = dir.path().string();
  auto made = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('CREATE TABLE outside (x)')\n"
      "db.execute(\"INSERT INTO outside VALUES ('theirs')\")\n"
      "db.commit()\n",
      {root + "/outside.sql"});
  ASSERT_EQ(made.exitCode(), 0) << made.output;
  foreign_test::OutsideFile outside(root + "/outside-copy.sql",
                                    foreign_test::bytesOf(root + "/outside.sql"));
  if (!outside.marked()) {
    std::printf("the file system of %s keeps no immutable flag: only the bytes are compared\n",
                root.c_str());
  }
  struct Case {
    const char* suffix;
    bool fifo;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"", false, "a symbolic link"},         {"", true, "a FIFO"},
      {"-journal", false, "a symbolic link"}, {"-journal", true, "a FIFO"},
      {"-wal", false, "a symbolic link"},     {"-wal", true, "a FIFO"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("the store") + c.suffix + " as " + c.kind);
    auto sql = std::make_unique<ZORSqlStore>("case" + std::to_string(++n) + ".sql");
    auto store = std::make_unique<ZORAnalyticsPropertiesStore>(*sql);
    const std::string path = sql->databasePath();
    if (*c.suffix != '\0') {
      ASSERT_EQ(store->nextHitNumberForTrackingId("UA-1", "c"), "0");
      sql->closeDatabase();
    }
    const std::string entry = path + c.suffix;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(outside.path().c_str(), entry.c_str()), 0);
    }
    const std::string before = foreign_test::entryAt(entry);
    logger_->clear();
    if (*c.suffix == '\0') {
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(store->nextHitNumberForTrackingId("UA-1", "c"));
      EXPECT_EQ(foreign_test::entryAt(entry), before);
      EXPECT_EQ(logger_->count("The store " + path + " is " + c.kind +
                               ", not a file of the app's own; left as it is, and the tracker "
                               "runs without it"),
                1u);
    } else {
      EXPECT_EQ(store->nextHitNumberForTrackingId("UA-1", "c"), "1");
      EXPECT_EQ(foreign_test::entryAt(entry + ".moved-aside"), before);
      EXPECT_EQ(
          logger_->count(entry + " of the store is " + c.kind +
                         ", not a file of the app's own; moved aside to " + entry + ".moved-aside"),
          1u);
    }
    EXPECT_EQ(outside.changes(), "");
    store.reset();
    sql.reset();
  }
}

// A run of the tracker whose store's journal, write-ahead log or index is
// replaced by a FIFO or a link to an outside file while the store is open:
// the hit numbers go on without a wait, the end of the run leaves the entry
// as it is (SQLite would remove the log and the index by name there), and
// nothing outside changes. The entry is named in one line in the run where
// SQLite meets it, and the next start moves it aside with one line and goes
// on counting.
TEST_F(ZORAnalyticsPropertiesStoreTest, ASideFileReplacedDuringARunNeverHoldsItAndIsNeverRemoved) {
  morvi_test::ScopedTempDir dir("tracker side mid run");
  const std::string root = dir.path().string();
  foreign_test::OutsideFile outside(root + "/outside", "an outside file, not the store's\n");
  struct Case {
    const char* suffix;
    const char* name;  // as the tracker's lines call it
    bool fifo;
    const char* kind;
    bool metInTheRun;  // whether SQLite meets it before the next start
  };
  const std::vector<Case> cases = {
      {"-journal", "rollback journal", true, "a FIFO", false},
      {"-journal", "rollback journal", false, "a symbolic link", false},
      {"-wal", "write-ahead log", true, "a FIFO", true},
      {"-wal", "write-ahead log", false, "a symbolic link", true},
      {"-shm", "shared-memory index", true, "a FIFO", true},
      {"-shm", "shared-memory index", false, "a symbolic link", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the store's ") + c.suffix + " as " + c.kind);
    const std::string name = "run" + std::to_string(++n) + ".sql";
    std::string entry;
    std::string before;
    {
      ZORSqlStore sql(name);
      ZORAnalyticsPropertiesStore store(sql);
      entry = sql.databasePath() + c.suffix;
      ASSERT_EQ(store.nextHitNumberForTrackingId("UA-1", "c"), "0");
      if (c.fifo) {
        ::unlink(entry.c_str());
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
      } else {
        ::unlink(entry.c_str());
        ASSERT_EQ(::symlink(outside.path().c_str(), entry.c_str()), 0);
      }
      before = foreign_test::entryAt(entry);
      logger_->clear();
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(store.nextHitNumberForTrackingId("UA-1", "c"), std::to_string(i));
      }
      // The run ends.
      sql.closeDatabase();
      EXPECT_EQ(foreign_test::entryAt(entry), before);
      EXPECT_EQ(logger_->count(entry), c.metInTheRun ? 1u : 0u);
      if (c.metInTheRun) {
        EXPECT_EQ(logger_->count(std::string("The ") + c.name + " " + entry + " of the store is " +
                                 c.kind +
                                 ", not a file of the app's own; left as it is, and the store's "
                                 "changes that need it fail while it stands there"),
                  1u);
      }
    }
    // The next start.
    logger_->clear();
    ZORSqlStore sql(name);
    ZORAnalyticsPropertiesStore store(sql);
    EXPECT_EQ(store.nextHitNumberForTrackingId("UA-1", "c"), "4");
    EXPECT_EQ(foreign_test::entryAt(entry + ".moved-aside"), before);
    EXPECT_EQ(logger_->count(entry), 1u);
    EXPECT_EQ(
        logger_->count(entry + " of the store is " + c.kind +
                       ", not a file of the app's own; moved aside to " + entry + ".moved-aside"),
        1u);
    EXPECT_EQ(outside.changes(), "");
  }
}

// The store itself swapped while it is open: a link to it in its place, or
// a second name given to it. The next change fails at once with one line
// naming it, and once the swap is undone the numbers go on.
TEST_F(ZORAnalyticsPropertiesStoreTest, AStoreSwappedDuringARunFailsItsChangesWithOneLine) {
  struct Case {
    bool link;
    const char* kind;
  };
  const std::vector<Case> cases = {{true, "a symbolic link"}, {false, "a file with 2 links"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the store swapped for ") + c.kind);
    ZORSqlStore sql("swapped" + std::to_string(++n) + ".sql");
    ZORAnalyticsPropertiesStore store(sql);
    const std::string path = sql.databasePath();
    const std::string aside = path + ".second";
    ASSERT_EQ(store.nextHitNumberForTrackingId("UA-1", "c"), "0");
    if (c.link) {
      ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
      ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::link(path.c_str(), aside.c_str()), 0);
    }
    logger_->clear();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store.nextHitNumberForTrackingId("UA-1", "c"));
    EXPECT_EQ(logger_->count("The store " + path + " is now " + c.kind +
                             ", not the file the tracker opened; left as it is, and the store's "
                             "changes fail while it stands there"),
              1u);
    if (c.link) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(aside.c_str()), 0);
    }
    EXPECT_EQ(store.nextHitNumberForTrackingId("UA-1", "c"), "1");
  }
}

// The tracker's lines about a store or a side file that is not its own name
// the path so that it reads back to its bytes, on the terminal its default
// logger writes to: the line is escaped once on its way to the logger, so a
// path that went in escaped already would read back as its escapes.
TEST_F(ZORAnalyticsPropertiesStoreTest, ALineAboutAStoreNotOfItsOwnNamesItsPathEscapedOnce) {
  morvi_test::ScopedTempDir dir("tracker odd name");
  os::Container::setRoot((dir.path() / morvi_test::kEscapeProbeName).string());
  ASSERT_TRUE(os::FileManager::createDirectories(os::Container::library()));
  auto terminal = std::make_shared<ZORDefaultLogger>();
  terminal->setLogLevel(kZORLogLevelVerbose);
  zorReplaceLogger(terminal);
  struct Case {
    const char* suffix;
    const char* marker;  // what the line says, as it reads
  };
  const std::vector<Case> cases = {{"", "not a file of the app's own; left as it is"},
                                   {"-journal", "moved aside to"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("the store") + c.suffix + " as a FIFO");
    auto sql = std::make_unique<ZORSqlStore>("odd" + std::to_string(++n) + ".sql");
    auto store = std::make_unique<ZORAnalyticsPropertiesStore>(*sql);
    if (*c.suffix != '\0') {
      ASSERT_EQ(store->nextHitNumberForTrackingId("UA-1", "c"), "0");
      sql->closeDatabase();
    }
    const std::string entry = sql->databasePath() + c.suffix;
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    std::string said;
    {
      morvi_test::StderrCapture capture(dir.path() / "stderr");
      store->nextHitNumberForTrackingId("UA-1", "c");
      said = capture.text();
    }
    EXPECT_TRUE(morvi_test::linesEscapeOnce(said, c.marker, entry));
    store.reset();
    sql.reset();
  }
  zorReplaceLogger(logger_);
}

// Whatever a row holds, the number handed out and the row left behind are
// those of reading the row, checking it and writing it whole.
TEST_F(ZORAnalyticsPropertiesStoreTest, EveryStoredRowGivesTheNumberItsValuesCallFor) {
  os::dispatch::VirtualTime clock(1700000000.5);
  struct Case {
    const char* cid;        // as SQL
    const char* hitNumber;  // as SQL
    std::optional<std::string> answer;
    const char* rowAfter;  // (cid, hit_number, typeof(hit_number), last_modified), or the rows
  };
  const std::vector<Case> cases = {
      {"'c'", "5", "6", "[('c', 6, 'integer', 1700000000.5)]"},
      {"'c'", "0", "1", "[('c', 1, 'integer', 1700000000.5)]"},
      {"'c'", "'7'", "8", "[('c', 8, 'integer', 1700000000.5)]"},
      {"'c'", "5.5", "6", "[('c', 6, 'integer', 1700000000.5)]"},
      {"'c'", "'abc'", "1", "[('c', 1, 'integer', 1700000000.5)]"},
      {"'c'", "x'01'", "1", "[('c', 1, 'integer', 1700000000.5)]"},
      {"'c'", "NULL", std::nullopt, "[('c', None, 'null', 1.0)]"},
      {"'c'", "-3", std::nullopt, "[('c', -3, 'integer', 1.0)]"},
      {"'c'", "2147483646", "2147483647", "[('c', 2147483647, 'integer', 1700000000.5)]"},
      {"'c'", "2147483646.5", "2147483647", "[('c', 2147483647, 'integer', 1700000000.5)]"},
      {"'c'", "2147483647", std::nullopt, "[('c', 2147483647, 'integer', 1.0)]"},
      {"''", "5", "6", "[('c', 6, 'integer', 1700000000.5)]"},
      {"NULL", "5", "6", "[('c', 6, 'integer', 1700000000.5)]"},
      {"'C'", "5", "0", "[('c', 0, 'integer', 1700000000.5)]"},
      {"'other'", "5", "0", "[('c', 0, 'integer', 1700000000.5)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cid) + " " + c.hitNumber);
    // A table without the column constraints, so that any value can stand.
    python(
        "db.execute('DROP TABLE IF EXISTS properties')\n"
        "db.execute('CREATE TABLE properties (tid TEXT PRIMARY KEY, cid TEXT, hit_number INTEGER, "
        "last_modified_time_since_1970 REAL, checked_iad_campaign INTEGER)')\n"
        "db.execute(\"INSERT INTO properties VALUES ('UA', " +
        std::string(c.cid) + ", " + c.hitNumber +
        ", 1.0, 1)\")\n"
        "db.commit()\n");
    EXPECT_EQ(store_->nextHitNumberForTrackingId("UA", "c"), c.answer);
    EXPECT_EQ(python("print(db.execute('SELECT cid, hit_number, typeof(hit_number), "
                     "last_modified_time_since_1970 FROM properties').fetchall())\n"),
              std::string(c.rowAfter) + "\n");
    // The flag stays as stored unless the table started again.
    EXPECT_EQ(python("print(db.execute('SELECT checked_iad_campaign FROM properties')"
                     ".fetchone()[0])\n"),
              std::string(c.answer == "0" ? "0" : "1") + "\n");
  }
}

// The store's folder swapped for a link to an outside folder holding a file
// of the store's name, again and again while the store deletes its
// database: the look and the removal are made within the folder held open,
// so the outside file is never removed.
TEST_F(ZORAnalyticsPropertiesStoreTest, AFolderSwappedForALinkWhileDeletingLeavesTheOutsideFile) {
  morvi_test::ScopedTempDir dir("zor-delete-swap");
  const std::string outside = dir.path().string();
  const std::string folder = ZORSqlStore::databaseDirectoryPath();
  ZORSqlStore sql("swap.sql");
  std::ofstream(outside + "/swap.sql") << "theirs";
  int deleted = 0;
  {
    morvi_test::FolderSwap swap(folder, outside);
    ASSERT_GE(swap.fd(), 0);
    for (int i = 0; i < 4000 && std::filesystem::exists(outside + "/swap.sql"); ++i) {
      const int fd = ::openat(swap.fd(), "swap.sql", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      if (sql.closeAndDeleteDatabase() && ::faccessat(swap.fd(), "swap.sql", F_OK, 0) != 0)
        ++deleted;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(outside + "/swap.sql")) << "the outside file was removed";
  EXPECT_GT(deleted, 0) << "no database of its own was deleted in the folder itself";
}

}  // namespace
