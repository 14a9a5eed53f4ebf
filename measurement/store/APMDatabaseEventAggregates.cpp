// The event aggregates of the measurement database ("events"): per event
// name, its counts and the times of its last firing, bundling and sampling.
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseInternal.h"

using namespace apm_database;

namespace {

// Maps event aggregates to rows and back, keyed by event name. Writes build a row in
// aggregatesRecord from the column table plus one optional column; reads go through
// aggregatesFromRow, which fills gaps with fallbacks. Both sides spell out the column names
// separately, so a new column must be added to each. The public event count and the session reset
// work on the table directly, without loading objects.
const char* const kEventsTable = "events";
constexpr int64_t kMaxEventAggregatesRows = 1000;

// The columns written for every aggregates object.
const ColumnOf<APMEventAggregates> kAggregateColumns[] = {
    {"name", [](const APMEventAggregates& a) { return os::Value(a.name()); }},
    {"lifetime_count", [](const APMEventAggregates& a) { return os::Value(a.lifetimeCount()); }},
    {"current_bundle_count",
     [](const APMEventAggregates& a) { return os::Value(a.currentBundleCount()); }},
    {"last_fire_timestamp",
     [](const APMEventAggregates& a) { return os::Value(a.lastFireTimestamp()); }},
    {"last_bundled_timestamp",
     [](const APMEventAggregates& a) { return os::Value(a.lastBundledTimestamp()); }},
    {"last_sampling_rate",
     [](const APMEventAggregates& a) { return os::Value(a.lastSamplingRate()); }},
    {"last_exempt_from_sampling",
     [](const APMEventAggregates& a) { return os::Value(a.lastExemptFromSampling() ? 1 : 0); }},
    {"last_bundled_day", [](const APMEventAggregates& a) { return os::Value(a.lastBundledDay()); }},
    {"current_session_count",
     [](const APMEventAggregates& a) { return os::Value(a.currentSessionCount()); }},
};

std::shared_ptr<APMEventAggregates> aggregatesFromRow(const APMSqliteRecord& row) {
  const os::Value* name = column(row, "name");
  if (name == nullptr || !name->isString()) return nullptr;
  // The three counts are passed by position and share a type, so swapping them would still
  // compile: lifetime, then bundle, then session.
  auto aggregates = APMEventAggregates::initWithName(
      *name->getString(), int32Column(row, "lifetime_count", 0),
      int32Column(row, "current_bundle_count", 0), int32Column(row, "current_session_count", 0),
      doubleColumn(row, "last_fire_timestamp", 0.0));
  if (!aggregates) return nullptr;
  aggregates->setLastBundledTimestamp(doubleColumn(row, "last_bundled_timestamp", 0.0));
  // The fallback here is 1, unlike the zeros around it, so a row without a stored rate reads as
  // rate 1.
  aggregates->setLastSamplingRate(int32Column(row, "last_sampling_rate", 1));
  aggregates->setLastExemptFromSampling(int32Column(row, "last_exempt_from_sampling", 0) != 0);
  aggregates->setLastBundledDay(int32Column(row, "last_bundled_day", 0));
  // Set only when a number is stored, which keeps "no ID" distinct from an ID of 0.
  if (const os::Value* id = column(row, "last_sampled_complex_event_id"); id && id->isNumber()) {
    aggregates->setLastSampledComplexEventID(id->asInt64());
  }
  return aggregates;
}

std::optional<APMSqliteRecord> aggregatesRecord(const APMEventAggregates& a) {
  if (a.name().empty()) {
    return noRecord(4, 12020,
                    "Received event aggregates object with empty name for getting dictionary "
                    "representation");
  }
  APMSqliteRecord row = rowOf(a, kAggregateColumns);
  // Kept out of the column table because that table writes each of its columns unconditionally,
  // while this one is written only when an ID exists.
  if (a.lastSampledComplexEventID()) {
    row["last_sampled_complex_event_id"] = os::Value(*a.lastSampledComplexEventID());
  }
  return row;
}

}  // namespace

std::shared_ptr<APMEventAggregates> APMDatabase::eventAggregatesWithName(const std::string& name,
                                                                         os::ErrorPtr* error) {
  return namedRow<APMEventAggregates>(kEventsTable, name, error, aggregatesFromRow);
}

bool APMDatabase::updateEventAggregates(const APMEventAggregates* aggregates, os::ErrorPtr* error) {
  return upsertNamedRow<APMEventAggregates>(aggregates, kEventsTable, kMaxEventAggregatesRows,
                                            error, aggregatesRecord);
}

std::vector<std::shared_ptr<APMEventAggregates>> APMDatabase::allEventAggregates(
    os::ErrorPtr* error) {
  // A failed read also ends as an empty vector, so the result alone cannot tell failure from an
  // empty table.
  return allDataTypesFromTableWithName<APMEventAggregates>(kEventsTable, kMaxEventAggregatesRows,
                                                           error, aggregatesFromRow)
      .value_or(std::vector<std::shared_ptr<APMEventAggregates>>{});
}

std::optional<int64_t> APMDatabase::publicEventCount(os::ErrorPtr* error) {
  // The "!" makes the underscore literal, and the two percent signs match like one. Names
  // beginning with an underscore are left out: "_ab" is not counted, "ab_c" is.
  return countForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%%' ESCAPE '!'", {},
                       error);
}

bool APMDatabase::clearCurrentSessionCounts(os::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  // Zeroes this one column in all rows and leaves the lifetime and bundle counts alone. The null
  // test comes first, so a store that did not open gives false.
  return store != nullptr && store->updateAllRecordsInTableWithName(
                                 kEventsTable, "current_session_count", os::Value(0), error);
}
