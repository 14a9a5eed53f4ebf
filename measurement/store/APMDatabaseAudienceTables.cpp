// The audience tables of the measurement database: the server's audience
// filters, the evaluation results per audience and the main events of complex
// events whose children are still being evaluated.
#include <set>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMPBEvent.h"

namespace {

const char* const kEventFiltersTable = "event_filters";
const char* const kPropertyFiltersTable = "property_filters";
const char* const kFilterResultsTable = "audience_filter_values";
const char* const kComplexEventsTable = "main_event_params";

// This logs without touching the caller's error, unlike APMDatabaseCheck, which is handed it. It
// suits rows that can be passed over while the call goes on.
void audienceTablesWarning(int64_t code, std::string_view message) {
  APMMonitor::shared()->logWithLevel(4, code, message);
}

// A missing column and an SQL NULL both come back as null, so callers need one test for the two.
// The pointer points into the row and must not outlive it.
const os::Value* audienceColumn(const APMSqliteRecord& row, const char* name) {
  auto found = row.find(name);
  return found == row.end() || found->second.isNull() ? nullptr : &found->second;
}

// Only the two integer types are accepted. A double such as 3.0 or the text "3" gives nullopt, so
// an identifier of the wrong type is treated as missing rather than converted.
std::optional<int64_t> audienceInteger(const APMSqliteRecord& row, const char* name) {
  const os::Value* v = audienceColumn(row, name);
  if (!v) return std::nullopt;
  if (v->type() == os::Value::Type::Integer) return v->asInt64();
  if (v->type() == os::Value::Type::Unsigned) return static_cast<int64_t>(v->asUInt64());
  return std::nullopt;
}

// nullopt stands for a missing column, a NULL or a value that has no data. What follows is up to
// the caller: readFilters drops the row, while filterResultFromRow puts empty data in its place.
std::optional<os::Data> audienceBlob(const APMSqliteRecord& row, const char* name) {
  const os::Value* v = audienceColumn(row, name);
  if (!v || !v->getData()) return std::nullopt;
  return *v->getData();
}

// The flag is optional: a missing, NULL or non-numeric value means not session scoped, and the
// filter is still usable. For integers, any value but 0 counts as true.
bool audienceSessionScoped(const APMSqliteRecord& row) {
  const os::Value* v = audienceColumn(row, "session_scoped");
  if (!v) return false;
  switch (v->type()) {
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double:
    case os::Value::Type::Boolean:
      return v->asInt64() != 0;
    default:
      return false;
  }
}

// Shared by event and property filters, which differ in the name column and the log codes. nullopt
// means the filter had no name or no data and has been logged; error is not set, so callers must
// decide what to do with it.
template <class Filter>
std::optional<APMSqliteRecord> filterRow(const Filter& filter, const std::string& name,
                                         const char* nameColumn, int64_t emptyName,
                                         int64_t emptyData, const char* what) {
  if (name.empty()) {
    audienceTablesWarning(emptyName, std::string("Received ") + what + " filter with empty " +
                                         what + " name for getting dictionary representation");
    return std::nullopt;
  }
  if (filter.data().empty()) {
    audienceTablesWarning(emptyData, std::string("Received ") + what +
                                         " filter with empty data for getting dictionary "
                                         "representation");
    return std::nullopt;
  }
  // session_scoped is written as exactly 1 or 0 because allSessionScopedFilters selects with
  // "session_scoped = 1"; another non-zero value would be missed there, though
  // audienceSessionScoped would accept it.
  return APMSqliteRecord{{"audience_id", os::Value(int64_t{filter.audienceID()})},
                         {"filter_id", os::Value(int64_t{filter.filterID()})},
                         {nameColumn, os::Value(name)},
                         {"data", os::Value(filter.data())},
                         {"session_scoped", os::Value(int64_t{filter.isSessionScoped() ? 1 : 0})}};
}

// The filters stored under one name; rows that do not convert are logged
// and left out.
template <class Filter>
std::optional<std::vector<std::shared_ptr<Filter>>> readFilters(
    APMSqliteStore& store, const char* table, const char* nameColumn, const std::string& name,
    int64_t badRowCode, const char* badRowMessage, os::ErrorPtr* error) {
  // Table and column names cannot be bound as SQL parameters, so they are joined into the text and
  // must come from constants. The name being looked up is bound instead, so quotes in it do no
  // harm to the statement.
  auto rows = store.recordsForQuery(
      std::string("SELECT rowid, * FROM ") + table + " WHERE " + nameColumn + " = ?",
      {os::Value(name)}, error);
  // A failed query gives nullopt, while a name without filters gives an empty vector. Callers need
  // the difference to tell an error from having nothing to evaluate.
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<Filter>> out;
  for (const auto& row : *rows) {
    auto audienceID = audienceInteger(row, "audience_id");
    auto filterID = audienceInteger(row, "filter_id");
    auto data = audienceBlob(row, "data");
    const os::Value* filterName = audienceColumn(row, nameColumn);
    // Both identifiers, the data and the name are required. session_scoped is left out of this
    // test because audienceSessionScoped has a default for it.
    if (!audienceID || !filterID || !data || !filterName || !filterName->getString()) {
      audienceTablesWarning(badRowCode, badRowMessage);
      continue;
    }
    out.push_back(
        std::make_shared<Filter>(static_cast<int32_t>(*audienceID), static_cast<int32_t>(*filterID),
                                 *filterName->getString(), *data, audienceSessionScoped(row)));
  }
  return out;
}

// Only the audience identifier is required. Missing blobs become empty data, which matches
// updateFilterResults: it stores empty previous results as NULL, and they read back as empty.
std::shared_ptr<APMFilterResult> filterResultFromRow(const APMSqliteRecord& row) {
  auto audienceID = audienceInteger(row, "audience_id");
  if (!audienceID) return nullptr;
  return std::make_shared<APMFilterResult>(
      static_cast<int32_t>(*audienceID), audienceBlob(row, "current_results").value_or(os::Data{}),
      audienceBlob(row, "previous_results").value_or(os::Data{}));
}

// "(audience_id=%d AND filter_id=%d) OR ..." from numbers of our own, so
// nothing outside can reach the SQL text.
template <class Filter>
std::string filterKeyCondition(const std::vector<std::shared_ptr<Filter>>& filters) {
  // Filters 3/7 and 4/9 give "(audience_id=3 AND filter_id=7) OR (audience_id=4 AND filter_id=9)".
  // Keeping the pairs together matters: two separate IN lists would also match 3/9 and 4/7. The
  // pointers are followed unchecked and an empty list gives an empty condition, so callers rule
  // out both beforehand.
  std::string condition;
  for (const auto& filter : filters) {
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(filter->audienceID()) +
                 " AND filter_id=" + std::to_string(filter->filterID()) + ")";
  }
  return condition;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<APMEventFilter>>> APMDatabase::eventFiltersForEventName(
    const std::string& name, os::ErrorPtr* error) {
  // An empty name is refused with code 1 before the store is looked at, so it is reported the same
  // way whether or not the database is open.
  if (!APMDatabaseCheck(!name.empty(), error, 1,
                        "Received empty event name for getting event filters")) {
    return std::nullopt;
  }
  // The comma operator runs the check for its effect on error and then returns nullopt. In the
  // bool functions below, the check's own false serves as the return value.
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  return readFilters<APMEventFilter>(*sqliteStore_, kEventFiltersTable, "event_name", name, 12025,
                                     "Received empty dictionary for getting event filter", error);
}

std::optional<std::vector<std::shared_ptr<APMPropertyFilter>>>
APMDatabase::propertyFiltersForPropertyName(const std::string& name, os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!name.empty(), error, 1,
                        "Received empty property name for getting property filters")) {
    return std::nullopt;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  // The same reader as for event filters, with the property table, name column and log code
  // swapped in. The column name must fit the table, since it is used both in the WHERE clause and
  // to read the name back.
  return readFilters<APMPropertyFilter>(
      *sqliteStore_, kPropertyFiltersTable, "property_name", name, 12029,
      "Received empty dictionary for getting property filter", error);
}

bool APMDatabase::updateEventFilters(const std::vector<std::shared_ptr<APMEventFilter>>& filters,
                                     os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!filters.empty(), error, 1, "Received empty event filters to update")) {
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  // Filters are checked and written one by one, so a null or failed entry ends the call with the
  // earlier ones already written. Nothing here undoes them; a caller that needs all or nothing has
  // to arrange it around this call.
  for (const auto& filter : filters) {
    if (!APMDatabaseCheck(filter != nullptr, error, 1,
                          "Received unknown data type to update event filter")) {
      return false;
    }
    auto row = filterRow(*filter, filter->eventName(), "event_name", 12027, 12028, "event");
    // A filter that filterRow turned down is passed on as an empty record, and the answer of
    // upsertRecord decides whether the loop continues.
    if (!sqliteStore_->upsertRecord(row.value_or(APMSqliteRecord{}), kEventFiltersTable, error)) {
      return false;
    }
  }
  return true;
}

