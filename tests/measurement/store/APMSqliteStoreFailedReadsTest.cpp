// A read of the store's file that the system fails (an I/O error, no
// memory) is no damage: with every Nth read of the database failing during
// a launch that opens the store and makes a change, the file stays and
// every row it held is there afterwards, judged by python3's sqlite3; the
// launch's open either works or fails naming the system's reason. A file
// whose bytes are damaged is still deleted and made anew. A listing of the
// store's folder that fails is no shorter listing: what a stopped act left
// there waits whole for the next open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMUserAttribute.h"
#include "measurement/store/APMValue.h"
#include "os/dispatch/Dispatch.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/support/DatabaseLeftovers.h"
#include "tests/support/FailingReads.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

using namespace measurement_test;

namespace {

std::string fileName() {
  const std::string path = databasePath();
  return path.substr(path.rfind('/') + 1);
}

class APMSqliteStoreFailedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    removeDatabaseFiles();
    os::FileManager::createDirectories(databasePath().substr(0, databasePath().rfind('/')));
  }

  // The store with its tables, four user attributes, five events, eighty raw
  // events of a kilobyte each and three queued bundles, closed again.
  void fillStore() {
    {
      auto db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
      ASSERT_NE(db, nullptr);
      for (int i = 0; i < 4; ++i) {
        auto attribute = APMUserAttribute::initWithOrigin("app", "property_" + std::to_string(i),
                                                          APMValue::initWithInt64(i * 7), kNow + i);
        ASSERT_NE(attribute, nullptr);
        ASSERT_TRUE(db->updateUserAttribute(attribute.get(), nullptr));
      }
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(db->insertBundle(*makeBundle("app", static_cast<int64_t>(kNow) * 1000 + i),
                                     false, nullptr));
      }
    }
    python(
        "db = sqlite3.connect(sys.argv[1])\n"
        "for i in range(5):\n"
        "    db.execute('INSERT INTO events (name, lifetime_count, current_bundle_count, "
        "last_fire_timestamp) VALUES (?, ?, ?, ?)', ('event_%d' % i, i + 1, i, 1700000000.0 + i))\n"
        "db.execute('INSERT INTO raw_events_metadata VALUES (7, ?)', (b'metadata',))\n"
        "for i in range(80):\n"
        "    db.execute('INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
        "VALUES (?, ?, 7, ?)', ('raw_%d' % i, 1700000000.0 + i, bytes([i]) * 1024))\n"
        "db.commit()\n");
  }

  os::dispatch::VirtualTime time_{kNow};
};

// Every Nth read of the database failing (N 2 to 8), with an I/O error and
// with no memory, in a launch that opens the store, sets a user attribute
// and reads them back: the file and every row are kept each time.
TEST_F(APMSqliteStoreFailedReadsTest, EveryNthReadFailingKeepsTheFileAndEveryRow) {
  MORVI_UNDER_FAILING_READS();
  fillStore();
  const std::string before = morvi_test::sqliteRows(databasePath());
  ASSERT_NE(before.find("raw_79"), std::string::npos) << before;
  for (const int error : {EIO, ENOMEM}) {
    for (unsigned long every = 2; every <= 8; ++every) {
      const std::string what =
          morvi_test::errnoName(error) + ", every " + std::to_string(every) + "th read";
      SCOPED_TRACE(what);
      APMStoreOpenFailure failure;
      unsigned long failed = 0;
      {
        morvi_test::ScopedFailingReads failing({fileName(), "read", error, every});
        auto db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, &failure);
        if (db != nullptr) {
          auto attribute = APMUserAttribute::initWithOrigin("app", "set_in_the_launch",
                                                            APMValue::initWithInt64(1), kNow);
          db->updateUserAttribute(attribute.get(), nullptr);
          db->userAttributesIncludingInternal(true, nullptr);
        } else {
          // The store is off for the launch, with the system's reason.
          EXPECT_FALSE(failure.transient) << failure.reason;
          EXPECT_EQ(failure.reason, std::strerror(error));
        }
        failed = morvi_test::FailingReads::failed();
      }
      EXPECT_GT(failed, 0u) << "no read failed";
      EXPECT_TRUE(os::FileManager::exists(databasePath()));
      EXPECT_EQ(morvi_test::sqliteRowsLost(databasePath(), before), "");
      // The next launch reads it whole.
      auto db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, &failure);
      ASSERT_NE(db, nullptr) << failure.reason;
      EXPECT_EQ(db->sqliteStore()->rowCountForTableWithName("raw_events", nullptr), 80);
    }
  }
}

