#include "measurement/store/APMDatabase.h"

#include <cmath>
#include <limits>
#include <map>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMessageClass.h"
#include "os/foundation/Value.h"
#include "os/rarivu/GULDataZlib.h"
#include "platform/nano/NanoRuntime.h"

namespace {

APMMonitor& databaseMonitor() {
  return *APMMeasurement::monitor();
}

double nowSeconds() {
  return os::Date::now().secondsSince1970;
}

const char* const kAppMetadataTable = "app_metadata";
const char* const kRawEventsMetadataTable = "raw_events_metadata";
const char* const kRawEventsTable = "raw_events";
const char* const kEventsTable = "events";
const char* const kUserAttributesTable = "user_attributes";
const char* const kQueueTable = "queue";
const char* const kPurchaseTransactionsTable = "purchase_transactions";

constexpr int64_t kMaxRawEventsMetadataRows = 100000;
constexpr int64_t kMaxEventAggregatesRows = 1000;
constexpr int64_t kMaxUserAttributesRows = 1000;
constexpr int64_t kMaxRawEventsPerRead = 1000;
constexpr int64_t kMaxPurchaseFingerprints = 1000;
constexpr int64_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

struct TableSchema {
  APMColumnInfo elementary;
  APMColumnInfo addOn;
  APMModifyColumnInfo modify;
};

// The stored format. Names, declared types and order must not change: files
// written by other versions open with these lists.
const std::map<std::string, TableSchema>& databaseSchema() {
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

const os::Value* column(const APMSqliteRecord& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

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

// A user-property value in its stored form.
os::Value storedValue(const APMValue& value) {
  if (value.isString()) return os::Value(value.stringValue().value_or(""));
  if (value.isDouble()) return os::Value(value.doubleValue());
  return os::Value(value.int64Value());
}

std::optional<os::Data> encodedMessage(const NANOMessageBase& message) {
  auto bytes = message.protoBuffer();
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// "rowid IN (?,?,...)" with the row IDs as its parameters.
bool rowIDCondition(const os::Array& rowIDs, std::string* condition, os::ErrorPtr* error) {
  if (rowIDs.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty row IDs to process");
    return false;
  }
  std::string marks;
  for (const auto& id : rowIDs) {
    if (!id.isNumber()) {
      APMMakeErrorWithCode(error, 1, "Received invalid type for row ID to process");
      return false;
    }
    marks += marks.empty() ? "?" : ",?";
  }
  *condition = "rowid IN (" + marks + ")";
  return true;
}

std::optional<bool> booleanAnswer(const std::optional<os::Value>& number) {
  if (!number) return std::nullopt;
  return number->asInt64() != 0;
}

}  // namespace

bool APMDatabaseCheck(bool condition, os::ErrorPtr* error, int64_t code, const char* description) {
  return APMCheckTrue(condition, error, code, description);
}

APMDatabase::APMDatabase(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

std::shared_ptr<APMDatabase> APMDatabase::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (databaseName.empty()) {
    databaseMonitor().logWithLevel(1, 12000, "Received empty database name in init");
    return nullptr;
  }
  auto database = std::make_shared<APMDatabase>(std::move(persistedConfig));
  if (!database->initializeDatabaseResourcesWithContext("Init",
                                                        APMApplicationSupportPath(databaseName))) {
    return nullptr;
  }
  return database;
}

bool APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                         const std::string& databasePath) {
  sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath);
  if (!sqliteStore_) {
    databaseMonitor().logWithLevel(1, 12001, "Failed to open database (" + context + ")");
    return false;
  }
  if (!ensureAllTables()) {
    databaseMonitor().logWithLevel(
        1, 12002, "Failed to create or validate required database tables (" + context + ")");
    // A passing fault (a lock, I/O, a full disk) keeps the file and its
    // events for the next start; only a file whose tables can never be
    // ensured is given up.
    int code = sqliteStore_->lastFailureResultCode();
    bool transient =
        ensureError_ && ensureError_->code == 3 && APMSqliteStore::isTransientResultCode(code);
    sqliteStore_->closeDatabase();
    if (!transient) {
      os::ErrorPtr error;
      if (!APMDeleteFile(databasePath, &error)) {
        databaseMonitor().logWithLevel(
            4, 12003,
            "Failed to delete old database file after failed validation. Error (" + context + ")",
            error);
      }
    }
    sqliteStore_.reset();
    return false;
  }
  if (!initializeAppMetadata()) {
    databaseMonitor().logWithLevel(1, 12004,
                                   "Failed to initialize App Metadata table (" + context + ")");
    return false;
  }
  return true;
}

bool APMDatabase::ensureAllTables() {
  ensureError_.reset();
  if (!sqliteStore_) return false;
  for (const auto& [table, schema] : databaseSchema()) {
    os::ErrorPtr error;
    bool ok = sqliteStore_->ensureTableWithName(table, schema.elementary, schema.addOn,
                                                schema.modify, &error);
    if (!ok) {
      databaseMonitor().logWithLevel(1, 12047, "Failed to ensure table. Table, error", table,
                                     error);
      ensureError_ = error;
      return false;
    }
  }
  return true;
}

bool APMDatabase::initializeAppMetadata() {
  return performTransaction([&] {
    os::ErrorPtr error;
    auto rows = dataTypesFromTableWithName<APMSqliteRecord>(
        kAppMetadataTable, "rowid", os::Value("1"), &error,
        [](const APMSqliteRecord& row) { return std::make_shared<APMSqliteRecord>(row); });
    if (!rows) {
      databaseMonitor().logWithLevel(1, 12005, "Failed to query app metadata");
      return false;
    }
    if (!rows->empty()) return true;
    auto metadata = APMAppMetadata::initWithLastBundleIndex(0, 0.0, 0.0);
    if (!upsertDataType<APMAppMetadata>(
            metadata.get(), kAppMetadataTable, "rowid", os::Value("1"), 1, &error,
            [](const APMAppMetadata& m) -> std::optional<APMSqliteRecord> {
              return APMSqliteRecord{
                  {"rowid", os::Value("1")},
                  {"last_bundle_index", os::Value(m.lastBundleIndex())},
                  {"last_bundle_start_timestamp", os::Value(m.lastBundleStartTimestamp())},
                  {"last_bundle_end_timestamp", os::Value(m.lastBundleEndTimestamp())}};
            })) {
      databaseMonitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error", error);
      return false;
    }
    return true;
  });
}

void APMDatabase::reset() {
  std::string path =
      sqliteStore_ ? sqliteStore_->databasePath() : APMApplicationSupportPath(kAPMDatabaseName);
  if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase()) {
    databaseMonitor().logWithLevel(4, 12055, "Failed to delete database data");
  }
  initializeDatabaseResourcesWithContext("Reset", path);
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) {
  if (!sqliteStore_) {
    databaseMonitor().logWithLevel(1, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  return sqliteStore_->performTransaction(block);
}

int32_t APMDatabase::currentDayNumber() const {
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  return static_cast<int32_t>(std::floor((nowSeconds() - offset) / 86400.0));
}

// ---- Raw events and their metadata ----

bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                                    os::ErrorPtr* error) {
  auto encoding = encodedMessage(metadata);
  int64_t fingerprint = apm_64LSBMD5(encoding.value_or(os::Data{}));
  if (encoding) {
    os::ErrorPtr readError;
    auto existing = queryRawEventsMetadataWithFingerprint(fingerprint, &readError);
    if (existing) return true;
    // A failed read must not be taken for "absent".
    if (readError && readError->code == 3) {
      if (error) *error = readError;
      return false;
    }
  }
  int64_t dummy = 0;
  return upsertDataType<int64_t>(
      &dummy, kRawEventsMetadataTable, "metadata_fingerprint", os::Value(fingerprint),
      kMaxRawEventsMetadataRows, error, [&](const int64_t&) -> std::optional<APMSqliteRecord> {
        if (!encoding) {
          databaseMonitor().logWithLevel(
              4, 12011,
              "Received empty measurement bundle metadata for getting dictionary representation");
          return std::nullopt;
        }
        return APMSqliteRecord{{"metadata_fingerprint", os::Value(fingerprint)},
                               {"metadata", os::Value(*encoding)}};
      });
}

std::shared_ptr<APMPBMeasurementBundle> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, os::ErrorPtr* error) {
  auto rows = dataTypesFromTableWithName<APMPBMeasurementBundle>(
      kRawEventsMetadataTable, "metadata_fingerprint", os::Value(fingerprint), error,
      [](const APMSqliteRecord& row) -> std::shared_ptr<APMPBMeasurementBundle> {
        const os::Value* metadata = column(row, "metadata");
        if (metadata == nullptr || !metadata->isData() || metadata->getData()->empty()) {
          databaseMonitor().logWithLevel(
              4, 12013, "Event metadata should not be empty for getting measurement bundle");
          return nullptr;
        }
        return APMPBMeasurementBundle::initWithBuffer(*metadata->getData());
      });
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint,
                                                                os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kRawEventsMetadataTable, "metadata_fingerprint == ?",
                                       {os::Value(fingerprint)}, error)
      .has_value();
}