bool APMDatabase::updatePropertyFilters(
    const std::vector<std::shared_ptr<APMPropertyFilter>>& filters, os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!filters.empty(), error, 1, "Received empty property filters to update")) {
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  // As in updateEventFilters, a null entry is found only when the loop reaches it, after the
  // entries before it have been written.
  for (const auto& filter : filters) {
    if (!APMDatabaseCheck(filter != nullptr, error, 1,
                          "Received unknown data type to update property filter")) {
      return false;
    }
    // The two codes are logged for an empty property name and for empty filter data, in that
    // order; they differ from the event codes so the log shows which kind of filter was turned
    // down.
    auto row =
        filterRow(*filter, filter->propertyName(), "property_name", 12031, 12032, "property");
    if (!sqliteStore_->upsertRecord(row.value_or(APMSqliteRecord{}), kPropertyFiltersTable,
                                    error)) {
      return false;
    }
  }
  return true;
}

bool APMDatabase::deleteEventFilters(const std::vector<std::shared_ptr<APMEventFilter>>& filters,
                                     os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!filters.empty(), error, 1, "Received empty event filters to delete")) {
    return false;
  }
  // All pointers are checked before anything is deleted, because filterKeyCondition follows each
  // of them and the whole list goes into one statement. A null entry therefore leaves the table
  // untouched, unlike in updateEventFilters.
  for (const auto& filter : filters) {
    if (!APMDatabaseCheck(filter != nullptr, error, 1,
                          "Received unknown type to delete event filter")) {
      return false;
    }
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  // Success means that the store gave an answer at all; the value inside is dropped, so callers do
  // not learn from this what was removed.
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kEventFiltersTable, filterKeyCondition(filters), {}, error)
      .has_value();
}

