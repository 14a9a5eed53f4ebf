#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "measurement/store/APMSqliteStore.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/measurement/store/ForeignEntries.h"
#include "tests/measurement/store/MonitorLines.h"
#include "tests/support/FolderSwap.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

using namespace measurement_test;

namespace {

os::Data fileBytes(const std::string& path) {
  return os::FileManager::readFile(path).value_or(os::Data{});
}

class APMSqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    removeDatabaseFiles();
    os::FileManager::createDirectories(databasePath().substr(0, databasePath().rfind('/')));
  }
  std::shared_ptr<APMDatabase> openDatabase() {
    return APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
  }
  // A database with `n` queued bundles, closed again.
  void writeBundles(int n) {
    auto db = openDatabase();
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db->insertBundle(*makeBundle("app", static_cast<int64_t>(kNow) * 1000 + i), false,
                                   nullptr));
    }
  }
  int64_t queueRows(APMDatabase& db) {
    return db.sqliteStore()->rowCountForTableWithName("queue", nullptr).value_or(-1);
  }

  os::dispatch::VirtualTime time_{kNow};
};

TEST_F(APMSqliteStoreTest, DamagedFilesAreRecreatedEmpty) {
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"garbage",
       [] {
         std::ofstream(databasePath(), std::ios::binary | std::ios::trunc)
             << std::string(8192, '\x5a');
       }},
      {"truncated",
       [] {
         auto bytes = fileBytes(databasePath());
         ASSERT_GT(bytes.size(), 8192u);
         bytes.resize(bytes.size() / 2 + 100);
         ASSERT_TRUE(os::FileManager::writeAtomically(databasePath(), bytes));
       }},
  };
  for (const auto& c : cases) {
    removeDatabaseFiles();
    writeBundles(40);
    c.damage();
    auto db = openDatabase();
    ASSERT_NE(db, nullptr) << c.what;
    EXPECT_EQ(queueRows(*db), 0) << c.what;
    EXPECT_EQ(python("print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check')"
                     ".fetchone()[0])\n"),
              "ok\n");
  }
}

TEST_F(APMSqliteStoreTest, IntegrityFindingsCountAsDamage) {
  writeBundles(3);
  // An index whose entries disagree with its table: the check reports rows of
  // findings, not "ok".
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('CREATE INDEX q_end ON queue(bundle_end_timestamp)')\n"
      "db.commit()\n"
      "db.execute('PRAGMA writable_schema = ON')\n"
      "db.execute(\"UPDATE sqlite_master SET sql = 'CREATE INDEX q_end ON queue(retry_count)' "
      "WHERE name = 'q_end'\")\n"
      "db.commit()\n");
  EXPECT_NE(python("print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check')"
                   ".fetchone()[0])\n"),
            "ok\n");
  auto store = APMSqliteStore::initWithDatabasePath(databasePath());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->tableExists("queue", nullptr), false);
}

