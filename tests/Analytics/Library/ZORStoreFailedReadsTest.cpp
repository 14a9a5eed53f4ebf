// A read of one of the tracker's stores that the system fails (an I/O
// error, no memory) is no damage, nor a table whose columns are wanting: with every Nth read of the
// database failing during a launch that opens the store and writes to it, the file stays and every
// row it held is there afterwards, judged by python3's sqlite3, and the next launch opens it. A
// store whose bytes are damaged is still deleted and made anew. A listing of the stores' folder
// that fails is no shorter listing: what a stopped act left there waits whole for the next open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "Analytics/Library/ZORAnalyticsPropertiesStore.h"
#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORSqlStore.h"
#include "TrackerTestSupport.h"
#include "os/foundation/FileManager.h"
#include "tests/support/DatabaseLeftovers.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

using morvi_test::sqliteRows;
using morvi_test::sqliteRowsLost;

std::string nameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// A tracker's store: how one launch of it is made (`write`: it writes too),
// and what a full launch leaves in its table to count.
struct Store {
  const char* name;
  std::function<std::string()> path;
  // One launch: opens the store, writes when told; answers whether it opened.
  std::function<bool(bool write, int n)> launch;
  // The rows its table holds now (read through the store).
  std::function<int()> count;
};

constexpr const char* kProperties = "failed-reads-properties.sql";

// The tracker ids' store on it (its table made or checked at each open,
// one row for each tracking id given a hit number) and a probe table.
bool launchProperties(bool write, int n) {
  ZORSqlStore store(kProperties);
  ZORAnalyticsPropertiesStore properties(store);
  if (!store.ensureOpenDatabase()) return false;
  if (write) {
    for (int i = 0; i < n % 10 + 1; ++i) {
      properties.nextHitNumberForTrackingId("UA-" + std::to_string(1000 + i) + "-1",
                                            "client " + std::to_string(n));
    }
    store.executeSql("CREATE TABLE IF NOT EXISTS probe (n INTEGER, text TEXT)");
    for (int i = 0; i < n; ++i) {
      store.executeSql("INSERT INTO probe VALUES (" + std::to_string(i) + ", '" +
                       std::string(400, static_cast<char>('a' + i % 26)) + "')");
    }
  }
  return true;
}

int countProperties() {
  ZORSqlStore store(kProperties);
  return store.rowCountForTableWithName("probe");
}

os::Dictionary hit(int n) {
  return {{"timestamp", os::Date{1700000000.0 + n}},
          {"parameters",
           os::Dictionary{{"&t", "event"},
                          {"&el", "hit " + std::to_string(n) + " " + std::string(300, 'h')}}}};
}

bool launchHits(bool write, int n) {
  auto store = ZORDataStore::dataStore();
  if (!store->isSetUp()) return false;
  if (write) {
    for (int i = 0; i < n; ++i) store->addHit(hit(i));
    store->save();
  }
  return true;
}

int countHits() {
  auto store = ZORDataStore::dataStore();
  return store->isSetUp() ? static_cast<int>(store->hitCount()) : -1;
}

const Store kStores[] = {
    {"properties",
     [] { return os::FileManager::join(ZORSqlStore::databaseDirectoryPath(), kProperties); },
     launchProperties, countProperties},
    {"hits", [] { return ZORDataStore::databaseFullPath(kZORStoreFileName); }, launchHits,
     countHits},
};

void PrintTo(const Store& store, std::ostream* out) {
  *out << store.name;
}

class ZORStoreFailedReadsTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment(&root_);
    logger_ = tracker_test::installLogger();
  }
  std::string root_;
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
};

// Every Nth read of the store's database failing (N 2 to 8), with an I/O
// error and with no memory, in a launch that opens it and writes: the file
// and every row are kept each time, and a launch after it opens the store
// with all its rows. A store that could not be read is said with the
// system's reason.
TEST_P(ZORStoreFailedReadsTest, EveryNthReadFailingKeepsTheFileAndEveryRow) {
  MORVI_UNDER_FAILING_READS();
  const Store& store = GetParam();
  const std::string path = store.path();
  ASSERT_TRUE(store.launch(true, 60));
  const int rows = store.count();
  ASSERT_EQ(rows, 60);
  const std::string before = sqliteRows(path);
  for (const int error : {EIO, ENOMEM}) {
    for (unsigned long every = 2; every <= 8; ++every) {
      const std::string what =
          morvi_test::errnoName(error) + ", every " + std::to_string(every) + "th read";
      SCOPED_TRACE(what);
      logger_->clear();
      unsigned long failed = 0;
      bool opened = false;
      {
        morvi_test::ScopedFailingReads failing({nameOf(path), "read", error, every});
        opened = store.launch(true, 1);
        failed = morvi_test::FailingReads::failed();
      }
      EXPECT_GT(failed, 0u) << "no read failed";
      EXPECT_TRUE(os::FileManager::exists(path));
      EXPECT_EQ(sqliteRowsLost(path, before), "");
      EXPECT_EQ(logger_->count("Corrupted database"), 0u);
      if (!opened) {
        EXPECT_EQ(logger_->count("cannot be read (" + std::string(std::strerror(error)) + ")"), 1u)
            << ::testing::PrintToString(logger_->lines());
      }
      EXPECT_GE(store.count(), rows);
    }
  }
}