bool APMDatabase::deletePropertyFilters(
    const std::vector<std::shared_ptr<APMPropertyFilter>>& filters, os::ErrorPtr* error) {
  // The empty list must be stopped here: it would turn into an empty condition, which names no
  // filters. Clearing the table is the job of deleteAllPropertyFilters.
  if (!APMDatabaseCheck(!filters.empty(), error, 1, "Received empty property filters to delete")) {
    return false;
  }
  for (const auto& filter : filters) {
    if (!APMDatabaseCheck(filter != nullptr, error, 1,
                          "Received unknown type to delete property filter")) {
      return false;
    }
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kPropertyFiltersTable, filterKeyCondition(filters), {},
                                       error)
      .has_value();
}

bool APMDatabase::deleteAllEventFilters(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->deleteAllRecordsFromTableWithName(kEventFiltersTable, error);
}

bool APMDatabase::deleteAllPropertyFilters(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->deleteAllRecordsFromTableWithName(kPropertyFiltersTable, error);
}

std::optional<std::vector<int32_t>> APMDatabase::allAudienceIDs(os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  // UNION, unlike UNION ALL, drops duplicates within and across the two tables. Event filters of
  // audiences 3, 3 and 5 with property filters of 5 and 8 give 3, 5 and 8 once each. No ORDER BY
  // is given, so callers should not count on an order.
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {},
      error);
  if (!rows) return std::nullopt;
  std::vector<int32_t> out;
  for (const auto& row : *rows) {
    auto id = audienceInteger(row, "audience_id");
    // One unreadable identifier fails the whole call, where readFilters would skip the row. A
    // shortened list could not be told from a complete one.
    if (!APMDatabaseCheck(id.has_value(), error, 1,
                          "Received nil audience ID for querying all audience IDs")) {
      return std::nullopt;
    }
    out.push_back(static_cast<int32_t>(*id));
  }
  return out;
}

