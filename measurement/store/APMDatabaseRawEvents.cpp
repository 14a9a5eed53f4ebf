// The raw events of the measurement database: the events waiting to be
// bundled ("raw_events") and the bundle metadata they were logged under
// ("raw_events_metadata").
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseInternal.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMessageClass.h"
#include "platform/nano/NanoRuntime.h"

using namespace apm_database;

namespace {

const char* const kRawEventsMetadataTable = "raw_events_metadata";
const char* const kRawEventsTable = "raw_events";
// Passed to upsertDataType as the row limit for the metadata table; the raw event rows are limited
// separately, by deleteRawEventsOverAbsoluteLimit.
constexpr int64_t kMaxRawEventsMetadataRows = 100000;
constexpr int64_t kMaxRawEventsPerRead = 1000;

// The columns a raw event row must have, with the error (code 1) of each.
struct RequiredColumn {
  const char* name;
  const char* missing;
};
// Checked in this order, so a row that lacks several columns is reported under the first one
// missing. The name and timestamp columns are left out because rawEventDataFromDictionary has
// fallbacks for them, an empty string and 0.0.
constexpr RequiredColumn kRawEventColumns[] = {
    {"rowid", "Unable to find row ID in the database dictionary"},
    {"data", "Unable to find event data in the database dictionary"},
    {"metadata_fingerprint", "Unable to find event metadata in the database dictionary"},
};

// The event's parameter value, or null (logged) for a type no stored event
// has.
APMValuePtr parameterValue(const APMPBEventParam& param, const std::string& name) {
  if (auto text = NanoGetString(&param, APMPBEventParam::kStringValue)) {
    return APMValue::initWithString(APMObject(*text));
  }
  if (NanoHasField(&param, APMPBEventParam::kIntValue)) {
    return APMValue::initWithInt64(NanoGetInt64(&param, APMPBEventParam::kIntValue));
  }
  if (NanoHasField(&param, APMPBEventParam::kDoubleValue)) {
    return APMValue::initWithDouble(NanoGetDouble(&param, APMPBEventParam::kDoubleValue));
  }
  storeMonitor().logWithLevel(4, 12015,
                              "Unknown event parameter type from converting an event from "
                              "database. Event param name",
                              APMParameterNameDescription(name));
  return nullptr;
}

}  // namespace

// The row key is computed from the encoded bytes alone, so logging under the same metadata again
// finds the row already there and writes nothing. Different bytes give a new row beside the old
// ones, which stay for the events that still refer to them.
bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                                    os::ErrorPtr* error) {
  auto encoding = encodedMessage(metadata);
  // If encoding failed, the fingerprint of empty data serves as a placeholder. The lookup is then
  // skipped, and the record builder below refuses the row with message 12011.
  int64_t fingerprint = apm_64LSBMD5(encoding.value_or(os::Data{}));
  if (encoding) {
    // The lookup uses its own error object, so a problem that does not stop the insert is not
    // reported to the caller. An existing row that cannot be turned back into a bundle counts as
    // absent here, and the upsert goes ahead.
    os::ErrorPtr readError;
    auto existing = queryRawEventsMetadataWithFingerprint(fingerprint, &readError);
    if (existing) return true;
    // A failed read must not be taken for "absent".
    if (readError && readError->code == 3) {
      if (error) *error = readError;
      return false;
    }
  }
  // upsertDataType wants an object to store, but the record is built from the captured fingerprint
  // and encoding. The dummy only fills that argument and its value is not read by the builder.
  int64_t dummy = 0;
  return upsertDataType<int64_t>(
      &dummy, kRawEventsMetadataTable, "metadata_fingerprint", os::Value(fingerprint),
      kMaxRawEventsMetadataRows, error, [&](const int64_t&) -> std::optional<APMSqliteRecord> {
        if (!encoding) {
          return noRecord(
              4, 12011,
              "Received empty measurement bundle metadata for getting dictionary representation");
        }
        return APMSqliteRecord{{"metadata_fingerprint", os::Value(fingerprint)},
                               {"metadata", os::Value(*encoding)}};
      });
}

