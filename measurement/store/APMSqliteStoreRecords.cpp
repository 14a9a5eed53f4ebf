// Records written: inserting or replacing, updating, increasing a column and
// deleting rows, through statements built from the record's columns.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"

using apm_sqlite_store::checkArguments;
using apm_sqlite_store::storeMonitor;

namespace {

// Whether a column can hold the value: text, a number, data or null.
bool isStorable(const os::Value& value) {
  // Both statement builders ask this about each value before any SQL is prepared, so one
  // unsuitable value refuses the whole record instead of dropping a column. Null passes and keeps
  // its place in the column list.
  switch (value.type()) {
    case os::Value::Type::String:
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double:
    case os::Value::Type::Boolean:
    case os::Value::Type::Data:
    case os::Value::Type::Null:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Finds or prepares the insert statement for a table and column set, leaving the binding to the
// caller. The statement stays in upsertStatements_ for reuse, so the caller resets it and must not
// finalize it. The record must not be empty, which upsertRecord checks first.
sqlite3_stmt* APMSqliteStore::upsertStatementForRecord(const APMSqliteRecord& record,
                                                       const std::string& tableName,
                                                       os::ErrorPtr* error) {
  for (const auto& [column, value] : record) {
    if (!isStorable(value)) {
      storeMonitor().logWithLevel(4, 34020, "Record has value of unexpected type");
      return nullptr;
    }
  }
  // The statement has placeholders: prepared once per table and column set
  // and kept, found again by comparing the names, without making its text.
  for (const auto& known : upsertStatements_) {
    // The sizes must match before std::equal runs: it is given only the start of the record, and
    // would read past the end of one with fewer columns.
    if (known.table != tableName || known.columns.size() != record.size()) continue;
    // Names are compared in the record's iteration order, which is also the order the placeholders
    // were written in, so a match means the columns line up position by position.
    if (std::equal(known.columns.begin(), known.columns.end(), record.begin(),
                   [](const std::string& a, const auto& b) { return a == b.first; })) {
      return known.statement;
    }
  }
  std::string columns, marks;
  std::vector<std::string> names;
  names.reserve(record.size());
  for (const auto& [column, value] : record) {
    columns += column + ", ";
    marks += "?, ";
    names.push_back(column);
  }
  // Each list ends in a comma and a space, which these two calls overwrite. For columns a and b,
  // "a, b, " becomes "a, b) VALUES (" and "?, ?, " becomes "?, ?);". With an empty record, size()
  // - 2 would wrap round and replace would throw.
  columns.replace(columns.size() - 2, 2, ") VALUES (");
  marks.replace(marks.size() - 2, 2, ");");
  // SQLite placeholders can stand for values but not for table or column names, so the names
  // become part of the text. This is why a statement can serve only one table and column set.
  sqlite3_stmt* statement =
      prepareSQL("INSERT OR REPLACE INTO " + tableName + " (" + columns + marks, error);
  if (statement == nullptr) return nullptr;
  // Stored only once preparation has succeeded, so a failed attempt is made afresh next time. The
  // last field, the key column, is used by update statements and stays empty here.
  upsertStatements_.push_back({tableName, std::move(names), statement, {}});
  return statement;
}

// Writes a whole row: when it conflicts with an existing row on a unique or primary key, SQLite
// removes the old row first, so columns absent from the record take their defaults rather than
// their former values. Use updateRecord to change some columns and keep the others.
bool APMSqliteStore::upsertRecord(const APMSqliteRecord& record, const std::string& tableName,
                                  os::ErrorPtr* error) {
  if (!checkArguments({{record.empty(), "Received empty record for upsert"},
                       {tableName.empty(), "Received empty table name for upsert"}},
                      sqliteHandle_, "Upsert record failed. Database not open.", error)) {
    return false;
  }
  sqlite3_stmt* statement = upsertStatementForRecord(record, tableName, error);
  if (statement == nullptr) return false;
  // The record's values are bound where they lie, without a copy: the record
  // outlives the step.
  const bool bound = bindRecordValues(record, statement, error);
  // The table's observer hears of the row with its record.
  upsertingRecord_ = &record;
  // SQLite calls the update hook from inside sqlite3_step, so record and table must both be set
  // before it. onRowChange compares the table name, so an insert into another table during the
  // same step is reported without this record.
  upsertingTable_ = &tableName;
  const bool done = bound && sqlite3_step(statement) == SQLITE_DONE;
  // Both pointers refer to the caller's arguments and would dangle after the return. Clearing them
  // also keeps later inserts made by other statements from being reported with this record.
  upsertingRecord_ = nullptr;
  upsertingTable_ = nullptr;
  // The error is recorded before the reset, while the failed step is still the latest call on the
  // connection. A failed bind never reaches the step, and is left to bindRecordValues, which was
  // given the same error pointer.
  if (bound && !done) setDatabaseError(error, "execute statement");
  // The reset makes the kept statement ready to run again and ends its hold on the database. It
  // does not remove bindings, so they are cleared separately; otherwise the statement would keep
  // pointing into a record that the caller may destroy.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return done;
}

// Unlike its insert counterpart, this returns a statement that is already bound and ready to step.
// The values array is filled here but belongs to the caller, so it is still alive while the
// statement runs; it must arrive empty, because values are appended.
sqlite3_stmt* APMSqliteStore::updateStatementForRecord(const APMSqliteRecord& record,
                                                       const std::string& tableName,
                                                       const std::string& columnName,
                                                       const os::Value& columnValue,
                                                       os::Array& values, os::ErrorPtr* error) {
  for (const auto& [column, value] : record) {
    if (!isStorable(value)) {
      storeMonitor().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
      APMMakeErrorWithCode(error, 1,
                           "Failed to bind parameter of unexpected type to update statement");
      return nullptr;
    }
    values.push_back(value);
  }
  // The key goes last because its placeholder follows those of the SET list. For a record with a =
  // 1 and b = 2 and the key id = 7, the text is "UPDATE t SET a=?,b=? WHERE id=?" and the values
  // are 1, 2, 7.
  values.push_back(columnValue);
  // Prepared once per table, key column and column set and kept, like the
  // insert statements.
  sqlite3_stmt* statement = nullptr;
  for (const auto& known : updateStatements_) {
    // The key column's name is part of the SQL text and so must match too. The key's value is
    // bound, so updates of different rows share one statement.
    if (known.table != tableName || known.keyColumn != columnName ||
        known.columns.size() != record.size()) {
      continue;
    }
    if (std::equal(known.columns.begin(), known.columns.end(), record.begin(),
                   [](const std::string& a, const auto& b) { return a == b.first; })) {
      statement = known.statement;
      break;
    }
  }
  if (statement == nullptr) {
    std::string set;
    std::vector<std::string> names;
    names.reserve(record.size());
    for (const auto& [column, value] : record) {
      set += column + "=?,";
      names.push_back(column);
    }
    // Drops the last comma, turning "a=?,b=?," into "a=?,b=?". An empty record would make this
    // undefined behaviour; updateRecord refuses one beforehand.
    set.pop_back();
    statement =
        prepareSQL("UPDATE " + tableName + " SET " + set + " WHERE " + columnName + "=?", error);
    if (statement == nullptr) return nullptr;
    updateStatements_.push_back({tableName, std::move(names), statement, columnName});
  }
  // A failed bind may leave some placeholders filled. The statement stays in updateStatements_, so
  // they are cleared to keep them out of its next use.
  if (!bindValues(values, statement, error)) {
    sqlite3_clear_bindings(statement);
    return nullptr;
  }
  return statement;
}

// The checks every update makes of its target before touching the file.
bool APMSqliteStore::canUpdate(const std::string& tableName, const std::string& columnName,
                               const os::Value& columnValue, os::ErrorPtr* error) const {
  // In updateRecord the value is the key, and a comparison with NULL is never true in SQL, so a
  // null key could match no row. In updateAllRecordsInTableWithName it is the value to write, so
  // that method cannot set a column to null.
  return checkArguments({{tableName.empty(), "Empty table name for update"},
                         {columnName.empty(), "Empty column name for update"},
                         {columnValue.isNull(), "Nil column value for update"}},
                        sqliteHandle_, "Update record failed. Database not open.", error);
}

// Changes only the columns in the record, in rows whose key column equals the given value. True
// means that the statement ran, not that a row was found: an update matching nothing also ends in
// SQLITE_DONE.
bool APMSqliteStore::updateRecord(const APMSqliteRecord& record, const std::string& tableName,
                                  const std::string& columnName, const os::Value& columnValue,
                                  os::ErrorPtr* error) {
  if (record.empty()) {
    APMMakeErrorWithCode(error, 1, "Empty record for update");
    return false;
  }
  if (!canUpdate(tableName, columnName, columnValue, error)) return false;
  os::Array values;
  sqlite3_stmt* statement =
      updateStatementForRecord(record, tableName, columnName, columnValue, values, error);
  if (statement == nullptr) return false;
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "execute statement");
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return done;
}

// Has no WHERE clause, so the value goes into every row of the table. The statement comes from
// statementForQuery and is handed back through cleanUpStatement with the same query text, not kept
// in updateStatements_.
bool APMSqliteStore::updateAllRecordsInTableWithName(const std::string& tableName,
                                                     const std::string& columnName,
                                                     const os::Value& columnValue,
                                                     os::ErrorPtr* error) {
  if (!canUpdate(tableName, columnName, columnValue, error)) return false;
  std::string query = "UPDATE " + tableName + " SET " + columnName + "=?";
  sqlite3_stmt* statement = statementForQuery(query, os::Array{columnValue}, error);
  if (statement == nullptr) return false;
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "update all records value");
  cleanUpStatement(statement, query);
  return done;
}

// SQLite does the addition within one UPDATE, so no value read earlier can be written back stale.
// A negative amount lowers the column, and a NULL in it stays NULL, since NULL plus a number is
// NULL.
bool APMSqliteStore::increaseColumn(const std::string& column, int64_t byValue,
                                    const std::string& table, const std::string& condition,
                                    const os::Array& parameterValues, os::ErrorPtr* error) {
  if (!checkArguments({{table.empty(), "Empty table name for increase column"},
                       {column.empty(), "Empty column name for increase column"},
                       {condition.empty(), "Empty condition for increase column"}},
                      sqliteHandle_, "Increase column failed. Database not open.", error)) {
    return false;
  }
  auto info = columnInfoForTableWithName(table, error);
  if (!info) return false;
  auto it = info->find(column);
  if (it == info->end()) {
    APMMakeErrorWithCode(error, 1, "Invalid column or table name");
    return false;
  }
  std::string type = it->second;
  // Upper-casing lets "integer" and "Integer" pass. The match is on the whole declared type, so
  // INT or BIGINT is refused although SQLite gives them integer affinity. The unsigned char
  // parameter matters because toupper is undefined for negative char values.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type != "INTEGER") {
    APMMakeErrorWithCode(error, 1, "Column type is not integer.");
    return false;
  }
  // The amount is written into the text, so parameterValues fill only the condition's
  // placeholders. Column n, amount -3 and condition "id=?" give "UPDATE t SET n = n + -3 WHERE
  // id=?".
  std::string query = "UPDATE " + table + " SET " + column + " = " + column + " + " +
                      std::to_string(byValue) + " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (statement == nullptr) return false;
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "increase records value");
  cleanUpStatement(statement, query);
  return done;
}