std::optional<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters(
    os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  // UNION works on the pair of columns, so a pair present in both tables is returned once. Event
  // filter 3/7 with property filters 3/7 and 3/8 gives audience 3 the filters 7 and 8, and the
  // result does not tell which table a filter came from.
  auto rows = sqliteStore_->recordsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT "
      "audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, std::vector<int32_t>> out;
  for (const auto& row : *rows) {
    auto audienceID = audienceInteger(row, "audience_id");
    auto filterID = audienceInteger(row, "filter_id");
    // Rows without usable integers are skipped without a log entry. An audience with no
    // session-scoped filter has no key in the map at all, rather than an empty vector.
    if (!audienceID || !filterID) continue;
    out[static_cast<int32_t>(*audienceID)].push_back(static_cast<int32_t>(*filterID));
  }
  return out;
}

std::optional<std::map<int32_t, std::shared_ptr<APMFilterResult>>> APMDatabase::allFilterResults(
    os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  // The order matters if an audience has more than one row: later rows replace earlier ones in the
  // map, so the row with the highest rowid wins.
  auto rows = sqliteStore_->recordsForQuery(
      std::string("SELECT rowid, * FROM ") + kFilterResultsTable + " ORDER BY rowid", {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, std::shared_ptr<APMFilterResult>> out;
  for (const auto& row : *rows) {
    auto result = filterResultFromRow(row);
    if (!result) {
      audienceTablesWarning(12033, "Received empty dictionary for getting filter result");
      continue;
    }
    // std::move is only a cast here, so audienceID() is still read from a live object; the pointer
    // changes hands in the assignment itself.
    out[result->audienceID()] = std::move(result);
  }
  return out;
}

// Null covers a closed store, a failed query, no row and rows that do not convert. This function
// sets error itself only for the closed store and passes it to the query; an audience without
// results is not reported as an error here.
std::shared_ptr<APMFilterResult> APMDatabase::filterResultForAudienceID(int32_t audienceID,
                                                                        os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), nullptr;
  auto rows = sqliteStore_->recordsForQuery(
      std::string("SELECT rowid, * FROM ") + kFilterResultsTable + " WHERE audience_id = ?",
      {os::Value(int64_t{audienceID})}, error);
  if (!rows) return nullptr;
  for (const auto& row : *rows) {
    // Returns the first row that converts, passing over unreadable ones without logging them.
    if (auto result = filterResultFromRow(row)) return result;
  }
  return nullptr;
}

bool APMDatabase::updateFilterResults(const std::vector<std::shared_ptr<APMFilterResult>>& results,
                                      os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!results.empty(), error, 1, "Received empty filter results to update")) {
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  for (const auto& result : results) {
    if (!APMDatabaseCheck(result != nullptr, error, 1,
                          "Received unknown data type to update filter result")) {
      return false;
    }
    APMSqliteRecord row;
    // Empty current results are logged and leave the row empty. The empty record still goes to
    // upsertRecord below, and its answer decides whether the loop goes on.
    if (result->currentResults().empty()) {
      audienceTablesWarning(12035,
                            "Received filter result with empty data for getting dictionary "
                            "representation");
    } else {
      // Previous results are optional: when empty they are stored as NULL, which
      // filterResultFromRow turns back into empty data. The column is named even then, so the
      // record says outright that there are none.
      row = {
          {"audience_id", os::Value(int64_t{result->audienceID()})},
          {"current_results", os::Value(result->currentResults())},
          {"previous_results",
           result->previousResults().empty() ? os::Value() : os::Value(result->previousResults())}};
    }
    // A failure ends the call here, with the results handled before it already written.
    if (!sqliteStore_->upsertRecord(row, kFilterResultsTable, error)) return false;
  }
  return true;
}

