// The app metadata of the measurement database: its one "app_metadata" row
// (the last bundle's index and times, the day's counts, the server
// configuration and when it was fetched) and the purchase fingerprints
// ("purchase_transactions").
#include <iterator>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseInternal.h"
#include "platform/nano/NanoRuntime.h"

using namespace apm_database;

namespace {

const char* const kPurchaseTransactionsTable = "purchase_transactions";
// insertIfNotDuplicatePurchaseFingerprint trims the table to this many rows after an insert,
// keeping the highest rowids.
constexpr int64_t kMaxPurchaseFingerprints = 1000;

// The day's counters: their columns in the order APMDailyCounts takes them
// after the day.
const ColumnOf<APMDailyCounts> kDailyCountColumns[] = {
    {"daily_conversions_count",
     [](const APMDailyCounts& c) { return os::Value(c.conversionsCount()); }},
    {"daily_events_count", [](const APMDailyCounts& c) { return os::Value(c.allEventsCount()); }},
    {"daily_public_events_count",
     [](const APMDailyCounts& c) { return os::Value(c.publicEventsCount()); }},
    {"daily_error_events_count",
     [](const APMDailyCounts& c) { return os::Value(c.errorEventsCount()); }},
    {"daily_real_time_conversion_events_count",
     [](const APMDailyCounts& c) { return os::Value(c.realtimeCount()); }},
};

// "day" is added by hand because it is not one of the counters in kDailyCountColumns. A counter
// added to that table is picked up here by itself, but dailyCounts must also be changed to hand it
// to initWithDay.
std::optional<APMSqliteRecord> dailyCountsRecord(const APMDailyCounts& counts) {
  APMSqliteRecord row = rowOf(counts, kDailyCountColumns);
  row.emplace("day", os::Value(counts.day()));
  return row;
}

// A row answered by the store as it is.
std::optional<APMSqliteRecord> sameRecord(const APMSqliteRecord& row) {
  return row;
}

}  // namespace

// Unlike the remote config rows below, this record carries the rowid itself. It must stay the same
// "1" that appMetadataRowAs and updateAppMetadataRow use as their key, or reads and writes would
// part ways.
std::optional<APMSqliteRecord> apm_database::appMetadataRecord(const APMAppMetadata& m) {
  return APMSqliteRecord{{"rowid", os::Value("1")},
                         {"last_bundle_index", os::Value(m.lastBundleIndex())},
                         {"last_bundle_start_timestamp", os::Value(m.lastBundleStartTimestamp())},
                         {"last_bundle_end_timestamp", os::Value(m.lastBundleEndTimestamp())}};
}

// The key is fixed to rowid 1, so T does not select a row; it selects which columns of the one row
// the block turns into an object.
template <class T>
std::shared_ptr<T> APMDatabase::appMetadataRowAs(os::ErrorPtr* error,
                                                 const CreateDataTypeBlock<T>& block) {
  return firstOf(
      dataTypesFromTableWithName<T>(kAppMetadataTable, "rowid", os::Value("1"), error, block));
}

// Counterpart of appMetadataRowAs with the same fixed key. The block names the columns to write,
// which lets the metadata, the day's counts and ready-made records share this path.
template <class T>
bool APMDatabase::updateAppMetadataRow(const T* object, os::ErrorPtr* error,
                                       const CreateDictionaryBlock<T>& block) {
  return updateDataType<T>(object, kAppMetadataTable, "rowid", os::Value("1"), error, block);
}

std::shared_ptr<APMAppMetadata> APMDatabase::queryAppMetadata(os::ErrorPtr* error) {
  return appMetadataRowAs<APMAppMetadata>(
      error, [](const APMSqliteRecord& row) -> std::shared_ptr<APMAppMetadata> {
        // An empty row gives null and a log entry rather than an object full of zeros, which would
        // look like real metadata with bundle index 0.
        if (row.empty()) {
          storeMonitor().logWithLevel(4, 12007, "Received empty dictionary for getting app metadata");
          return nullptr;
        }
        return APMAppMetadata::initWithLastBundleIndex(
            int32Column(row, "last_bundle_index", 0),
            doubleColumn(row, "last_bundle_start_timestamp", 0.0),
            doubleColumn(row, "last_bundle_end_timestamp", 0.0));
      });
}

bool APMDatabase::updateAppMetadata(const APMAppMetadata* appMetadata, os::ErrorPtr* error) {
  // This reports a null object but does not stop the call: the pointer goes on to updateDataType,
  // whose answer is returned.
  warnIfMissing(appMetadata, 12008,
                "Received empty app metadata for getting dictionary representation");
  return updateAppMetadataRow<APMAppMetadata>(appMetadata, error, appMetadataRecord);
}