TEST_F(APMSqliteStoreTest, ALockedFileIsNeitherOpenedNorDeleted) {
  writeBundles(5);
  os::Data before = fileBytes(databasePath());
  {
    LockHolder lock(databasePath(), "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held());
    MonitorLines lines;
    EXPECT_EQ(APMSqliteStore::initWithDatabasePath(databasePath()), nullptr);
    EXPECT_EQ(lines.codes(), std::vector<int>{34023});
    EXPECT_EQ(openDatabase(), nullptr);
    EXPECT_EQ(fileBytes(databasePath()), before);
  }
  auto db = openDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(queueRows(*db), 5);
}

// A path SQLite cannot open for a cause that lasts is no passing fault: the
// store is refused with the system's reason and the part of the path it
// concerns; a store another process holds stays a passing fault, and the
// longest path SQLite takes opens.
TEST_F(APMSqliteStoreTest, APathThatCannotBeOpenedForGoodIsNoPassingFault) {
  morvi_test::ScopedTempDir dir("lasting causes");
  const std::string root = dir.path().string();
  std::ofstream(root + "/plain") << "a file, not a folder\n";
  const size_t limit = static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - 8;
  // A file path of `length` bytes under `root`, in folders of up to 200
  // bytes.
  auto pathOfLength = [&](size_t length) {
    std::string folder = root + "/long";
    const std::string name = "/s.sql";
    while (folder.size() + name.size() < length) {
      const size_t room = length - folder.size() - name.size();
      folder +=
          room == 1 ? std::string("d") : "/" + std::string(std::min<size_t>(200, room - 1), 'd');
    }
    return folder + name;
  };
  struct Case {
    const char* what;
    std::string path;
    bool opens;
    bool transient;
    std::string reason;  // what the reason begins with
  };
  const std::string nameTooLong = root + "/" + std::string(256, 'n') + "/s.sql";
  const std::vector<Case> cases = {
      {"the longest path SQLite takes", pathOfLength(limit), true, false, ""},
      {"one byte longer", pathOfLength(limit + 1), false, false,
       "File name too long: the path has " + std::to_string(limit + 1) +
           " bytes, SQLite takes at most " + std::to_string(limit)},
      {"3,000 bytes", pathOfLength(3000), false, false,
       "File name too long: the path has 3000 bytes"},
      {"a folder name of 256 bytes", nameTooLong, false, false,
       "File name too long: " + nameTooLong.substr(0, nameTooLong.rfind('/'))},
      {"a file where a folder should be", root + "/plain/sub/s.sql", false, false,
       "Not a directory: " + root + "/plain"},
      {"a file as the store's folder", root + "/plain/s.sql", false, false,
       "Not a directory: " + root + "/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMStoreOpenFailure failure;
    auto store = APMSqliteStore::initWithDatabasePath(c.path, &failure);
    EXPECT_EQ(store != nullptr, c.opens) << failure.reason;
    if (c.opens) continue;
    EXPECT_EQ(failure.transient, c.transient) << failure.reason;
    EXPECT_EQ(failure.reason.rfind(c.reason, 0), 0u) << failure.reason;
  }

  // Held by another process: passing, and no cause on the path.
  writeBundles(1);
  {
    LockHolder lock(databasePath(), "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held());
    APMStoreOpenFailure failure;
    EXPECT_EQ(APMSqliteStore::initWithDatabasePath(databasePath(), &failure), nullptr);
    EXPECT_TRUE(failure.transient);
    EXPECT_EQ(failure.reason, "database is locked");
    EXPECT_FALSE(APMSqliteStore::lastingCauseOfOpenFailure(databasePath(), EBUSY));
  }
  // A folder that is not there lasts only when the open met it missing
  // too; a fault the path does not show is never taken for one that lasts.
  const std::string gone = root + "/gone/s.sql";
  auto missing = APMSqliteStore::lastingCauseOfOpenFailure(gone, ENOENT);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, ENOENT);
  EXPECT_EQ(missing->part, root + "/gone");
  for (int passing : {0, EMFILE, EIO, ENOSPC, EINTR, EBUSY, ENOMEM}) {
    EXPECT_FALSE(APMSqliteStore::lastingCauseOfOpenFailure(gone, passing)) << passing;
    EXPECT_FALSE(APMSqliteStore::lastingCauseOfOpenFailure(databasePath(), passing)) << passing;
  }
}

// A folder the process may not write or search: no permission lasts. Run
// as another user than root when the test runs as root (root may write
// anywhere), in a child process that only asks the path.
TEST_F(APMSqliteStoreTest, AFolderWithoutPermissionIsNoPassingFault) {
  morvi_test::ScopedTempDir dir("no permission");
  const std::string shut = dir.path().string() + "/shut";
  ASSERT_EQ(::mkdir(shut.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shut.c_str(), 0555), 0);
  const std::string path = shut + "/inner/s.sql";
  const auto child = morvi_test::answerOfForkedChild([&] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    auto cause = APMSqliteStore::lastingCauseOfOpenFailure(path, EACCES);
    return cause ? std::to_string(cause->error) + " " + cause->reason + ": " + cause->part
                 : std::string("none");
  });
  const int status = child.status;
  const std::string& said = child.said;
  ::chmod(shut.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Shut for others, or a folder above it is.
  const std::string expected = std::to_string(EACCES) + " " + std::strerror(EACCES) + ": ";
  ASSERT_EQ(said.rfind(expected, 0), 0u) << said;
  const std::string part = said.substr(expected.size());
  EXPECT_FALSE(part.empty());
  EXPECT_EQ(shut.rfind(part, 0), 0u) << said;

  if (::geteuid() != 0) {
    // The open itself says so too.
    APMStoreOpenFailure failure;
    EXPECT_EQ(APMSqliteStore::initWithDatabasePath(path, &failure), nullptr);
    EXPECT_FALSE(failure.transient);
    EXPECT_EQ(failure.reason, std::string(std::strerror(EACCES)) + ": " + part);
  }
}

// The store, its rollback journal or its write-ahead log as something that
// is not the store's own: a link to an outside SQLite database or file
// (marked immutable where the file system allows), a FIFO, a loop of
// links, a link to nothing. Nothing outside is changed, bytes or flags;
// nothing is waited on (a FIFO is never opened). The store itself is left
// as it is and the open fails for good, saying what it is; a side file is
// moved aside, said in one line, and the store opens and is written.
TEST_F(APMSqliteStoreTest, EntriesThatAreNotTheStoresOwnAreNeverFollowedChangedOrWaitedOn) {
  morvi_test::ScopedTempDir dir("not its own");
  const std::string root = dir.path().string();
  executeSql("CREATE TABLE outside (x); INSERT INTO outside VALUES ('theirs');",
             root + "/outside.sql");
  foreign_test::OutsideFile outside(root + "/outside-copy.sql",
                                    foreign_test::bytesOf(root + "/outside.sql"));
  foreign_test::OutsideFile outsideJournal(root + "/outside-journal", "journal bytes of theirs");
  if (!outside.marked()) {
    std::printf("the file system of %s keeps no immutable flag: only the bytes are compared\n",
                root.c_str());
  }
  enum class Make { LinkToDatabase, LinkToFile, Fifo, Loop, Dangling };
  struct Case {
    const char* what;
    const char* suffix;
    Make make;
    const char* kind;  // what the store says it is
  };
  const std::vector<Case> cases = {
      {"the store a link to another database", "", Make::LinkToDatabase, "a symbolic link"},
      {"the store a FIFO", "", Make::Fifo, "a FIFO"},
      {"the store a loop of links", "", Make::Loop, "a symbolic link"},
      {"the journal a link to an outside file", "-journal", Make::LinkToFile, "a symbolic link"},
      {"the journal a link to nothing", "-journal", Make::Dangling, "a symbolic link"},
      {"the journal a FIFO", "-journal", Make::Fifo, "a FIFO"},
      {"the write-ahead log a link to an outside file", "-wal", Make::LinkToFile,
       "a symbolic link"},
      {"the write-ahead log a FIFO", "-wal", Make::Fifo, "a FIFO"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = root + "/case" + std::to_string(++n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/s.sql";
    const std::string entry = path + c.suffix;
    if (*c.suffix != '\0') executeSql("CREATE TABLE mine (x);", path);
    switch (c.make) {
      case Make::LinkToDatabase:
        ASSERT_EQ(::symlink(outside.path().c_str(), entry.c_str()), 0);
        break;
      case Make::LinkToFile:
        ASSERT_EQ(::symlink(outsideJournal.path().c_str(), entry.c_str()), 0);
        break;
      case Make::Fifo:
        ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
        break;
      case Make::Loop:
        ASSERT_EQ(::symlink((path + ".other").c_str(), entry.c_str()), 0);
        ASSERT_EQ(::symlink(entry.c_str(), (path + ".other").c_str()), 0);
        break;
      case Make::Dangling:
        ASSERT_EQ(::symlink((root + "/nothing").c_str(), entry.c_str()), 0);
        break;
    }
    const std::string before = foreign_test::entryAt(entry);
    APMStoreOpenFailure failure;
    std::string said;
    std::shared_ptr<APMSqliteStore> store;
    {
      morvi_test::StderrCapture console(dir.path() / "stderr");
      store = APMSqliteStore::initWithDatabasePath(path, &failure);
      said = console.text();
    }
    if (*c.suffix == '\0') {
      EXPECT_EQ(store, nullptr);
      EXPECT_FALSE(failure.transient);
      EXPECT_EQ(failure.reason,
                std::string("it is ") + c.kind + ", not a file of the app's own; left as it is");
      EXPECT_EQ(foreign_test::entryAt(entry), before);
      EXPECT_EQ(said, "");
    } else {
      ASSERT_NE(store, nullptr) << failure.reason;
      EXPECT_TRUE(store->executeSQL("INSERT INTO mine VALUES (1)", nullptr));
      EXPECT_EQ(foreign_test::entryAt(entry + ".moved-aside"), before);
      EXPECT_EQ(said,
                std::string("measurement: the ") +
                    (std::string(c.suffix) == "-wal" ? "write-ahead log " : "rollback journal ") +
                    entry + " of the event store is " + c.kind +
                    ", not a file of the app's own; moved aside to " + entry + ".moved-aside\n");
    }
    store.reset();
    EXPECT_EQ(outside.changes(), "");
    EXPECT_EQ(outsideJournal.changes(), "");
  }
  EXPECT_EQ(python("print(sqlite3.connect(sys.argv[1]).execute('SELECT x FROM outside')"
                   ".fetchall())",
                   outside.path()),
            "[('theirs',)]\n");
}

// The store's folder swapped for a link to an outside folder holding files
// of the store's names, again and again while the store deletes its
// database and side files: each is looked at and removed within the folder
// held open, so nothing outside is removed.
TEST_F(APMSqliteStoreTest, AFolderSwappedForALinkWhileTheStoreIsDeletedLeavesTheOutsideFiles) {
  morvi_test::ScopedTempDir dir("delete swap");
  const std::string folder = dir.path().string() + "/store";
  const std::string outside = dir.path().string() + "/outside";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const char* names[] = {"s.sql", "s.sql-journal"};
  for (const char* name : names) std::ofstream(outside + "/" + name) << "theirs";
  APMStoreOpenFailure failure;
  auto store = APMSqliteStore::initWithDatabasePath(folder + "/s.sql", &failure);
  ASSERT_NE(store, nullptr) << failure.reason;
  auto outsideWhole = [&] {
    for (const char* name : names) {
      if (foreign_test::entryAt(outside + "/" + name) != "file") return false;
    }
    return true;
  };
  int deleted = 0;
  {
    morvi_test::StderrCapture quiet(dir.path() / "stderr");
    morvi_test::FolderSwap swap(folder, outside);
    ASSERT_GE(swap.fd(), 0);
    for (int i = 0; i < 3000 && outsideWhole(); ++i) {
      for (const char* name : names) {
        const int fd = ::openat(swap.fd(), name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
      if (store->closeAndDeleteDatabase() && ::faccessat(swap.fd(), "s.sql", F_OK, 0) != 0)
        ++deleted;
    }
  }
  EXPECT_TRUE(outsideWhole()) << "an outside file was removed";
  EXPECT_GT(deleted, 0) << "no database of its own was deleted in the folder itself";
}

// The rollback journal as a link to an outside file, with every name the
// store once gave an entry it moved aside (".moved-aside", "-2" ...
// "-999") taken already: the link still goes aside, to a name of its own,
// said in one line, and the store opens and is written. The entries there
// and the outside file stay as they are.
TEST_F(APMSqliteStoreTest, AJournalNotOfItsOwnGoesAsideWhenTheUsualNamesAreAllTaken) {
  morvi_test::ScopedTempDir dir("out of names");
  const std::string root = dir.path().string();
  foreign_test::OutsideFile outsideJournal(root + "/outside-journal", "journal bytes of theirs");
  const std::string path = root + "/s.sql";
  const std::string journal = path + "-journal";
  executeSql("CREATE TABLE mine (x);", path);
  std::vector<std::string> taken;
  for (int n = 1; n <= 999; ++n) {
    taken.push_back(journal + ".moved-aside" + (n == 1 ? "" : "-" + std::to_string(n)));
    std::ofstream(taken.back()) << n;
  }
  ASSERT_EQ(::symlink(outsideJournal.path().c_str(), journal.c_str()), 0);
  APMStoreOpenFailure failure;
  std::string said;
  std::shared_ptr<APMSqliteStore> store;
  {
    morvi_test::StderrCapture console(dir.path() / "stderr");
    store = APMSqliteStore::initWithDatabasePath(path, &failure);
    said = console.text();
  }
  ASSERT_NE(store, nullptr) << failure.reason << "\n" << said;
  EXPECT_TRUE(store->executeSQL("INSERT INTO mine VALUES (1)", nullptr));
  store.reset();
  const std::string head = "measurement: the rollback journal " + journal +
                           " of the event store is a symbolic link, not a file of the app's own; "
                           "moved aside to ";
  ASSERT_EQ(said.rfind(head, 0), 0u) << said;
  ASSERT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
  const std::string movedTo = said.substr(head.size(), said.size() - head.size() - 1);
  EXPECT_EQ(movedTo.rfind(journal, 0), 0u) << movedTo;
  EXPECT_EQ(std::find(taken.begin(), taken.end(), movedTo), taken.end()) << movedTo;
  EXPECT_EQ(foreign_test::entryAt(movedTo), "link");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(movedTo, ec).string(), outsideJournal.path());
  for (int n = 1; n <= 999; ++n) {
    ASSERT_EQ(foreign_test::bytesOf(taken[n - 1]), std::to_string(n)) << taken[n - 1];
  }
  EXPECT_EQ(outsideJournal.changes(), "");
  EXPECT_EQ(python("print(sqlite3.connect(sys.argv[1]).execute('SELECT x FROM mine')"
                   ".fetchall())",
                   path),
            "[(1,)]\n");
}

// A store that can never be written in this run: on a mount made
// read-only (with the file there, and without), and a file and folder the
// user may not write (run as nobody in a child). SQLite would open such a
// file for reading only without a word; the open fails for good instead,
// naming the reason and the file, and leaves it as it is.
TEST_F(APMSqliteStoreTest, AStoreThatCannotBeWrittenIsNoPassingFault) {
  morvi_test::ScopedTempDir dir("cannot be written");
  const std::string root = dir.path().string();
  {
    foreign_test::SmallMount mount(root + "/mount");
    if (!mount.mounted()) {
      GTEST_SKIP() << "no tmpfs can be mounted here (" << mount.whyNot()
                   << "): the read-only cases need root";
    }
    const std::string kept = root + "/mount/kept/s.sql";
    ASSERT_EQ(::mkdir((root + "/mount/kept").c_str(), 0755), 0);
    executeSql("CREATE TABLE mine (x); INSERT INTO mine VALUES (1);", kept);
    const std::string bytes = foreign_test::bytesOf(kept);
    ASSERT_TRUE(mount.makeReadOnly()) << std::strerror(errno);
    for (const std::string& path :
         {kept, root + "/mount/kept/new.sql", root + "/mount/new/s.sql"}) {
      SCOPED_TRACE(path);
      APMStoreOpenFailure failure;
      EXPECT_EQ(APMSqliteStore::initWithDatabasePath(path, &failure), nullptr);
      EXPECT_FALSE(failure.transient);
      EXPECT_EQ(failure.reason.rfind(std::string(std::strerror(EROFS)) + ": " + root + "/mount", 0),
                0u)
          << failure.reason;
    }
    EXPECT_EQ(foreign_test::bytesOf(kept), bytes);
  }

  // Another user's file in another user's folder.
  const std::string theirs = root + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  executeSql("CREATE TABLE mine (x);", theirs + "/s.sql");
  ASSERT_EQ(::chmod((theirs + "/s.sql").c_str(), 0644), 0);
  const auto child = morvi_test::answerOfForkedChild([&] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    APMStoreOpenFailure failure;
    auto store = APMSqliteStore::initWithDatabasePath(theirs + "/s.sql", &failure);
    return std::string(store               ? "opened"
                       : failure.transient ? "passing"
                                           : "lasting") +
           " " + failure.reason;
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  // Not reachable for nobody when a folder above is shut: that is said too.
  EXPECT_EQ(child.said.rfind("lasting " + std::string(std::strerror(EACCES)) + ": ", 0), 0u)
      << child.said;
}

// An open store whose file another process takes: a write transaction and a
// read that meet it fail and are counted as having met the file held (with
// SQLite's reason), so that the owner can do them again later; a failure of
// another kind is not counted. Once the file is let go both succeed.
TEST_F(APMSqliteStoreTest, WritesAndReadsThatMeetTheFileHeldAreCountedAsSuch) {
  writeBundles(2);
  auto db = openDatabase();
  ASSERT_NE(db, nullptr);
  const uint64_t before = db->lockFailureCount();
  {
    LockHolder lock(databasePath(), "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(db->performTransaction([] { return true; }));
    EXPECT_EQ(db->lockFailureCount(), before + 1);
    EXPECT_EQ(db->lastFailureReason(), "database is locked");
    os::ErrorPtr error;
    EXPECT_FALSE(db->queryBundlesWithCountLimit(10, 1 << 20, &error));
    EXPECT_TRUE(error);
    EXPECT_EQ(db->lockFailureCount(), before + 2);
  }
  const uint64_t held = db->lockFailureCount();
  // Not a lock: a statement SQLite refuses.
  EXPECT_FALSE(db->sqliteStore()->executeSQL("SELECT * FROM no_such_table", nullptr));
  EXPECT_EQ(db->lockFailureCount(), held);
  EXPECT_TRUE(db->performTransaction([&] {
    return db->insertBundle(*makeBundle("app", static_cast<int64_t>(kNow) * 1000 + 9), false,
                            nullptr);
  }));
  EXPECT_EQ(queueRows(*db), 3);
  EXPECT_EQ(db->lockFailureCount(), held);
}

// An open store whose disk stops taking writes during a run (the small
// disk its folder lies on filled up by another file, as root) meets a
// passing fault: the failed write is counted as one, rolled back, and named
// with the system's reason; the write probe says no until the disk has room
// again, then yes, and the write succeeds. (The folder the store holds is
// the one on that disk: a mount put over its path later is another folder,
// which the store never reaches.) A store found damaged during the run
// (a page of the queue overwritten, by another process) is no passing
// fault: its failed write is not counted.
TEST_F(APMSqliteStoreTest, AStoreThatStopsTakingWritesMeetsAPassingFaultADamagedOneDoesNot) {
  morvi_test::ScopedTempDir dir("stops taking writes");
  foreign_test::SmallMount disk(dir.path().string() + "/disk");
  if (!disk.mounted()) {
    GTEST_SKIP() << "no tmpfs can be mounted here (" << disk.whyNot() << ")";
  }
  const std::string folder = databasePath().substr(0, databasePath().rfind('/'));
  // The small disk is the store's folder from a start on: the container
  // claims its folders anew, and the store's first open claims the mount.
  os::Container::setRoot(os::Container::root());
  ASSERT_EQ(
      ::mount((dir.path().string() + "/disk").c_str(), folder.c_str(), nullptr, MS_BIND, nullptr),
      0)
      << std::strerror(errno);
  struct Unmount {
    std::string folder;
    // The store's own file keeps the mount busy: it goes at once, lazily;
    // the next case's start claims the folder under it again.
    ~Unmount() {
      ::umount2(folder.c_str(), MNT_DETACH);
      os::Container::setRoot(os::Container::root());
    }
  } unmount{folder};
  writeBundles(2);
  auto db = openDatabase();
  ASSERT_NE(db, nullptr);
  auto insert = [&](int64_t i) {
    return db->performTransaction([&] {
      return db->insertBundle(*makeBundle("app", static_cast<int64_t>(kNow) * 1000 + i), false,
                              nullptr);
    });
  };
  const uint64_t before = db->passingFailureCount();
  const std::string filler = dir.path().string() + "/disk/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && fill.write(block.data(), block.size()).flush(); ++i) {
    }
  }
  EXPECT_FALSE(insert(10));
  EXPECT_GT(db->passingFailureCount(), before);
  EXPECT_EQ(db->lockFailureCount(), 0u);
  EXPECT_EQ(db->lastFailureReason(), std::string(std::strerror(ENOSPC)) + ": " + folder);
  EXPECT_FALSE(db->takesWrites());
  // The disk has room again.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(db->takesWrites());
  EXPECT_TRUE(insert(11));
  EXPECT_EQ(queueRows(*db), 3);

  // Damage: the queue's root page overwritten, the file's change counter
  // moved on so that the open connection reads it again.
  python(
      "import struct\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "root = c.execute(\"SELECT rootpage FROM sqlite_master WHERE name = "
      "'queue'\").fetchone()[0]\n"
      "size = c.execute('PRAGMA page_size').fetchone()[0]\n"
      "c.close()\n"
      "with open(sys.argv[1], 'r+b') as f:\n"
      "    f.seek((root - 1) * size)\n"
      "    f.write(b'\\xff' * size)\n"
      "    f.seek(24)\n"
      "    counter = struct.unpack('>I', f.read(4))[0]\n"
      "    f.seek(24)\n"
      "    f.write(struct.pack('>I', counter + 1))\n");
  const uint64_t sound = db->passingFailureCount();
  EXPECT_FALSE(insert(12));
  EXPECT_EQ(db->sqliteStore()->lastFailureResultCode(), SQLITE_CORRUPT);
  EXPECT_EQ(db->passingFailureCount(), sound);
}

// A limit on the size of the process's files (ulimit -f) that the store
// reaches during a run, SIGXFSZ ignored: the write that would grow the file
// past it is refused ("File too large"), counted as a passing fault and
// rolled back; once the limit is raised, the store takes writes again. (In
// a forked child: the limit is the process's.)
TEST_F(APMSqliteStoreTest, AFileSizeLimitReachedDuringARunIsAPassingFault) {
  writeBundles(2);
  const auto child = morvi_test::answerOfForkedChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto db = openDatabase();
    if (!db) return std::string("not opened");
    auto insert = [&](int64_t i) {
      return db->performTransaction([&] {
        return db->insertBundle(*makeBundle("app", static_cast<int64_t>(kNow) * 1000 + i), false,
                                nullptr);
      });
    };
    struct stat info {};
    if (::stat(databasePath().c_str(), &info) != 0) return std::string("no file");
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(info.st_size);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return std::string("no limit: ") + std::strerror(errno);
    }
    const int64_t rows = queueRows(*db);
    const uint64_t before = db->passingFailureCount();
    int64_t stored = 0;
    while (stored < 5000 && insert(100 + stored)) ++stored;
    std::string said = stored < 5000 ? "refused" : "never refused";
    said += db->passingFailureCount() > before ? ", counted" : ", not counted";
    said += ", rolled back " + std::string(queueRows(*db) == rows + stored ? "yes" : "no");
    said += ", reason " + db->lastFailureReason();
    said += db->takesWrites() ? ", probe passes" : ", probe refused";
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    said += db->takesWrites() && insert(99) ? ", then written" : ", then refused";
    return said;
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  // The probe writes only the first page, which the limit leaves alone:
  // the held write itself is what meets the limit again.
  const std::string start = "refused, counted, rolled back yes, reason " +
                            std::string(std::strerror(EFBIG)) + ": the limit on a file's size is ";
  ASSERT_EQ(0u, child.said.rfind(start, 0)) << child.said;
  EXPECT_TRUE(child.said.ends_with(" bytes, probe passes, then written")) << child.said;
}

TEST_F(APMSqliteStoreTest, TablesThatCannotBeEnsuredForNowKeepTheFile) {
  // An older file that still needs an add-on column, while another process
  // reads it (a shared lock: the check passes, the change cannot be made).
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL)')\n"
      "db.execute(\"INSERT INTO queue VALUES (x'00', 1.0)\")\n"
      "db.commit()\n");
  {
    LockHolder lock(databasePath(), "BEGIN;SELECT count(*) FROM queue");
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(openDatabase(), nullptr);
    EXPECT_TRUE(os::FileManager::exists(databasePath()));
  }
  auto db = openDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(queueRows(*db), 1);
}

TEST_F(APMSqliteStoreTest, AnIncompatibleTableDeletesTheFile) {
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('CREATE TABLE queue (data BLOB NOT NULL, owner TEXT NOT NULL)')\n"
      "db.commit()\n");
  EXPECT_EQ(openDatabase(), nullptr);
  EXPECT_FALSE(os::FileManager::exists(databasePath()));
  // The next start begins with an empty file.
  EXPECT_NE(openDatabase(), nullptr);
}

TEST_F(APMSqliteStoreTest, FailedReadsAreErrorsNeverEmptyAnswers) {
  writeBundles(2);
  auto db = openDatabase();
  ASSERT_NE(db, nullptr);
  // Warm the statement cache first: the failure must come from the step.
  ASSERT_EQ(db->queryBundlesWithCountLimit(10, 1000, nullptr)->size(), 2u);
  {
    LockHolder lock(databasePath(), "BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock.held());
    os::ErrorPtr error;
    EXPECT_FALSE(db->queryBundlesWithCountLimit(10, 1000, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 3);
    error.reset();
    EXPECT_TRUE(db->userAttributesIncludingInternal(true, &error).empty());
    ASSERT_NE(error, nullptr) << "an empty list without an error";
    EXPECT_EQ(error->code, 3);
    error.reset();
    auto empty = db->isQueuedBundleTableEmpty(&error);
    EXPECT_FALSE(empty) << *empty;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 3);
  }
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('DROP TABLE queue')\n"
      "db.commit()\n");
  os::ErrorPtr error;
  EXPECT_FALSE(db->queryBundlesWithCountLimit(10, 1000, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 3);
  EXPECT_NE(error->localizedDescription().find("no such table"), std::string::npos)
      << error->localizedDescription();

  // The file removed under the store: a write can no longer be made durable
  // and says so.
  ASSERT_TRUE(os::FileManager::remove(databasePath(), nullptr));
  error.reset();
  EXPECT_FALSE(db->updateUserAttribute(
      APMUserAttribute::initWithOrigin("app", "p", APMValue::initWithInt64(1), kNow).get(),
      &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 3);
}

TEST_F(APMSqliteStoreTest, OlderFileIsMigratedWithItsRowsKept) {
  python(R"(
db = sqlite3.connect(sys.argv[1])
db.execute('CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL)')
db.execute('CREATE TABLE events ( name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL)')
db.execute('CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL)')
db.execute('INSERT INTO raw_events VALUES (?, ?, ?, ?)', ('first', 1699999990, 7, bytes.fromhex('0a090a025f6f1203617070')))
db.execute('INSERT INTO raw_events VALUES (?, ?, ?, ?)', ('second', 1699999991, 7, bytes.fromhex('0a090a025f6f1203617070')))
db.execute('INSERT INTO events VALUES (?, ?, ?, ?)', ('old_event', 9, 2, 1699999000.5))
db.execute('INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, 12, 1699990000.0)')
db.commit()
)");
  auto db = openDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(python(R"(
db = sqlite3.connect(sys.argv[1])
print([(r[1], r[2], r[3]) for r in db.execute('PRAGMA table_info(raw_events)')])
print(db.execute('SELECT name, timestamp, typeof(timestamp), is_realtime FROM raw_events ORDER BY rowid').fetchall())
print(db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'raw_events_old'").fetchone()[0])
)"),
            "[('name', 'TEXT', 1), ('timestamp', 'REAL', 1), ('metadata_fingerprint', 'INTEGER', "
            "1), ('data', 'BLOB', 1), ('is_realtime', 'INTEGER', 0)]\n"
            "[('first', 1699999990.0, 'real', None), ('second', 1699999991.0, 'real', None)]\n"
            "0\n");
  // Null add-ons read as the documented defaults.
  auto aggregates = db->eventAggregatesWithName("old_event", nullptr);
  ASSERT_NE(aggregates, nullptr);
  EXPECT_EQ(aggregates->lifetimeCount(), 9);
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  EXPECT_FALSE(aggregates->lastExemptFromSampling());
  EXPECT_EQ(aggregates->lastBundledDay(), 0);
  EXPECT_EQ(aggregates->currentSessionCount(), 0);
  EXPECT_EQ(aggregates->lastBundledTimestamp(), 0.0);
  EXPECT_FALSE(aggregates->lastSampledComplexEventID());
  auto metadata = db->queryAppMetadata(nullptr);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->lastBundleIndex(), 12);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 0.0);
  auto counts = db->dailyCounts(nullptr);
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->day(), db->currentDayNumber());
  EXPECT_EQ(counts->allEventsCount(), 0);
  auto events = db->rawEventsWithMetadataFingerprint(7, nullptr, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1]->rawEvent()->name(), "second");
  EXPECT_EQ((*events)[1]->rawEvent()->timestamp(), 1699999991.0);
}

TEST_F(APMSqliteStoreTest, StatementCacheAndFilters) {
  auto store = APMSqliteStore::initWithDatabasePath(databasePath());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER NOT NULL, b TEXT)", nullptr));
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(store->upsertRecord({{"a", os::Value(i)}, {"b", os::Value("x")}}, "t", nullptr));
  }
  os::ErrorPtr error;
  EXPECT_EQ(store->statementForQuery("SELECT * FROM t WHERE a = ?", &error), nullptr);
  EXPECT_EQ(error->localizedDescription(), "Received empty parameters");
  sqlite3_stmt* cached =
      store->statementForQuery("SELECT * FROM t WHERE a = ?", {os::Value(1)}, nullptr);
  store->cleanUpStatement(cached, "SELECT * FROM t WHERE a = ?");
  EXPECT_EQ(store->statementForQuery("SELECT * FROM t WHERE a = ?", {os::Value(2)}, nullptr),
            cached);
  store->cleanUpStatement(cached, "SELECT * FROM t WHERE a = ?");

  for (const char* query : {"update t set a = 1", " select * from t"}) {
    error.reset();
    EXPECT_FALSE(store->recordsForQuery(query, {}, &error));
    EXPECT_EQ(error->localizedDescription(), "Received invalid select query");
  }
  auto firstTwo =
      store->recordsForQuery("SeLeCt a FROM t ORDER BY a", {}, nullptr,
                             [](size_t index, const APMSqliteRecord&) { return index < 2; });
  ASSERT_TRUE(firstTwo);
  EXPECT_EQ(firstTwo->size(), 2u);
  MonitorLines lines;
  auto none = store->recordsForQuery("SELECT a FROM t", {}, nullptr,
                                     [](size_t, const APMSqliteRecord&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(lines.codes(), std::vector<int>{34005});
  error.reset();
  EXPECT_FALSE(store->executeSQL("SELECT 1; SELECT 2", &error));
  EXPECT_EQ(error->localizedDescription(), "Query contained more than one SQL statement.");
}

TEST_F(APMSqliteStoreTest, ValidationAcceptsNullableUnknownColumnsOnly) {
  auto store = APMSqliteStore::initWithDatabasePath(databasePath());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE n (a INTEGER NOT NULL, extra TEXT)", nullptr));
  ASSERT_TRUE(
      store->executeSQL("CREATE TABLE m (a INTEGER NOT NULL, extra TEXT NOT NULL)", nullptr));
  EXPECT_EQ(store->validateTableWithName("n", {"a"}, {}, nullptr), true);
  os::ErrorPtr error;
  EXPECT_EQ(store->validateTableWithName("m", {"a"}, {}, &error), false);
  EXPECT_EQ(error->localizedDescription(), "Table contains unknown non-optional columns");
  // A retype that cannot succeed leaves the old table as it was.
  ASSERT_TRUE(store->executeSQL("INSERT INTO m VALUES (1, 'x')", nullptr));
  error.reset();
  EXPECT_FALSE(store->ensureSchemaOfTableWithName("m", {{"a", "REAL NOT NULL"}}, {}, &error));
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(store->rowCountForTableWithName("m", nullptr), 1);
  EXPECT_EQ(store->tableExists("m_old", nullptr), false);
}

TEST_F(APMSqliteStoreTest, ArgumentFaultsComeBeforeTheFileInTheirOrder) {
  auto store = APMSqliteStore::initWithDatabasePath(databasePath());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER NOT NULL, b TEXT)", nullptr));
  const os::Value one(1);
  const os::Value none;
  using Operation = std::function<bool(APMSqliteStore&, os::ErrorPtr*)>;
  struct Case {
    const char* what;
    Operation withFault;  // every listed argument fault present: the first one is reported
    std::string faultMessage;
    Operation sound;  // sound arguments, for the closed connection
    std::string closedMessage;
  };
  const std::vector<Case> cases = {
      {"upsert", [](auto& s, auto* e) { return s.upsertRecord({}, "", e); },
       "Received empty record for upsert",
       [](auto& s, auto* e) {
         return s.upsertRecord({{"a", os::Value(1)}}, "t", e);
       },
       "Upsert record failed. Database not open."},
      {"update all",
       [&](auto& s, auto* e) { return s.updateAllRecordsInTableWithName("t", "", none, e); },
       "Empty column name for update",
       [&](auto& s, auto* e) { return s.updateAllRecordsInTableWithName("t", "a", one, e); },
       "Update record failed. Database not open."},
      {"increase", [](auto& s, auto* e) { return s.increaseColumn("a", 1, "t", "", {}, e); },
       "Empty condition for increase column",
       [](auto& s, auto* e) { return s.increaseColumn("a", 1, "t", "a=1", {}, e); },
       "Increase column failed. Database not open."},
      {"delete one",
       [&](auto& s, auto* e) { return s.deleteRecordFromTableWithName("t", "a", none, e); },
       "Received nil value for delete record",
       [&](auto& s, auto* e) { return s.deleteRecordFromTableWithName("t", "a", one, e); },
       "Delete record failed. Database not open."},
      {"delete some",
       [](auto& s, auto* e) { return s.deleteRecordsFromTableWithName("", "", {}, e).has_value(); },
       "Received empty table name for delete record",
       [](auto& s, auto* e) {
         return s.deleteRecordsFromTableWithName("t", "a=1", {}, e).has_value();
       },
       "Delete records with condition failed. Database not open."},
      {"records",
       [](auto& s, auto* e) {
         return s.recordsForQuery("SELECT a FROM t", {}, e, nullptr).has_value();
       },
       "Received empty filter for selecting records",
       [](auto& s, auto* e) { return s.recordsForQuery("SELECT a FROM t", {}, e).has_value(); },
       "Query records failed. Database not open."},
      {"number", [](auto& s, auto* e) { return s.numberForQuery("", {}, e).has_value(); },
       "Received empty query to get numeric result",
       [](auto& s, auto* e) { return s.numberForQuery("SELECT 1", {}, e).has_value(); },
       "Query numeric result failed. Database not open."},
      {"ensure table",
       [](auto& s, auto* e) {
         return s.ensureTableWithName("t", std::string(), std::vector<std::string>{},
                                      APMAddOnColumns{}, e);
       },
       "Received no table columns for ensure table",
       [](auto& s, auto* e) {
         return s.ensureTableWithName("t", std::string("CREATE TABLE t (a)"),
                                      std::vector<std::string>{"a"}, APMAddOnColumns{}, e);
       },
       "Ensure table failed. Database not open."},
      {"validate table",
       [](auto& s, auto* e) { return s.validateTableWithName("", {}, {}, e).has_value(); },
       "Received empty table name for validate table",
       [](auto& s, auto* e) { return s.validateTableWithName("t", {"a"}, {}, e).has_value(); },
       "Validate table failed. Database not open."},
      {"row count", [](auto& s, auto* e) { return s.rowCountForTableWithName("", e).has_value(); },
       "Received empty table name for row count",
       [](auto& s, auto* e) { return s.rowCountForTableWithName("t", e).has_value(); },
       "Row count failed. Database not open."},
      {"execute", [](auto& s, auto* e) { return s.executeSQL("", e); },
       "Received empty SQL string to execute",
       [](auto& s, auto* e) { return s.executeSQL("DELETE FROM t", e); },
       "Execute SQL failed. Database not open."},
  };
  // Each call is refused with the expected error.
  auto expectRefused = [&](const Operation& operation, int64_t code, const std::string& message) {
    os::ErrorPtr error;
    EXPECT_FALSE(operation(*store, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->localizedDescription(), message);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(c.withFault, 1, c.faultMessage);
  }
  // Nothing of the file was touched by a refused call.
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 0);
  store->closeDatabase();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(c.sound, 2, c.closedMessage);
  }
}

}  // namespace