bool APMDatabase::deleteFilterResults(const std::vector<std::shared_ptr<APMFilterResult>>& results,
                                      os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!results.empty(), error, 1, "Received empty filter results to delete")) {
    return false;
  }
  // The set merges results that share an audience and sorts the identifiers. Results for audiences
  // 7, 3 and 7 become the list "3,7" and the condition "audience_id IN (3,7)". The result data
  // plays no part in choosing rows.
  std::set<int32_t> ids;
  for (const auto& result : results) {
    if (!APMDatabaseCheck(result != nullptr, error, 1,
                          "Received unknown type to delete filter result")) {
      return false;
    }
    ids.insert(result->audienceID());
  }
  std::string list;
  // Joining the values into the SQL text works without quoting because they are int32_t numbers.
  // The list cannot be empty, since results was checked above and each entry adds an identifier.
  for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kFilterResultsTable, "audience_id IN (" + list + ")", {},
                                       error)
      .has_value();
}

std::optional<APMDatabase::ComplexEventPair> APMDatabase::mainEventAndChildCountPairWithEventID(
    int64_t eventID, os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      std::string("SELECT * FROM ") + kComplexEventsTable + " WHERE event_id=? LIMIT 1",
      {os::Value(eventID)}, error);
  // An event without a row gives nullopt with no error set here, so a caller can tell it from a
  // damaged row, which is reported with code 3 below.
  if (!rows || rows->empty()) return std::nullopt;
  const auto& row = rows->front();
  std::shared_ptr<APMEvent> mainEvent;
  // The blob is parsed into an APMPBEvent and that into an APMEvent. A missing blob or a failure
  // in either step leaves mainEvent null, so the single check below covers all of them.
  if (auto blob = audienceBlob(row, "main_event")) {
    if (auto proto = APMPBEvent::initWithBuffer(*blob))
      mainEvent = APMEvent::initWithEventProto(*proto);
  }
  if (!APMDatabaseCheck(mainEvent != nullptr, error, 3, "Main event blob is nil in database")) {
    return std::nullopt;
  }
  auto count = audienceInteger(row, "children_to_process");
  // A stored count of 0 passes and is returned; only a missing or non-integer count is an error.
  if (!APMDatabaseCheck(count.has_value(), error, 3,
                        "Complex event does not have children count in database")) {
    return std::nullopt;
  }
  return ComplexEventPair{std::move(mainEvent), *count};
}

// The event is turned into bytes before the store is touched, so an event that cannot be encoded
// leaves any existing row as it was. childEventCount is stored as given, without a range check.
bool APMDatabase::updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID,
                                                                     int64_t childEventCount,
                                                                     const APMEvent* mainEvent,
                                                                     os::ErrorPtr* error) {
  if (!APMDatabaseCheck(mainEvent != nullptr, error, 1, "Received nil main event")) return false;
  auto proto = mainEvent->protoEvent();
  auto bytes = proto ? proto->protoBuffer() : std::nullopt;
  if (!APMDatabaseCheck(bytes.has_value(), error, 1, "Cannot create the main event blob")) {
    return false;
  }
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  // The event and its remaining child count travel in one record, because
  // mainEventAndChildCountPairWithEventID rejects a row that lacks either of them.
  return sqliteStore_->upsertRecord({{"main_event", os::Value(*bytes)},
                                     {"event_id", os::Value(eventID)},
                                     {"children_to_process", os::Value(childEventCount)}},
                                    kComplexEventsTable, error);
}

// Removes the row by event identifier alone. Afterwards mainEventAndChildCountPairWithEventID
// answers nullopt for that event without reporting damage.
bool APMDatabase::deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID,
                                                                     os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_
      ->deleteRecordsFromTableWithName(kComplexEventsTable, "event_id=?", {os::Value(eventID)},
                                       error)
      .has_value();
}
