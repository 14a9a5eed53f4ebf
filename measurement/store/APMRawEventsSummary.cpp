/*
 * Answers two questions about raw_events from memory: the largest timestamp, and whether a row has
 * is_realtime = 1. The first ask reads the table and keeps the answer with the rowids behind it;
 * the row callbacks then adjust those rowids as rows come and go. Each answer has its own known
 * flag, and a change that cannot be followed clears it, so that the next ask queries again. What
 * is held counts only while its flag is set.
 */
#include "measurement/store/APMRawEventsSummary.h"

#include <cmath>

namespace {

// The time a raw event row gets from its record, as the REAL column holds
// it; nothing when the column could hold something else.
std::optional<double> storedTime(const APMSqliteRecord& record) {
  auto it = record.find("timestamp");
  if (it == record.end()) return std::nullopt;
  const os::Value& value = it->second;
  if (value.type() == os::Value::Type::Double) {
    const double time = value.asDouble();
    // SQLite stores a NaN as NULL, which the column refuses.
    if (std::isnan(time)) return std::nullopt;
    return time;
  }
  if (value.type() == os::Value::Type::Integer) {
    const int64_t time = value.asInt64();
    // A double holds each integer up to 2^53 exactly, but 2^53 + 1 would round to 2^53 and seem to
    // tie with another row's time.
    constexpr int64_t kExact = int64_t{1} << 53;
    if (time < -kExact || time > kExact) return std::nullopt;
    return static_cast<double>(time);
  }
  return std::nullopt;
}

// Whether the row matches "is_realtime = 1" (an INTEGER column); nothing for
// a value whose stored form is not plain.
std::optional<bool> storedRealtime(const APMSqliteRecord& record) {
  auto it = record.find("is_realtime");
  if (it == record.end()) return false;
  const os::Value& value = it->second;
  switch (value.type()) {
    case os::Value::Type::Null:
      return false;
    case os::Value::Type::Integer:
    case os::Value::Type::Boolean:
      return value.asInt64() == 1;
    case os::Value::Type::Unsigned:
      return value.asUInt64() == 1;
    case os::Value::Type::Double:
      return value.asDouble() == 1.0;
    // Text such as "1" may be stored as the integer 1 under the column's INTEGER affinity, so the
    // answer is left to a new read.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<double> APMRawEventsSummary::latestTimestamp(APMSqliteStore& store,
                                                           os::ErrorPtr* error) {
  // This must come before the flag is tested, as it may call forget() and clear it.
  store.forgetIfChangedElsewhere();
  if (latestKnown_) return latest_;
  os::ErrorPtr failure;
  auto number = store.numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, &failure);
  if (failure) {
    if (error) *error = failure;
    return std::nullopt;
  }
  if (!number) {
    // An empty table is a known answer too: with no latest_, the next row inserted becomes the
    // latest whatever its time.
    latest_.reset();
    rowsAtLatest_.clear();
    latestKnown_ = true;
    return std::nullopt;
  }
  const double latest = number->asDouble();
  // The rows that carry the time: when they are gone, it is read again.
  auto rows =
      store.recordsForQuery("SELECT rowid FROM raw_events WHERE timestamp = ?", {*number}, nullptr);
  // If this second read fails or finds no rows, the time is still returned but not kept, since a
  // deletion could not be matched to it.
  if (rows && !rows->empty()) {
    rowsAtLatest_.clear();
    for (const auto& row : *rows) rowsAtLatest_.insert(row.at("rowid").asInt64());
    latest_ = latest;
    latestKnown_ = true;
  }
  return latest;
}

std::optional<bool> APMRawEventsSummary::containsRealtime(APMSqliteStore& store,
                                                          os::ErrorPtr* error) {
  store.forgetIfChangedElsewhere();
  if (realtimeKnown_) return !realtimeRows_.empty();
  os::ErrorPtr failure;
  auto rows = store.recordsForQuery("SELECT rowid FROM raw_events WHERE is_realtime = ?",
                                    {os::Value(int64_t{1})}, &failure);
  if (!rows) {
    if (error) *error = failure;
    return std::nullopt;
  }
  realtimeRows_.clear();
  for (const auto& row : *rows) realtimeRows_.insert(row.at("rowid").asInt64());
  realtimeKnown_ = true;
  return !realtimeRows_.empty();
}

void APMRawEventsSummary::rowInserted(int64_t rowID, const APMSqliteRecord* record) {
  if (record == nullptr) {
    forget();
    return;
  }
  if (latestKnown_) {
    auto time = storedTime(*record);
    if (!time) {
      latestKnown_ = false;
      rowsAtLatest_.clear();
    } else if (!latest_ || *time > *latest_) {
      latest_ = time;
      rowsAtLatest_ = {rowID};
    } else if (*time == *latest_) {
      rowsAtLatest_.insert(rowID);
    }
  }
  if (realtimeKnown_) {
    auto realtime = storedRealtime(*record);
    if (!realtime) {
      realtimeKnown_ = false;
      realtimeRows_.clear();
    } else if (*realtime) {
      realtimeRows_.insert(rowID);
    }
  }
}

void APMRawEventsSummary::rowUpdated(int64_t) {
  forget();
}

void APMRawEventsSummary::rowDeleted(int64_t rowID) {
  // With times 10, 20 and 20, deleting one row at 20 keeps the answer; deleting the other empties
  // the set, and the next ask reads 10 from the table.
  if (latestKnown_ && rowsAtLatest_.erase(rowID) != 0 && rowsAtLatest_.empty()) {
    latestKnown_ = false;
  }
  if (realtimeKnown_) realtimeRows_.erase(rowID);
}

void APMRawEventsSummary::forget() {
  latestKnown_ = false;
  latest_.reset();
  rowsAtLatest_.clear();
  realtimeKnown_ = false;
  realtimeRows_.clear();
}