// ---- The store's folder replaced during a run ----

namespace {

constexpr const char* kFolderChildRoot = "MORVI_STORE_FOLDER_CHILD_ROOT";
constexpr const char* kFolderChildEvents = "MORVI_STORE_FOLDER_CHILD_EVENTS";
// The longest a run of the child may take, whatever happens to its folder.
constexpr auto kRunCap = std::chrono::seconds(30);

void say(const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(1, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A child of this executable that runs the store session below, with its
// standard input, output and error in the parent's hands.
struct StoreChild {
  pid_t pid = -1;
  int in = -1;   // the child's standard input; closed to end the session
  int out = -1;  // its standard output

  ~StoreChild() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts `argv` (this executable, or a tool that runs it) in `cwd` with
  // the variables added to the parent's environment, its errors in
  // `errFile`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             const std::string& cwd, const std::string& errFile) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The variables given take the place of the parent's of that name.
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(extraEnv.begin(), extraEnv.end(),
                       [&](const std::string& x) { return x.rfind(name, 0) == 0; })) {
        env.push_back(entry);
      }
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    if (rc != 0) pid = -1;
    return rc == 0;
  }

  // The next line the child says, waiting until `deadline` at most.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[512];
      const ssize_t n = ::read(out, bytes, sizeof bytes);
      if (n <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<size_t>(n));
    }
  }

  // The next line the child says that starts with `word` (gtest's own
  // lines come between), waiting until `deadline` at most.
  std::optional<std::string> said(const std::string& word,
                                  std::chrono::steady_clock::time_point deadline) {
    while (auto next = line(deadline)) {
      if (next->rfind(word, 0) == 0) return next;
    }
    return std::nullopt;
  }

  // Waits for the child's end until `deadline`; its status, or nullopt
  // (and the child killed) when it has not ended by then.
  std::optional<int> end(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      // Its output (or its end) wakes the wait; at most every 10 ms a look.
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char bytes[512];
        const ssize_t n = ::read(out, bytes, sizeof bytes);
        if (n > 0) buffer_.append(bytes, static_cast<size_t>(n));
      }
    }
    return std::nullopt;
  }

  std::string buffer_;
};

