// What a kill leaves of a database's own files (a side file's checked
// removal stopped between its hidden name and its unlink) is taken away
// when the next run first opens the database through the SQLite file
// layer, in one line; an entry bearing such a name that is not a file of
// the app's own (a link, a hard link, a FIFO, a folder) is named in that
// line and left as it is, and nothing outside changes. The same case for
// each store that opens its database through the layer: thirty runs, each
// a forked child that starts the store (looked at by the test while it
// waits), then writes and is killed in the removal of its rollback journal
// or write-ahead log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Analytics/Library/ZORSqlStore.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMSqliteStore.h"
#include "os/coredata/ManagedObjectContext.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/sqlite/OwnFilesVfs.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"

namespace sqlite_store_leftovers {
namespace {

namespace fs = std::filesystem;

using morvi_test::bytesOf;
using morvi_test::linesOf;

// A start that cannot go on ends its child, saying how far it came.
[[noreturn]] void failStart(int code) {
  ::_exit(code);
}

constexpr const char* kProbe = "probe";

std::string insertProbe(int n) {
  return std::string("INSERT INTO ") + kProbe + " VALUES (" + std::to_string(n) + ")";
}

// Called by a store once it is open: whether to write (the test's word).
using Started = std::function<bool()>;

// A store that opens its database through the file layer: where its
// database is, the side file a write of it removes and the seam that kills
// it in that removal, and one run of it: opened (`started` told), then, when
// the test says so, `n` written to its table `table`, and closed.
struct Store {
  const char* name;
  std::function<std::string()> databasePath;
  const char* sideFile;
  const char* killAt;
  std::function<void(const Started& started, int n)> run;
  const char* table;
};

// The measurement store: a rollback journal, removed at each commit.
void runMeasurementStore(const Started& started, int n) {
  auto store = APMSqliteStore::initWithDatabasePath(APMApplicationSupportPath(kAPMDatabaseName));
  if (!store) failStart(2);
  if (!started()) return;
  const std::string sql =
      n < 0 ? std::string("CREATE TABLE ") + kProbe + " (n INTEGER)" : insertProbe(n);
  if (sqlite3_exec(store->sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    failStart(3);
  }
}

constexpr const char* kTrackerDatabase = "rorurozuzezurad-aux-v4.sql";

// The tracker's store: a write-ahead log, removed as the store closes.
void runTracker(const Started& started, int n) {
  ZORSqlStore store(kTrackerDatabase);
  if (!store.ensureOpenDatabase()) failStart(2);
  if (!started()) return;
  const std::string sql =
      n < 0 ? std::string("CREATE TABLE ") + kProbe + " (n INTEGER)" : insertProbe(n);
  if (store.executeSql(sql) != SQLITE_DONE) failStart(3);
}

std::string entityStorePath() {
  return os::FileManager::join(os::Container::library(), "entities.sql");
}

// The entity store: a write-ahead log, removed as the store closes. Its
// table is made as it opens.
void runEntityStore(const Started& started, int n) {
  using namespace os::coredata;
  const os::Value description(os::Dictionary{
      {"entities",
       os::Array{os::Dictionary{
           {"name", "Probe"},
           {"properties", os::Array{os::Dictionary{{"name", "n"}, {"attributeType", 300}}}}}}}});
  auto model = ManagedObjectModel::modelWithDescription(description);
  if (!model) failStart(2);
  if (!os::OwnFolder::makeInContainer(os::Container::library())) failStart(2);
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(model);
  if (!coordinator->addSQLiteStore(entityStorePath())) failStart(2);
  if (started() && n >= 0) {
    ManagedObjectContext context(coordinator);
    context.insertNewObject("Probe")->setValue(os::Value(int64_t{n}), "n");
    if (!context.save()) failStart(3);
  }
  coordinator->removeStore();
}

// A store is named by its name in a failure's message.
void PrintTo(const Store& store, std::ostream* out) {
  *out << store.name;
}

const Store kStores[] = {
    {"MeasurementStore", [] { return APMApplicationSupportPath(kAPMDatabaseName); }, "-journal",
     "removal:sql-journal", runMeasurementStore, kProbe},
    {"Tracker",
     [] { return os::FileManager::join(ZORSqlStore::databaseDirectoryPath(), kTrackerDatabase); },
     "-wal", "removal:sql-wal", runTracker, kProbe},
    {"EntityStore", entityStorePath, "-wal", "removal:sql-wal", runEntityStore, "Probe"},
};

// A run of the store in a forked child (its standard error in a file),
// held once the store is open until the test says whether it writes.
class StoreRun {
 public:
  StoreRun(const Store& store, int n, const char* killAt, const std::string& errors) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0 || ::dup2(err, 2) < 0) ::_exit(5);
      if (killAt != nullptr) ::setenv("MORVI_TEST_KILL_AT", killAt, 1);
      store.run(
          [&] {
            char word = 's';
            if (::write(fromChild[1], &word, 1) != 1) ::_exit(6);
            return ::read(toChild[0], &word, 1) == 1 && word == 'w';
          },
          n);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
  }
  ~StoreRun() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0 && status_ == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StoreRun(const StoreRun&) = delete;
  StoreRun& operator=(const StoreRun&) = delete;