std::shared_ptr<APMDailyCounts> APMDatabase::dailyCounts(os::ErrorPtr* error) {
  // Taken once before the query and used as the fallback when the row has no day. A row that does
  // hold an earlier day comes back with that day and its old counts; nothing is reset here, so
  // callers must compare the day themselves.
  int32_t today = currentDayNumber();
  return appMetadataRowAs<APMDailyCounts>(
      error, [today](const APMSqliteRecord& row) -> std::shared_ptr<APMDailyCounts> {
        if (row.empty()) {
          storeMonitor().logWithLevel(4, 12009, "Received empty dictionary for getting daily counts");
          return nullptr;
        }
        // The positions follow kDailyCountColumns, and initWithDay takes them in that order:
        // counts[0] is conversions, counts[2] public events, counts[4] real-time conversions.
        // Reordering the table without changing this call would swap counters silently.
        int32_t counts[std::size(kDailyCountColumns)];
        for (size_t i = 0; i < std::size(kDailyCountColumns); ++i) {
          counts[i] = int32Column(row, kDailyCountColumns[i].name, 0);
        }
        return APMDailyCounts::initWithDay(int32Column(row, "day", today), counts[0], counts[1],
                                           counts[2], counts[3], counts[4]);
      });
}

bool APMDatabase::updateDailyCounts(const APMDailyCounts* counts, os::ErrorPtr* error) {
  warnIfMissing(counts, 12010, "Received empty daily counts for getting dictionary representation");
  return updateAppMetadataRow<APMDailyCounts>(counts, error, dailyCountsRecord);
}

bool APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config, os::ErrorPtr* error) {
  auto encoding = encodingWithAppID(config, APMPBMeasurementConfig::kVizAppId,
                                    "Invalid measurement config data",
                                    "Missing Rarivu app ID in measurement configuration", error);
  // Giving up before any write leaves the stored configuration and its timestamp as they were.
  if (!encoding) return false;
  // The data and its fetch time go out in one record, so the timestamp belongs to the
  // configuration stored beside it.
  APMSqliteRecord row{{"remote_config_data", os::Value(*encoding)},
                      {"remote_config_timestamp", os::Value(nowSeconds())}};
  return updateAppMetadataRow<APMSqliteRecord>(&row, error, sameRecord);
}

bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, os::ErrorPtr* error) {
  // The record names the timestamp column alone, so the fetch time can be moved without supplying
  // configuration data.
  APMSqliteRecord row{{"remote_config_timestamp", os::Value(timestamp)}};
  return updateAppMetadataRow<APMSqliteRecord>(&row, error, sameRecord);
}

// Null can mean a failed query, no row, no stored data or data that does not parse. Of the tests
// made here, only the last one reports through error.
std::shared_ptr<APMPBMeasurementConfig> APMDatabase::queryMeasurementConfigWithError(
    os::ErrorPtr* error) {
  auto rows = recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return nullptr;
  const os::Data* data = dataColumn(rows->front(), "remote_config_data");
  if (data == nullptr) return nullptr;
  auto config = APMPBMeasurementConfig::initWithBuffer(*data);
  // The result of the check can be ignored because config is already null when it fails; the call
  // is there to fill in error.
  APMDatabaseCheck(config != nullptr, error, 2, "Remote config data is corrupted");
  return config;
}

std::optional<double> APMDatabase::lastRemoteConfigUpdateTimestamp(os::ErrorPtr* error) {
  auto rows =
      recordsForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return std::nullopt;
  const os::Value* timestamp = column(rows->front(), "remote_config_timestamp");
  // SQLite may hold a value of another type in a column, so anything but a number counts as no
  // timestamp. A stored 0 is still returned as 0.0, distinct from nullopt.
  if (timestamp == nullptr || !timestamp->isNumber()) return std::nullopt;
  return timestamp->asDouble();
}

bool APMDatabase::deletePurchaseFingerprints(const std::vector<std::string>& fingerprints,
                                             os::ErrorPtr* error) {
  // Opening the store first means that even an empty list fails when there is no store; with an
  // open store an empty list succeeds.
  if (openStore(error) == nullptr) return false;
  for (const auto& fingerprint : fingerprints) {
    // The fingerprints go one statement at a time and nothing here rolls back: if the third of
    // five fails, the first two stay deleted.
    if (!deleteRows(kPurchaseTransactionsTable, "fingerprint = ?", {os::Value(fingerprint)},
                    error)) {
      return false;
    }
  }
  return true;
}

// The answer has three states: true for a newly stored fingerprint, false for an empty or already
// known one, and nullopt when the store failed. Callers must not read nullopt as a duplicate.
std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(
    const std::string& fingerprint, os::ErrorPtr* error) {
  if (fingerprint.empty()) return false;
  // SELECT EXISTS yields one row holding 0 or 1 even for an empty table, so a missing answer means
  // the query failed, not that the fingerprint is new.
  auto exists = answerForQuery(
      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
      {os::Value(fingerprint)}, error);
  if (!exists) return std::nullopt;
  if (*exists) return false;
  // The insert comes before the trim so that the new row counts towards the limit. With 1003 rows,
  // the descending order and OFFSET 1000 skip the 1000 highest rowids and the three lowest are
  // deleted. SQLite needs a LIMIT before OFFSET, and -1 means no limit.
  if (!sqliteStore_->upsertRecord({{"fingerprint", os::Value(fingerprint)}},
                                  kPurchaseTransactionsTable, error) ||
      !deleteRows(kPurchaseTransactionsTable,
                  "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT "
                  "-1 OFFSET ?)",
                  {os::Value(kMaxPurchaseFingerprints)}, error)) {
    return std::nullopt;
  }
  return true;
}
