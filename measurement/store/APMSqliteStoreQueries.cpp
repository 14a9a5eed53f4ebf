// Records read: the rows of a select query and a single number.
#include <sqlite3.h>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"

using apm_sqlite_store::checkArguments;
using apm_sqlite_store::containsNoCase;
using apm_sqlite_store::storeMonitor;

// Passes a filter that accepts every record to the overload below, so both entry points share its
// checks, error handling and clean-up.
std::optional<std::vector<APMSqliteRecord>> APMSqliteStore::recordsForQuery(
    const std::string& query, const os::Array& parameterValues, os::ErrorPtr* error) {
  return recordsForQuery(query, parameterValues, error,
                         [](size_t, const APMSqliteRecord&) { return true; });
}

// Steps through the rows and turns each one into a record of column names and values. The filter
// is a stop condition, not a sieve: the first record it refuses ends the read, and later rows are
// not looked at.
std::optional<std::vector<APMSqliteRecord>> APMSqliteStore::recordsForQuery(
    const std::string& query, const os::Array& parameterValues, os::ErrorPtr* error,
    const RecordFilter& withFilter) {
  if (!checkArguments({{query.empty(), "Received empty query for records for query"},
                       {!withFilter, "Received empty filter for selecting records"}},
                      sqliteHandle_, "Query records failed. Database not open.", error)) {
    return std::nullopt;
  }
  // Only the first six characters are examined, so a query with leading spaces, or one that opens
  // with a WITH clause, is refused before SQLite sees it.
  if (query.size() < 6 || !containsNoCase(query.substr(0, 6), "select")) {
    APMMakeErrorWithCode(error, 1, "Received invalid select query");
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (statement == nullptr) return std::nullopt;
  std::vector<APMSqliteRecord> records;
  int columns = sqlite3_column_count(statement);
  int rc;
  bool stopped = false;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    APMSqliteRecord record;
    for (int column = 0; column < columns; ++column) {
      const char* name = sqlite3_column_name(statement, column);
      if (name == nullptr) {
        storeMonitor().logWithLevel(4, 34003, "Failed to get column name");
        continue;
      }
      auto value = valueAtColumn(column, statement);
      // A column that cannot be read is left out while the rest of the row is kept, so callers
      // must allow for a missing key.
      if (!value) {
        storeMonitor().logWithLevel(4, 34004, "Value is nil for column", name);
        continue;
      }
      record.emplace(name, std::move(*value));
    }
    // The filter receives the number of records kept so far, starting at 0. One that tests for
    // count < 2 accepts the rows seen at 0 and 1, then stops at 2, giving two records.
    if (!withFilter(records.size(), record)) {
      stopped = true;
      break;
    }
    records.push_back(std::move(record));
  }
  // A read that ends in an error is an error, never a short or empty list.
  if (!stopped && rc != SQLITE_DONE) {
    setDatabaseError(error, "query records");
    cleanUpStatement(statement, query);
    return std::nullopt;
  }
  cleanUpStatement(statement, query);
  // Both conditions hold only if the very first row was refused; a query that matched nothing
  // returns the same empty list without this message.
  if (records.empty() && stopped) {
    storeMonitor().logWithLevel(4, 34005, "Database contains records that were all filtered out");
  }
  return records;
}

// Reads the first column of the first row. An SQL NULL, such as the sum of no rows, gives nullopt
// without an error being set here, so nullopt alone does not prove a failure.
std::optional<os::Value> APMSqliteStore::numberForQuery(const std::string& query,
                                                        const os::Array& parameterValues,
                                                        os::ErrorPtr* error) {
  if (!checkArguments({{query.empty(), "Received empty query to get numeric result"}},
                      sqliteHandle_, "Query numeric result failed. Database not open.", error)) {
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (statement == nullptr) return std::nullopt;
  std::optional<os::Value> result;
  if (sqlite3_step(statement) != SQLITE_ROW) {
    setDatabaseError(error, "query numeric result");
  } else {
    auto value = valueAtColumn(0, statement);
    if (value && !value->isNull()) {
      if (value->isNumber()) {
        result = std::move(*value);
      } else {
        APMMakeErrorWithCode(error, 1, "Found result that was not numeric");
      }
    }
  }
  cleanUpStatement(statement, query);
  return result;
}