  // Whether the child has the store open now (false when it ended first).
  bool started() {
    pollfd p{fromChild_, POLLIN, 0};
    char word = 0;
    return pid_ > 0 && ::poll(&p, 1, 120000) == 1 && ::read(fromChild_, &word, 1) == 1;
  }
  // Lets it write (or close without writing) and answers its wait status.
  int finish(bool write) {
    const char word = write ? 'w' : 'e';
    (void)!::write(toChild_, &word, 1);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int status_ = -1;
};

class StoreLeftoversTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    os::Container::setRoot(dir_.path().string() + "/container");
    database_ = GetParam().databasePath();
    folder_ = database_.substr(0, database_.rfind('/'));
    name_ = database_.substr(folder_.size() + 1);
  }

  // The hidden names of the database in its folder (its own and its side
  // files' temporaries and removal names, and what stands at such a name),
  // sorted.
  std::vector<std::string> hiddenNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("." + name_, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The lines of `errors` about leftovers or the database's names.
  std::vector<std::string> leftoverLines(const std::string& errors) const {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(errors)) {
      if (line.find("a stopped write or removal left") != std::string::npos ||
          line.find(name_) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  morvi_test::ScopedTempDir dir_{"sqlite-store-leftovers"};
  std::string database_, folder_, name_;
};

TEST_P(StoreLeftoversTest, EachStartTakesAwayWhatTheKillBeforeLeftAndNamesTheRest) {
  const Store& store = GetParam();
  const std::string errors = dir_.path().string() + "/stderr";
  {
    // The store made, with its table.
    StoreRun made(store, -1, nullptr, errors);
    ASSERT_TRUE(made.started()) << bytesOf(errors);
    ASSERT_EQ(made.finish(true), 0) << bytesOf(errors);
  }

  // Entries bearing the database's hidden names that are not its own
  // files, and the files outside they lead to or share their bytes with.
  const std::string outside = dir_.path().string() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/target") << "the link's target";
  std::ofstream(outside + "/shared") << "a file with a second name";
  const std::string p = folder_ + "/." + name_;
  ASSERT_EQ(0,
            ::symlink((outside + "/target").c_str(), (p + "-journal.removing.link0001").c_str()));
  ASSERT_EQ(0, ::link((outside + "/shared").c_str(), (p + ".tmp.hard01").c_str()));
  ASSERT_EQ(0, ::mkfifo((p + "-wal.removing.fifo0001").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((p + "-shm.tmp.fold01").c_str(), 0700));
  std::ofstream(p + "-shm.tmp.fold01/inside") << "kept";
  // Another database's leftover in the same folder is that database's to
  // take away.
  const std::string other = folder_ + "/.other.sql-journal.removing.abcd1234";
  std::ofstream(other) << "another database's";

  const std::vector<std::string> planted = hiddenNames();
  ASSERT_EQ(planted.size(), 4u);
  std::string named;
  for (const std::string& entry : planted) {
    const std::string kind = entry.find("link") != std::string::npos   ? "a symbolic link"
                             : entry.find("hard") != std::string::npos ? "a file with 2 links"
                             : entry.find("fifo") != std::string::npos ? "a FIFO"
                                                                       : "a folder";
    named += (named.empty() ? "" : "; ") + folder_ + "/" + entry + " is " + kind +
             ", not a file of the app's own: left as it is";
  }
  const std::string tookAway =
      "sqlite: took away 1 file a stopped write or removal left in " + folder_ + "; " + named;

  auto outsideUnchanged = [&] {
    EXPECT_EQ(bytesOf(outside + "/target"), "the link's target");
    EXPECT_EQ(fs::hard_link_count(outside + "/target"), 1u);
    EXPECT_EQ(bytesOf(outside + "/shared"), "a file with a second name");
    EXPECT_EQ(fs::hard_link_count(outside + "/shared"), 2u);
    EXPECT_EQ(fs::read_symlink(p + "-journal.removing.link0001").string(), outside + "/target");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p + "-wal.removing.fifo0001")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p + "-shm.tmp.fold01")));
    EXPECT_EQ(bytesOf(p + "-shm.tmp.fold01/inside"), "kept");
    EXPECT_EQ(bytesOf(other), "another database's");
  };