std::string selfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// What a folder holds, each entry with its bytes (for files), as a value to
// compare.
std::string contentsOf(const std::string& folder) {
  std::string all;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    all += name + "=" + foreign_test::entryAt(folder + "/" + name) + ":" +
           foreign_test::bytesOf(folder + "/" + name) + "\n";
  }
  return all;
}

}  // namespace

// The child: opens the store in the container the parent names, says
// "open PATH", then logs one event a transaction until its standard input
// ends (or as many as the parent asks for), and says how many it kept and
// how many it lost.
TEST(APMSqliteStoreFolderChild, LogsEventsUntilToldToStop) {
  const char* root = std::getenv(kFolderChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs as a child of the folder tests only";
  os::Container::setRoot(root);
  const char* count = std::getenv(kFolderChildEvents);
  const int limit = count != nullptr ? std::atoi(count) : -1;
  int kept = 0;
  int lost = 0;
  {
    auto db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
    ASSERT_NE(db, nullptr);
    say("open " + databasePath());
    auto metadata = makeBundle("folder-app", 0);
    const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
    ASSERT_EQ(::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK), 0);
    for (int i = 0; limit < 0 || i < limit; ++i) {
      char byte;
      if (limit < 0 && ::read(0, &byte, 1) == 0) break;
      auto event = makeEvent("e" + std::to_string(i), kNow + i,
                             {{"payload", APMObject(std::string(100 + i % 200, 'p'))}});
      const bool ok = db->performTransaction([&] {
        return db->insertIfNotExistsRawEventMetadata(*metadata, nullptr) &&
               db->insertRawEvent(event.get(), fingerprint, false, nullptr);
      });
      ok ? ++kept : ++lost;
    }
  }
  say("kept " + std::to_string(kept) + " lost " + std::to_string(lost));
}

