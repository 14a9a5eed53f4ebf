/*
 * Exercises APMDatabase against a real SQLite file: raw events and their metadata, the queue of
 * bundles waiting for upload, event aggregates, user attributes, daily counts, app metadata,
 * remote config and purchase fingerprints. The database tests share a fixture that supplies a
 * virtual clock fixed at kNow, a settings engine and a cleared persisted config, and each calls
 * open() before using the store. Results are checked through the API, through the underlying
 * sqliteStore(), or by a python3 script that reads or alters the file from outside. Two long tests
 * run a list of steps on one table, so the order of those steps matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "os/dispatch/Dispatch.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/measurement/store/MonitorLines.h"

using namespace measurement_test;

namespace {

// Holds what a database test needs. The database is not opened in SetUp, so a test can change
// settings or time first and can close and reopen the same file midway.
class APMDatabaseTest : public ::testing::Test {
 protected:
  // Old files go first, so row IDs and counts start from an empty database. The config values are
  // cleared too because they live outside the database file; the time of the last stale purge is
  // one of them.
  void SetUp() override {
    removeDatabaseFiles();
    engine_ = SettingsEngine::install();
    config_ = APMPersistedConfig::make("com.rarivu.measurement.test");
    config_->clearValues();
  }
  // The database is released before the settings engine is uninstalled, so the store does not
  // outlive the settings it was opened under.
  void TearDown() override {
    database_.reset();
    SettingsEngine::uninstall();
  }
  // The returned reference is valid while database_ holds this object. The assignment builds the
  // new database before releasing the old one, so a test that reopens the file calls
  // database_.reset() first and then stops using its earlier reference.
  APMDatabase& open() {
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, config_);
    EXPECT_NE(database_, nullptr);
    return *database_;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  // Expectations that compare a stored time with kNow exactly depend on this clock standing still.
  os::dispatch::VirtualTime time_{kNow};
  std::shared_ptr<SettingsEngine> engine_;
  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMDatabase> database_;
};

// Reads the file with Python's sqlite3 and gzip modules instead of the store's own reader, so a
// mistake made the same way in writing and reading would still show. It pins the table layout as
// well as the stored values.
TEST_F(APMDatabaseTest, PythonReadsTheTablesRowsAndQueuedBundles) {
  APMDatabase& db = open();
  auto metadata = makeBundle("1:123:ios:abc", 0);
  NanoSetString(metadata.get(), APMPBMeasurementBundle::kAppId, "1:123:ios:abc");
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*metadata, nullptr));
  // The fingerprint is computed from the encoded metadata bytes. The same number must appear in
  // the metadata row and links the raw event to it.
  int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  auto event = makeEvent("level_up", kNow - 5, {{"level", APMObject(7)}});
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(db.insertRawEvent(event.get(), fingerprint, true, nullptr));
  // The end time is given in milliseconds and the column holds seconds as REAL, so 1699999999123
  // has to come out as 1699999999.123.
  auto bundle = makeBundle("1:123:ios:abc", 1699999999123);
  NanoSetInt32(bundle.get(), APMPBMeasurementBundle::kBundleIndex, 4);
  ASSERT_TRUE(db.insertBundle(*bundle, false, nullptr));

  // Table names are sorted in Python, so the order of creation does not matter. The queued bundle
  // is unzipped into a side file because its binary content cannot travel through the printed text
  // that the checks below search.
  std::string out = python(R"(
db = sqlite3.connect(sys.argv[1])
tables = sorted(r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'"))
print('tables', ' '.join(tables))
for t in tables:
    print(t, ' '.join('%s:%s' % (r[1], r[2]) for r in db.execute('PRAGMA table_info(%s)' % t)))
for r in db.execute('SELECT name, typeof(timestamp), timestamp, metadata_fingerprint, is_realtime FROM raw_events'):
    print('raw', r[0], r[1], r[2], r[3], r[4])
for r in db.execute('SELECT metadata_fingerprint, length(metadata) FROM raw_events_metadata'):
    print('meta', r[0], r[1])
for r in db.execute('SELECT rowid, last_bundle_index FROM app_metadata'):
    print('app', r[0], r[1])
r = db.execute('SELECT data, bundle_end_timestamp, is_realtime, retry_count FROM queue').fetchone()
print('queue', r[1], r[2], r[3])
open(sys.argv[1] + '.bundle', 'wb').write(gzip.decompress(r[0]))
)");
  // The match runs from the word "tables" to the line end, so an added, missing or renamed table
  // fails here.
  EXPECT_NE(out.find("tables app_metadata audience_filter_values conditional_properties "
                     "event_filters events main_event_params property_filters "
                     "purchase_transactions queue raw_events raw_events_metadata "
                     "user_attributes\n"),
            std::string::npos)
      << out;
  // The newline at the end of each entry makes an extra trailing column fail. Column order counts
  // too, since some tests insert rows by position without naming columns.
  for (const char* line : {
           "app_metadata last_bundle_index:INTEGER last_bundle_end_timestamp:REAL "
           "last_bundle_start_timestamp:REAL day:INTEGER daily_conversions_count:INTEGER "
           "daily_events_count:INTEGER daily_public_events_count:INTEGER "
           "daily_error_events_count:INTEGER remote_config_data:BLOB "
           "remote_config_timestamp:REAL daily_real_time_conversion_events_count:INTEGER\n",
           "raw_events name:TEXT timestamp:REAL metadata_fingerprint:INTEGER data:BLOB "
           "is_realtime:INTEGER\n",
           "raw_events_metadata metadata_fingerprint:INTEGER metadata:BLOB\n",
           "events name:TEXT lifetime_count:INTEGER current_bundle_count:INTEGER "
           "last_fire_timestamp:REAL last_bundled_timestamp:REAL "
           "last_sampled_complex_event_id:INTEGER last_sampling_rate:INTEGER "
           "last_exempt_from_sampling:INTEGER last_bundled_day:INTEGER "
           "current_session_count:INTEGER\n",
           "user_attributes name:TEXT set_timestamp:REAL value:BLOB origin:TEXT\n",
           "queue data:BLOB bundle_end_timestamp:REAL is_realtime:INTEGER retry_count:INTEGER\n",
           "event_filters audience_id:INTEGER filter_id:INTEGER event_name:TEXT data:BLOB "
           "session_scoped:INTEGER\n",
           "property_filters audience_id:INTEGER filter_id:INTEGER property_name:TEXT data:BLOB "
           "session_scoped:INTEGER\n",
           "audience_filter_values audience_id:INTEGER current_results:BLOB "
           "previous_results:BLOB\n",
           "purchase_transactions fingerprint:TEXT\n",
           "conditional_properties name:TEXT origin:TEXT value:BLOB creation_timestamp:REAL "
           "active:INTEGER trigger_timeout:REAL triggered_timestamp:REAL time_to_live:REAL "
           "trigger_event_name:TEXT timed_out_event:BLOB triggered_event:BLOB "
           "expired_event:BLOB\n",
           "main_event_params event_id:INTEGER children_to_process:INTEGER main_event:BLOB\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("raw level_up real 1699999995.0 " + std::to_string(fingerprint) + " 1\n"),
            std::string::npos)
      << out;
  // The stored length equals the encoded size, so metadata is kept as plain encoded bytes, unlike
  // the bundle in the queue, which is gzip data.
  EXPECT_NE(out.find("meta " + std::to_string(fingerprint) + " " +
                     std::to_string(metadata->protoBuffer()->size()) + "\n"),
            std::string::npos)
      << out;
  // The app_metadata row with row ID 1 exists although the test never wrote it, and queueing a
  // bundle with index 4 leaves last_bundle_index at 0.
  EXPECT_NE(out.find("app 1 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("queue 1699999999.123 0 0\n"), std::string::npos) << out;

  auto inflated = os::FileManager::readFile(databasePath() + ".bundle");
  ASSERT_TRUE(inflated);
  // The decoded text must match in full, so storing the bundle may not add fields to it. The retry
  // count, for one, lives in its own column.
  EXPECT_EQ(judge(*inflated, "MeasurementBundle"),
            "end_timestamp_millis: 1699999999123\napp_id: \"1:123:ios:abc\"\nbundle_index: 4\n");
  os::FileManager::remove(databasePath() + ".bundle", nullptr);
}

// Follows raw events from insert to deletion with two metadata records whose events are
// interleaved: a, b, a. The interleaving shows that reads select by fingerprint while deletion
// goes by row ID across both.
TEST_F(APMDatabaseTest, RawEventsReadBackUnderTheirMetadata) {
  APMDatabase& db = open();
  os::ErrorPtr error;
  // An empty table gives no value and leaves the error null. Callers tell "nothing to do" from a
  // failure by the error, not by the missing value.
  EXPECT_FALSE(db.nextMetadataFingerprintToProcess(&error));
  EXPECT_EQ(error, nullptr);

  auto first = makeBundle("app-a", 0);
  auto second = makeBundle("app-b", 0);
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*first, nullptr));
  // Inserting the same metadata again succeeds without adding a row, so three inserts leave two
  // rows.
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*first, nullptr));
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*second, nullptr));
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("raw_events_metadata", nullptr), 2);
  int64_t a = apm_64LSBMD5(*first->protoBuffer());
  int64_t b = apm_64LSBMD5(*second->protoBuffer());

  auto e1 = makeEvent("a_one", kNow - 3, {{"n", APMObject(1)}, {"s", APMObject("x")}});
  auto e2 = makeEvent("b_one", kNow - 2);
  auto e3 = makeEvent("a_two", kNow - 1, {{"d", APMObject(2.5)}});
  ASSERT_TRUE(db.insertRawEvent(e1.get(), a, false, nullptr));
  ASSERT_TRUE(db.insertRawEvent(e2.get(), b, true, nullptr));
  ASSERT_TRUE(db.insertRawEvent(e3.get(), a, false, nullptr));

  // The next fingerprint is that of the oldest remaining row: a_one was stored first, so the
  // answer is a.
  EXPECT_EQ(db.nextMetadataFingerprintToProcess(nullptr), a);
  // One real-time row among three is enough. The result is compared with true itself because the
  // answer is optional, and a bare truth check would also pass for an optional holding false.
  EXPECT_EQ(db.containsRealtimeRawEventsWithError(nullptr), true);
  EXPECT_EQ(db.queryLatestRawEventTime(nullptr), kNow - 1);
  auto events = db.rawEventsWithMetadataFingerprint(a, nullptr, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  // This reference points into the events list, so the list has to stay alive while it is used.
  const APMEvent& read = *(*events)[0]->rawEvent();
  EXPECT_EQ(read.name(), "a_one");
  EXPECT_EQ(read.timestamp(), kNow - 3);
  EXPECT_EQ(read.origin(), "app");
  EXPECT_EQ(read.parameters().at("n")->int64Value(), 1);
  EXPECT_EQ(read.parameters().at("s")->stringValue(), "x");
  EXPECT_EQ((*events)[1]->rawEvent()->parameters().at("d")->doubleValue(), 2.5);
  EXPECT_LT((*events)[0]->rowID(), (*events)[1]->rowID());
  EXPECT_EQ(*db.queryRawEventsMetadataWithFingerprint(a, nullptr)->protoBuffer(),
            *first->protoBuffer());

  // The filter ends the read.
  auto one = db.rawEventsWithMetadataFingerprint(
      a, nullptr, [](size_t index, const APMSqliteRecord&) { return index < 1; });
  // The callback accepts index 0 and returns false at index 1, so one of the two events under a
  // comes back.
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // Deletes by row ID up to and including the given one, whatever the fingerprint. Removing a_one
  // makes b_one the oldest row, so b is next; deleting up to a_two then takes b_one along and
  // empties the table.
  ASSERT_TRUE(db.deleteRawEventsWithMaxRowID((*events)[0]->rowID(), nullptr));
  EXPECT_EQ(db.nextMetadataFingerprintToProcess(nullptr), b);
  ASSERT_TRUE(db.deleteRawEventsWithMaxRowID((*events)[1]->rowID(), nullptr));
  EXPECT_EQ(db.isRawEventsTableEmpty(nullptr), true);
  // Metadata goes once no raw event refers to it. Both records are unused by now, so the count
  // drops from 2 to 0.
  ASSERT_TRUE(db.deleteUnusedRawEventsMetadata(nullptr));
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("raw_events_metadata", nullptr), 0);
}

// An unusable row must not block the good rows stored under the same fingerprint, but when it is
// the sole row the read reports an error instead of an empty list.
TEST_F(APMDatabaseTest, RowWithoutOriginIsLeftOutAndAloneGivesNothing) {
  APMDatabase& db = open();
  // Encodes an event that has a parameter but no origin. It is written to the file by Python so
  // that it does not pass through insertRawEvent.
  os::Data noOrigin = protocEncode("params { name: \"n\" int_value: 1 }", "Event");
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('INSERT INTO raw_events VALUES (?, ?, ?, ?, 0)', ('x', 1.0, 5, bytes.fromhex('" +
      [&] {
        std::string hex;
        // Two hex digits and the terminating zero that snprintf writes.
        char buf[3];
        for (uint8_t b : noOrigin) {
          snprintf(buf, sizeof buf, "%02x", b);
          hex += buf;
        }
        return hex;
      }() +
      "')))\ndb.commit()\n");
  os::ErrorPtr error;
  // The table has a row for fingerprint 5 but none that can be used, which gives no value and code
  // 2. That differs from the empty table, where no error is set.
  EXPECT_FALSE(db.rawEventsWithMetadataFingerprint(5, &error, nullptr));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2);
  auto good = makeEvent("good", kNow);
  ASSERT_TRUE(db.insertRawEvent(good.get(), 5, false, nullptr));
  // With a good row beside it the bad one is dropped and the read succeeds with a single event.
  auto events = db.rawEventsWithMetadataFingerprint(5, nullptr, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]->rawEvent()->name(), "good");
}

TEST_F(APMDatabaseTest, AbsoluteLimitKeepsTheNewestRows) {
  APMDatabase& db = open();
  for (int i = 0; i < 5; ++i) {
    auto e = makeEvent("e" + std::to_string(i), kNow);
    ASSERT_TRUE(db.insertRawEvent(e.get(), 1, false, nullptr));
  }
  engine_->set("measurement.store.max_stored_events_per_app", "3");
  // A maximum of 3 leaves room for the event about to be stored, so 2 rows stay and 3 of the 5 are
  // deleted. The survivors are the last inserted, e3 and e4, even though all five share one
  // timestamp.
  EXPECT_EQ(db.deleteRawEventsOverAbsoluteLimit(nullptr), 3);
  auto left =
      db.sqliteStore()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid", {}, nullptr);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].at("name"), os::Value("e3"));
  // A new config object replaces the one that held "3" before the next value is set. With a
  // maximum of 0 nothing is kept, and the remaining 2 rows are deleted.
  engine_->config = std::make_shared<APMRemoteConfig>();
  engine_->set("measurement.store.max_stored_events_per_app", "0");
  EXPECT_EQ(db.deleteRawEventsOverAbsoluteLimit(nullptr), 2);
}

// The limit keeps exactly the rows the plain statement keeps (every row but
// the newest by row ID), whatever happened to the table since it was last
// counted: gaps, rolled-back inserts, another connection's changes, a table
// emptied at once, failed statements.
TEST_F(APMDatabaseTest, AbsoluteLimitKeepsWhatThePlainStatementKeeps) {
  APMDatabase& db = open();
  constexpr int kKeep = 6;  // the limit is the stored maximum, less the event to come
  engine_->set("measurement.store.max_stored_events_per_app", std::to_string(kKeep + 1));
  auto& store = *db.sqliteStore();
  // Reads the row IDs straight from the table in ascending order, so the newest rows are at the
  // end of the vector.
  auto rowIDs = [&] {
    std::vector<int64_t> ids;
    auto rows = store.recordsForQuery("SELECT rowid FROM raw_events ORDER BY rowid", {}, nullptr);
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) ids.push_back(row.at("rowid").asInt64());
    return ids;
  };
  // Runs on across the steps, so each inserted event gets a name of its own.
  int serial = 0;
  auto insert = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto e = makeEvent("e" + std::to_string(serial++), kNow);
      ASSERT_TRUE(db.insertRawEvent(e.get(), 1, false, nullptr));
    }
  };
  // Runs the limit and checks it against what the plain statement keeps.
  auto limitMatchesPlainStatement = [&](const std::string& step) {
    // The expected survivors are the last kKeep IDs, or the whole table if it is smaller. With 3
    // rows nothing is deleted; after 9 more there are 12, so the last 6 stay and 6 are reported
    // deleted.
    std::vector<int64_t> before = rowIDs();
    std::vector<int64_t> expected(
        before.end() - std::min<std::ptrdiff_t>(kKeep, static_cast<std::ptrdiff_t>(before.size())),
        before.end());
    auto deleted = db.deleteRawEventsOverAbsoluteLimit(nullptr);
    ASSERT_TRUE(deleted) << step;
    EXPECT_EQ(*deleted, static_cast<int64_t>(before.size() - expected.size())) << step;
    EXPECT_EQ(rowIDs(), expected) << step;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps share one table, and each starts from the rows the step before left after its limit
  // ran. Moving or removing a step changes the counts of those after it.
  const std::vector<Step> steps = {
      {"below the limit", [&] { insert(3); }},
      {"over the limit", [&] { insert(9); }},
      {"one event at a time", [&] { insert(1); }},
      {"gaps from deletions by condition",
       [&] {
         // The gaps make a span of row IDs larger than the number of rows. Here IDs 8 to 21 lose
         // 9, 12, 15, 18 and 21, leaving 9 rows between 8 and 20; a count taken from the first and
         // last ID would say 13.
         insert(8);
         ASSERT_TRUE(
             store.deleteRecordsFromTableWithName("raw_events", "rowid % 3 = 0", {}, nullptr));
       }},
      {"a rolled-back transaction",
       [&] {
         insert(2);
         // Returning false rolls the transaction back. The 2 rows inserted before it stay and the
         // 5 inside vanish, so a row count kept in memory must not include those 5.
         db.performTransaction([&] {
           insert(5);
           return false;
         });
       }},
      {"another connection's changes",
       [&] {
         // Changes made through another connection do not pass through this store object. Its 7
         // rows are doubled to 14 and the 2 newest removed, so the limit must notice 12 rows and
         // delete 6.
         insert(1);
         executeSql(
             "INSERT INTO raw_events SELECT name, timestamp, metadata_fingerprint, data, "
             "is_realtime FROM raw_events; DELETE FROM raw_events WHERE rowid IN (SELECT "
             "rowid FROM raw_events ORDER BY rowid DESC LIMIT 2);");
       }},
      {"a table emptied at once",
       [&] {
         // Clearing the table and adding 4 rows leaves it below the limit, so a count remembered
         // from before would delete rows that must stay.
         ASSERT_TRUE(store.deleteAllRecordsFromTableWithName("raw_events", nullptr));
         insert(4);
       }},
      {"a failed statement",
       [&] {
         // The rejected statement adds no row, but the 9 inserts before it still count: 4 and 9
         // make 13, of which 7 go.
         insert(9);
         os::ErrorPtr error;
         EXPECT_FALSE(store.executeSQL("INSERT INTO raw_events (name) VALUES ('x')", &error));
       }},
      {"refilled after the limit", [&] { insert(kKeep * 3); }},
  };
  for (const auto& step : steps) {
    step.change();
    limitMatchesPlainStatement(step.name);
    // And again at once: nothing more goes.
    limitMatchesPlainStatement(std::string(step.name) + ", again");
  }
}

// The latest raw event time and whether a real-time event waits (asked
// after every event, answered from memory) are at every moment what the
// plain statements answer, read by python3 from the file: whatever happened
// to the table since they were last read.
TEST_F(APMDatabaseTest, LatestRawEventTimeAndRealtimeAnswerAsThePlainStatements) {
  // The returned reference is not kept, because the "reopened" step replaces the object. The
  // lambdas below go through database_ so that they reach the current one.
  open();
  engine_->set("measurement.store.max_stored_events_per_app", "12");
  auto judged = [] {
    // Prints the latest time with 17 significant digits, enough to tell any two doubles apart, so
    // the text comparison is exact. The raw string needs its own delimiter because the SQL
    // contains a closing parenthesis followed by a quote, which would end a plain one.
    return python(R"py(
db = sqlite3.connect(sys.argv[1])
latest = db.execute("SELECT MAX(timestamp) FROM raw_events").fetchone()[0]
realtime = db.execute("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1)").fetchone()[0]
print('none' if latest is None else '%.17g' % latest, realtime)
)py");
  };
  // Builds the same line as the Python script from the store's answers. No latest time is valid
  // for an empty table and prints as "none", while an error fails the check in either query.
  auto answered = [&] {
    os::ErrorPtr error;
    auto latest = database_->queryLatestRawEventTime(&error);
    EXPECT_EQ(error, nullptr);
    auto realtime = database_->containsRealtimeRawEventsWithError(&error);
    EXPECT_EQ(error, nullptr);
    char text[64] = "none";
    if (latest) std::snprintf(text, sizeof text, "%.17g", *latest);
    return std::string(text) + " " + (realtime.value_or(false) ? "1" : "0") + "\n";
  };
  auto insert = [&](double time, bool realtime) {
    auto e = makeEvent("e", time);
    ASSERT_TRUE(database_->insertRawEvent(e.get(), 1, realtime, nullptr));
  };
  // MAX gives NULL on an empty table, so 0 stands in when the query yields no value.
  auto maxRowID = [&] {
    return database_->sqliteStore()
        ->numberForQuery("SELECT MAX(rowid) FROM raw_events", {}, nullptr)
        .value_or(os::Value(int64_t{0}))
        .asInt64();
  };
  auto deleteWhere = [&](const std::string& condition, const os::Array& values) {
    ASSERT_TRUE(database_->sqliteStore()->deleteRecordsFromTableWithName("raw_events", condition,
                                                                         values, nullptr));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // As in the test above, the rows carry over from step to step. Several steps remove the row that
  // held the current answer, which forces the store to find the next best one instead of keeping a
  // remembered maximum.
  const std::vector<Step> steps = {
      {"no rows", [] {}},
      {"one row", [&] { insert(kNow, false); }},
      {"older and newer rows, one real-time",
       [&] {
         insert(kNow - 50, true);
         insert(kNow + 7.25, false);
         insert(kNow - 3, false);
       }},
      {"a tie at the latest time", [&] { insert(kNow + 7.25, false); }},
      {"one of the tied rows deleted", [&] { deleteWhere("rowid = ?", {os::Value(maxRowID())}); }},
      {"the other latest row deleted",
       [&] { deleteWhere("timestamp = ?", {os::Value(kNow + 7.25)}); }},
      {"the real-time row deleted", [&] { deleteWhere("is_realtime = 1", {}); }},
      {"real-time rows again, one at the latest time",
       [&] {
         insert(kNow + 1, true);
         insert(kNow + 90, true);
       }},
      {"over the limit (the oldest rows go)",
       [&] {
         // The maximum of 12 keeps 11 rows, chosen by row ID and not by time. The 4 older rows and
         // the first 3 of these 14 go, including the one at kNow + 90, so the latest time falls to
         // kNow + 3 and no real-time row is left.
         for (int i = 0; i < 14; ++i) insert(kNow - 10 + i, false);
         ASSERT_TRUE(database_->deleteRawEventsOverAbsoluteLimit(nullptr));
       }},
      {"stale rows purged",
       [&] {
         // The row is older than the 60 seconds allowed, so the purge removes it again and its
         // real-time flag must not linger in the answer.
         insert(kNow - 1000, true);
         ASSERT_TRUE(database_->deleteStaleRawEventsDataOlderThanMaxAge(60, nullptr));
       }},
      {"a rolled-back transaction",
       [&] {
         // Both the later time and the deletion of the older rows are undone, so the answers must
         // return to what they were before the transaction.
         database_->performTransaction([&] {
           insert(kNow + 5000, true);
           deleteWhere("rowid < ?", {os::Value(maxRowID())});
           return false;
         });
       }},
      {"inside a transaction",
       [&] {
         database_->performTransaction([&] {
           insert(kNow + 6000, true);
           // The same connection sees its own rows before the commit.
           EXPECT_EQ(database_->queryLatestRawEventTime(nullptr), kNow + 6000);
           EXPECT_EQ(database_->containsRealtimeRawEventsWithError(nullptr), true);
           return true;
         });
       }},
      {"another connection's changes",
       [&] {
         // The update clears the real-time flags and the insert moves the latest time, both behind
         // this connection's back. Either remembered answer would now be wrong.
         executeSql("UPDATE raw_events SET is_realtime = 0; INSERT INTO raw_events VALUES ('x', " +
                    std::to_string(kNow + 7000) + ", 1, x'00', 0);");
       }},
      {"an update of this connection",
       [&] {
         ASSERT_TRUE(database_->sqliteStore()->updateAllRecordsInTableWithName(
             "raw_events", "is_realtime", os::Value(int64_t{1}), nullptr));
       }},
      {"rows written another way",
       [&] {
         // Goes in as plain SQL and leaves out is_realtime, so the store is given neither a record
         // nor a flag to learn from.
         ASSERT_TRUE(database_->sqliteStore()->executeSQL(
             "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES ('y', " +
                 std::to_string(kNow + 8000) + ", 1, x'00')",
             nullptr));
       }},
      {"a record with a time as text and a real-time flag as a double",
       [&] {
         // SQLite converts these by column type: the text time becomes a REAL and 1.0 becomes the
         // integer 1. An answer drawn from the record as passed in would have to apply the same
         // conversions to agree with the file.
         ASSERT_TRUE(database_->sqliteStore()->upsertRecord(
             {{"name", os::Value("z")},
              {"timestamp", os::Value(std::to_string(kNow + 9000))},
              {"metadata_fingerprint", os::Value(int64_t{1})},
              {"data", os::Value(os::Data{1})},
              {"is_realtime", os::Value(1.0)}},
             "raw_events", nullptr));
       }},
      {"a failed statement",
       [&] {
         insert(kNow + 9500, false);
         EXPECT_FALSE(database_->sqliteStore()->executeSQL(
             "INSERT INTO raw_events (name) VALUES ('x')", nullptr));
       }},
      {"bundled rows deleted",
       [&] { ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(maxRowID() - 2, nullptr)); }},
      {"reopened",
       [&] {
         insert(kNow + 20000, true);
         // The old object is released before the file is opened again. The new one has seen none
         // of the inserts and must get its answers from the file.
         database_.reset();
         open();
       }},
      {"a table emptied at once",
       [&] {
         ASSERT_TRUE(
             database_->sqliteStore()->deleteAllRecordsFromTableWithName("raw_events", nullptr));
       }},
      {"filled again", [&] { insert(kNow - 1, true); }},
      {"reset", [&] { database_->reset(); }},
      {"after the reset", [&] { insert(kNow + 2, false); }},
  };
  for (const auto& step : steps) {
    step.change();
    // The file is read from outside before the store is asked, so the expected line does not
    // depend on anything the store does while answering.
    const std::string expected = judged();
    // Asked twice: the second answer comes from what the first learnt.
    EXPECT_EQ(answered(), expected) << step.name;
    EXPECT_EQ(answered(), expected) << step.name << ", again";
  }
}

TEST_F(APMDatabaseTest, StaleRawEventsGoInBothDirections) {
  APMDatabase& db = open();
  // Times on both sides of kNow, at and just beyond 100 seconds. With a maximum age of 100 the
  // rows at exactly 100 stay and those at 101 go, past and future alike, leaving 3.
  for (double t : {kNow - 101, kNow - 100, kNow, kNow + 100, kNow + 101}) {
    auto e = makeEvent("e", t);
    ASSERT_TRUE(db.insertRawEvent(e.get(), 9, false, nullptr));
  }
  // The raw events above use fingerprint 9, so no event refers to this metadata.
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*makeBundle("x", 0), nullptr));
  os::ErrorPtr error;
  // A negative age is refused with code 1 and deletes nothing, as the count of 3 after the next
  // purge confirms.
  EXPECT_FALSE(db.deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error->code, 1);
  ASSERT_TRUE(db.deleteStaleRawEventsDataOlderThanMaxAge(100, nullptr));
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("raw_events", nullptr), 3);
  // The metadata no raw event uses went with them.
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("raw_events_metadata", nullptr), 0);
  // An age of 0 is allowed and keeps just the row stamped exactly kNow.
  ASSERT_TRUE(db.deleteStaleRawEventsDataOlderThanMaxAge(0, nullptr));
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("raw_events", nullptr), 1);
}

// Bundles whose encodings are exactly `size` bytes (9 bytes of end time and
// app ID framing plus the app ID).
std::shared_ptr<APMPBMeasurementBundle> sizedBundle(size_t size, int64_t endMillis) {
  // Size must be at least 9, since the subtraction is unsigned. The framing stays at 9 bytes while
  // the app ID is under 128 characters, so that its length fits one byte, and the end time is near
  // kNow, whose milliseconds take 6 bytes as a varint. The check below catches a size that breaks
  // this.
  auto bundle = makeBundle(std::string(size - 9, 'a'), endMillis);
  EXPECT_EQ(bundle->protoBuffer()->size(), size);
  return bundle;
}

TEST_F(APMDatabaseTest, QueueReadsOldestFirstWithinCountAndSizeBudget) {
  APMDatabase& db = open();
  int64_t base = static_cast<int64_t>(kNow) * 1000;
  // Stored out of order: the read orders by end time.
  ASSERT_TRUE(db.insertBundle(*sizedBundle(50, base - 2000), false, nullptr));
  // By end time the order is 60, 50, 10, which is the order the expected sizes use.
  ASSERT_TRUE(db.insertBundle(*sizedBundle(60, base - 3000), false, nullptr));
  ASSERT_TRUE(db.insertBundle(*sizedBundle(10, base - 1000), true, nullptr));

  struct Case {
    int64_t count, size;
    std::vector<size_t> sizes;
  } cases[] = {
      {10, 100, {60}},           // the 50 does not fit and ends the scan
      {10, 20, {60}},            // the first always goes
      {10, 1000, {60, 50, 10}},  // all
      {2, 1000, {60, 50}},       // count limit
      {10, 110, {60, 50}},       // exactly at the budget
      {10, 120, {60, 50, 10}},   // room for the small one
  };
  // With a budget of 100, the 60 is taken, the 50 would make 110, and the scan stops there
  // although the 10 would still fit. At 110 the first two fit exactly. The budget counts encoded
  // bytes before compression, not the gzip data in the table.
  for (const auto& c : cases) {
    auto bundles = db.queryBundlesWithCountLimit(c.count, c.size, nullptr);
    ASSERT_TRUE(bundles);
    std::vector<size_t> sizes;
    for (const auto& b : *bundles) sizes.push_back(b.bundle->protoBuffer()->size());
    EXPECT_EQ(sizes, c.sizes) << c.count << " " << c.size;
  }
  EXPECT_EQ(db.containsRealtimeBundlesWithError(nullptr), true);
  // The newest end time is base - 1000 milliseconds, returned in seconds as kNow - 1.
  EXPECT_EQ(db.queryLatestBundleTime(nullptr), kNow - 1);

  // A row that is not a gzip stream is skipped; the rows after it come.
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute(\"INSERT INTO queue VALUES (x'0102030405', 1699999997.5, 0, 0)\")\n"
      "db.commit()\n");
  // The broken row ends at kNow - 2.5, between the 60 and the 50, so it sits in the middle of the
  // scan. Getting 3 bundles shows it neither stops the read nor turns it into an error.
  auto bundles = db.queryBundlesWithCountLimit(10, 1000, nullptr);
  ASSERT_TRUE(bundles);
  EXPECT_EQ(bundles->size(), 3u);
}

TEST_F(APMDatabaseTest, QueueRowIDOperationsAndRetryCounters) {
  APMDatabase& db = open();
  int64_t base = static_cast<int64_t>(kNow) * 1000;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db.insertBundle(*sizedBundle(20, base + i), false, nullptr));
  struct Bad {
    // An empty list, a string in place of a number, and a valid ID followed by a string.
    os::Array ids;
  } bad[] = {{{}}, {{os::Value("1")}}, {{os::Value(1), os::Value("2")}}};
  for (const auto& b : bad) {
    os::ErrorPtr error;
    EXPECT_FALSE(db.deleteBundlesWithRowIDs(b.ids, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    // Cleared so that the next check sees the error of the second call and not the one left by the
    // first.
    error.reset();
    EXPECT_FALSE(db.incrementRetryCounterForBundlesWithIDs(b.ids, &error));
    EXPECT_EQ(error->code, 1);
  }
  // The third list began with a valid ID, yet no row was deleted: a list is refused as a whole,
  // not applied up to the bad entry.
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("queue", nullptr), 3);

  // Row 2 at the largest counter, row 3 with a counter from an older file.
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2')\n"
      "db.execute('UPDATE queue SET retry_count = NULL WHERE rowid = 3')\n"
      "db.commit()\n");
  os::Array all{os::Value(1), os::Value(2), os::Value(3)};
  // Two increments take row 1 from 0 to 2. Row 2 is already at the largest 32-bit value and stays
  // there instead of overflowing, and row 3 stays NULL.
  ASSERT_TRUE(db.incrementRetryCounterForBundlesWithIDs(all, nullptr));
  ASSERT_TRUE(db.incrementRetryCounterForBundlesWithIDs(all, nullptr));
  EXPECT_EQ(
      python("db = sqlite3.connect(sys.argv[1])\n"
             "print([r[0] for r in db.execute('SELECT retry_count FROM queue ORDER BY rowid')])\n"),
      "[2, 2147483647, None]\n");
  auto read = db.queryBundlesWithRowIDs({os::Value(1), os::Value(2)}, nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  for (const auto& b : *read) {
    // The bundles were queued without a retry count, so the value read here comes from the column
    // and is set on the bundle when it is loaded.
    EXPECT_EQ(NanoGetInt32(b.bundle.get(), APMPBMeasurementBundle::kRetryCount),
              b.rowID == 1 ? 2 : 2147483647);
  }
  ASSERT_TRUE(db.deleteBundlesWithRowIDs({os::Value(1), os::Value(3)}, nullptr));
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("queue", nullptr), 1);
  EXPECT_EQ(db.isQueuedBundleTableEmpty(nullptr), false);
}

// The three refusals share code 1, so the message is what tells them apart.
TEST_F(APMDatabaseTest, QueueRefusesBundlesItCannotStore) {
  APMDatabase& db = open();
  struct Case {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    const char* message;
  } cases[] = {
      {APMPBMeasurementBundle::initWithMessageInfo(), "Failed to insert nil bundle"},
      {makeBundle("", 5), "Failed to insert bundle without App ID"},
      {makeBundle("app", 0), "Failed to insert bundle without valid timestamp"},
  };
  for (const auto& c : cases) {
    os::ErrorPtr error;
    EXPECT_FALSE(db.insertBundle(*c.bundle, false, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
}

TEST_F(APMDatabaseTest, StalePurgeByAgeInBothDirectionsAtMostOncePerInterval) {
  APMDatabase& db = open();
  const double day = 86400;
  MonitorLines lines;
  // The first insert purges (never purged before) and then stores the old
  // bundle with a warning.
  ASSERT_TRUE(db.insertBundle(*makeBundle("old", static_cast<int64_t>((kNow - 60 * day) * 1000)),
                              false, nullptr));
  // The warning is looked for among the logged codes instead of being compared with the whole
  // list, so other lines logged on the way do not matter.
  auto codes = lines.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 12016), codes.end());
  // The purge time is recorded even though the table was empty when it ran. It decides when the
  // next purge is due.
  EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), kNow);
  ASSERT_TRUE(db.insertBundle(*makeBundle("future", static_cast<int64_t>((kNow + 29 * day) * 1000)),
                              false, nullptr));
  ASSERT_TRUE(db.insertBundle(*makeBundle("fresh", static_cast<int64_t>((kNow - day) * 1000)),
                              false, nullptr));
  // Not due within the interval.
  EXPECT_EQ(db.maybeDeleteStaleData(nullptr), false);
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("queue", nullptr), 3);
  // Due after it (the wall clock may also jump back).
  time_.setWall(kNow - 86401);
  EXPECT_EQ(db.maybeDeleteStaleData(nullptr), true);
  time_.setWall(kNow);
  auto left = db.sqliteStore()->recordsForQuery(
      "SELECT bundle_end_timestamp FROM queue ORDER BY bundle_end_timestamp", {}, nullptr);
  ASSERT_TRUE(left);
  // At kNow - 86401 with 28 days: the 60-day-old one and the one 29 days
  // ahead of kNow (30 ahead then) are gone.
  ASSERT_EQ(left->size(), 1u);
  // Seen from the shifted clock this bundle ended one second in the future, well inside the 28
  // days allowed.
  EXPECT_EQ((*left)[0].at("bundle_end_timestamp").asDouble(), kNow - day);
  os::ErrorPtr error;
  // A negative age is refused with code 1, as it is for raw events.
  EXPECT_FALSE(db.deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error->code, 1);
}

TEST_F(APMDatabaseTest, AggregatesRoundTripAndTheTableLimit) {
  APMDatabase& db = open();
  // The three counts differ from one another so that a swapped column would show up when they are
  // read back.
  auto a = APMEventAggregates::initWithName("purchase", 3, 2, 1, kNow);
  a->setLastSampledComplexEventID(77);
  a->setLastSamplingRate(5);
  a->setLastExemptFromSampling(true);
  a->setLastBundledDay(19000);
  a->setLastBundledTimestamp(kNow - 10);
  ASSERT_TRUE(db.updateEventAggregates(a.get(), nullptr));
  auto read = db.eventAggregatesWithName("purchase", nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->lifetimeCount(), 3);
  EXPECT_EQ(read->currentBundleCount(), 2);
  EXPECT_EQ(read->currentSessionCount(), 1);
  EXPECT_EQ(read->lastSampledComplexEventID(), 77);
  EXPECT_EQ(read->lastSamplingRate(), 5);
  EXPECT_TRUE(read->lastExemptFromSampling());
  EXPECT_EQ(read->lastBundledDay(), 19000);
  EXPECT_EQ(read->lastBundledTimestamp(), kNow - 10);

  for (const char* name : {"_s", "_e"}) {
    ASSERT_TRUE(db.updateEventAggregates(
        APMEventAggregates::initWithName(name, 1, 1, 1, kNow).get(), nullptr));
  }
  // Of the three names stored, those starting with an underscore are not counted as public, which
  // leaves "purchase".
  EXPECT_EQ(db.publicEventCount(nullptr), 1);
  ASSERT_TRUE(db.clearCurrentSessionCounts(nullptr));
  EXPECT_EQ(db.eventAggregatesWithName("purchase", nullptr)->currentSessionCount(), 0);

  // Adds 997 names to the 3 already stored, reaching 1000. A failed update returns false, which
  // rolls back the whole batch and fails the assertion.
  ASSERT_TRUE(db.performTransaction([&] {
    for (int i = 3; i < 1000; ++i) {
      auto e = APMEventAggregates::initWithName("e" + std::to_string(i), 1, 1, 1, kNow);
      if (!db.updateEventAggregates(e.get(), nullptr)) return false;
    }
    return true;
  }));
  os::ErrorPtr error;
  // The limit applies to new names: the 1001st is refused with code 2, while the update of
  // "purchase" just below still works because it replaces an existing row.
  EXPECT_FALSE(db.updateEventAggregates(
      APMEventAggregates::initWithName("one_too_many", 1, 1, 1, kNow).get(), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->localizedDescription(), "Failed to insert data type. Table is full");
  a->incrementLifetimeCount();
  EXPECT_TRUE(db.updateEventAggregates(a.get(), nullptr));
  EXPECT_EQ(db.eventAggregatesWithName("purchase", nullptr)->lifetimeCount(), 4);
  EXPECT_EQ(db.allEventAggregates(nullptr).size(), 1000u);
}

TEST_F(APMDatabaseTest, UserPropertiesKeepTheirValueKinds) {
  APMDatabase& db = open();
  struct Case {
    const char* name;
    APMValuePtr value;
    // What SQLite's typeof reports for the stored value. The column is declared BLOB, so SQLite
    // does not convert what goes in, and the text "42" stays apart from the integer 42.
    const char* storedType;
  } cases[] = {
      {"as_text", APMValue::initWithString(APMObject("42")), "text"},
      {"as_int", APMValue::initWithInt64(42), "integer"},
      {"as_double", APMValue::initWithDouble(4.5), "real"},
  };
  for (const auto& c : cases) {
    auto attribute = APMUserAttribute::initWithOrigin("app", c.name, c.value, kNow);
    ASSERT_TRUE(db.updateUserAttribute(attribute.get(), nullptr)) << c.name;
    auto read = db.userAttributeWithName(c.name, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->value()->isEqual(*c.value)) << c.name;
    EXPECT_EQ(read->origin(), "app");
    EXPECT_EQ(python("db = sqlite3.connect(sys.argv[1])\n"
                     "print(db.execute('SELECT typeof(value) FROM user_attributes WHERE name = ?', "
                     "('" +
                     std::string(c.name) + "',)).fetchone()[0])\n"),
              std::string(c.storedType) + "\n");
  }
  EXPECT_EQ(db.containsUserAttributeWithName("as_int", nullptr), true);
  EXPECT_EQ(db.userAttributeCountForOrigin("app", nullptr), 3);
  EXPECT_EQ(db.publicUserAttributeCount(nullptr), 3);
  ASSERT_TRUE(db.deleteUserAttributeWithName("as_int", nullptr));
  EXPECT_EQ(db.containsUserAttributeWithName("as_int", nullptr), false);
  os::ErrorPtr error;
  // An empty origin is an error with code 1, not a count of 0.
  EXPECT_FALSE(db.userAttributeCountForOrigin("", &error));
  EXPECT_EQ(error->code, 1);
}

TEST_F(APMDatabaseTest, PublicUserPropertiesLeaveInternalOnesOut) {
  APMDatabase& db = open();
  // Written straight to the file so that the names reach the table without passing through
  // updateUserAttribute. The values go in by position: name, set time, value, origin.
  python(
      "db = sqlite3.connect(sys.argv[1])\n"
      "for n in ['_fot', 'rudivoze_x', 'ga_y', 'favorite_food']:\n"
      "    db.execute('INSERT INTO user_attributes VALUES (?, 1.0, ?, ?)', (n, 'v', 'app'))\n"
      "db.commit()\n");
  std::vector<std::string> names;
  for (const auto& a : db.userAttributesIncludingInternal(false, nullptr))
    names.push_back(a->name());
  // Three of the four names count as internal and are left out. Passing true below returns the
  // full set.
  EXPECT_EQ(names, std::vector<std::string>{"favorite_food"});
  EXPECT_EQ(db.userAttributesIncludingInternal(true, nullptr).size(), 4u);
}

TEST_F(APMDatabaseTest, DailyCountsFollowTheDayWithTheMidnightOffset) {
  APMDatabase& db = open();
  double offset = config_->midnightOffset();
  // A fresh row has no day: today's number, all counts 0.
  auto counts = db.dailyCounts(nullptr);
  ASSERT_NE(counts, nullptr);
  // Days are counted from the installation's own midnight. kNow is 80000 seconds into day 19675,
  // so an offset of 0 gives 19675, while one of 80001 seconds would give 19674.
  int32_t today = static_cast<int32_t>(std::floor((kNow - offset) / 86400));
  EXPECT_EQ(counts->day(), today);
  EXPECT_EQ(counts->allEventsCount(), 0);

  // The first call counts one event that is also public and a conversion. The error event raises
  // the total to 2 as well, but the real-time count leaves the total alone.
  counts->incrementCountsForCurrentDay(today, true, true);
  counts->incrementErrorEventsCountForCurrentDay(today);
  counts->incrementRealtimeCountsForCurrentDay(today);
  ASSERT_TRUE(db.updateDailyCounts(counts.get(), nullptr));
  auto read = db.dailyCounts(nullptr);
  EXPECT_EQ(read->day(), today);
  EXPECT_EQ(read->allEventsCount(), 2);
  EXPECT_EQ(read->publicEventsCount(), 1);
  EXPECT_EQ(read->conversionsCount(), 1);
  EXPECT_EQ(read->errorEventsCount(), 1);
  EXPECT_EQ(read->realtimeCount(), 1);

  // The day turns at the installation's own time of day.
  double nextMidnight = offset + (today + 1) * 86400.0;
  // One millisecond before the boundary is still today, and the boundary itself already belongs to
  // the next day.
  time_.setWall(nextMidnight - 0.001);
  EXPECT_EQ(db.currentDayNumber(), today);
  time_.setWall(nextMidnight);
  EXPECT_EQ(db.currentDayNumber(), today + 1);
  // The stored row keeps its day; the engine sees another day and counts anew.
  read = db.dailyCounts(nullptr);
  EXPECT_EQ(read->day(), today);
  // Counting with a day other than the stored one clears the counts before adding, so the total is
  // 1 and the error count from the day before is gone.
  read->incrementCountsForCurrentDay(db.currentDayNumber(), false, false);
  EXPECT_EQ(read->day(), today + 1);
  EXPECT_EQ(read->allEventsCount(), 1);
  EXPECT_EQ(read->errorEventsCount(), 0);
}

// Checks the counting object by itself, without a database. The calls build on one another, so
// each expectation depends on the calls above it.
TEST(APMDailyCountsTest, CountingRules) {
  auto c = APMDailyCounts::initWithDay(19999, 3, 900, 800, 12, 4);
  // The day differs from 19999, so the old counts are dropped before this event is added. The
  // error and real-time counts fall to 0 although this call does not count them.
  c->incrementCountsForCurrentDay(20000, true, true);
  EXPECT_EQ(
      std::vector<int32_t>({c->day(), c->conversionsCount(), c->allEventsCount(),
                            c->publicEventsCount(), c->errorEventsCount(), c->realtimeCount()}),
      std::vector<int32_t>({20000, 1, 1, 1, 0, 0}));
  // A real-time count for a new day also clears the other counts, and it does not add to the
  // total.
  c->incrementRealtimeCountsForCurrentDay(20001);
  EXPECT_EQ(c->allEventsCount(), 0);
  EXPECT_EQ(c->realtimeCount(), 1);
  // The total is already 0 and stays there instead of going negative.
  c->decrementAllEventsCount();
  EXPECT_EQ(c->allEventsCount(), 0);
  // The day is unchanged, so the real-time count of 1 survives while the error adds to both its
  // own count and the total.
  c->incrementErrorEventsCountForCurrentDay(20001);
  EXPECT_EQ(c->allEventsCount(), 1);
  EXPECT_EQ(c->errorEventsCount(), 1);
  EXPECT_EQ(c->realtimeCount(), 1);
  // Clears the counts even though the day is the one already set.
  c->resetWithNewDay(20001);
  EXPECT_EQ(c->realtimeCount(), 0);
  EXPECT_EQ(c->day(), 20001);
}

TEST_F(APMDatabaseTest, AppMetadataIndexWrapsAndSurvivesReopen) {
  APMDatabase& db = open();
  auto metadata = db.queryAppMetadata(nullptr);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  auto stored = APMAppMetadata::initWithLastBundleIndex(2147483647, kNow - 5, kNow);
  ASSERT_TRUE(db.updateAppMetadata(stored.get(), nullptr));
  // Releasing the database ends the life of the object db refers to, so the rest of the test uses
  // the new reference.
  database_.reset();
  APMDatabase& again = open();
  metadata = again.queryAppMetadata(nullptr);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->lastBundleIndex(), 2147483647);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), kNow - 5);
  MonitorLines lines;
  // The index is at the largest 32-bit value, so the increment wraps to 0 and logs code 4001
  // instead of overflowing.
  metadata->incrementLastBundleIndex();
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  EXPECT_EQ(lines.codes(), std::vector<int>{4001});
  EXPECT_EQ(APMAppMetadata::initWithLastBundleIndex(-1, 0, 0), nullptr);
  // Code 4001 is not in this list, so codes() gives the lines logged since it was last called.
  EXPECT_EQ(lines.codes(), std::vector<int>{4000});
}

TEST_F(APMDatabaseTest, ServerConfigurationAndPurchaseFingerprints) {
  APMDatabase& db = open();
  os::ErrorPtr error;
  // With no config stored the result is null and the error stays null, so a null result alone does
  // not mean failure.
  EXPECT_EQ(db.queryMeasurementConfigWithError(&error), nullptr);
  EXPECT_EQ(error, nullptr);
  auto config = APMPBMeasurementConfig::initWithMessageInfo();
  NanoSetString(config.get(), APMPBMeasurementConfig::kVizAppId, "viz");
  ASSERT_TRUE(db.updateRemoteConfig(*config, nullptr));
  auto read = db.queryMeasurementConfigWithError(nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(NanoGetString(read.get(), APMPBMeasurementConfig::kVizAppId), "viz");
  // The update time comes from the virtual clock and is stored along with the config.
  EXPECT_EQ(db.lastRemoteConfigUpdateTimestamp(nullptr), kNow);

  // An empty fingerprint gives false, the same answer as a duplicate, and not an empty result.
  EXPECT_EQ(db.insertIfNotDuplicatePurchaseFingerprint("", nullptr), false);
  EXPECT_EQ(db.insertIfNotDuplicatePurchaseFingerprint("fp0", nullptr), true);
  EXPECT_EQ(db.insertIfNotDuplicatePurchaseFingerprint("fp0", nullptr), false);
  // With fp0 this makes 1001 new fingerprints. Comparing with true also stops the loop if a call
  // gives no value at all.
  ASSERT_TRUE(db.performTransaction([&] {
    for (int i = 1; i <= 1000; ++i) {
      if (db.insertIfNotDuplicatePurchaseFingerprint("fp" + std::to_string(i), nullptr) != true) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(db.sqliteStore()->rowCountForTableWithName("purchase_transactions", nullptr), 1000);
  // The table stayed at 1000 rows because fp0, the first one stored, was dropped to make room. It
  // therefore counts as new again, so duplicates are recognised only among the fingerprints still
  // kept.
  EXPECT_EQ(db.insertIfNotDuplicatePurchaseFingerprint("fp0", nullptr), true);
}

}  // namespace