  // Thirty runs, each killed in its side file's removal once it wrote, and
  // a last one: each start has taken away what the kill before it left.
  for (int round = 0; round <= 30; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    const bool last = round == 30;
    // A start's taking away of the kill before's hidden name is a checked
    // removal too, of a name holding the side file's: the write's own
    // removal is the one after it.
    const std::string killAt = std::string(store.killAt) + (round > 0 ? ":2" : ":1");
    StoreRun run(store, round, last ? nullptr : killAt.c_str(), errors);
    ASSERT_TRUE(run.started()) << bytesOf(errors);
    EXPECT_EQ(hiddenNames(), planted);
    // The first start found none of its own: it names the rest only.
    EXPECT_EQ(leftoverLines(errors),
              std::vector<std::string>{round == 0 ? "sqlite: " + named : tookAway})
        << bytesOf(errors);
    outsideUnchanged();
    if (last) {
      EXPECT_EQ(run.finish(false), 0) << bytesOf(errors);
      break;
    }

    const int killed = run.finish(true);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
        << "not killed in the removal: status " << killed << "\n"
        << bytesOf(errors);
    // The kill left the side file under its hidden name.
    const std::vector<std::string> left = hiddenNames();
    std::vector<std::string> fresh;
    std::set_difference(left.begin(), left.end(), planted.begin(), planted.end(),
                        std::back_inserter(fresh));
    ASSERT_EQ(fresh.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(fresh[0].rfind("." + name_ + store.sideFile + ".removing.", 0), 0u) << fresh[0];
    if (::testing::Test::HasFailure()) break;
  }

  // Every killed write was committed before its side file's removal.
  const auto count = morvi_test::runPython(
      "import sqlite3, sys\n"
      "print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM ' + sys.argv[2])"
      ".fetchone()[0])\n",
      {database_, store.table});
  EXPECT_EQ(count.output, "30\n");
}

// `body` run in a forked child, its standard error in `errors`, killed by
// the seam `killAt` when it is not null; answers its wait status.
int inChild(const std::function<void()>& body, const char* killAt, const std::string& errors) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(5);
    if (killAt != nullptr) ::setenv("MORVI_TEST_KILL_AT", killAt, 1);
    body();
    ::_exit(0);
  }
  int status = -1;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A database opened through the file layer in `journalMode`, a row written
// and the connection closed.
void writeRow(const std::string& path, const char* journalMode) {
  sqlite3* db = nullptr;
  if (os::sqlite::openOwnDatabase(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) !=
      SQLITE_OK) {
    failStart(2);
  }
  const std::string sql = std::string("PRAGMA journal_mode=") + journalMode +
                          "; CREATE TABLE IF NOT EXISTS t (n INTEGER); INSERT INTO t VALUES (1)";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) failStart(3);
  if (sqlite3_close(db) != SQLITE_OK) failStart(4);
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A database whose name nears the file system's limit: the hidden name a
// kill leaves of its side file is made of that name shortened, and is
// still the database's own, taken away at its next open; the same of
// another database whose name starts alike is that one's, left unnamed.
TEST(StoreLeftoversLongNameTest, AShortenedHiddenNameIsTakenAwayAsTheDatabasesOwn) {
  struct Case {
    size_t length;  // of the database's name
    const char* journalMode;
    const char* killAt;
  };
  const Case cases[] = {
      {200, "DELETE", "removal:-journal:1"},
      {240, "DELETE", "removal:-journal:1"},
      {247, "DELETE", "removal:-journal:1"},
      {247, "WAL", "removal:-wal:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a name of " + std::to_string(c.length) + " bytes, " + c.journalMode);
    morvi_test::ScopedTempDir dir("sqlite-long-name-leftovers");
    const std::string folder = dir.path().string() + "/store";
    fs::create_directories(folder);
    const std::string errors = dir.path().string() + "/stderr";
    const std::string start(c.length - 5, 'n');
    const std::string name = start + "a.sql";
    const std::string other = start + "b.sql";

    // The other database's kill, then this one's: each leaves one hidden
    // name in the folder.
    int status = inChild([&] { writeRow(folder + "/" + other, c.journalMode); }, c.killAt, errors);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << bytesOf(errors);
    const std::vector<std::string> before = entriesOf(folder);
    ASSERT_EQ(before.size(), 2u) << ::testing::PrintToString(before);
    status = inChild([&] { writeRow(folder + "/" + name, c.journalMode); }, c.killAt, errors);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << bytesOf(errors);
    const std::vector<std::string> killed = entriesOf(folder);
    std::vector<std::string> fresh;
    std::set_difference(killed.begin(), killed.end(), before.begin(), before.end(),
                        std::back_inserter(fresh));
    // The database itself, and the hidden name (sorted first).
    ASSERT_EQ(fresh.size(), 2u) << ::testing::PrintToString(killed);
    ASSERT_EQ(fresh[1], name);
    ASSERT_EQ(fresh[0].find(".removing."), fresh[0].size() - 18) << fresh[0];

    // The next start takes away its own, says so once, and leaves the
    // other database's.
    status = inChild([&] { writeRow(folder + "/" + name, c.journalMode); }, nullptr, errors);
    ASSERT_EQ(status, 0) << bytesOf(errors);
    std::vector<std::string> expected = before;
    expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(folder), expected);
    EXPECT_EQ(linesOf(errors),
              std::vector<std::string>{
                  "sqlite: took away 1 file a stopped write or removal left in " + folder})
        << bytesOf(errors);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreLeftoversTest, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sqlite_store_leftovers