bool APMDatabase::deleteUnusedRawEventsMetadata(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(
          kRawEventsMetadataTable,
          "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {},
          error)
      .has_value();
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return booleanAnswer(sqliteStore_->numberForQuery(
      "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error));
}

bool APMDatabase::insertRawEvent(const APMEvent* event, int64_t metadataFingerprint,
                                 bool isRealtime, os::ErrorPtr* error) {
  if (event == nullptr) {
    APMMakeErrorWithCode(error, 1, "Received empty event for inserting in the database");
    return false;
  }
  // The event is encoded as stored (its message without the name) straight
  // from the event, without a copy of it or a message made for the purpose.
  APMSqliteRecord row{{"name", os::Value(event->name())},
                      {"timestamp", os::Value(event->timestamp())},
                      {"metadata_fingerprint", os::Value(metadataFingerprint)},
                      {"data", os::Value(event->storedEncoding())},
                      {"is_realtime", os::Value(isRealtime ? 1 : 0)}};
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->upsertRecord(row, kRawEventsTable, error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto number = sqliteStore_->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
  if (!number) return std::nullopt;
  return number->asDouble();
}

std::shared_ptr<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const APMSqliteRecord* row,
                                                                         os::ErrorPtr* error) {
  if (row == nullptr || row->empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty dictionary for getting raw event data");
    return nullptr;
  }
  const os::Value* rowID = column(*row, "rowid");
  if (rowID == nullptr) {
    APMMakeErrorWithCode(error, 1, "Unable to find row ID in the database dictionary");
    return nullptr;
  }
  const os::Value* data = column(*row, "data");
  if (data == nullptr) {
    APMMakeErrorWithCode(error, 1, "Unable to find event data in the database dictionary");
    return nullptr;
  }
  const os::Value* fingerprint = column(*row, "metadata_fingerprint");
  if (fingerprint == nullptr) {
    APMMakeErrorWithCode(error, 1, "Unable to find event metadata in the database dictionary");
    return nullptr;
  }
  std::shared_ptr<APMPBEvent> proto;
  if (data->isData()) proto = APMPBEvent::initWithBuffer(*data->getData());
  if (!proto) {
    APMMakeErrorWithCode(error, 2, "Failed to parse event from data");
    return nullptr;
  }
  double previous =
      static_cast<double>(NanoGetInt64(proto.get(), APMPBEvent::kPreviousTimestampMillis)) / 1000.0;
  double timestamp = doubleColumn(*row, "timestamp", 0.0);
  const os::Value* nameValue = column(*row, "name");
  std::string name = nameValue != nullptr ? nameValue->asString() : std::string();
  std::optional<std::string> origin;
  APMObjectMap parameters;
  for (const auto& param :
       APMPBRepeatedMessages<APMPBEventParam>(proto.get(), APMPBEvent::kParams)) {
    std::string paramName = NanoGetString(param.get(), APMPBEventParam::kName).value_or("");
    if (paramName == "_o") {
      auto text = NanoGetString(param.get(), APMPBEventParam::kStringValue);
      if (!text) {
        APMMakeErrorWithCode(error, 2,
                             "Cannot create an event from database. Origin parameter is not a "
                             "string");
        return nullptr;
      }
      origin = *text;
      continue;
    }
    APMValuePtr value;
    if (auto text = NanoGetString(param.get(), APMPBEventParam::kStringValue)) {
      value = APMValue::initWithString(APMObject(*text));
    } else if (NanoHasField(param.get(), APMPBEventParam::kIntValue)) {
      value = APMValue::initWithInt64(NanoGetInt64(param.get(), APMPBEventParam::kIntValue));
    } else if (NanoHasField(param.get(), APMPBEventParam::kDoubleValue)) {
      value = APMValue::initWithDouble(NanoGetDouble(param.get(), APMPBEventParam::kDoubleValue));
    } else {
      databaseMonitor().logWithLevel(4, 12015,
                                     "Unknown event parameter type from converting an event from "
                                     "database. Event param name",
                                     APMParameterNameDescription(paramName));
      continue;
    }
    parameters[paramName] = APMObject(value);
  }
  if (!origin) {
    APMMakeErrorWithCode(error, 2,
                         "Cannot create an event from database. Missing origin parameter");
    return nullptr;
  }
  auto event = APMEvent::initWithOrigin(*origin, false, name, timestamp, previous, parameters);
  auto raw =
      event ? APMRawEventData::initWithRawEvent(event, rowID->asInt64(), fingerprint->asInt64())
            : nullptr;
  if (!raw) {
    APMMakeErrorWithCode(error, 2, "Failed to initialize raw event data from dictionary");
    return nullptr;
  }
  return raw;
}

std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
APMDatabase::rawEventsWithMetadataFingerprint(int64_t fingerprint, os::ErrorPtr* error,
                                              const RawEventFilter& eventFilter) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  RawEventFilter filter =
      eventFilter ? eventFilter : [](size_t, const APMSqliteRecord&) { return true; };
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {os::Value(fingerprint), os::Value(kMaxRawEventsPerRead)}, error, filter);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<APMRawEventData>> out;
  for (const auto& row : *rows) {
    if (auto raw = rawEventDataFromDictionary(&row, error)) out.push_back(std::move(raw));
  }
  if (!rows->empty() && out.empty()) return std::nullopt;
  return out;
}

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                                         os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return booleanAnswer(sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
      {os::Value(fingerprint)}, error));
}

bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kRawEventsTable, "rowid <= ?", {os::Value(rowID)}, error)
      .has_value();
}

std::optional<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  int64_t keep = static_cast<int64_t>(APMMeasurement::remoteConfig()->maxEventsStored()) - 1;
  if (keep < 0) {
    // Nothing is kept: every row goes.
    return sqliteStore_->deleteRecordsFromTableWithName(
        kRawEventsTable,
        "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        {os::Value(keep)}, error);
  }
  // The newest `keep` rows stay. The row count is kept current by the store,
  // so the rows over the limit are found from the oldest end: the work per
  // stored event does not grow with the table.
  auto rows = sqliteStore_->trackedRowCount(kRawEventsTable, error);
  if (!rows) return std::nullopt;
  if (*rows <= keep) return 0;
  return sqliteStore_->deleteRecordsFromTableWithName(
      kRawEventsTable, "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT ?)",
      {os::Value(*rows - keep)}, error);
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, os::ErrorPtr* error) {
  if (maxAge < 0) {
    APMMakeErrorWithCode(error, 1, "Cannot delete stale raw events given negative time period");
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  auto deleted = sqliteStore_->deleteRecordsFromTableWithName(
      kRawEventsTable, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
      {os::Value(nowSeconds()), os::Value(maxAge)}, error);
  if (!deleted) return false;
  if (*deleted > 0) return deleteUnusedRawEventsMetadata(error);
  return true;
}

std::optional<int64_t> APMDatabase::nextMetadataFingerprintToProcess(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (rows->size() != 1) {
    APMMakeErrorWithCode(error, 2, "Only one event metadata should be processed");
    return std::nullopt;
  }
  const os::Value* fingerprint = column(rows->front(), "metadata_fingerprint");
  if (fingerprint == nullptr) return std::nullopt;
  return fingerprint->asInt64();
}

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return booleanAnswer(sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {}, error));
}