// A file whose bytes are damaged, its reads all succeeding, is still given
// up: deleted and made anew, empty and sound.
TEST_F(APMSqliteStoreFailedReadsTest, AFileWithDamagedBytesIsStillMadeAnew) {
  MORVI_UNDER_FAILING_READS();
  struct Case {
    const char* what;
    const char* damage;  // python, the database's path in sys.argv[1]
  } cases[] = {
      {"not a database", "open(sys.argv[1], 'wb').write(b'Z' * 8192)\n"},
      // The raw events' table's pages overwritten in the middle of the file,
      // the header left as it was: the integrity check finds it.
      {"a damaged table",
       "db = sqlite3.connect(sys.argv[1])\n"
       "root = db.execute(\"SELECT rootpage FROM sqlite_master WHERE name = 'raw_events'\")"
       ".fetchone()[0]\n"
       "size = db.execute('PRAGMA page_size').fetchone()[0]\n"
       "db.close()\n"
       "f = open(sys.argv[1], 'r+b')\n"
       "f.seek((root - 1) * size)\n"
       "f.write(b'\\xff' * size)\n"
       "f.close()\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeDatabaseFiles();
    fillStore();
    python(c.damage);
    unsigned long failed = 0;
    std::shared_ptr<APMDatabase> db;
    {
      // Armed on another name: the damage is all there is.
      morvi_test::ScopedFailingReads failing({fileName() + ".elsewhere", "read", EIO, 1});
      db = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
      failed = morvi_test::FailingReads::failed();
    }
    EXPECT_EQ(failed, 0u);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->sqliteStore()->rowCountForTableWithName("raw_events", nullptr), 0);
    EXPECT_EQ(db->sqliteStore()->rowCountForTableWithName("user_attributes", nullptr), 0);
    db.reset();
    EXPECT_EQ(python("print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check')"
                     ".fetchone()[0])\n"),
              "ok\n");
  }
}

class APMSqliteStoreFailedListingsTest : public ::testing::TestWithParam<int> {
 protected:
  os::dispatch::VirtualTime time_{kNow};
};

// Every Nth listing of the store's folder failing (N 1 to 30, each in a
// launch of its own database, in one process), with no memory or an I/O
// error, in a launch that opens a store (eighty raw events of random bytes)
// beside forty leftovers of its own stopped acts and forty entries of
// others, and writes to it: the take-away that lists the folder at the
// database's first open removes nothing on a listing that failed, says so
// with the folder and the system's reason, and leaves the claim to the next
// open, which takes away every leftover of the database's own and nothing
// else. The database is never made anew (the same file, every row kept,
// judged by python3's sqlite3).
TEST_P(APMSqliteStoreFailedListingsTest, AFailedListingIsNeverTakenForAShorterOne) {
  MORVI_UNDER_FAILING_READS();
  const int error = GetParam();
  const std::string folder = databasePath().substr(0, databasePath().rfind('/'));
  os::FileManager::createDirectories(folder);
  std::mt19937_64 random(static_cast<uint64_t>(error));
  // The store every launch starts from, made by the store and filled by
  // python3 with rows that do not compress.
  const std::string seedName = "listing-seed-" + morvi_test::errnoName(error) + ".sql";
  ASSERT_NE(APMDatabase::initWithDatabaseName(seedName, nullptr), nullptr);
  python(
      "import random\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('INSERT INTO raw_events_metadata VALUES (7, ?)', (b'metadata',))\n"
      "r = random.Random(sys.argv[1])\n"
      "for i in range(80):\n"
      "    db.execute('INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
      "VALUES (?, ?, 7, ?)', ('raw_%d' % i, 1700000000.0 + i, r.randbytes(1024)))\n"
      "db.commit()\n",
      folder + "/" + seedName);
  const std::string before = morvi_test::sqliteRows(folder + "/" + seedName);
  ASSERT_NE(before.find("raw_79"), std::string::npos) << before;
  morvi_test::ScopedTempDir captures("apm-failed-listings");
  for (unsigned long every = 1; every <= 30; ++every) {
    SCOPED_TRACE("every " + std::to_string(every) + "th listing failing");
    const std::string name =
        "listing-" + morvi_test::errnoName(error) + "-" + std::to_string(every) + ".sql";
    const std::string path = folder + "/" + name;
    std::filesystem::copy_file(folder + "/" + seedName, path);
    const morvi_test::PlantedLeftovers planted =
        morvi_test::plantDatabaseLeftovers(folder, name, 8, random);
    const std::string identity = morvi_test::identityOf(path);
    unsigned long failed = 0;
    std::string said;
    {
      morvi_test::StderrCapture capture(captures.path() / "stderr");
      {
        morvi_test::ScopedFailingReads failing({folder + "/", "listing", error, every});
        APMStoreOpenFailure failure;
        auto db = APMDatabase::initWithDatabaseName(name, nullptr, &failure);
        ASSERT_NE(db, nullptr) << failure.reason;
        auto attribute = APMUserAttribute::initWithOrigin("app", "set_in_the_launch",
                                                          APMValue::initWithInt64(1), kNow);
        EXPECT_TRUE(db->updateUserAttribute(attribute.get(), nullptr));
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
    for (const char* damage : {"damaged", "corrupt", "malformed"})
      EXPECT_EQ(said.find(damage), std::string::npos) << said;
    EXPECT_EQ(morvi_test::identityOf(path), identity) << "the store was made anew";
    EXPECT_EQ(morvi_test::sqliteRowsLost(path, before), "");
    // The next open takes away what is the database's own, and only that.
    ASSERT_NE(APMDatabase::initWithDatabaseName(name, nullptr), nullptr);
    EXPECT_EQ(morvi_test::namesAmiss(morvi_test::namesIn(folder), planted.others, planted.own), "");
    EXPECT_EQ(morvi_test::identityOf(path), identity) << "the store was made anew";
  }
}

INSTANTIATE_TEST_SUITE_P(Listings, APMSqliteStoreFailedListingsTest, ::testing::Values(ENOMEM, EIO),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return morvi_test::errnoName(info.param);
                         });

}  // namespace
