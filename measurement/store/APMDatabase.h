// APMDatabase: the measurement engine's store: one SQLite file of twelve
// tables ("app_metadata", "raw_events_metadata", "raw_events", "events",
// "user_attributes", "queue", "event_filters", "property_filters",
// "audience_filter_values", "purchase_transactions", "conditional_properties",
// "main_event_params"), reached through typed operations on model objects.
// The table names, columns, declared types and encodings are a stored format:
// files written by other versions open, gaining missing add-on columns and
// the REAL type of "raw_events.timestamp" with their rows kept.
//
// What a caller may rely on:
//  - initWithDatabaseName() answers null when the file cannot be opened or its
//    tables ensured. The file is deleted only when SQLite reports it damaged,
//    or its tables can never be ensured on it (an incompatible table); a
//    passing fault (busy, locked, full disk, out of memory) keeps it and its
//    rows for a later open, and is reported as transient; a file that cannot
//    be opened, read or written (read-only, no permission, an I/O fault, not
//    a file of the app's own) is kept too, and reported as lasting.
//  - Every operation answers false or nothing on failure with the error
//    filled in; a failed read is never an empty answer.
//  - performTransaction() runs the block in one exclusive transaction:
//    committed when it answers true, rolled back otherwise.
//  - Queue rows hold the gzip stream of a bundle's encoding; bundles are read
//    back oldest first within a count and an uncompressed size budget.
//  - The lifetime-value read matches the literal, case-sensitive prefix
//    "_ltv_".
//  - Not thread-safe: the engine calls it from its worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMConditionalUserProperty.h"
#include "measurement/store/APMDailyCounts.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMEventAggregates.h"
#include "measurement/store/APMEventFilter.h"
#include "measurement/store/APMFilterResult.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "measurement/store/APMPropertyFilter.h"
#include "measurement/store/APMRawEventData.h"
#include "measurement/store/APMRawEventsSummary.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMUserAttribute.h"
#include "os/foundation/Error.h"

class APMPersistedConfig;

inline constexpr const char* kAPMDatabaseName = "rarivu-rer-ozeridazadu.sql";

// One queued bundle as read back: the decoded bundle and its row ID.
struct APMQueuedBundle {
  std::shared_ptr<APMPBMeasurementBundle> bundle;
  int64_t rowID = 0;
};

