// The measurement database: its tables and their stored format, opening
// and ensuring them, transactions, and what every section (APMDatabase*.cpp)
// reaches the store through.
#include "measurement/store/APMDatabase.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/store/APMDatabaseInternal.h"
#include "platform/nano/NanoMessageInfo.h"
#include "platform/nano/NanoRuntime.h"

namespace apm_database {

// Dereferences the shared monitor without a check, so it has to exist before anything in the store
// logs.
APMMonitor& storeMonitor() {
  return *APMMonitor::shared();
}

double nowSeconds() {
  return os::Date::now().secondsSince1970;
}

// A column missing from the row and one holding SQL NULL both come back as null, so the readers
// built on this treat them alike. The pointer points into the row and is valid only while the row
// lives unchanged.
const os::Value* column(const APMSqliteRecord& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// A number outside the 32-bit range gives the fallback instead of being cut down: 2147483647 is
// returned as it is, while 2147483648 yields the fallback. A caller who must tell a stored value
// from a missing one needs a fallback that cannot occur as data.
int32_t int32Column(const APMSqliteRecord& row, const char* name, int32_t fallback) {
  const os::Value* v = column(row, name);
  if (v == nullptr || !v->isNumber()) return fallback;
  int64_t n = v->asInt64();
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return fallback;
  }
  return static_cast<int32_t>(n);
}

double doubleColumn(const APMSqliteRecord& row, const char* name, double fallback) {
  const os::Value* v = column(row, name);
  return v != nullptr && v->isNumber() ? v->asDouble() : fallback;
}

// An empty blob counts as no data, so a caller that gets a pointer has at least one byte to
// decode. The bytes still belong to the row.
const os::Data* dataColumn(const APMSqliteRecord& row, const char* name) {
  const os::Value* v = column(row, name);
  if (v == nullptr || !v->isData() || v->getData()->empty()) return nullptr;
  return v->getData();
}

// Zero bytes are treated as a failed encoding. A message with no field set can encode to nothing,
// and such a blob would read back as absent through dataColumn().
std::optional<os::Data> encodedMessage(const NANOMessageBase& message) {
  auto bytes = message.protoBuffer();
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The checks run in order and stop at the first that fails: the app ID is looked at only once the
// message has encoded. Both failures carry code 1, so only the description tells them apart. A
// missing app ID and an empty one are refused alike.
std::optional<os::Data> encodingWithAppID(const NANOMessageBase& message, int32_t appIDSlot,
                                          const char* emptyDescription,
                                          const char* noAppIDDescription, os::ErrorPtr* error) {
  auto encoding = encodedMessage(message);
  if (!APMDatabaseCheck(encoding.has_value(), error, 1, emptyDescription) ||
      !APMDatabaseCheck(!NanoGetString(&message, appIDSlot).value_or("").empty(), error, 1,
                        noAppIDDescription)) {
    return std::nullopt;
  }
  return encoding;
}

// Returning nullopt_t lets a function with any optional result log and give up in one statement,
// as in return noRecord(...).
std::nullopt_t noRecord(int level, int64_t code, const char* description) {
  storeMonitor().logWithLevel(level, code, description);
  return std::nullopt;
}

// Only logs; the caller carries on with the null object and has to handle it itself.
void warnIfMissing(const void* object, int64_t code, const char* description) {
  if (object == nullptr) storeMonitor().logWithLevel(4, code, description);
}

}  // namespace apm_database

using namespace apm_database;

namespace {

// Why the store's last statement failed, as a person reads it.
std::string failureReasonOf(const APMSqliteStore& store, int code) {
  std::string reason = store.lastFailureReason();
  return reason.empty() ? APMSqliteStore::resultCodeText(code) : reason;
}

// The three lists ensureTableWithName() receives for one table. Add-on columns are those an
// existing file may lack, and none of them is declared NOT NULL, because SQLite refuses to add
// such a column to a table without a non-null default. Their readers must therefore expect NULL in
// older rows.
struct TableSchema {
  APMColumnInfo elementary;
  APMColumnInfo addOn;
  APMModifyColumnInfo modify;
};

// The stored format. Names, declared types and order must not change: files
// written by other versions open with these lists.
const std::map<std::string, TableSchema>& databaseSchema() {
  // Built once on first use and never freed, so it stays usable while other statics are destroyed.
  // A "PRIMARY KEY" entry is no column but a table constraint written in the same name and type
  // form, giving the two filter tables a key of two columns. The timestamp of "raw_events" is
  // listed as INTEGER and again as REAL in the modify list, and REAL is the type it ends up with.
  static const auto* schema = new std::map<std::string, TableSchema>{
      {"app_metadata",
       {{{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
        {{"last_bundle_start_timestamp", "REAL"},
         {"day", "INTEGER"},
         {"daily_conversions_count", "INTEGER"},
         {"daily_events_count", "INTEGER"},
         {"daily_public_events_count", "INTEGER"},
         {"daily_error_events_count", "INTEGER"},
         {"remote_config_data", "BLOB"},
         {"remote_config_timestamp", "REAL"},
         {"daily_real_time_conversion_events_count", "INTEGER"}},
        {}}},
      {"raw_events_metadata",
       {{{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
        {},
        {}}},
      {"raw_events",
       {{{"name", "TEXT NOT NULL"},
         {"timestamp", "INTEGER NOT NULL"},
         {"metadata_fingerprint", "INTEGER NOT NULL"},
         {"data", "BLOB NOT NULL"}},
        {{"is_realtime", "INTEGER"}},
        {{"timestamp", "REAL NOT NULL"}}}},
      {"events",
       {{{"name", "TEXT NOT NULL PRIMARY KEY"},
         {"lifetime_count", "INTEGER NOT NULL"},
         {"current_bundle_count", "INTEGER NOT NULL"},
         {"last_fire_timestamp", "REAL NOT NULL"}},
        {{"last_bundled_timestamp", "REAL"},
         {"last_sampled_complex_event_id", "INTEGER"},
         {"last_sampling_rate", "INTEGER"},
         {"last_exempt_from_sampling", "INTEGER"},
         {"last_bundled_day", "INTEGER"},
         {"current_session_count", "INTEGER"}},
        {}}},
      {"user_attributes",
       {{{"name", "TEXT NOT NULL PRIMARY KEY"},
         {"set_timestamp", "REAL NOT NULL"},
         {"value", "BLOB NOT NULL"}},
        {{"origin", "TEXT"}},
        {}}},
      {"queue",
       {{{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
        {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
        {}}},
      {"event_filters",
       {{{"audience_id", "INTEGER NOT NULL"},
         {"filter_id", "INTEGER NOT NULL"},
         {"event_name", "TEXT NOT NULL"},
         {"data", "BLOB NOT NULL"},
         {"PRIMARY KEY", "(audience_id, filter_id)"}},
        {{"session_scoped", "INTEGER"}},
        {}}},
      {"property_filters",
       {{{"audience_id", "INTEGER NOT NULL"},
         {"filter_id", "INTEGER NOT NULL"},
         {"property_name", "TEXT NOT NULL"},
         {"data", "BLOB NOT NULL"},
         {"PRIMARY KEY", "(audience_id, filter_id)"}},
        {{"session_scoped", "INTEGER"}},
        {}}},
      {"audience_filter_values",
       {{{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
         {"current_results", "BLOB"},
         {"previous_results", "BLOB"}},
        {},
        {}}},
      {"purchase_transactions", {{{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}}},
      {"conditional_properties",
       {{{"name", "TEXT NOT NULL PRIMARY KEY"},
         {"origin", "TEXT NOT NULL"},
         {"value", "BLOB NOT NULL"},
         {"creation_timestamp", "REAL NOT NULL"},
         {"active", "INTEGER NOT NULL"},
         {"trigger_timeout", "REAL NOT NULL"},
         {"triggered_timestamp", "REAL NOT NULL"},
         {"time_to_live", "REAL NOT NULL"},
         {"trigger_event_name", "TEXT"},
         {"timed_out_event", "BLOB"},
         {"triggered_event", "BLOB"},
         {"expired_event", "BLOB"}},
        {},
        {}}},
      {"main_event_params",
       {{{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
         {"children_to_process", "INTEGER NOT NULL"},
         {"main_event", "BLOB NOT NULL"}},
        {},
        {}}},
  };
  return *schema;
}
}  // namespace

// The callers rely on the answer being the condition itself: they chain checks with || and leave
// at the first that fails, so the error describes that one and later checks do not run.
bool APMDatabaseCheck(bool condition, os::ErrorPtr* error, int64_t code, const char* description) {
  return APMCheckTrue(condition, error, code, description);
}

// Opens nothing. Until initializeDatabaseResourcesWithContext() has set sqliteStore_, openStore()
// answers null and the operations going through it fail with code 2.
APMDatabase::APMDatabase(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

std::shared_ptr<APMDatabase> APMDatabase::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    APMStoreOpenFailure* failure) {
  if (databaseName.empty()) {
    storeMonitor().logWithLevel(1, 12000, "Received empty database name in init");
    // The false marks the failure as lasting: trying again with the same empty name cannot help.
    if (failure) *failure = {false, "no database name"};
    return nullptr;
  }
  auto database = std::make_shared<APMDatabase>(std::move(persistedConfig));
  if (!database->initializeDatabaseResourcesWithContext("Init",
                                                        APMApplicationSupportPath(databaseName))) {
    if (failure) *failure = database->openFailure_;
    return nullptr;
  }
  return database;
}

bool APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                         const std::string& databasePath) {
  // reset() runs this again on the same object, so the reason left by an earlier attempt is
  // cleared first.
  openFailure_ = {};
  sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath, &openFailure_);
  if (!sqliteStore_) {
    storeMonitor().logWithLevel(1, 12001, "Failed to open database (" + context + ")");
    return false;
  }
  // The summary object outlives the store it follows. What it learnt from a previous file is
  // dropped before it is attached to the new one, or answers about the latest raw event would
  // describe rows that are gone.
  rawEventsSummary_->forget();
  sqliteStore_->setRowObserver("raw_events", rawEventsSummary_);
  if (!ensureAllTables()) {
    storeMonitor().logWithLevel(
        1, 12002, "Failed to create or validate required database tables (" + context + ")");
    // A passing fault (a lock, I/O, a full disk) keeps the file and its
    // events for the next start; only a file whose tables can never be
    // ensured is given up.
    int code = sqliteStore_->lastFailureResultCode();
    // SQLite's result code is consulted only when the ensure error has code 3. With another code
    // the failure is neither transient nor a file fault by result code, and unless a read error
    // was seen since opening, the file is deleted below.
    bool transient =
        ensureError_ && ensureError_->code == 3 && APMSqliteStore::isTransientResultCode(code);
    // A file that cannot be read or written is kept as well: it is not
    // for good and it holds events; not for this run either. So is one
    // whose reads failed meanwhile, whatever SQLite then made of it.
    const int readError = sqliteStore_->readErrorSinceOpen();
    // A read error is enough on its own, whatever the ensure error says, because tables that could
    // not be read prove nothing about what the file holds.
    const bool fileFault =
        readError != 0 ||
        (ensureError_ && ensureError_->code == 3 && APMSqliteStore::isFileFaultResultCode(code));
    openFailure_.transient = transient;
    // For a fault of the file, what the system says of it (a full disk, a
    // limit on a file's size, a read-only folder) rather than SQLite's
    // word for the kind of failure.
    openFailure_.reason = readError != 0 ? std::string(std::strerror(readError))
                          : transient || fileFault
                              ? failureReasonOf(*sqliteStore_, code)
                              : (ensureError_ ? ensureError_->localizedDescription()
                                              : std::string("the tables cannot be made"));
    // Changes only what is reported. With a busy file and a read error together, the local flag
    // still keeps the file, but the caller is told that the fault is lasting.
    if (readError != 0) openFailure_.transient = false;
    // Closing comes after the result code, the read error and the reason have been taken from the
    // store, and happens whether the file is kept or deleted.
    sqliteStore_->closeDatabase();
    // With its rollback journal, which belongs to it, under the file
    // layer's lock.
    if (!transient && !fileFault && !sqliteStore_->closeAndDeleteDatabase()) {
      storeMonitor().logWithLevel(
          4, 12003,
          "Failed to delete old database file after failed validation. Error (" + context + ")");
    }
    // With the pointer cleared, later operations report that the database is not open instead of
    // using a closed store.
    sqliteStore_.reset();
    return false;
  }
  if (!initializeAppMetadata()) {
    storeMonitor().logWithLevel(1, 12004,
                                "Failed to initialize App Metadata table (" + context + ")");
    // The tables were ensured by now, so the file is kept whatever the cause. A code of 0 means
    // SQLite itself reported no failure, and the general text is used instead of a result code's
    // text.
    const int code = sqliteStore_->lastFailureResultCode();
    openFailure_.transient = APMSqliteStore::isTransientResultCode(code);
    openFailure_.reason = code != 0 ? failureReasonOf(*sqliteStore_, code)
                                    : std::string("the app metadata cannot be written");
    return false;
  }
  return true;
}

bool APMDatabase::ensureAllTables() {
  ensureError_.reset();
  if (!sqliteStore_) return false;
  // The map is sorted by name, so "app_metadata" is ensured first and "user_attributes" last. The
  // first failure ends the loop, and its error stays in ensureError_, from which
  // initializeDatabaseResourcesWithContext() decides between keeping and deleting the file.
  for (const auto& [table, schema] : databaseSchema()) {
    os::ErrorPtr error;
    bool ok = sqliteStore_->ensureTableWithName(table, schema.elementary, schema.addOn,
                                                schema.modify, &error);
    if (!ok) {
      storeMonitor().logWithLevel(1, 12047, "Failed to ensure table. Table, error", table, error);
      ensureError_ = error;
      return false;
    }
  }
  return true;
}

bool APMDatabase::initializeAppMetadata() {
  // The look-up and the insert share one transaction, so no other connection can add the row
  // between them. Answering false rolls back.
  return performTransaction([&] {
    os::ErrorPtr error;
    // The key is bound as text, yet it matches because SQLite converts it to an integer when
    // comparing it with rowid. The mapper just copies the row: only its presence matters here.
    auto rows = dataTypesFromTableWithName<APMSqliteRecord>(
        kAppMetadataTable, "rowid", os::Value("1"), &error,
        [](const APMSqliteRecord& row) { return std::make_shared<APMSqliteRecord>(row); });
    // Nothing means the read failed, an empty list means there is no row yet. Taking the first for
    // the second would write zeros over existing metadata.
    if (!rows) {
      storeMonitor().logWithLevel(1, 12005, "Failed to query app metadata");
      return false;
    }
    if (!rows->empty()) return true;
    auto metadata = APMAppMetadata::initWithLastBundleIndex(0, 0.0, 0.0);
    // The limit of 1 keeps this a single-row table. On an empty table no row has the key and 0 is
    // below 1, so the row is inserted, and SQLite gives the first row of an empty table rowid 1.
    // If a row existed under another rowid, the upsert would fail with "Table is full".
    if (!upsertDataType<APMAppMetadata>(metadata.get(), kAppMetadataTable, "rowid", os::Value("1"),
                                        1, &error, appMetadataRecord)) {
      storeMonitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error", error);
      return false;
    }
    return true;
  });
}

void APMDatabase::reset() {
  // The path is read before the store is closed, so the same file is made anew. Without a store
  // the default database name is used.
  std::string path =
      sqliteStore_ ? sqliteStore_->databasePath() : APMApplicationSupportPath(kAPMDatabaseName);
  if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase()) {
    storeMonitor().logWithLevel(4, 12055, "Failed to delete database data");
  }
  initializeDatabaseResourcesWithContext("Reset", path);
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) {
  if (!sqliteStore_) {
    storeMonitor().logWithLevel(1, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  return sqliteStore_->performTransaction(block);
}

// Without a store the block still runs, so each read in it fails by itself and fills in its own
// error. An empty block is skipped on that path.
void APMDatabase::performReads(const std::function<void()>& block) {
  if (!sqliteStore_) {
    if (block) block();
    return;
  }
  sqliteStore_->performReadTransaction(block);
}

std::string APMDatabase::lastFailureReason() const {
  return sqliteStore_ ? sqliteStore_->lastFailureReason() : std::string();
}

// Without a configuration the offset is 0 and days change at midnight UTC. With an offset of 3600,
// second 89999 gives 86399 / 86400 and day 0, and second 90000 gives day 1. Rounding down rather
// than towards zero matters before the first midnight: second 0 gives day -1, not a second day 0.
int32_t APMDatabase::currentDayNumber() const {
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  return static_cast<int32_t>(std::floor((nowSeconds() - offset) / 86400.0));
}

// ---- The store, for every section ----

APMSqliteStore* APMDatabase::openStore(os::ErrorPtr* error) const {
  // The error is written only when there is no store. The pointer is borrowed from sqliteStore_
  // and must not be kept across reset(), which replaces the store.
  if (!sqliteStore_) APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_.get();
}

std::optional<os::Value> APMDatabase::numberForQuery(const std::string& query,
                                                     const os::Array& parameters,
                                                     os::ErrorPtr* error) const {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  return store->numberForQuery(query, parameters, error);
}

std::optional<std::vector<APMSqliteRecord>> APMDatabase::recordsForQuery(
    const std::string& query, const os::Array& parameters, os::ErrorPtr* error) const {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  return store->recordsForQuery(query, parameters, error);
}

std::optional<bool> APMDatabase::answerForQuery(const std::string& query,
                                                const os::Array& parameters,
                                                os::ErrorPtr* error) const {
  // Nothing can also mean that the query gave NULL, as max() does over no rows; the error tells
  // the two apart. Callers must test the optional before its value, since an optional holding
  // false is itself true in a condition.
  auto number = numberForQuery(query, parameters, error);
  if (!number) return std::nullopt;
  return number->asInt64() != 0;
}

std::optional<int64_t> APMDatabase::countForQuery(const std::string& query,
                                                  const os::Array& parameters,
                                                  os::ErrorPtr* error) const {
  auto number = numberForQuery(query, parameters, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

std::optional<int64_t> APMDatabase::deleteRows(const char* table, const std::string& condition,
                                               const os::Array& parameters,
                                               os::ErrorPtr* error) const {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  return store->deleteRecordsFromTableWithName(table, condition, parameters, error);
}

std::optional<int64_t> APMDatabase::deleteRowsOlderThan(const char* table, const char* timeColumn,
                                                        double maxAge,
                                                        const char* negativeAgeDescription,
                                                        os::ErrorPtr* error) const {
  // Refused before any SQL runs: with a negative age every row that has a time would match,
  // because abs() is never below zero. NaN fails the comparison too and is refused as well.
  if (!APMDatabaseCheck(maxAge >= 0, error, 1, negativeAgeDescription)) return std::nullopt;
  // With now at 1000 and a maximum age of 100, rows at 899 and 1101 go while 900 and 1100 stay, so
  // rows stamped ahead by a wrong clock are cleared too. A NULL time makes the condition NULL and
  // keeps the row. The column name becomes part of the SQL text and must be a constant of the
  // engine, while the two numbers are bound.
  return deleteRows(table,
                    std::string("abs(") + timeColumn + " - cast(? as REAL)) > cast(? as REAL)",
                    {os::Value(nowSeconds()), os::Value(maxAge)}, error);
}
