// No process waits without bound on another one stopped inside the SQLite
// file layer's lock, and a damaged database's delete beside a second start
// succeeds.
//
// Stops: a process is held (the seam of os/foundation/OwnFile.h's
// killHereForTests, told to hold) at a moment it holds the layer's lock
// (inside its first open's take-away of what a kill left, inside the
// removal of its rollback journal at a commit, inside its last close's
// removal of the write-ahead log or its index), then stopped (SIGSTOP) for
// 20 s. Meanwhile a writer and a reader that had the store open already,
// and a new process, commit, read, open and close: each of those ends
// within the layer's bound (3 s, with room for a loaded machine) while the
// stopped one is still stopped, and nothing is lost: afterwards every row
// a commit answered as made is there, judged by python3's sqlite3, the held
// process's own work included, and a later first open takes away what the
// removals past the bound left. The measurement store (a rollback journal)
// and the tracker's store (a write-ahead log).
//
// Beside a take-away stopped so, two and then three writers commit again
// and again, a reader reads and new processes open: each act, tried again
// while SQLite says the database is locked, is done within the bound, and
// a store's removal of its files waits for the stopped take-away only
// until it has held the lock the bound, whichever process waited first.
//
// Deletes: a process gives up its damaged database and is held with the
// database at its removal name; a second process starts meanwhile (its
// first open takes that name away as a kill's leftover). The held delete
// then still succeeds, the store is made anew and opens in both. Stopped
// instead before the database's own removal while another process deletes
// it, makes the store anew and a third commits to it, the delete leaves
// the new store as it is: nothing committed is lost.
//
// The processes are this test executable run again, each serving the
// test's commands on a socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Analytics/Library/ZORSqlStore.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMSqliteStore.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/sqlite/OwnFilesVfs.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FileText.h"
#include "tests/support/ServingChild.h"
#include "tests/support/TempDir.h"