// The store's folder replaced, at a hundred random moments of a run that
// logs events, by a FIFO (2 ms at a time), by a link to an outside folder,
// and by a folder on another file system mounted over it: SQLite keeps to
// the folder the store opened. No thread waits (the run ends within its
// cap), nothing outside is opened or changed (inotify on the outside
// folder), the store says at most one line, and every event is kept or its
// loss counted.
TEST_F(APMSqliteStoreTest, TheStoresFolderReplacedDuringARunKeepsItsEventsAndNothingWaits) {
  enum class Replacement { Fifo, Link, OtherFileSystem };
  const struct {
    Replacement what;
    const char* name;
  } cases[] = {
      {Replacement::Fifo, "a FIFO"},
      {Replacement::Link, "a link to an outside folder"},
      {Replacement::OtherFileSystem, "a folder on another file system"},
  };
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  std::mt19937 random(20260411);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morvi_test::ScopedTempDir dir("store folder replaced");
    const std::string base = dir.path().string();
    const std::string root = base + "/container";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::optional<foreign_test::SmallMount> other;
    std::string outside = base + "/outside";
    if (c.what == Replacement::OtherFileSystem) {
      other.emplace(base + "/other");
      if (!other->mounted()) {
        std::printf("no tmpfs can be mounted here (%s): the case of %s is left out\n",
                    other->whyNot().c_str(), c.name);
        continue;
      }
      outside = base + "/other/outside";
    }
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/theirs") << "not the store's";
    const std::string before = contentsOf(outside);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_ALL_EVENTS), 0);

    StoreChild child;
    ASSERT_TRUE(
        child.start({self, "--gtest_filter=APMSqliteStoreFolderChild.LogsEventsUntilToldToStop"},
                    {std::string(kFolderChildRoot) + "=" + root}, base, base + "/stderr"));
    const auto deadline = std::chrono::steady_clock::now() + kRunCap;
    const auto opened = child.said("open ", deadline);
    ASSERT_TRUE(opened && opened->rfind("open ", 0) == 0) << opened.value_or("(nothing)");
    const std::string database = opened->substr(5);
    const std::string folder = database.substr(0, database.rfind('/'));
    const std::string held = folder + ".held";

    int rounds = 0;
    std::uniform_int_distribution<int> pause(0, 3000);
    for (; rounds < 100 && std::chrono::steady_clock::now() < deadline; ++rounds) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      if (c.what == Replacement::OtherFileSystem) {
        ASSERT_EQ(::mount(outside.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        continue;
      }
      ASSERT_EQ(std::rename(folder.c_str(), held.c_str()), 0) << std::strerror(errno);
      if (c.what == Replacement::Fifo) {
        ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
      } else {
        ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_EQ(::unlink(folder.c_str()), 0);
      ASSERT_EQ(std::rename(held.c_str(), folder.c_str()), 0) << std::strerror(errno);
    }
    ::close(child.in);
    child.in = -1;
    const auto status = child.end(deadline);
    ASSERT_TRUE(status.has_value()) << "the run did not end within " << kRunCap.count()
                                    << " s: a thread waited (" << rounds << " replacements)";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const auto counts = child.said("kept ", deadline);
    ASSERT_TRUE(counts.has_value());
    int kept = -1, lost = -1;
    ASSERT_EQ(std::sscanf(counts->c_str(), "kept %d lost %d", &kept, &lost), 2) << *counts;
    std::printf("%s: %d replacements, %d events kept, %d lost\n", c.name, rounds, kept, lost);

    // Nothing outside was opened, made, changed or removed.
    std::string seen;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
      for (char* p = events; p < events + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        seen += std::to_string(e->mask) + ":" + (e->len > 0 ? e->name : ".") + " ";
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(watch);
    EXPECT_EQ(seen, "") << "the outside folder was reached";
    EXPECT_EQ(contentsOf(outside), before);

    // Every event the child kept is in its file, read by an independent
    // reader.
    EXPECT_EQ(python("print(sqlite3.connect(sys.argv[1]).execute("
                     "'SELECT count(*) FROM raw_events').fetchone()[0])",
                     database),
              std::to_string(kept) + "\n");
    EXPECT_GT(kept, 0);

    // At most one line of the store's, each escaped and naming its file.
    std::ifstream err(base + "/stderr");
    int storeLines = 0;
    std::string all;
    for (std::string line; std::getline(err, line);) {
      all += line + "\n";
      if (line.rfind("measurement:", 0) == 0) ++storeLines;
    }
    EXPECT_LE(storeLines, 1) << all;
  }
}

namespace {

// The strings of a line strace wrote with -xx (every byte as \xNN),
// decoded, each with what stands before its opening quote.
std::vector<std::pair<std::string, std::string>> tracedStrings(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> strings;
  for (size_t at = line.find('"'); at != std::string::npos;) {
    const size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    std::string bytes;
    const std::string quoted = line.substr(at + 1, end - at - 1);
    for (size_t i = 0; i < quoted.size();) {
      if (quoted.compare(i, 2, "\\x") == 0 && i + 4 <= quoted.size()) {
        bytes.push_back(static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
        i += 4;
      } else {
        bytes.push_back(quoted[i]);
        ++i;
      }
    }
    strings.emplace_back(line.substr(0, at), bytes);
    at = line.find('"', end + 1);
  }
  return strings;
}

}  // namespace

// Two store sessions (the first makes the store, the second opens it again
// with its events) under strace: no system call names a path inside the
// store's folder by a string (a full path, or a relative one from the
// working folder) other than the first opening of the folder itself.
TEST_F(APMSqliteStoreTest, AStoreSessionNamesNoPathInsideItsFolder) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  morvi_test::ScopedTempDir dir("store session traced");
  const std::string base = dir.path().string();
  const std::string root = base + "/container";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  std::string folder;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    const std::string trace = base + "/trace-" + std::to_string(session);
    StoreChild child;
    ASSERT_TRUE(child.start(
        {strace, "-f", "-qq", "-xx", "-s", "65536", "-e", "trace=%file", "-o", trace, self,
         "--gtest_filter=APMSqliteStoreFolderChild.LogsEventsUntilToldToStop"},
        {std::string(kFolderChildRoot) + "=" + root, std::string(kFolderChildEvents) + "=40",
         // The leak checker cannot run under a tracer.
         "ASAN_OPTIONS=detect_leaks=0"},
        base, base + "/stderr"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto opened = child.said("open ", deadline);
    ASSERT_TRUE(opened && opened->rfind("open ", 0) == 0) << opened.value_or("(nothing)");
    const std::string database = opened->substr(5);
    folder = database.substr(0, database.rfind('/'));
    const auto status = child.end(deadline);
    ASSERT_TRUE(status.has_value()) << "the session did not end";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(child.said("kept ", deadline).value_or(""), "kept 40 lost 0");

    std::ifstream in(trace);
    std::vector<std::string> named;
    bool folderOpened = false;
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      for (const auto& [before, path] : tracedStrings(line)) {
        if (path.empty()) continue;
        std::string full = path;
        if (path[0] != '/') {
          // A relative name is read from the working folder unless a
          // folder's descriptor (a number) stands right before it.
          std::string args = before;
          while (!args.empty() && (args.back() == ' ' || args.back() == ',')) args.pop_back();
          const std::string previous = args.substr(args.find_last_of("(,") + 1);
          const size_t digits = previous.find_first_not_of(' ');
          if (digits != std::string::npos &&
              previous.find_first_not_of("0123456789", digits) == std::string::npos) {
            continue;
          }
          full = base + "/" + path;
        }
        if (full != folder && full.rfind(folder + "/", 0) != 0) continue;
        if (full == folder && !folderOpened && line.find("open") != std::string::npos) {
          folderOpened = true;
          continue;
        }
        named.push_back(line);
      }
    }
    EXPECT_GT(lines, 0);
    std::string shown;
    for (const auto& l : named) shown += l + "\n";
    EXPECT_TRUE(named.empty()) << named.size() << " calls name a path inside " << folder << ":\n"
                               << shown.substr(0, 20000);
  }
}