// ---- Upload queue ----

bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime,
                               os::ErrorPtr* error) {
  auto encoding = encodedMessage(bundle);
  if (!encoding) {
    APMMakeErrorWithCode(error, 1, "Failed to insert nil bundle");
    return false;
  }
  if (NanoGetString(&bundle, APMPBMeasurementBundle::kAppId).value_or("").empty()) {
    APMMakeErrorWithCode(error, 1, "Failed to insert bundle without App ID");
    return false;
  }
  int64_t endMillis = NanoGetInt64(&bundle, APMPBMeasurementBundle::kEndTimestampMillis);
  if (endMillis < 1) {
    APMMakeErrorWithCode(error, 1, "Failed to insert bundle without valid timestamp");
    return false;
  }
  if (!maybeDeleteStaleData(error)) return false;
  double end = static_cast<double>(endMillis) / 1000.0;
  if (std::fabs(nowSeconds() - end) > APMMeasurement::remoteConfig()->maxQueueTime()) {
    databaseMonitor().logWithLevel(4, 12016,
                                   "Storing bundle outside of the max uploading time span");
  }
  os::ErrorPtr zipError;
  os::Data compressed = gul_dataByGzippingData(*encoding, &zipError);
  if (compressed.empty()) {
    databaseMonitor().logWithLevel(1, 12017, "Cannot compress data. Error", zipError);
    APMMakeErrorWithCode(error, 2, "Failed to compress bundle");
    return false;
  }
  databaseMonitor().logWithLevel(7, 12018, "Saving bundle. size (bytes)",
                                 std::to_string(compressed.size()));
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  APMSqliteRecord row{
      {"bundle_end_timestamp", os::Value(end)},
      {"data", os::Value(std::move(compressed))},
      {"is_realtime", os::Value(isRealtime ? 1 : 0)},
      {"retry_count", os::Value(NanoGetInt32(&bundle, APMPBMeasurementBundle::kRetryCount))}};
  return sqliteStore_->upsertRecord(row, kQueueTable, error);
}