class APMDatabase {
 public:
  // Null when the file cannot be opened or its tables ensured, with the
  // reason in `failure` when it is given.
  static std::shared_ptr<APMDatabase> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
      APMStoreOpenFailure* failure = nullptr);
  APMDatabase(const APMDatabase&) = delete;
  APMDatabase& operator=(const APMDatabase&) = delete;

  const std::shared_ptr<APMSqliteStore>& sqliteStore() const { return sqliteStore_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }

  bool initializeDatabaseResourcesWithContext(const std::string& context,
                                              const std::string& databasePath);
  bool ensureAllTables();
  bool initializeAppMetadata();
  void reset();
  bool performTransaction(const std::function<bool()>& block);
  // The block's reads in one read transaction of the store (one lock of the
  // file, one state of it); without a store the block runs as it is.
  void performReads(const std::function<void()>& block);
  // The store's count of statements that met the file held by another
  // connection (0 without a store): an operation that failed while it grew
  // may be done again once the file is free.
  uint64_t lockFailureCount() const { return sqliteStore_ ? sqliteStore_->lockFailureCount() : 0; }
  // The store's count of statements that met the file taking no writes for
  // a while (held elsewhere, or refused by its disk; see
  // APMSqliteStore::passingFailureCount()): 0 without a store. An operation
  // that failed while it grew may be done again once the file takes writes.
  uint64_t passingFailureCount() const {
    return sqliteStore_ ? sqliteStore_->passingFailureCount() : 0;
  }
  // Whether the file takes a write now (APMSqliteStore::takesWrites()).
  bool takesWrites() { return sqliteStore_ && sqliteStore_->takesWrites(); }
  // Why the last failure happened, for a person ("database is locked",
  // "Read-only file system: FOLDER"; APMSqliteStore::lastFailureReason()).
  std::string lastFailureReason() const;

  // ---- Generic row helpers ----
  template <class T>
  using CreateDataTypeBlock = std::function<std::shared_ptr<T>(const APMSqliteRecord&)>;
  template <class T>
  using CreateDictionaryBlock = std::function<std::optional<APMSqliteRecord>(const T&)>;

  template <class T>
  std::optional<std::vector<std::shared_ptr<T>>> allDataTypesFromTableWithName(
      const std::string& table, int64_t tableLimit, os::ErrorPtr* error,
      const CreateDataTypeBlock<T>& createDataTypeBlock);
  template <class T>
  std::optional<std::vector<std::shared_ptr<T>>> dataTypesFromTableWithName(
      const std::string& table, const std::string& columnName, const os::Value& columnValue,
      os::ErrorPtr* error, const CreateDataTypeBlock<T>& createDataTypeBlock);
  template <class T>
  bool insertDataType(const T& dataType, const std::string& table, os::ErrorPtr* error,
                      const CreateDictionaryBlock<T>& createDictionaryBlock);
  template <class T>
  bool upsertDataType(const T* dataType, const std::string& table, const std::string& columnName,
                      const os::Value& columnValue, int64_t tableLimit, os::ErrorPtr* error,
                      const CreateDictionaryBlock<T>& createDictionaryBlock);
  template <class T>
  bool updateDataType(const T* dataType, const std::string& table, const std::string& columnName,
                      const os::Value& columnValue, os::ErrorPtr* error,
                      const CreateDictionaryBlock<T>& createDictionaryBlock);

  // ---- Raw events and their metadata ----
  bool insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                         os::ErrorPtr* error);
  std::shared_ptr<APMPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(
      int64_t fingerprint, os::ErrorPtr* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, os::ErrorPtr* error);
  bool deleteUnusedRawEventsMetadata(os::ErrorPtr* error);
  std::optional<bool> isRawEventsTableEmpty(os::ErrorPtr* error);
  bool insertRawEvent(const APMEvent* event, int64_t metadataFingerprint, bool isRealtime,
                      os::ErrorPtr* error);
  std::optional<double> queryLatestRawEventTime(os::ErrorPtr* error);
  using RawEventFilter = std::function<bool(size_t index, const APMSqliteRecord& row)>;
  std::optional<std::vector<std::shared_ptr<APMRawEventData>>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, os::ErrorPtr* error, const RawEventFilter& eventFilter);
  std::optional<bool> containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                              os::ErrorPtr* error);
  bool deleteRawEventsWithMaxRowID(int64_t rowID, os::ErrorPtr* error);
  std::optional<int64_t> deleteRawEventsOverAbsoluteLimit(os::ErrorPtr* error);
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, os::ErrorPtr* error);
  std::optional<int64_t> nextMetadataFingerprintToProcess(os::ErrorPtr* error);
  std::shared_ptr<APMRawEventData> rawEventDataFromDictionary(const APMSqliteRecord* row,
                                                              os::ErrorPtr* error);
  std::optional<bool> containsRealtimeRawEventsWithError(os::ErrorPtr* error);

  // ---- Upload queue ----
  bool insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, os::ErrorPtr* error);
  std::optional<std::vector<APMQueuedBundle>> queryBundlesWithCountLimit(int64_t countLimit,
                                                                         int64_t sizeLimit,
                                                                         os::ErrorPtr* error);
  std::optional<std::vector<APMQueuedBundle>> queryBundlesWithRowIDs(const os::Array& rowIDs,
                                                                     os::ErrorPtr* error);
  bool incrementRetryCounterForBundlesWithIDs(const os::Array& rowIDs, os::ErrorPtr* error);
  bool deleteBundlesWithRowIDs(const os::Array& rowIDs, os::ErrorPtr* error);
  // Whether a purge ran; nothing when one failed.
  std::optional<bool> maybeDeleteStaleData(os::ErrorPtr* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAge, os::ErrorPtr* error);
  std::optional<double> queryLatestBundleTime(os::ErrorPtr* error);
  std::optional<bool> containsRealtimeBundlesWithError(os::ErrorPtr* error);
  std::optional<bool> isQueuedBundleTableEmpty(os::ErrorPtr* error);

  // ---- Event aggregates ----
  std::shared_ptr<APMEventAggregates> eventAggregatesWithName(const std::string& name,
                                                              os::ErrorPtr* error);
  bool updateEventAggregates(const APMEventAggregates* aggregates, os::ErrorPtr* error);
  std::vector<std::shared_ptr<APMEventAggregates>> allEventAggregates(os::ErrorPtr* error);
  std::optional<int64_t> publicEventCount(os::ErrorPtr* error);
  bool clearCurrentSessionCounts(os::ErrorPtr* error);

  // ---- User attributes ----
  std::shared_ptr<APMUserAttribute> userAttributeWithName(const std::string& name,
                                                          os::ErrorPtr* error);
  bool updateUserAttribute(const APMUserAttribute* attribute, os::ErrorPtr* error);
  bool deleteUserAttributeWithName(const std::string& name, os::ErrorPtr* error);
  std::optional<int64_t> publicUserAttributeCount(os::ErrorPtr* error);
  std::optional<int64_t> userAttributeCountForOrigin(const std::string& origin,
                                                     os::ErrorPtr* error);
  std::optional<bool> containsUserAttributeWithName(const std::string& name, os::ErrorPtr* error);
  std::optional<std::vector<std::shared_ptr<APMUserAttribute>>> allLifetimeValueUserAttributes(
      os::ErrorPtr* error);
  std::vector<std::shared_ptr<APMUserAttribute>> userAttributesIncludingInternal(
      bool includingInternal, os::ErrorPtr* error);

  // ---- App metadata, daily counts, server configuration, purchases ----
  std::shared_ptr<APMAppMetadata> queryAppMetadata(os::ErrorPtr* error);
  bool updateAppMetadata(const APMAppMetadata* appMetadata, os::ErrorPtr* error);
  std::shared_ptr<APMDailyCounts> dailyCounts(os::ErrorPtr* error);
  bool updateDailyCounts(const APMDailyCounts* dailyCounts, os::ErrorPtr* error);
  bool updateRemoteConfig(const APMPBMeasurementConfig& config, os::ErrorPtr* error);
  bool updateRemoteConfigSuccessfulTimestamp(double timestamp, os::ErrorPtr* error);
  std::shared_ptr<APMPBMeasurementConfig> queryMeasurementConfigWithError(os::ErrorPtr* error);
  std::optional<double> lastRemoteConfigUpdateTimestamp(os::ErrorPtr* error);
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                              os::ErrorPtr* error);
  // Forgets stored purchase fingerprints (those of purchases that could not be
  // reported after all, so that the store's next delivery reports them).
  bool deletePurchaseFingerprints(const std::vector<std::string>& fingerprints,
                                  os::ErrorPtr* error);

  // ---- Audience filters, their results and complex events ----
  // Filter lists: empty or failing lists are refused (code 1); a filter that
  // cannot become a row fails the write at that filter. The list writes of
  // one configuration belong in the caller's transaction.
  std::optional<std::vector<std::shared_ptr<APMEventFilter>>> eventFiltersForEventName(
      const std::string& name, os::ErrorPtr* error);
  std::optional<std::vector<std::shared_ptr<APMPropertyFilter>>> propertyFiltersForPropertyName(
      const std::string& name, os::ErrorPtr* error);
  bool updateEventFilters(const std::vector<std::shared_ptr<APMEventFilter>>& filters,
                          os::ErrorPtr* error);
  bool updatePropertyFilters(const std::vector<std::shared_ptr<APMPropertyFilter>>& filters,
                             os::ErrorPtr* error);
  bool deleteEventFilters(const std::vector<std::shared_ptr<APMEventFilter>>& filters,
                          os::ErrorPtr* error);
  bool deletePropertyFilters(const std::vector<std::shared_ptr<APMPropertyFilter>>& filters,
                             os::ErrorPtr* error);
  bool deleteAllEventFilters(os::ErrorPtr* error);
  bool deleteAllPropertyFilters(os::ErrorPtr* error);
  // The distinct audience IDs of both filter tables.
  std::optional<std::vector<int32_t>> allAudienceIDs(os::ErrorPtr* error);
  // Audience ID to the IDs of its session-scoped filters, in row order.
  std::optional<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters(
      os::ErrorPtr* error);
  std::optional<std::map<int32_t, std::shared_ptr<APMFilterResult>>> allFilterResults(
      os::ErrorPtr* error);
  // Null without an error when the audience has no stored result.
  std::shared_ptr<APMFilterResult> filterResultForAudienceID(int32_t audienceID,
                                                             os::ErrorPtr* error);
  bool updateFilterResults(const std::vector<std::shared_ptr<APMFilterResult>>& results,
                           os::ErrorPtr* error);
  bool deleteFilterResults(const std::vector<std::shared_ptr<APMFilterResult>>& results,
                           os::ErrorPtr* error);

  // A stored complex event: its main event and the children still to come.
  // Nothing without an error for an unknown ID; a row whose main event or
  // count is unreadable is an error (code 3).
  struct ComplexEventPair {
    std::shared_ptr<APMEvent> mainEvent;
    int64_t childCount = 0;
  };
  std::optional<ComplexEventPair> mainEventAndChildCountPairWithEventID(int64_t eventID,
                                                                        os::ErrorPtr* error);
  bool updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                          const APMEvent* mainEvent,
                                                          os::ErrorPtr* error);
  bool deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, os::ErrorPtr* error);

  // ---- Conditional user properties ----
  // List reads leave out rows that do not convert (logged). The name prefix
  // and the origin match literally (no wildcards), ASCII case ignored.
  std::shared_ptr<APMConditionalUserProperty> conditionalUserPropertyWithName(
      const std::string& name, os::ErrorPtr* error);
  bool updateConditionalUserProperty(const APMConditionalUserProperty* property,
                                     os::ErrorPtr* error);
  bool deleteConditionalUserPropertyWithName(const std::string& name, os::ErrorPtr* error);
  using ConditionalUserProperties = std::vector<std::shared_ptr<APMConditionalUserProperty>>;
  std::optional<ConditionalUserProperties> timedOutConditionalUserPropertiesWithError(
      os::ErrorPtr* error);
  std::optional<ConditionalUserProperties> expiredConditionalUserPropertiesWithError(
      os::ErrorPtr* error);
  std::optional<ConditionalUserProperties> triggeredConditionalUserPropertiesWithEventName(
      const std::string& eventName, os::ErrorPtr* error);
  std::optional<ConditionalUserProperties> conditionalUserPropertiesWithPrefix(
      const std::string& prefix, const std::string& origin, os::ErrorPtr* error);
  // `condition` is SQL of the engine's own, never outside text; values are
  // bound to its "?" marks.
  std::optional<ConditionalUserProperties> conditionalUserPropertiesWithCondition(
      const std::string& condition, const os::Array& parameterValues, os::ErrorPtr* error);
  // Whether the table is known for sure to hold no conditional user property,
  // without reading it: its row count, once learnt, is followed by the store
  // (see APMSqliteStore::trackedRowCount). False when it is not known.
  bool hasNoConditionalUserPropertiesForSure();
  // Whether the table held no conditional user property when this
  // connection last knew its row count, without looking for another
  // connection's commit since (no I/O): a hint, to be checked with the call
  // above under a transaction's lock.
  bool conditionalUserPropertiesLastKnownEmpty() const;
  // Learns that row count when it is not known: one count of the table,
  // silent when it fails. Meant inside a transaction that reads the table.
  void learnConditionalUserPropertyCount();

  // Today's day number: floor((now - midnight offset) / 86400).
  int32_t currentDayNumber() const;

  explicit APMDatabase(std::shared_ptr<APMPersistedConfig> persistedConfig);

 private:
  std::optional<APMQueuedBundle> queuedBundleFromRow(const APMSqliteRecord& row);

  // The open store, or null with error code 2 ("Database not open").
  APMSqliteStore* openStore(os::ErrorPtr* error) const;
  // The first column of the query's first row on the open store; nothing
  // for a failure (with the error) or NULL.
  std::optional<os::Value> numberForQuery(const std::string& query, const os::Array& parameters,
                                          os::ErrorPtr* error) const;
  // The rows of a select on the open store; nothing on failure.
  std::optional<std::vector<APMSqliteRecord>> recordsForQuery(const std::string& query,
                                                              const os::Array& parameters,
                                                              os::ErrorPtr* error) const;
  // The same read as a yes/no answer (non-zero) and as a count.
  std::optional<bool> answerForQuery(const std::string& query, const os::Array& parameters,
                                     os::ErrorPtr* error) const;
  std::optional<int64_t> countForQuery(const std::string& query, const os::Array& parameters,
                                       os::ErrorPtr* error) const;
  // Deletes the rows of `table` matching `condition` on the open store: how
  // many went, or nothing on failure.
  std::optional<int64_t> deleteRows(const char* table, const std::string& condition,
                                    const os::Array& parameters, os::ErrorPtr* error) const;
  // Deletes the rows whose `timeColumn` lies more than `maxAge` seconds from
  // now, in either direction; a negative age fails with code 1 and
  // `negativeAgeDescription`.
  std::optional<int64_t> deleteRowsOlderThan(const char* table, const char* timeColumn,
                                             double maxAge, const char* negativeAgeDescription,
                                             os::ErrorPtr* error) const;
  // The one app metadata row ("rowid" 1), read or updated through a mapper.
  template <class T>
  std::shared_ptr<T> appMetadataRowAs(os::ErrorPtr* error, const CreateDataTypeBlock<T>& block);
  template <class T>
  bool updateAppMetadataRow(const T* object, os::ErrorPtr* error,
                            const CreateDictionaryBlock<T>& block);
  // Tables keyed by a "name" column (event aggregates, user properties): the
  // object stored under a name, or null when the read failed or found none;
  // and the object written under its own name within the table's row limit.
  template <class T>
  std::shared_ptr<T> namedRow(const char* table, const std::string& name, os::ErrorPtr* error,
                              const CreateDataTypeBlock<T>& fromRow);
  template <class T>
  bool upsertNamedRow(const T* object, const char* table, int64_t rowLimit, os::ErrorPtr* error,
                      const CreateDictionaryBlock<T>& toRow);

  std::shared_ptr<APMSqliteStore> sqliteStore_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  // The latest raw event time and the real-time raw events, followed
  // through the store's rows (asked after every event).
  std::shared_ptr<APMRawEventsSummary> rawEventsSummary_ = std::make_shared<APMRawEventsSummary>();
  os::ErrorPtr ensureError_;  // why the last ensureAllTables() failed
  // Why the last initializeDatabaseResourcesWithContext() failed.
  APMStoreOpenFailure openFailure_;
};