// A store whose bytes are damaged, its reads all succeeding, is still
// given up: deleted and made anew.
TEST_P(ZORStoreFailedReadsTest, AStoreWithDamagedBytesIsStillMadeAnew) {
  MORVI_UNDER_FAILING_READS();
  const Store& store = GetParam();
  const std::string path = store.path();
  ASSERT_TRUE(store.launch(true, 60));
  auto damaged = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "size = db.execute('PRAGMA page_size').fetchone()[0]\n"
      "pages = db.execute('PRAGMA page_count').fetchone()[0]\n"
      "db.close()\n"
      "f = open(sys.argv[1], 'r+b')\n"
      "for page in range(2, pages + 1):\n"
      "    f.seek((page - 1) * size)\n"
      "    f.write(b'\\xff' * size)\n"
      "f.close()\n",
      {path});
  ASSERT_EQ(damaged.exitCode(), 0) << damaged.output;
  {
    // Armed on another name: the damage is all there is.
    morvi_test::ScopedFailingReads failing({nameOf(path) + ".elsewhere", "read", EIO, 1});
    EXPECT_TRUE(store.launch(false, 0));
    EXPECT_EQ(morvi_test::FailingReads::failed(), 0u);
  }
  EXPECT_EQ(store.count(), 0);
  EXPECT_EQ(sqliteRowsLost(path, "{}"), "");
}

// Every Nth listing of the stores' folder failing (N 1 to 30, with no
// memory and with an I/O error, each in a container of its own, in one
// process), in a launch that opens the store (sixty rows, copied from a
// store the tracker made) beside forty leftovers of its own stopped acts
// and forty entries of others, and writes to it: the take-away that lists
// the folder at the database's first open removes nothing on a listing
// that failed, says so with the folder and the system's reason, and leaves
// the claim to the next open, which takes away every leftover of the
// store's own and nothing else. The store is never made anew nor called
// corrupted (the same file, every row kept, judged by python3's sqlite3).
TEST_P(ZORStoreFailedReadsTest, AFailedListingOfItsFolderIsNeverTakenForAShorterOne) {
  MORVI_UNDER_FAILING_READS();
  const Store& store = GetParam();
  ASSERT_TRUE(store.launch(true, 60));
  const std::string seed = store.path();
  // Every row but those that count up at each launch that writes: the
  // tracker ids' (an id's hits) and the entity store's (its last key).
  auto rows = morvi_test::runPython(
      "import sqlite3, sys, json\n"
      "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "tables = [r[0] for r in db.execute(\"SELECT name FROM sqlite_master WHERE type='table'\")]\n"
      "print(json.dumps({t: sorted(repr(r) for r in db.execute('SELECT * FROM \"%s\"' % t)) "
      "for t in tables if t not in ('properties', 'Z_PRIMARYKEY')}, sort_keys=True))\n",
      {seed});
  ASSERT_EQ(rows.exitCode(), 0) << rows.output;
  const std::string before = rows.output;
  ASSERT_EQ(store.count(), 60);
  std::mt19937_64 random(60);
  morvi_test::ScopedTempDir captures(std::string("zor-failed-listings-") + store.name);
  for (const int error : {ENOMEM, EIO}) {
    for (unsigned long every = 1; every <= 30; ++every) {
      SCOPED_TRACE(morvi_test::errnoName(error) + ", every " + std::to_string(every) +
                   "th listing failing");
      tracker_test::freshEnvironment();
      const std::string path = store.path();
      const std::string folder = path.substr(0, path.rfind('/'));
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(seed, path);
      const morvi_test::PlantedLeftovers planted =
          morvi_test::plantDatabaseLeftovers(folder, nameOf(path), 8, random);
      const std::string identity = morvi_test::identityOf(path);
      logger_->clear();
      unsigned long failed = 0;
      std::string said;
      {
        morvi_test::StderrCapture capture(captures.path() / "stderr");
        {
          morvi_test::ScopedFailingReads failing({folder + "/", "listing", error, every});
          EXPECT_TRUE(store.launch(true, 1));
          failed = morvi_test::FailingReads::failed();
        }
        said = capture.text();
      }
      EXPECT_GT(failed, 0u) << "no listing failed";
      // Nothing taken away, and said with the folder and the reason.
      const std::set<std::string> after = morvi_test::namesIn(folder);
      EXPECT_EQ(morvi_test::namesAmiss(after, planted.own), "");
      EXPECT_EQ(morvi_test::namesAmiss(after, planted.others), "");
      EXPECT_GE(morvi_test::linesHolding(said, {folder, std::strerror(error)}), 1u) << said;
      EXPECT_EQ(logger_->count("Corrupted database"), 0u);
      EXPECT_EQ(morvi_test::identityOf(path), identity) << "the store was made anew";
      EXPECT_EQ(sqliteRowsLost(path, before), "");
      // The next open takes away what is the store's own, and only that.
      ASSERT_TRUE(store.launch(false, 0));
      EXPECT_EQ(morvi_test::namesAmiss(morvi_test::namesIn(folder), planted.others, planted.own),
                "");
      EXPECT_EQ(morvi_test::identityOf(path), identity) << "the store was made anew";
      EXPECT_GE(store.count(), 61);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ZORStoreFailedReadsTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