// Prepares its own statement on each call and finalizes it whether or not the bind or step
// succeeds. Returns true when no row matched as well; deleteRecordsFromTableWithName tells how
// many rows went.
bool APMSqliteStore::deleteRecordFromTableWithName(const std::string& tableName,
                                                   const std::string& columnName,
                                                   const os::Value& columnValue,
                                                   os::ErrorPtr* error) {
  if (!checkArguments({{tableName.empty(), "Received empty table name for delete record"},
                       {columnName.empty(), "Received empty column for delete record"},
                       {columnValue.isNull(), "Received nil value for delete record"}},
                      sqliteHandle_, "Delete record failed. Database not open.", error)) {
    return false;
  }
  sqlite3_stmt* statement =
      prepareSQL("DELETE FROM " + tableName + " WHERE " + columnName + "=?", error);
  if (statement == nullptr) return false;
  bool done = bindValues(os::Array{columnValue}, statement, error);
  if (done) {
    done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "delete record");
  }
  sqlite3_finalize(statement);
  return done;
}

// Returns 0 when nothing matched and nullopt on failure, so callers must test the optional itself
// and not only the number. An empty condition is refused; emptying a table is left to
// deleteAllRecordsFromTableWithName.
std::optional<int64_t> APMSqliteStore::deleteRecordsFromTableWithName(
    const std::string& tableName, const std::string& condition, const os::Array& parameterValues,
    os::ErrorPtr* error) {
  if (!checkArguments({{tableName.empty(), "Received empty table name for delete record"},
                       {condition.empty(), "Received empty condition for delete record"}},
                      sqliteHandle_, "Delete records with condition failed. Database not open.",
                      error)) {
    return std::nullopt;
  }
  std::string query = "DELETE FROM " + tableName + " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (statement == nullptr) return std::nullopt;
  std::optional<int64_t> deleted;
  if (sqlite3_step(statement) == SQLITE_DONE) {
    // Read only after a completed step, since a failed one could leave an earlier statement's
    // figure. It covers rows deleted directly by this statement, not those removed by triggers or
    // foreign key actions.
    deleted = sqlite3_changes64(sqliteHandle_);
  } else {
    setDatabaseError(error, "delete records with condition");
  }
  cleanUpStatement(statement, query);
  return deleted;
}

bool APMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& tableName,
                                                       os::ErrorPtr* error) {
  if (!checkArguments({{tableName.empty(), "Received empty table name for delete all records"}},
                      sqliteHandle_, "Delete all records failed. Database not open.", error)) {
    return false;
  }
  std::string query = "DELETE FROM " + tableName;
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (statement == nullptr) return false;
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  // Emptied at once: SQLite reports no row of it.
  if (auto it = rowCounts_.find(tableName); it != rowCounts_.end()) {
    // Zero is assigned, not subtracted, so it holds even if SQLite did report the rows singly.
    // Only an existing entry is touched, so an untracked table stays untracked. After a failure
    // the count is unknown and trackedRowCount counts again.
    it->second = done ? std::optional<int64_t>(0) : std::nullopt;
  }
  // Observers must drop what they hold too, because the row hook may not have told them of the
  // deletions. This happens even when the delete failed.
  for (auto& [table, observer] : rowObservers_) {
    if (table == tableName) observer->forget();
  }
  if (!done) setDatabaseError(error, "delete all records");
  cleanUpStatement(statement, query);
  return done;
}
