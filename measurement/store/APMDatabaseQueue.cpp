// The upload queue of the measurement database: bundles stored gzip
// compressed until an upload succeeds, read back oldest first within a
// count and a size budget, their retry counters, and the purge of stale
// bundles and raw events.
#include <cmath>
#include <limits>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseInternal.h"
#include "os/rarivu/GULDataZlib.h"
#include "platform/nano/NanoRuntime.h"

using namespace apm_database;

namespace {

// Keeps measurement bundles in the queue table until they are deleted by row ID. insertBundle
// checks, purges, compresses and writes; the two queries pass each row to queuedBundleFromRow,
// which reverses the compression and parses. The retry count has its own column, so it can be
// raised without rewriting the stored bytes, and is put back into the bundle on reading. The row
// IDs returned with the bundles are what the increment and delete calls take.
const char* const kQueueTable = "queue";
// The cap is the int32 maximum because the count goes back into an int32 field of the bundle.
constexpr int64_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

// "rowid IN (?,?,...)" with the row IDs as its parameters.
bool rowIDCondition(const os::Array& rowIDs, std::string* condition, os::ErrorPtr* error) {
  // IDs 3 and 7 give "rowid IN (?,?)". The output is written only after every ID proved to be a
  // number.
  if (!APMDatabaseCheck(!rowIDs.empty(), error, 1, "Received empty row IDs to process")) {
    return false;
  }
  std::string marks;
  for (const auto& id : rowIDs) {
    if (!APMDatabaseCheck(id.isNumber(), error, 1, "Received invalid type for row ID to process")) {
      return false;
    }
    marks += marks.empty() ? "?" : ",?";
  }
  *condition = "rowid IN (" + marks + ")";
  return true;
}

const char* const kSelectQueued = "SELECT rowid, data, retry_count FROM queue ";

}  // namespace

bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime,
                               os::ErrorPtr* error) {
  auto encoding =
      encodingWithAppID(bundle, APMPBMeasurementBundle::kAppId, "Failed to insert nil bundle",
                        "Failed to insert bundle without App ID", error);
  if (!encoding) return false;
  // The bundle carries milliseconds and the table stores seconds: 1500 becomes 1.5. Values below 1
  // are refused.
  int64_t endMillis = NanoGetInt64(&bundle, APMPBMeasurementBundle::kEndTimestampMillis);
  if (!APMDatabaseCheck(endMillis >= 1, error, 1,
                        "Failed to insert bundle without valid timestamp")) {
    return false;
  }
  // Tests whether the optional holds a result, not the flag inside: "purge not due" passes, and
  // only a failed purge stops the insert.
  if (!maybeDeleteStaleData(error)) return false;
  double end = static_cast<double>(endMillis) / 1000.0;
  // This only logs; the bundle is stored all the same. The absolute difference also catches end
  // times far in the future.
  if (std::fabs(nowSeconds() - end) > APMMeasurement::remoteConfig()->maxQueueTime()) {
    storeMonitor().logWithLevel(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  os::ErrorPtr zipError;
  os::Data compressed = gul_dataByGzippingData(*encoding, &zipError);
  // Empty output is the sign of failure. The zlib error goes to the log, while the caller gets
  // code 2.
  if (compressed.empty()) {
    storeMonitor().logWithLevel(1, 12017, "Cannot compress data. Error", zipError);
    APMMakeErrorWithCode(error, 2, "Failed to compress bundle");
    return false;
  }
  storeMonitor().logWithLevel(7, 12018, "Saving bundle. size (bytes)",
                              std::to_string(compressed.size()));
  APMSqliteStore* store = openStore(error);
  if (store == nullptr) return false;
  APMSqliteRecord row{
      {"bundle_end_timestamp", os::Value(end)},
      {"data", os::Value(std::move(compressed))},
      {"is_realtime", os::Value(isRealtime ? 1 : 0)},
      {"retry_count", os::Value(NanoGetInt32(&bundle, APMPBMeasurementBundle::kRetryCount))}};
  return store->upsertRecord(row, kQueueTable, error);
}

// Expects the columns of kSelectQueued. Nothing is returned for a row that cannot be used, and the
// queries then skip it.
std::optional<APMQueuedBundle> APMDatabase::queuedBundleFromRow(const APMSqliteRecord& row) {
  if (row.empty()) {
    storeMonitor().logWithLevel(1, 12052, "Cannot process empty rowData");
    return std::nullopt;
  }
  const os::Data* data = dataColumn(row, "data");
  if (data == nullptr) {
    storeMonitor().logWithLevel(1, 12049, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  os::ErrorPtr inflateError;
  os::Data inflated = gul_dataByInflatingGzippedData(*data, &inflateError);
  if (inflateError) {
    storeMonitor().logWithLevel(1, 12050, "Cannot decompress data. Error", inflateError);
    return std::nullopt;
  }
  auto bundle = APMPBMeasurementBundle::initWithBuffer(inflated);
  if (!bundle) {
    storeMonitor().logWithLevel(1, 12051, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  const os::Value* retry = column(row, "retry_count");
  // The column wins over the count encoded in the bundle, since later increments touch only the
  // column. Below 1 the bundle keeps its own count, and capping comes before the narrowing to
  // int32.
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
  auto rows =
      recordsForQuery(std::string(kSelectQueued) + "ORDER BY bundle_end_timestamp ASC LIMIT ?",
                      {os::Value(countLimit)}, error);
  if (!rows) return std::nullopt;
  std::vector<APMQueuedBundle> out;
  // The total is kept in 64 bits: a sum of large bundles must not wrap and
  // let more in.
  int64_t total = 0;
  for (const auto& row : *rows) {
    auto pair = queuedBundleFromRow(row);
    // A skipped row has already used up a place in the SQL limit: with a limit of 3 and one
    // unreadable row, at most 2 bundles come back.
    if (!pair) continue;
    // The encoded length, computed without writing the bytes.
    int64_t size = pair->bundle->encodedSize();
    if (size < 0 || size > std::numeric_limits<int32_t>::max()) size = 0;
    // The first readable bundle is taken whatever its size, so a large one cannot block the queue.
    // With a limit of 100, sizes 60, 30 and 20 give the first two, as 90 + 20 exceeds it. Reading
    // stops there instead of trying smaller, newer bundles.
    if (!out.empty() && total + size > sizeLimit) break;
    out.push_back(std::move(*pair));
    total += size;
    // Only the first bundle can push the total over the limit; a first size of 150 against 100
    // ends the loop here.
    if (total > sizeLimit) break;
  }
  return out;
}

std::optional<std::vector<APMQueuedBundle>> APMDatabase::queryBundlesWithRowIDs(
    const os::Array& rowIDs, os::ErrorPtr* error) {
  std::string condition;
  if (!rowIDCondition(rowIDs, &condition, error)) return std::nullopt;
  // There is no ORDER BY, and unusable rows are dropped, so match results by their row ID and not
  // by position in rowIDs.
  auto rows = recordsForQuery(std::string(kSelectQueued) + "WHERE " + condition, rowIDs, error);
  if (!rows) return std::nullopt;
  std::vector<APMQueuedBundle> out;
  for (const auto& row : *rows) {
    if (auto pair = queuedBundleFromRow(row)) out.push_back(std::move(*pair));
  }
  return out;
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const os::Array& rowIDs,
                                                         os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!rowIDs.empty(), error, 1, "Failed to increment retry counter")) {
    return false;
  }
  // Decides only whether to log, and looks at the whole queue, not just the given IDs. The cap
  // itself is enforced by the update's condition.
  auto capped = answerForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                               {os::Value(kMaxRetryCount)}, error);
  if (!capped) return false;
  if (*capped) {
    storeMonitor().logWithLevel(
        1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  std::string condition;
  if (!rowIDCondition(rowIDs, &condition, error)) return false;
  // The cap goes last because its placeholder follows those of the IDs. IDs 3 and 7 give "rowid IN
  // (?,?) AND retry_count < ?", so a row at the cap is not matched and cannot grow past int32.
  os::Array parameters = rowIDs;
  parameters.push_back(os::Value(kMaxRetryCount));
  return sqliteStore_->increaseColumn("retry_count", 1, kQueueTable,
                                      condition + " AND retry_count < ?", parameters, error);
}

bool APMDatabase::deleteBundlesWithRowIDs(const os::Array& rowIDs, os::ErrorPtr* error) {
  std::string condition;
  if (!rowIDCondition(rowIDs, &condition, error)) return false;
  return deleteRows(kQueueTable, condition, rowIDs, error).has_value();
}

// Three outcomes: true when a purge ran, false when none was due, nothing when one failed.
std::optional<bool> APMDatabase::maybeDeleteStaleData(os::ErrorPtr* error) {
  auto config = APMMeasurement::remoteConfig();
  double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
  double now = nowSeconds();
  // The absolute difference lets a purge run even if the saved time lies ahead of a clock that was
  // set back. Without a persisted config the last time counts as 0.
  if (!(std::fabs(now - last) > config->databaseDeleteStaleBundlesInterval())) return false;
  if (!deleteStaleRawEventsDataOlderThanMaxAge(config->maxQueueTime(), error)) {
    return std::nullopt;
  }
  if (!deleteStaleBundlesOlderThanMaxAge(config->maxQueueTime(), error)) return std::nullopt;
  // Saved only after both deletions succeeded, so a failed purge is tried again on the next call.
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, os::ErrorPtr* error) {
  // Age is counted from the bundle's end time, not from when it was queued.
  return deleteRowsOlderThan(kQueueTable, "bundle_end_timestamp", maxAge,
                             "Cannot delete stale bundles after negative time period", error)
      .has_value();
}

std::optional<double> APMDatabase::queryLatestBundleTime(os::ErrorPtr* error) {
  auto number = numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
  if (!number) return std::nullopt;
  return number->asDouble();
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(os::ErrorPtr* error) {
  // The flag as a parameter: the statement is prepared once and kept.
  return answerForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = ? LIMIT 1)",
                        {os::Value(int64_t{1})}, error);
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(os::ErrorPtr* error) {
  // Stops at the first row instead of counting them all. An optional holding false still tests as
  // true, so callers must look at the value inside.
  return answerForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}