std::optional<APMQueuedBundle> APMDatabase::queuedBundleFromRow(const APMSqliteRecord& row) {
  if (row.empty()) {
    databaseMonitor().logWithLevel(1, 12052, "Cannot process empty rowData");
    return std::nullopt;
  }
  const os::Value* data = column(row, "data");
  if (data == nullptr || !data->isData() || data->getData()->empty()) {
    databaseMonitor().logWithLevel(1, 12049, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  os::ErrorPtr inflateError;
  os::Data inflated = gul_dataByInflatingGzippedData(*data->getData(), &inflateError);
  if (inflateError) {
    databaseMonitor().logWithLevel(1, 12050, "Cannot decompress data. Error", inflateError);
    return std::nullopt;
  }
  auto bundle = APMPBMeasurementBundle::initWithBuffer(inflated);
  if (!bundle) {
    databaseMonitor().logWithLevel(1, 12051, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  const os::Value* retry = column(row, "retry_count");
  if (retry != nullptr && retry->isNumber() && retry->asInt64() >= 1) {
    NanoSetInt32(bundle.get(), APMPBMeasurementBundle::kRetryCount,
                 static_cast<int32_t>(std::min<int64_t>(retry->asInt64(), kMaxRetryCount)));
  }
  const os::Value* rowID = column(row, "rowid");
  if (rowID == nullptr) return std::nullopt;
  return APMQueuedBundle{std::move(bundle), rowID->asInt64()};
}

std::optional<std::vector<APMQueuedBundle>> APMDatabase::queryBundlesWithCountLimit(
    int64_t countLimit, int64_t sizeLimit, os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?",
      {os::Value(countLimit)}, error);
  if (!rows) return std::nullopt;
  std::vector<APMQueuedBundle> out;
  // The total is kept in 64 bits: a sum of large bundles must not wrap and
  // let more in.
  int64_t total = 0;
  for (const auto& row : *rows) {
    auto pair = queuedBundleFromRow(row);
    if (!pair) continue;
    // The encoded length, computed without writing the bytes.
    int64_t size = pair->bundle->encodedSize();
    if (size < 0 || size > std::numeric_limits<int32_t>::max()) size = 0;
    if (!out.empty() && total + size > sizeLimit) break;
    out.push_back(std::move(*pair));
    total += size;
    if (total > sizeLimit) break;
  }
  return out;
}

std::optional<std::vector<APMQueuedBundle>> APMDatabase::queryBundlesWithRowIDs(
    const os::Array& rowIDs, os::ErrorPtr* error) {
  std::string condition;
  if (!rowIDCondition(rowIDs, &condition, error)) return std::nullopt;
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT rowid, data, retry_count FROM queue WHERE " + condition, rowIDs, error);
  if (!rows) return std::nullopt;
  std::vector<APMQueuedBundle> out;
  for (const auto& row : *rows) {
    if (auto pair = queuedBundleFromRow(row)) out.push_back(std::move(*pair));
  }
  return out;
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const os::Array& rowIDs,
                                                         os::ErrorPtr* error) {
  if (rowIDs.empty()) {
    APMMakeErrorWithCode(error, 1, "Failed to increment retry counter");
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  auto capped = sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
      {os::Value(kMaxRetryCount)}, error);
  if (!capped) return false;
  if (capped->asInt64() != 0) {
    databaseMonitor().logWithLevel(
        1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  std::string condition;
  if (!rowIDCondition(rowIDs, &condition, error)) return false;
  os::Array parameters = rowIDs;
  parameters.push_back(os::Value(kMaxRetryCount));
  return sqliteStore_->increaseColumn("retry_count", 1, kQueueTable,
                                      condition + " AND retry_count < ?", parameters, error);
}

bool APMDatabase::deleteBundlesWithRowIDs(const os::Array& rowIDs, os::ErrorPtr* error) {
  std::string condition;
  if (!rowIDCondition(rowIDs, &condition, error)) return false;
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->deleteRecordsFromTableWithName(kQueueTable, condition, rowIDs, error)
      .has_value();
}

std::optional<bool> APMDatabase::maybeDeleteStaleData(os::ErrorPtr* error) {
  auto config = APMMeasurement::remoteConfig();
  double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
  double now = nowSeconds();
  if (!(std::fabs(now - last) > config->databaseDeleteStaleBundlesInterval())) return false;
  if (!deleteStaleRawEventsDataOlderThanMaxAge(config->maxQueueTime(), error)) {
    return std::nullopt;
  }
  if (!deleteStaleBundlesOlderThanMaxAge(config->maxQueueTime(), error)) return std::nullopt;
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, os::ErrorPtr* error) {
  if (maxAge < 0) {
    APMMakeErrorWithCode(error, 1, "Cannot delete stale bundles after negative time period");
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(
          kQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
          {os::Value(nowSeconds()), os::Value(maxAge)}, error)
      .has_value();
}

std::optional<double> APMDatabase::queryLatestBundleTime(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto number =
      sqliteStore_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
  if (!number) return std::nullopt;
  return number->asDouble();
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return booleanAnswer(sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {}, error));
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return booleanAnswer(
      sqliteStore_->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error));
}

// ---- Event aggregates ----

namespace {

std::shared_ptr<APMEventAggregates> aggregatesFromRow(const APMSqliteRecord& row) {
  const os::Value* name = column(row, "name");
  if (name == nullptr || !name->isString()) return nullptr;
  auto aggregates = APMEventAggregates::initWithName(
      *name->getString(), int32Column(row, "lifetime_count", 0),
      int32Column(row, "current_bundle_count", 0), int32Column(row, "current_session_count", 0),
      doubleColumn(row, "last_fire_timestamp", 0.0));
  if (!aggregates) return nullptr;
  aggregates->setLastBundledTimestamp(doubleColumn(row, "last_bundled_timestamp", 0.0));
  aggregates->setLastSamplingRate(int32Column(row, "last_sampling_rate", 1));
  aggregates->setLastExemptFromSampling(int32Column(row, "last_exempt_from_sampling", 0) != 0);
  aggregates->setLastBundledDay(int32Column(row, "last_bundled_day", 0));
  if (const os::Value* id = column(row, "last_sampled_complex_event_id"); id && id->isNumber()) {
    aggregates->setLastSampledComplexEventID(id->asInt64());
  }
  return aggregates;
}

std::shared_ptr<APMUserAttribute> userAttributeFromRow(const APMSqliteRecord& row) {
  const os::Value* name = column(row, "name");
  const os::Value* stored = column(row, "value");
  if (name == nullptr || !name->isString() || stored == nullptr) return nullptr;
  APMValuePtr value = APMValue::valueFromObject(APMObject(*stored));
  if (!value) return nullptr;
  const os::Value* origin = column(row, "origin");
  return APMUserAttribute::initWithOrigin(origin ? origin->asString() : std::string(),
                                          *name->getString(), value,
                                          doubleColumn(row, "set_timestamp", 0.0));
}

}  // namespace

std::shared_ptr<APMEventAggregates> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                         os::ErrorPtr* error) {
  auto rows = dataTypesFromTableWithName<APMEventAggregates>(kEventsTable, "name", os::Value(name),
                                                             error, aggregatesFromRow);
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabase::updateEventAggregates(const APMEventAggregates* aggregates, os::ErrorPtr* error) {
  return upsertDataType<APMEventAggregates>(
      aggregates, kEventsTable, "name", os::Value(aggregates ? aggregates->name() : ""),
      kMaxEventAggregatesRows, error,
      [](const APMEventAggregates& a) -> std::optional<APMSqliteRecord> {
        if (a.name().empty()) {
          databaseMonitor().logWithLevel(4, 12020,
                                         "Received event aggregates object with empty name for "
                                         "getting dictionary representation");
          return std::nullopt;
        }
        APMSqliteRecord row{
            {"name", os::Value(a.name())},
            {"lifetime_count", os::Value(a.lifetimeCount())},
            {"current_bundle_count", os::Value(a.currentBundleCount())},
            {"last_fire_timestamp", os::Value(a.lastFireTimestamp())},
            {"last_bundled_timestamp", os::Value(a.lastBundledTimestamp())},
            {"last_sampling_rate", os::Value(a.lastSamplingRate())},
            {"last_exempt_from_sampling", os::Value(a.lastExemptFromSampling() ? 1 : 0)},
            {"last_bundled_day", os::Value(a.lastBundledDay())},
            {"current_session_count", os::Value(a.currentSessionCount())}};
        if (a.lastSampledComplexEventID()) {
          row["last_sampled_complex_event_id"] = os::Value(*a.lastSampledComplexEventID());
        }
        return row;
      });
}

std::vector<std::shared_ptr<APMEventAggregates>> APMDatabase::allEventAggregates(
    os::ErrorPtr* error) {
  return allDataTypesFromTableWithName<APMEventAggregates>(kEventsTable, kMaxEventAggregatesRows,
                                                           error, aggregatesFromRow)
      .value_or(std::vector<std::shared_ptr<APMEventAggregates>>{});
}

std::optional<int64_t> APMDatabase::publicEventCount(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto number = sqliteStore_->numberForQuery(
      "SELECT count(1) FROM events WHERE name NOT LIKE '!_%%' ESCAPE '!'", {}, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

bool APMDatabase::clearCurrentSessionCounts(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->updateAllRecordsInTableWithName(kEventsTable, "current_session_count",
                                                       os::Value(0), error);
}

// ---- User attributes ----

std::shared_ptr<APMUserAttribute> APMDatabase::userAttributeWithName(const std::string& name,
                                                                     os::ErrorPtr* error) {
  auto rows = dataTypesFromTableWithName<APMUserAttribute>(
      kUserAttributesTable, "name", os::Value(name), error, userAttributeFromRow);
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabase::updateUserAttribute(const APMUserAttribute* attribute, os::ErrorPtr* error) {
  if (attribute == nullptr) {
    databaseMonitor().logWithLevel(
        4, 12021, "Received empty user property for getting dictionary representation");
  }
  return upsertDataType<APMUserAttribute>(
      attribute, kUserAttributesTable, "name", os::Value(attribute ? attribute->name() : ""),
      kMaxUserAttributesRows, error,
      [](const APMUserAttribute& a) -> std::optional<APMSqliteRecord> {
        if (a.origin().empty()) {
          databaseMonitor().logWithLevel(1, 12022,
                                         "Received user property with empty origin for getting "
                                         "dictionary representation");
          return std::nullopt;
        }
        if (a.name().empty()) {
          databaseMonitor().logWithLevel(
              4, 12023,
              "Received user property with empty name for getting dictionary representation");
          return std::nullopt;
        }
        if (!a.value()) return std::nullopt;
        if (a.value()->isString() && a.value()->stringValue().value_or("").empty()) {
          databaseMonitor().logWithLevel(1, 12024, "Received empty string value for user property");
          return std::nullopt;
        }
        return APMSqliteRecord{{"origin", os::Value(a.origin())},
                               {"name", os::Value(a.name())},
                               {"value", storedValue(*a.value())},
                               {"set_timestamp", os::Value(a.lastSetTimestamp())}};
      });
}

bool APMDatabase::deleteUserAttributeWithName(const std::string& name, os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->deleteRecordFromTableWithName(
      kUserAttributesTable, "name", name.empty() ? os::Value() : os::Value(name), error);
}

std::optional<int64_t> APMDatabase::publicUserAttributeCount(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto number = sqliteStore_->numberForQuery(
      "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%%' ESCAPE '!'", {}, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

std::optional<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin,
                                                                os::ErrorPtr* error) {
  if (origin.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty user property origin for count query");
    return std::nullopt;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto number = sqliteStore_->numberForQuery(
      "SELECT count(1) FROM user_attributes WHERE origin = ?", {os::Value(origin)}, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

std::optional<bool> APMDatabase::containsUserAttributeWithName(const std::string& name,
                                                               os::ErrorPtr* error) {
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty user property name for exists query");
    return std::nullopt;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return booleanAnswer(sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {os::Value(name)},
      error));
}

std::optional<std::vector<std::shared_ptr<APMUserAttribute>>>
APMDatabase::allLifetimeValueUserAttributes(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  // The literal prefix, compared byte for byte: LIKE would take "_" for any
  // character and ignore case, and so read (and later delete) other
  // properties as lifetime values.
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT * FROM user_attributes WHERE substr(name, 1, length(?1)) = ?1 "
      "ORDER BY set_timestamp DESC",
      {os::Value("_ltv_")}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<APMUserAttribute>> out;
  for (const auto& row : *rows) {
    if (auto attribute = userAttributeFromRow(row)) out.push_back(std::move(attribute));
  }
  return out;
}

std::vector<std::shared_ptr<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(
    bool includingInternal, os::ErrorPtr* error) {
  auto all = allDataTypesFromTableWithName<APMUserAttribute>(
                 kUserAttributesTable, kMaxUserAttributesRows, error, userAttributeFromRow)
                 .value_or(std::vector<std::shared_ptr<APMUserAttribute>>{});
  if (includingInternal) return all;
  std::vector<std::shared_ptr<APMUserAttribute>> out;
  const auto& table = APMPublicToInternalUserPropertyNames();
  for (auto& attribute : all) {
    const std::string& name = attribute->name();
    if (!name.empty() && name[0] == '_') continue;
    if (APMDataTypeValidator::hasReservedPrefixes(name)) continue;
    if (table.find(name) != table.end()) continue;
    out.push_back(std::move(attribute));
  }
  return out;
}

// ---- App metadata, daily counts, server configuration, purchases ----

std::shared_ptr<APMAppMetadata> APMDatabase::queryAppMetadata(os::ErrorPtr* error) {
  auto rows = dataTypesFromTableWithName<APMAppMetadata>(
      kAppMetadataTable, "rowid", os::Value("1"), error,
      [](const APMSqliteRecord& row) -> std::shared_ptr<APMAppMetadata> {
        if (row.empty()) {
          databaseMonitor().logWithLevel(4, 12007,
                                         "Received empty dictionary for getting app metadata");
          return nullptr;
        }
        return APMAppMetadata::initWithLastBundleIndex(
            int32Column(row, "last_bundle_index", 0),
            doubleColumn(row, "last_bundle_start_timestamp", 0.0),
            doubleColumn(row, "last_bundle_end_timestamp", 0.0));
      });
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabase::updateAppMetadata(const APMAppMetadata* appMetadata, os::ErrorPtr* error) {
  if (appMetadata == nullptr) {
    databaseMonitor().logWithLevel(
        4, 12008, "Received empty app metadata for getting dictionary representation");
  }
  return updateDataType<APMAppMetadata>(
      appMetadata, kAppMetadataTable, "rowid", os::Value("1"), error,
      [](const APMAppMetadata& m) -> std::optional<APMSqliteRecord> {
        return APMSqliteRecord{
            {"rowid", os::Value("1")},
            {"last_bundle_index", os::Value(m.lastBundleIndex())},
            {"last_bundle_start_timestamp", os::Value(m.lastBundleStartTimestamp())},
            {"last_bundle_end_timestamp", os::Value(m.lastBundleEndTimestamp())}};
      });
}

std::shared_ptr<APMDailyCounts> APMDatabase::dailyCounts(os::ErrorPtr* error) {
  int32_t today = currentDayNumber();
  auto rows = dataTypesFromTableWithName<APMDailyCounts>(
      kAppMetadataTable, "rowid", os::Value("1"), error,
      [today](const APMSqliteRecord& row) -> std::shared_ptr<APMDailyCounts> {
        if (row.empty()) {
          databaseMonitor().logWithLevel(4, 12009,
                                         "Received empty dictionary for getting daily counts");
          return nullptr;
        }
        return APMDailyCounts::initWithDay(
            int32Column(row, "day", today), int32Column(row, "daily_conversions_count", 0),
            int32Column(row, "daily_events_count", 0),
            int32Column(row, "daily_public_events_count", 0),
            int32Column(row, "daily_error_events_count", 0),
            int32Column(row, "daily_real_time_conversion_events_count", 0));
      });
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabase::updateDailyCounts(const APMDailyCounts* counts, os::ErrorPtr* error) {
  if (counts == nullptr) {
    databaseMonitor().logWithLevel(
        4, 12010, "Received empty daily counts for getting dictionary representation");
  }
  return updateDataType<APMDailyCounts>(
      counts, kAppMetadataTable, "rowid", os::Value("1"), error,
      [](const APMDailyCounts& c) -> std::optional<APMSqliteRecord> {
        return APMSqliteRecord{
            {"day", os::Value(c.day())},
            {"daily_conversions_count", os::Value(c.conversionsCount())},
            {"daily_events_count", os::Value(c.allEventsCount())},
            {"daily_public_events_count", os::Value(c.publicEventsCount())},
            {"daily_error_events_count", os::Value(c.errorEventsCount())},
            {"daily_real_time_conversion_events_count", os::Value(c.realtimeCount())}};
      });
}

bool APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config, os::ErrorPtr* error) {
  auto encoding = encodedMessage(config);
  if (!encoding) {
    APMMakeErrorWithCode(error, 1, "Invalid measurement config data");
    return false;
  }
  if (NanoGetString(&config, APMPBMeasurementConfig::kVizAppId).value_or("").empty()) {
    APMMakeErrorWithCode(error, 1, "Missing Rarivu app ID in measurement configuration");
    return false;
  }
  APMSqliteRecord row{{"remote_config_data", os::Value(*encoding)},
                      {"remote_config_timestamp", os::Value(nowSeconds())}};
  return updateDataType<APMSqliteRecord>(
      &row, kAppMetadataTable, "rowid", os::Value("1"), error,
      [](const APMSqliteRecord& r) -> std::optional<APMSqliteRecord> { return r; });
}

bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, os::ErrorPtr* error) {
  APMSqliteRecord row{{"remote_config_timestamp", os::Value(timestamp)}};
  return updateDataType<APMSqliteRecord>(
      &row, kAppMetadataTable, "rowid", os::Value("1"), error,
      [](const APMSqliteRecord& r) -> std::optional<APMSqliteRecord> { return r; });
}

std::shared_ptr<APMPBMeasurementConfig> APMDatabase::queryMeasurementConfigWithError(
    os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), nullptr;
  auto rows = sqliteStore_->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1",
                                            {}, error);
  if (!rows || rows->empty()) return nullptr;
  const os::Value* data = column(rows->front(), "remote_config_data");
  if (data == nullptr || !data->isData() || data->getData()->empty()) return nullptr;
  auto config = APMPBMeasurementConfig::initWithBuffer(*data->getData());
  if (!config) APMMakeErrorWithCode(error, 2, "Remote config data is corrupted");
  return config;
}

std::optional<double> APMDatabase::lastRemoteConfigUpdateTimestamp(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return std::nullopt;
  const os::Value* timestamp = column(rows->front(), "remote_config_timestamp");
  if (timestamp == nullptr || !timestamp->isNumber()) return std::nullopt;
  return timestamp->asDouble();
}

bool APMDatabase::deletePurchaseFingerprints(const std::vector<std::string>& fingerprints,
                                             os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  for (const auto& fingerprint : fingerprints) {
    if (!sqliteStore_->deleteRecordsFromTableWithName(kPurchaseTransactionsTable, "fingerprint = ?",
                                                      {os::Value(fingerprint)}, error)) {
      return false;
    }
  }
  return true;
}

std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(
    const std::string& fingerprint, os::ErrorPtr* error) {
  if (fingerprint.empty()) return false;
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto exists = sqliteStore_->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
      {os::Value(fingerprint)}, error);
  if (!exists) return std::nullopt;
  if (exists->asInt64() != 0) return false;
  if (!sqliteStore_->upsertRecord({{"fingerprint", os::Value(fingerprint)}},
                                  kPurchaseTransactionsTable, error)) {
    return std::nullopt;
  }
  if (!sqliteStore_->deleteRecordsFromTableWithName(
          kPurchaseTransactionsTable,
          "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET "
          "?)",
          {os::Value(kMaxPurchaseFingerprints)}, error)) {
    return std::nullopt;
  }
  return true;
}