// Null can mean that no row matched, that the row had no usable metadata, or that the read failed.
// Callers who must tell these apart need to pass an error and look at it, as
// insertIfNotExistsRawEventMetadata does.
std::shared_ptr<APMPBMeasurementBundle> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, os::ErrorPtr* error) {
  return firstOf(dataTypesFromTableWithName<APMPBMeasurementBundle>(
      kRawEventsMetadataTable, "metadata_fingerprint", os::Value(fingerprint), error,
      [](const APMSqliteRecord& row) -> std::shared_ptr<APMPBMeasurementBundle> {
        const os::Data* metadata = dataColumn(row, "metadata");
        if (metadata == nullptr) {
          storeMonitor().logWithLevel(
              4, 12013, "Event metadata should not be empty for getting measurement bundle");
          return nullptr;
        }
        return APMPBMeasurementBundle::initWithBuffer(*metadata);
      }));
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint,
                                                                os::ErrorPtr* error) {
  // The result tells whether the delete ran, not how many rows it removed.
  return deleteRows(kRawEventsMetadataTable, "metadata_fingerprint == ?", {os::Value(fingerprint)},
                    error)
      .has_value();
}

// Run this after raw events are deleted, since a metadata row is kept for as long as one event
// carries its fingerprint. With raw_events empty, every metadata row goes. In SQL a NULL in the
// subquery would make NOT IN match nothing, so each event row needs a fingerprint, which
// insertRawEvent writes.
bool APMDatabase::deleteUnusedRawEventsMetadata(os::ErrorPtr* error) {
  return deleteRows(kRawEventsMetadataTable,
                    "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM "
                    "raw_events)",
                    {}, error)
      .has_value();
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(os::ErrorPtr* error) {
  // The query stops at the first row found, so the check costs the same however many events are
  // waiting.
  return answerForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

bool APMDatabase::insertRawEvent(const APMEvent* event, int64_t metadataFingerprint,
                                 bool isRealtime, os::ErrorPtr* error) {
  if (!APMDatabaseCheck(event != nullptr, error, 1,
                        "Received empty event for inserting in the database")) {
    return false;
  }
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return false;
  // The event is encoded as stored (its message without the name) straight
  // from the event, without a copy of it or a message made for the purpose.
  APMSqliteRecord row{{"name", os::Value(event->name())},
                      {"timestamp", os::Value(event->timestamp())},
                      {"metadata_fingerprint", os::Value(metadataFingerprint)},
                      {"data", os::Value(event->storedEncoding())},
                      {"is_realtime", os::Value(isRealtime ? 1 : 0)}};
  return store->upsertRecord(row, kRawEventsTable, error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(os::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  return rawEventsSummary_->latestTimestamp(*store, error);
}

// Rebuilds an event from a row in stages: required columns, then the message in "data", then its
// parameters, then the event and its wrapper. Error code 1 means the row itself is incomplete, and
// code 2 means its contents could not be converted. Either way the answer is null.
std::shared_ptr<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const APMSqliteRecord* row,
                                                                         os::ErrorPtr* error) {
  if (!APMDatabaseCheck(row != nullptr && !row->empty(), error, 1,
                        "Received empty dictionary for getting raw event data")) {
    return nullptr;
  }
  for (const RequiredColumn& required : kRawEventColumns) {
    if (!APMDatabaseCheck(column(*row, required.name) != nullptr, error, 1, required.missing)) {
      return nullptr;
    }
  }
  const os::Value* data = column(*row, "data");
  std::shared_ptr<APMPBEvent> proto;
  // A "data" value of another type leaves proto null, so it ends in the same parse error as bytes
  // that cannot be decoded.
  if (data->isData()) proto = APMPBEvent::initWithBuffer(*data->getData());
  if (!APMDatabaseCheck(proto != nullptr, error, 2, "Failed to parse event from data")) {
    return nullptr;
  }
  // The message holds the previous time in whole milliseconds while the event takes seconds.
  // Dividing by 1000.0 keeps the fraction, so 1500 becomes 1.5. The row's own timestamp is passed
  // on without conversion.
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
    // The origin has no column of its own and travels as the "_o" parameter inside the message. It
    // is taken out here and handed to the event separately, so it does not show up among the
    // restored parameters.
    if (paramName == "_o") {
      origin = NanoGetString(param.get(), APMPBEventParam::kStringValue);
      if (!APMDatabaseCheck(origin.has_value(), error, 2,
                            "Cannot create an event from database. Origin parameter is not a "
                            "string")) {
        return nullptr;
      }
      continue;
    }
    if (APMValuePtr value = parameterValue(*param, paramName)) {
      parameters[paramName] = APMObject(value);
    }
  }
  if (!APMDatabaseCheck(origin.has_value(), error, 2,
                        "Cannot create an event from database. Missing origin parameter")) {
    return nullptr;
  }
  // The false is the isPublic argument, so a stored event comes back as not public whatever it was
  // when first logged. A null event skips the wrapper and falls into the check below. The rowid
  // and fingerprint columns can be dereferenced because the loop over kRawEventColumns has found
  // them.
  auto event = APMEvent::initWithOrigin(*origin, false, name, timestamp, previous, parameters);
  auto raw =
      event ? APMRawEventData::initWithRawEvent(event, column(*row, "rowid")->asInt64(),
                                                column(*row, "metadata_fingerprint")->asInt64())
            : nullptr;
  if (!APMDatabaseCheck(raw != nullptr, error, 2,
                        "Failed to initialize raw event data from dictionary")) {
    return nullptr;
  }
  return raw;
}

// Returns at most 1000 events, those with the lowest row IDs first, so a full result may mean that
// more are waiting. An empty filter accepts every row.
std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
APMDatabase::rawEventsWithMetadataFingerprint(int64_t fingerprint, os::ErrorPtr* error,
                                              const RawEventFilter& eventFilter) {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  RawEventFilter filter =
      eventFilter ? eventFilter : [](size_t, const APMSqliteRecord&) { return true; };
  // The rowid is selected by name because "*" does not include SQLite's implicit one, and
  // rawEventDataFromDictionary rejects a row without it.
  auto rows = store->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {os::Value(fingerprint), os::Value(kMaxRawEventsPerRead)}, error, filter);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<APMRawEventData>> out;
  for (const auto& row : *rows) {
    // A row that cannot be converted is skipped, so one bad row does not block the rest. The error
    // may therefore be set although events are returned.
    if (auto raw = rawEventDataFromDictionary(&row, error)) out.push_back(std::move(raw));
  }
  // Three rows with one bad give two events, three bad rows give nullopt, and no rows at all give
  // an empty vector.
  if (!rows->empty() && out.empty()) return std::nullopt;
  return out;
}

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint,
                                                                         os::ErrorPtr* error) {
  return answerForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
      {os::Value(fingerprint)}, error);
}