namespace sqlite_store_stops {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The layer's bound on a wait for its lock (os/sqlite/OwnFilesVfs.cpp), and
// the room given beside it to an act on a loaded machine.
constexpr auto kBound = std::chrono::seconds(3);
constexpr auto kRoom = std::chrono::seconds(9);
// How long the held process stays stopped, at least.
constexpr auto kStop = std::chrono::seconds(20);
// The longest a child may take to answer a command that waits on nothing.
constexpr auto kCap = std::chrono::seconds(90);
// The longest an act beside the stopped process is waited for: far past
// the bound and its room, and past the stop.
constexpr auto kActCap = std::chrono::seconds(45);

constexpr const char* kServe = "MORVI_TEST_STORE_STOPS_SERVE";
constexpr const char* kRootVariable = "MORVI_TEST_STORE_STOPS_ROOT";
constexpr const char* kTrackerDatabase = "store-stops-tracker.sql";

using morvi_test::bytesOf;
using morvi_test::kServedCommandFd;
using morvi_test::lineFrom;
using morvi_test::linesOf;
using morvi_test::sendAll;

// ---- The child: one store, opened, written, read and closed as told ----

std::string measurementPath() {
  return APMApplicationSupportPath(kAPMDatabaseName);
}

std::string trackerPath() {
  return os::FileManager::join(ZORSqlStore::databaseDirectoryPath(), kTrackerDatabase);
}

// A store as the commands reach it: each answers "" when done, else what
// failed.
class Served {
 public:
  virtual ~Served() = default;
  virtual std::string open() = 0;
  virtual std::string write(int n) = 0;
  // The rows of the probe table, or what failed.
  virtual std::string read() = 0;
  virtual std::string close() = 0;
};

std::string sqliteFailure(sqlite3* db, int rc) {
  return std::to_string(rc) + " " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

class ServedMeasurementStore : public Served {
 public:
  std::string open() override {
    APMStoreOpenFailure failure;
    store_ = APMSqliteStore::initWithDatabasePath(measurementPath(), &failure);
    return store_ ? "" : "cannot be opened: " + failure.reason;
  }
  std::string write(int n) override {
    if (!store_) return "not open";
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS probe (n INTEGER); INSERT INTO probe "
        "VALUES (" +
        std::to_string(n) + ")";
    const int rc = sqlite3_exec(store_->sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? "" : sqliteFailure(store_->sqliteHandle(), rc);
  }
  std::string read() override {
    if (!store_) return "not open";
    os::ErrorPtr error;
    auto count = store_->rowCountForTableWithName("probe", &error);
    if (count) return std::to_string(*count);
    return "read failed: " + (error ? error->localizedDescription() : std::string());
  }
  std::string close() override {
    store_.reset();
    return "";
  }

 private:
  std::shared_ptr<APMSqliteStore> store_;
};

class ServedTracker : public Served {
 public:
  std::string open() override {
    store_ = std::make_unique<ZORSqlStore>(kTrackerDatabase);
    return store_->ensureOpenDatabase() ? "" : "cannot be opened";
  }
  std::string write(int n) override {
    if (!store_ || !store_->database()) return "not open";
    store_->executeSql("CREATE TABLE IF NOT EXISTS probe (n INTEGER)");
    const int rc = store_->executeSql("INSERT INTO probe VALUES (" + std::to_string(n) + ")");
    return rc == SQLITE_DONE ? "" : sqliteFailure(store_->database(), rc);
  }
  std::string read() override {
    if (!store_ || !store_->database()) return "not open";
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(store_->database(), "SELECT count(*) FROM probe", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    std::string answer = rc == SQLITE_ROW ? std::to_string(sqlite3_column_int(s, 0))
                                          : sqliteFailure(store_->database(), rc);
    sqlite3_finalize(s);
    return answer;
  }
  std::string close() override {
    if (!store_) return "";
    auto failure = store_->closeDatabase();
    store_.reset();
    return failure.value_or("");
  }

 private:
  std::unique_ptr<ZORSqlStore> store_;
};

// The file `name` of the folder of the store at `path` removed as a store
// removes its damaged database's files: "" when done, else what failed.
std::string removeAsAStoreDoes(const std::string& path, const std::string& name) {
  std::string database;
  os::ErrorPtr error;
  auto folder = os::HeldFolder::openHolding(path, &database);
  if (!folder.isHere()) return "no folder: " + folder.reason();
  os::sqlite::DatabaseRemovals removals(*folder, database);
  if (removals.remove(name, nullptr, &error)) return "";
  return error ? error->localizedDescription() : "not removed";
}

TEST(StoreStopsChild, ServesOneStore) {
  const char* serve = std::getenv(kServe);
  if (serve == nullptr) GTEST_SKIP() << "runs as a child of the cases below only";
  os::Container::setRoot(std::getenv(kRootVariable));
  std::unique_ptr<Served> store;
  const std::string path = std::string(serve) == "measurement" ? measurementPath() : trackerPath();
  if (std::string(serve) == "measurement") {
    store = std::make_unique<ServedMeasurementStore>();
  } else {
    store = std::make_unique<ServedTracker>();
  }
  const auto never = Clock::now() + std::chrono::hours(24);
  // "open", "write N", "read", "close", "remove NAME" (a file of the
  // store's folder, as a store removes its damaged database's files) and
  // "ready" (which does nothing): each answered "ok MS DETAIL" or "failed MS
  // DETAIL", MS the milliseconds it took.
  while (auto command = lineFrom(kServedCommandFd, never)) {
    const auto start = Clock::now();
    std::string failure, detail;
    if (*command == "open") {
      failure = store->open();
    } else if (command->rfind("write ", 0) == 0) {
      failure = store->write(std::atoi(command->c_str() + 6));
    } else if (*command == "read") {
      detail = store->read();
      if (detail.find_first_not_of("0123456789") != std::string::npos) failure = detail;
    } else if (*command == "close") {
      failure = store->close();
    } else if (command->rfind("remove ", 0) == 0) {
      failure = removeAsAStoreDoes(path, command->substr(7));
    } else if (*command == "ready") {
    } else {
      os::dispatch::exitProcess(2);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    sendAll(kServedCommandFd, (failure.empty() ? "ok " : "failed ") + std::to_string(ms) + " " +
                                  (failure.empty() ? detail : failure) + "\n");
  }
  store.reset();
  os::dispatch::exitProcess(0);
}

// ---- The test's side ----

// A child serving one store; its standard error in `errors`. A held one
// holds at `holdAt` (MORVI_TEST_KILL_AT's form) until released.
class Child : public morvi_test::ServingChild {
 public:
  Child(const std::string& kind, const std::string& root, const std::string& errors,
        const std::string& holdAt = "")
      : ServingChild("StoreStopsChild.*",
                     {std::string(kServe) + "=" + kind, std::string(kRootVariable) + "=" + root},
                     errors, holdAt, kCap) {}

  std::string run(const std::string& command) {
    send(command);
    return answer();
  }
};

// "ok MS ..." or "failed MS ...": whether done, and the milliseconds.
struct Answer {
  bool ok = false;
  long ms = -1;
  std::string text;
};

Answer parse(const std::string& line) {
  Answer a;
  a.text = line;
  std::istringstream in(line);
  std::string word;
  in >> word >> a.ms;
  a.ok = word == "ok";
  if (word != "ok" && word != "failed") a.ms = -1;
  return a;
}

std::vector<std::string> hiddenNamesIn(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string entry = e.path().filename().string();
    if (entry.rfind("." + name, 0) == 0) names.push_back(entry);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The probe table's values, judged by python3's sqlite3.
std::string probeRows(const std::string& path) {
  auto result = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "print(' '.join(str(r[0]) for r in db.execute('SELECT n FROM probe ORDER BY n')), end='')\n",
      {path});
  EXPECT_EQ(result.exitCode(), 0) << result.output;
  return result.output;
}

// The probe table's values as probeRows() gives them, for the values
// `committed` in any order.
std::string rowsText(std::vector<int> committed) {
  std::sort(committed.begin(), committed.end());
  std::string text;
  for (int n : committed) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text;
}

// A store and a moment its held process is stopped at.
struct Stop {
  const char* name;
  const char* kind;  // "measurement" or "tracker"
  // The side file the moment is in ("" for the take-away).
  const char* sideFile;
  // Whether the held process is stopped at its last close (the writer and
  // the reader then open beside it, not before).
  bool atLastClose;
};

void PrintTo(const Stop& stop, std::ostream* out) {
  *out << stop.name;
}

const Stop kStops[] = {
    {"MeasurementStoreTakeAway", "measurement", "", false},
    {"MeasurementStoreJournalRemoval", "measurement", "-journal", false},
    {"TrackerTakeAway", "tracker", "", false},
    {"TrackerLastCloseLogRemoval", "tracker", "-wal", true},
    {"TrackerLastCloseIndexRemoval", "tracker", "-shm", true},
};

// A case's container in its own folder, the path, folder and name of the
// store of `kind` ("measurement" or "tracker") in it, and where each
// child's standard error goes.
class StoreCase {
 protected:
  explicit StoreCase(const char* folder) : dir_(folder) {}

  void placeStore(const std::string& kind) {
    root_ = dir_.path().string() + "/container";
    os::Container::setRoot(root_);
    path_ = kind == "measurement" ? measurementPath() : trackerPath();
    folder_ = path_.substr(0, path_.rfind('/'));
    name_ = path_.substr(folder_.size() + 1);
  }
  std::string errorsOf(const std::string& who) const {
    return dir_.path().string() + "/" + who + ".stderr";
  }

  morvi_test::ScopedTempDir dir_;
  std::string root_, path_, folder_, name_;
};

class StoreStopsTest : public ::testing::TestWithParam<Stop>, protected StoreCase {
 protected:
  StoreStopsTest() : StoreCase("sqlite-store-stops") {}
  void SetUp() override { placeStore(GetParam().kind); }
};

TEST_P(StoreStopsTest, ProcessesBesideOneStoppedInTheLayersLockEndWithinTheBoundAndLoseNothing) {
  const Stop& stop = GetParam();
  const std::string side = stop.sideFile;
  // The store made with its table and ten rows.
  {
    Child maker(stop.kind, root_, errorsOf("maker"));
    ASSERT_TRUE(maker.started());
    ASSERT_EQ(parse(maker.run("open")).ok, true) << maker.errors();
    ASSERT_EQ(maker.end(), 0) << maker.errors();
  }
  auto made = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('CREATE TABLE probe (n INTEGER)')\n"
      "db.executemany('INSERT INTO probe VALUES (?)', [(i,) for i in range(10)])\n"
      "db.commit()\n",
      {path_});
  ASSERT_EQ(made.exitCode(), 0) << made.output;
  std::vector<int> committed;
  for (int i = 0; i < 10; ++i) committed.push_back(i);

  // The held process's moment: a kill's leftover beside the database for its
  // take-away to remove, or the first removal of the side file.
  const std::string holdAt = side.empty() ? "removal:stop0001" : "removal:" + name_ + side + ":1";
  Child writer(stop.kind, root_, errorsOf("writer"));
  Child reader(stop.kind, root_, errorsOf("reader"));
  Child held(stop.kind, root_, errorsOf("held"), holdAt);
  ASSERT_TRUE(writer.started() && reader.started() && held.started());
  if (!stop.atLastClose) {
    ASSERT_TRUE(parse(writer.run("open")).ok) << writer.errors();
    ASSERT_TRUE(parse(reader.run("open")).ok) << reader.errors();
  }
  if (side.empty()) {
    std::ofstream(folder_ + "/." + name_ + "-journal.removing.stop0001") << "what a kill left";
  }
  // The held process: its first open (the take-away), a commit (the
  // journal's removal), or a commit and its last close (the log's and the
  // index's removal).
  if (side.empty()) {
    held.send("open");
  } else {
    ASSERT_TRUE(parse(held.run("open")).ok) << held.errors();
    if (stop.atLastClose) {
      ASSERT_TRUE(parse(held.run("write 100")).ok) << held.errors();
      held.send("close");
    } else {
      held.send("write 100");
    }
  }
  ASSERT_TRUE(held.held()) << "never held at " << holdAt << ": " << held.answer() << "\n"
                           << held.errors();
  ASSERT_TRUE(held.stop());
  const auto stoppedAt = Clock::now();
  held.release();  // goes on once it is let go on
  if (!side.empty()) committed.push_back(100);

  // Beside it: each act ends within the bound while it is stopped.
  std::vector<std::string> acts;
  std::vector<std::string> late;
  // An act that does not end while the other is stopped ends the acts: the
  // rest would wait on it.
  bool stuck = false;
  auto act = [&](Child& who, const char* name, const std::string& command) {
    if (stuck) return Answer{};
    who.send(command);
    const Answer a = parse(who.answer(Clock::now() + kActCap));
    acts.push_back(std::string(name) + " " + command + ": " + a.text);
    if (a.ms < 0 || std::chrono::milliseconds(a.ms) > kBound + kRoom) {
      late.push_back(acts.back());
    }
    stuck = a.ms < 0;
    return a;
  };
  Child fresh(stop.kind, root_, errorsOf("new"));
  ASSERT_TRUE(fresh.started());
  if (stop.atLastClose) {
    act(writer, "writer", "open");
    act(reader, "reader", "open");
  }
  for (int n = 200; n < 203; ++n) {
    if (act(writer, "writer", "write " + std::to_string(n)).ok) committed.push_back(n);
  }
  act(reader, "reader", "read");
  act(fresh, "new", "open");
  act(fresh, "new", "read");
  act(fresh, "new", "close");
  act(reader, "reader", "close");
  act(writer, "writer", "close");
  ASSERT_FALSE(stuck) << ::testing::PrintToString(acts);
  EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late)
                            << "\nall: " << ::testing::PrintToString(acts);
  // Stopped for its whole time (and at least until the acts beside it
  // ended), then let go on: its own act succeeds.
  while (Clock::now() - stoppedAt < kStop) {
    const timespec step{0, 100 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  ASSERT_TRUE(held.resume());
  const Answer heldAct = parse(held.answer());
  EXPECT_TRUE(heldAct.ok) << heldAct.text << "\n" << held.errors();
  if (side.empty()) {
    ASSERT_TRUE(parse(held.run("write 100")).ok) << held.errors();
    committed.push_back(100);
  }
  if (!stop.atLastClose) EXPECT_TRUE(parse(held.run("close")).ok) << held.errors();
  EXPECT_EQ(held.end(), 0) << held.errors();
  EXPECT_EQ(writer.end(), 0) << writer.errors();
  EXPECT_EQ(reader.end(), 0) << reader.errors();
  EXPECT_EQ(fresh.end(), 0) << fresh.errors();

  // Nothing lost: every commit answered as made is there.
  const std::string expected = rowsText(committed);
  EXPECT_EQ(probeRows(path_), expected) << ::testing::PrintToString(acts);
  // A later first open takes away what the removals past the bound left.
  Child later(stop.kind, root_, errorsOf("later"));
  EXPECT_TRUE(parse(later.run("open")).ok) << later.errors();
  EXPECT_TRUE(parse(later.run("close")).ok) << later.errors();
  EXPECT_EQ(later.end(), 0) << later.errors();
  EXPECT_EQ(hiddenNamesIn(folder_, name_), std::vector<std::string>{})
      << "writer:\n"
      << writer.errors() << "later:\n"
      << later.errors();
  EXPECT_EQ(probeRows(path_), expected);
}

INSTANTIATE_TEST_SUITE_P(Moments, StoreStopsTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Live processes acting again and again beside a stopped take-away ----

// The longest any act of a live process takes beside a process stopped
// inside the layer's lock: the layer's bound, with room for a loaded
// machine. None waits for that lock under SQLite's own, so an act meets
// only what SQLite's contention between the live processes costs
// (a fraction of a second).
constexpr auto kActBound = kBound + std::chrono::seconds(3);
// How long each set of writers acts beside the stopped take-away.
constexpr auto kPhase = std::chrono::seconds(8);

// One act of a live process, sent again while SQLite answers that another
// connection holds the database ("database is locked": the store sets no
// busy wait), timed from its first try to the answer that ends it.
struct TimedAct {
  std::string who;
  std::string command;
  Answer answer;
  Clock::duration took{};
  int tries = 0;
};

TimedAct untilDone(Child& child, const std::string& who, const std::string& command) {
  TimedAct act{who, command, {}, {}, 0};
  const auto start = Clock::now();
  for (;;) {
    child.send(command);
    ++act.tries;
    act.answer = parse(child.answer(Clock::now() + kActCap));
    if (act.answer.ok || act.answer.ms < 0 ||
        act.answer.text.find("database is locked") == std::string::npos ||
        Clock::now() - start > kActCap) {
      break;
    }
    const timespec step{0, 2 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  act.took = Clock::now() - start;
  return act;
}

std::string describe(const TimedAct& act) {
  return act.who + " " + act.command + ": " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(act.took).count()) +
         " ms, " + std::to_string(act.tries) + " tries, " + act.answer.text;
}

// The measurement store with its probe table, and a process held in its
// first open's take-away of what a kill left there and then stopped.
class TakeAwayStoppedTest : public ::testing::Test, protected StoreCase {
 protected:
  TakeAwayStoppedTest() : StoreCase("sqlite-take-away-stopped") {}
  void SetUp() override {
    placeStore("measurement");
    Child maker("measurement", root_, errorsOf("maker"));
    ASSERT_TRUE(parse(maker.run("open")).ok) << maker.errors();
    ASSERT_EQ(maker.end(), 0) << maker.errors();
    auto made = morvi_test::runPython(
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.execute('CREATE TABLE probe (n INTEGER)')\n"
        "db.commit()\n",
        {path_});
    ASSERT_EQ(made.exitCode(), 0) << made.output;
  }

  // Holds a new process in its take-away, inside the layer's lock, and
  // stops it; null when it never got there.
  std::unique_ptr<Child> stopTakeAway() {
    std::ofstream(folder_ + "/." + name_ + "-journal.removing.stop0001") << "what a kill left";
    auto held = std::make_unique<Child>("measurement", root_, errorsOf("held"), "removal:stop0001");
    held->send("open");
    if (!held->held() || !held->stop()) {
      ADD_FAILURE() << "never held in its take-away: " << held->answer() << "\n" << held->errors();
      return nullptr;
    }
    held->release();  // goes on once it is let go on
    return held;
  }

  // Lets the stopped process go on: its open, and its close, succeed.
  void resume(Child& held) {
    ASSERT_TRUE(held.resume());
    const Answer heldOpen = parse(held.answer());
    EXPECT_TRUE(heldOpen.ok) << heldOpen.text << "\n" << held.errors();
    EXPECT_TRUE(parse(held.run("close")).ok) << held.errors();
    EXPECT_EQ(held.end(), 0) << held.errors();
  }

  // A later first open takes away what was hidden past the bound.
  void expectLaterOpenTakesAwayWhatWasHidden() {
    Child later("measurement", root_, errorsOf("later"));
    EXPECT_TRUE(parse(later.run("open")).ok) << later.errors();
    EXPECT_TRUE(parse(later.run("close")).ok) << later.errors();
    EXPECT_EQ(later.end(), 0) << later.errors();
    EXPECT_EQ(hiddenNamesIn(folder_, name_), std::vector<std::string>{}) << later.errors();
  }
};

// A first open's take-away stopped inside the layer's lock for 20 s, beside
// two writers, then three, that commit every 20 ms, a reader that reads as
// often, and in each phase a new process that opens, reads and closes the
// store. Every act ends done within the bound (each commit's rollback
// journal that cannot be removed under the lock now is hidden for a later
// take-away instead), and every commit answered as made is there
// afterwards, judged by python3's sqlite3.
TEST_F(TakeAwayStoppedTest, TwoAndThreeWritersAReaderAndANewcomerEachActWithinTheBound) {
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < 3; ++w) {
    writers.push_back(
        std::make_unique<Child>("measurement", root_, errorsOf("writer" + std::to_string(w))));
    ASSERT_TRUE(parse(writers.back()->run("open")).ok) << writers.back()->errors();
  }
  Child reader("measurement", root_, errorsOf("reader"));
  ASSERT_TRUE(parse(reader.run("open")).ok) << reader.errors();

  const std::unique_ptr<Child> held = stopTakeAway();
  ASSERT_TRUE(held);
  const auto stoppedAt = Clock::now();

  std::mutex mutex;
  std::vector<TimedAct> acts;
  std::vector<int> committed;
  auto record = [&](TimedAct act) {
    std::lock_guard<std::mutex> lock(mutex);
    acts.push_back(std::move(act));
    return acts.back().answer.ok;
  };
  auto pause = [] {
    const timespec step{0, 20 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  };
  for (const int phaseWriters : {2, 3}) {
    std::atomic<bool> over{false};
    std::vector<std::thread> loops;
    for (int w = 0; w < phaseWriters; ++w) {
      loops.emplace_back([&, w] {
        const std::string who =
            "writer" + std::to_string(w) + " of " + std::to_string(phaseWriters);
        for (int n = (w + 1) * 100000 + phaseWriters * 10000; !over; ++n) {
          if (record(untilDone(*writers[w], who, "write " + std::to_string(n)))) {
            std::lock_guard<std::mutex> lock(mutex);
            committed.push_back(n);
          }
          pause();
        }
      });
    }
    loops.emplace_back([&] {
      while (!over) {
        record(untilDone(reader, "reader", "read"));
        pause();
      }
    });
    loops.emplace_back([&] {
      Child fresh("measurement", root_, errorsOf("new" + std::to_string(phaseWriters)));
      const std::string who = "new beside " + std::to_string(phaseWriters);
      // Timed once it serves: its start is no act on the store.
      if (!record({who, "ready", parse(fresh.run("ready")), {}, 1})) return;
      if (record(untilDone(fresh, who, "open"))) {
        record(untilDone(fresh, who, "read"));
        record(untilDone(fresh, who, "close"));
      }
      record({who, "end", parse(fresh.end() == 0 ? "ok 0" : "failed 0 " + fresh.errors()), {}, 1});
    });
    const auto phaseEnd = Clock::now() + kPhase;
    while (Clock::now() < phaseEnd) {
      const timespec step{0, 100 * 1000 * 1000};
      ::nanosleep(&step, nullptr);
    }
    over = true;
    for (std::thread& loop : loops) loop.join();
  }
  std::vector<std::string> failed, late;
  std::map<std::string, TimedAct> longest;
  for (const TimedAct& act : acts) {
    if (!act.answer.ok) failed.push_back(describe(act));
    if (act.took > kActBound) late.push_back(describe(act));
    const std::string key = act.who + " " + act.command.substr(0, act.command.find(' '));
    if (longest[key].took <= act.took) longest[key] = act;
  }
  std::string summary;
  for (const auto& [key, act] : longest) summary += "\n  " + describe(act);
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed) << "\nlongest:" << summary;
  EXPECT_TRUE(late.empty()) << late.size() << " of " << acts.size()
                            << " acts late: " << ::testing::PrintToString(late)
                            << "\nlongest:" << summary;

  while (Clock::now() - stoppedAt < kStop) {
    const timespec step{0, 100 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  resume(*held);
  for (auto& writer : writers) {
    EXPECT_TRUE(parse(writer->run("close")).ok) << writer->errors();
    EXPECT_EQ(writer->end(), 0) << writer->errors();
  }
  EXPECT_TRUE(parse(reader.run("close")).ok) << reader.errors();
  EXPECT_EQ(reader.end(), 0) << reader.errors();

  const std::string expected = rowsText(committed);
  EXPECT_EQ(probeRows(path_), expected);
  expectLaterOpenTakesAwayWhatWasHidden();
}

// Beside a take-away stopped inside the layer's lock, two processes one
// after the other remove a file of the store's as a store removes its
// damaged database's files: the first waits at most until the take-away
// has held the lock the bound; the second, later, does not wait at all
// (what the first learnt is in the lock's state, for every process). Each
// file is hidden for a later take-away, which removes it.
TEST_F(TakeAwayStoppedTest, ARemovalWaitsOnlyUntilTheStoppedTakeAwayHasHeldTheLockTheBound) {
  const auto holding = Clock::now();
  const std::unique_ptr<Child> held = stopTakeAway();
  ASSERT_TRUE(held);
  for (const char* who : {"first", "second"}) {
    // A shared-memory index of the app's own, which SQLite leaves alone
    // beside a database in rollback journal mode.
    std::ofstream(path_ + "-shm") << "an index";
    Child remover("measurement", root_, errorsOf(who));
    ASSERT_TRUE(parse(remover.run("ready")).ok) << remover.errors();
    const auto start = Clock::now();
    const Answer removed = parse(remover.run("remove " + name_ + "-shm"));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(removed.ok) << who << ": " << removed.text << "\n" << remover.errors();
    EXPECT_FALSE(fs::exists(path_ + "-shm")) << who;
    // The first began within the bound of the take-away's start, and
    // ends by the bound past it; the second began past it.
    if (std::string(who) == "first") {
      EXPECT_LT(Clock::now() - holding, kBound + kRoom) << removed.text;
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << removed.text;
    }
    EXPECT_EQ(remover.end(), 0) << remover.errors();
  }
  resume(*held);
  expectLaterOpenTakesAwayWhatWasHidden();
}

// A damaged database's delete, held with the database at its removal name
// while a second process starts: the second's first open takes that name
// away as a kill's leftover and opens; the held delete still succeeds, the
// store is made anew and opens, and nothing is said of a delete that failed.
class DamagedDeleteTest : public ::testing::TestWithParam<const char*>, protected StoreCase {
 protected:
  DamagedDeleteTest() : StoreCase("sqlite-damaged-delete") {}
  void SetUp() override { placeStore(GetParam()); }
};

TEST_P(DamagedDeleteTest,
       HeldAtItsRemovalNameWhileASecondProcessStartsTheDeleteAndBothOpensSucceed) {
  const std::string kind = GetParam();
  {
    Child maker(kind, root_, errorsOf("maker"));
    ASSERT_TRUE(parse(maker.run("open")).ok) << maker.errors();
    ASSERT_EQ(maker.end(), 0) << maker.errors();
  }
  // Not a database: damage in bytes that are read.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(8192, 'Z');

  Child first(kind, root_, errorsOf("first"), "removal:" + name_ + ":1");
  ASSERT_TRUE(first.started());
  first.send("open");
  ASSERT_TRUE(first.held()) << first.answer() << "\n" << first.errors();
  const std::vector<std::string> hidden = hiddenNamesIn(folder_, name_);
  ASSERT_EQ(hidden.size(), 1u) << ::testing::PrintToString(hidden);
  EXPECT_EQ(hidden[0].rfind("." + name_ + ".removing.", 0), 0u) << hidden[0];

  Child second(kind, root_, errorsOf("second"));
  const Answer secondOpen = parse(second.run("open"));
  EXPECT_TRUE(secondOpen.ok) << secondOpen.text << "\n" << second.errors();

  first.release();
  const Answer firstOpen = parse(first.answer());
  EXPECT_TRUE(firstOpen.ok) << firstOpen.text << "\n" << first.errors();
  for (Child* who : {&first, &second}) {
    EXPECT_TRUE(parse(who->run("write 1")).ok) << who->errors();
    EXPECT_TRUE(parse(who->run("close")).ok) << who->errors();
    EXPECT_EQ(who->end(), 0) << who->errors();
    EXPECT_EQ(who->errors().find("cannot be deleted"), std::string::npos) << who->errors();
    EXPECT_EQ(who->errors().find("Failed to delete"), std::string::npos) << who->errors();
  }
  EXPECT_EQ(hiddenNamesIn(folder_, name_), std::vector<std::string>{});
  EXPECT_EQ(probeRows(path_), "1 1");
}

// A damaged database's delete, stopped after it took its side file out of
// its name and before the database's own removal, while a second process
// finds the same damage, deletes the file and makes the store anew, and a
// third opens the new store and commits to it again and again. Let go on,
// the stopped delete finds at the database's name another file than the one
// it found damaged: it leaves it as it is, counts as done, and the stopped
// process opens the store the second made. Every commit any of the three was
// answered as made is there afterwards, judged by python3's sqlite3.
TEST_P(DamagedDeleteTest, StoppedBeforeTheDatabasesOwnRemovalItLeavesTheStoreMadeMeanwhile) {
  const std::string kind = GetParam();
  {
    Child maker(kind, root_, errorsOf("maker"));
    ASSERT_TRUE(parse(maker.run("open")).ok) << maker.errors();
    ASSERT_EQ(maker.end(), 0) << maker.errors();
  }
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(8192, 'Z');
  // A shared-memory index of the app's own beside it, which SQLite leaves
  // alone beside a database it cannot read: the delete takes it away
  // first, and is held just after that.
  std::ofstream(path_ + "-shm", std::ios::binary) << std::string(4096, '\0');

  Child stopped(kind, root_, errorsOf("stopped"), "removal:" + name_ + "-shm:1");
  ASSERT_TRUE(stopped.started());
  stopped.send("open");
  ASSERT_TRUE(stopped.held()) << stopped.answer() << "\n" << stopped.errors();
  ASSERT_TRUE(stopped.stop());
  stopped.release();  // goes on once it is let go on

  std::vector<int> committed;
  auto commit = [&](Child& who, int n) {
    const Answer a = parse(who.run("write " + std::to_string(n)));
    EXPECT_TRUE(a.ok) << n << ": " << a.text << "\n" << who.errors();
    if (a.ok) committed.push_back(n);
  };
  Child remaker(kind, root_, errorsOf("remaker"));
  const Answer remade = parse(remaker.run("open"));
  ASSERT_TRUE(remade.ok) << remade.text << "\n" << remaker.errors();
  for (int n = 1; n <= 5; ++n) commit(remaker, n);
  Child committer(kind, root_, errorsOf("committer"));
  ASSERT_TRUE(parse(committer.run("open")).ok) << committer.errors();
  for (int n = 100; n < 120; ++n) commit(committer, n);

  ASSERT_TRUE(stopped.resume());
  const Answer stoppedOpen = parse(stopped.answer());
  EXPECT_TRUE(stoppedOpen.ok) << stoppedOpen.text << "\n" << stopped.errors();
  for (int n = 120; n < 140; ++n) commit(committer, n);
  for (int n = 6; n <= 10; ++n) commit(remaker, n);
  commit(stopped, 200);
  for (Child* who : {&stopped, &remaker, &committer}) {
    EXPECT_TRUE(parse(who->run("close")).ok) << who->errors();
    EXPECT_EQ(who->end(), 0) << who->errors();
    EXPECT_EQ(who->errors().find("Failed to delete"), std::string::npos) << who->errors();
  }
  const std::string expected = rowsText(committed);
  EXPECT_EQ(probeRows(path_), expected) << "stopped:\n" << stopped.errors();
}

INSTANTIATE_TEST_SUITE_P(Stores, DamagedDeleteTest, ::testing::Values("measurement", "tracker"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace sqlite_store_stops