// ---- Generic row helpers (templates) ----

bool APMDatabaseCheck(bool condition, os::ErrorPtr* error, int64_t code, const char* description);

// The objects the mapper makes of the rows, in row order; rows it answers
// null for are left out.
template <class T, class Mapper>
std::vector<std::shared_ptr<T>> APMDatabaseMapRows(const std::vector<APMSqliteRecord>& rows,
                                                   const Mapper& mapper) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& row : rows) {
    if (std::shared_ptr<T> object = mapper(row)) out.push_back(std::move(object));
  }
  return out;
}

template <class T>
std::optional<std::vector<std::shared_ptr<T>>> APMDatabase::allDataTypesFromTableWithName(
    const std::string& table, int64_t tableLimit, os::ErrorPtr* error,
    const CreateDataTypeBlock<T>& createDataTypeBlock) {
  if (!APMDatabaseCheck(static_cast<bool>(createDataTypeBlock), error, 1,
                        "Received nil block to get all data types")) {
    return std::nullopt;
  }
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  auto rows = store->recordsForQuery(
      "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {},
      error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<T>> out = APMDatabaseMapRows<T>(*rows, createDataTypeBlock);
  return out;
}

template <class T>
std::optional<std::vector<std::shared_ptr<T>>> APMDatabase::dataTypesFromTableWithName(
    const std::string& table, const std::string& columnName, const os::Value& columnValue,
    os::ErrorPtr* error, const CreateDataTypeBlock<T>& createDataTypeBlock) {
  if (!APMDatabaseCheck(!table.empty(), error, 1,
                        "Received empty table name to create data type from table") ||
      !APMDatabaseCheck(!columnName.empty(), error, 1,
                        "Received empty column name to create data type from table") ||
      !APMDatabaseCheck(!columnValue.isNull(), error, 1,
                        "Received nil column value to create data type from table") ||
      !APMDatabaseCheck(static_cast<bool>(createDataTypeBlock), error, 2,
                        "Received nil block to create data type from table")) {
    return std::nullopt;
  }
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  auto rows = store->recordsForQuery(
      "SELECT rowid, * FROM " + table + " WHERE " + columnName + " = ?", {columnValue}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<T>> out = APMDatabaseMapRows<T>(*rows, createDataTypeBlock);
  if (!rows->empty() && out.empty()) {
    APMDatabaseCheck(false, error, 2, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return out;
}

template <class T>
bool APMDatabase::insertDataType(const T& dataType, const std::string& table, os::ErrorPtr* error,
                                 const CreateDictionaryBlock<T>& createDictionaryBlock) {
  if (!APMDatabaseCheck(!table.empty(), error, 1, "Received empty table name for inserting") ||
      !APMDatabaseCheck(static_cast<bool>(createDictionaryBlock), error, 1,
                        "Received nil block to create dictionary for inserting")) {
    return false;
  }
  auto row = createDictionaryBlock(dataType);
  if (!APMDatabaseCheck(row && !row->empty(), error, 2, "Failed to insert unknown data type")) {
    return false;
  }
  APMSqliteStore* store = openStore(error);
  return store != nullptr && store->upsertRecord(*row, table, error);
}

template <class T>
bool APMDatabase::upsertDataType(const T* dataType, const std::string& table,
                                 const std::string& columnName, const os::Value& columnValue,
                                 int64_t tableLimit, os::ErrorPtr* error,
                                 const CreateDictionaryBlock<T>& createDictionaryBlock) {
  if (!APMDatabaseCheck(dataType != nullptr, error, 1, "Received empty data type to upsert") ||
      !APMDatabaseCheck(!table.empty(), error, 1,
                        "Received empty table name for checking upsert") ||
      !APMDatabaseCheck(static_cast<bool>(createDictionaryBlock), error, 1,
                        "Received nil block to create dictionary for upserting")) {
    return false;
  }
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return false;
  auto keyed = store->rowCountForTableWithName(table, columnName, columnValue, error);
  if (!keyed) return false;
  auto all = store->rowCountForTableWithName(table, error);
  if (!all) return false;
  if (*keyed == 0 && *all >= tableLimit) {
    APMDatabaseCheck(false, error, 2, "Failed to insert data type. Table is full");
    return false;
  }
  auto row = createDictionaryBlock(*dataType);
  if (!APMDatabaseCheck(row && !row->empty(), error, 2,
                        "Failed to insert/update unknown data type")) {
    return false;
  }
  if (!store->upsertRecord(*row, table, error)) return false;
  // The keyed row replaced leaves SQLite's row hooks silent: a tracked count
  // of the table is learnt again.
  if (*keyed > 0) store->forgetRowCount(table);
  return true;
}

template <class T>
bool APMDatabase::updateDataType(const T* dataType, const std::string& table,
                                 const std::string& columnName, const os::Value& columnValue,
                                 os::ErrorPtr* error,
                                 const CreateDictionaryBlock<T>& createDictionaryBlock) {
  if (!APMDatabaseCheck(dataType != nullptr, error, 1, "Received empty data type to update") ||
      !APMDatabaseCheck(!table.empty(), error, 1, "Received empty table name for updating") ||
      !APMDatabaseCheck(static_cast<bool>(createDictionaryBlock), error, 1,
                        "Received nil block to create dictionary for updating")) {
    return false;
  }
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return false;
  auto keyed = store->rowCountForTableWithName(table, columnName, columnValue, error);
  if (!keyed) return false;
  if (!APMDatabaseCheck(*keyed > 0, error, 2, "Failed to update record. Item doesn't exist")) {
    return false;
  }
  auto row = createDictionaryBlock(*dataType);
  if (!APMDatabaseCheck(row && !row->empty(), error, 2, "Failed to update unknown data type")) {
    return false;
  }
  return store->updateRecord(*row, table, columnName, columnValue, error);
}

template <class T>
std::shared_ptr<T> APMDatabase::namedRow(const char* table, const std::string& name,
                                         os::ErrorPtr* error,
                                         const CreateDataTypeBlock<T>& fromRow) {
  auto rows = dataTypesFromTableWithName<T>(table, "name", os::Value(name), error, fromRow);
  return rows && !rows->empty() ? rows->front() : nullptr;
}

template <class T>
bool APMDatabase::upsertNamedRow(const T* object, const char* table, int64_t rowLimit,
                                 os::ErrorPtr* error, const CreateDictionaryBlock<T>& toRow) {
  return upsertDataType<T>(object, table, "name", os::Value(object ? object->name() : ""), rowLimit,
                           error, toRow);
}