// The bound is inclusive and covers every fingerprint, so events logged under other metadata with
// a lower row ID go too. The metadata rows stay until deleteUnusedRawEventsMetadata runs.
bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, os::ErrorPtr* error) {
  return deleteRows(kRawEventsTable, "rowid <= ?", {os::Value(rowID)}, error).has_value();
}

std::optional<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(os::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  // One less than the configured limit is kept, which leaves room for one more event. With a limit
  // of 100 and 150 rows, keep is 99 and the 51 oldest rows are deleted.
  int64_t keep = static_cast<int64_t>(APMMeasurement::remoteConfig()->maxEventsStored()) - 1;
  // A limit of 0 gives keep = -1. SQLite takes LIMIT -1 as no limit and a negative OFFSET as 0, so
  // the subquery then selects the whole table.
  if (keep < 0) {
    // Nothing is kept: every row goes.
    return store->deleteRecordsFromTableWithName(
        kRawEventsTable,
        "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        {os::Value(keep)}, error);
  }
  // The newest `keep` rows stay. The row count is kept current by the store,
  // so the rows over the limit are found from the oldest end: the work per
  // stored event does not grow with the table.
  auto rows = store->trackedRowCount(kRawEventsTable, error);
  if (!rows) return std::nullopt;
  if (*rows <= keep) return 0;
  return store->deleteRecordsFromTableWithName(
      kRawEventsTable, "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT ?)",
      {os::Value(*rows - keep)}, error);
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, os::ErrorPtr* error) {
  auto deleted =
      deleteRowsOlderThan(kRawEventsTable, "timestamp", maxAge,
                          "Cannot delete stale raw events given negative time period", error);
  if (!deleted) return false;
  // Metadata can only have become unused if events were removed, so the second delete is skipped
  // otherwise. If it fails, the method returns false although the stale events are already gone.
  if (*deleted > 0) return deleteUnusedRawEventsMetadata(error);
  return true;
}

std::optional<int64_t> APMDatabase::nextMetadataFingerprintToProcess(os::ErrorPtr* error) {
  // With MIN(rowid) in the query, SQLite takes the plain metadata_fingerprint column from the row
  // that holds the minimum, so the answer belongs to the oldest event. Without the MIN the
  // fingerprint could come from any row. An aggregate without GROUP BY yields one row even for an
  // empty table.
  auto rows = recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (!APMDatabaseCheck(rows->size() == 1, error, 2,
                        "Only one event metadata should be processed")) {
    return std::nullopt;
  }
  const os::Value* fingerprint = column(rows->front(), "metadata_fingerprint");
  if (fingerprint == nullptr) return std::nullopt;
  return fingerprint->asInt64();
}

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(os::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return std::nullopt;
  return rawEventsSummary_->containsRealtime(*store, error);
}
