// The table schema: creating tables from their column sets, adding missing
// columns, retyping a table by copying it, and reading what a table holds.
#include <sqlite3.h>

#include <set>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"

using apm_sqlite_store::checkArguments;

namespace {

// Drops the constraints after a declared type: "INTEGER NOT NULL" gives "INTEGER", and a type with
// no blank comes back whole.
std::string firstWord(const std::string& type) {
  auto blank = type.find(' ');
  return blank == std::string::npos ? type : type.substr(0, blank);
}

}  // namespace
// Builds the CREATE statement and one ALTER per named add-on, then leaves the work to the overload
// that takes finished SQL. Names and types go into the text as they stand, because SQLite cannot
// bind identifiers as parameters, so they must already be valid SQL.
bool APMSqliteStore::ensureTableWithName(const std::string& name,
                                         const APMColumnInfo& elementaryColumnInfo,
                                         const APMColumnInfo& addOnColumnInfo,
                                         os::ErrorPtr* error) {
  if (!checkArguments({{name.empty(), "Received empty table name for ensure table"},
                       {elementaryColumnInfo.empty(),
                        "Received empty elementary column info for ensure table"}},
                      error)) {
    return false;
  }
  std::string createSQL = "CREATE TABLE IF NOT EXISTS " + name + " ( ";
  std::vector<std::string> required;
  for (const auto& [column, type] : elementaryColumnInfo) {
    createSQL += column + " " + type + ", ";
    // A "PRIMARY KEY" entry writes a table constraint such as "PRIMARY KEY (a, b)", not a column.
    // In the required list it would fail validation, since table_info does not list it.
    if (column != "PRIMARY KEY") required.push_back(column);
  }
  // Each entry leaves ", " behind it, and the last one becomes the end of the statement: "( a
  // INTEGER, " turns into "( a INTEGER);". The check for an empty set above guarantees there is
  // such a pair to replace.
  createSQL.replace(createSQL.size() - 2, 2, ");");
  APMAddOnColumns addOns;
  for (const auto& [column, type] : addOnColumnInfo) {
    if (column.empty()) continue;
    addOns.emplace_back(column, "ALTER TABLE " + name + " ADD COLUMN " + column + " " + type);
  }
  return ensureTableWithName(name, createSQL, required, addOns, error);
}

bool APMSqliteStore::ensureTableWithName(const std::string& name, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const APMAddOnColumns& addOnColumns, os::ErrorPtr* error) {
  if (!checkArguments({{name.empty(), "Received empty table name for ensure table"},
                       {requiredColumnNames.empty(), "Received no table columns for ensure table"},
                       {createSQL.empty(), "Received empty create statement for ensure table"}},
                      sqliteHandle_, "Ensure table failed. Database not open.", error)) {
    return false;
  }
  auto exists = tableExists(name, error);
  // No answer means the lookup itself failed, which is not the same as a table that is absent.
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  // Also runs for a table created just above: the CREATE statement built from column sets holds
  // only the elementary columns, and the add-ons come in here through their ALTER statements.
  auto valid = validateTableWithName(name, requiredColumnNames, addOnColumns, error);
  return valid.value_or(false);
}

// Ensures the table with the original types first, so that the required and add-on columns exist,
// then has the schema check compare it with the replaced types. With TEXT as the replacement for
// a, the set {a: INTEGER, b: REAL} is checked as {a: TEXT, b: REAL}.
bool APMSqliteStore::ensureTableWithName(const std::string& name,
                                         const APMColumnInfo& elementaryColumnInfo,
                                         const APMColumnInfo& addOnColumnInfo,
                                         const APMModifyColumnInfo& modifyColumnInfo,
                                         os::ErrorPtr* error) {
  if (!ensureTableWithName(name, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;
  auto retype = [&](const APMColumnInfo& info) {
    APMColumnInfo out = info;
    for (auto& [column, type] : out) {
      auto it = modifyColumnInfo.find(column);
      // The replacement is the whole type text, so a constraint of the old type is lost unless the
      // new one repeats it. Names found in neither set have no effect.
      if (it != modifyColumnInfo.end()) type = it->second;
    }
    return out;
  };
  return ensureSchemaOfTableWithName(name, retype(elementaryColumnInfo), retype(addOnColumnInfo),
                                     error);
}

// Compares declared types and rebuilds the table only when they differ. The rebuild begins its own
// exclusive transaction, and SQLite refuses a BEGIN inside another, so no transaction may be open
// at that point.
bool APMSqliteStore::ensureSchemaOfTableWithName(const std::string& name,
                                                 const APMColumnInfo& elementaryColumnInfo,
                                                 const APMColumnInfo& addOnColumnInfo,
                                                 os::ErrorPtr* error) {
  if (!checkArguments(
          {{name.empty(), "Received empty table name for ensure table schema"},
           {elementaryColumnInfo.empty(), "Received empty column info for ensure table schema"}},
          error)) {
    return false;
  }
  auto present = columnInfoForTableWithName(name, error);
  if (!present) return false;
  // For an unknown table, table_info answers no rows rather than an error, so an empty map is how
  // absence shows.
  if (present->empty()) {
    APMMakeErrorWithCode(error, 2, "Table does not exist for ensure table schema");
    return false;
  }
  std::map<std::string, std::string> expected;
  for (const auto& [column, type] : elementaryColumnInfo) {
    if (column == "PRIMARY KEY" || column.empty() || type.empty()) continue;
    // table_info reports the type without NOT NULL and the like, so only the first word can be
    // compared with it.
    expected[column] = firstWord(type);
  }
  for (const auto& [column, type] : addOnColumnInfo) {
    if (column.empty() || type.empty()) continue;
    expected[column] = type;
  }
  if (expected == *present) return true;
  // Kept apart from the caller's error so that a failed step is recorded even when the caller
  // passes null, and so that null here means no step reported anything.
  os::ErrorPtr stepError;
  std::string oldName = name + "_old";
  bool done = performTransaction([&] {
    // The order matters: the rename frees the name for the new table, and the old one is dropped
    // only after its rows are copied. For t the rows go from t_old into a new t. The first failing
    // step ends the chain, and the transaction rolls back the ones before it. An existing t_old
    // makes the rename fail.
    return renameTable(name, oldName, &stepError) &&
           ensureTableWithName(name, elementaryColumnInfo, addOnColumnInfo, &stepError) &&
           copyContentsFromTable(oldName, name, &stepError) &&
           dropTableWithName(oldName, &stepError);
  });
  if (!done) {
    // A transaction that could not begin or end leaves no step error.
    if (stepError == nullptr) setDatabaseError(&stepError, "retype table");
    if (error != nullptr) *error = stepError;
  }
  return done;
}

bool APMSqliteStore::dropTableWithName(const std::string& name, os::ErrorPtr* error) {
  return executeSQL("DROP TABLE " + name, error);
}

bool APMSqliteStore::renameTable(const std::string& name, const std::string& toName,
                                 os::ErrorPtr* error) {
  return executeSQL("ALTER TABLE " + name + " RENAME TO " + toName, error);
}

// SELECT * pairs columns by position and not by name, so both tables need the same number of
// columns in the same order.
bool APMSqliteStore::copyContentsFromTable(const std::string& fromTable, const std::string& toTable,
                                           os::ErrorPtr* error) {
  return executeSQL("INSERT INTO " + toTable + " SELECT * FROM " + fromTable, error);
}

// Gives no value when the check could not be made (bad arguments, closed database, unreadable
// columns or no such table), false when the table does not fit or could not be extended, and true
// when it fits.
std::optional<bool> APMSqliteStore::validateTableWithName(
    const std::string& name, const std::vector<std::string>& requiredColumnNames,
    const APMAddOnColumns& addOnColumns, os::ErrorPtr* error) {
  if (!checkArguments(
          {{name.empty(), "Received empty table name for validate table"},
           {requiredColumnNames.empty(), "Received no table columns for validate table"}},
          sqliteHandle_, "Validate table failed. Database not open.", error)) {
    return std::nullopt;
  }
  auto columns = columnsForTableWithName(name, error);
  if (!columns || columns->empty()) return std::nullopt;
  std::set<std::string> present(columns->begin(), columns->end());
  for (const auto& column : requiredColumnNames) {
    if (!present.count(column)) {
      APMMakeErrorWithCode(error, 2, "Table is missing required columns");
      return false;
    }
  }
  // From here on, present holds only columns that are not required. The loop below takes out the
  // known add-ons too, so what remains is unknown. With columns a, b, x, required a and add-ons b,
  // c: b is taken out, c is added and x remains.
  for (const auto& column : requiredColumnNames) present.erase(column);
  for (const auto& [column, alter] : addOnColumns) {
    // erase() both tests for the column and removes it. An add-on must not repeat a required name:
    // that name is already gone from the set, so the ALTER would run and fail on a duplicate
    // column.
    if (present.erase(column) > 0) continue;
    if (!executeSQL(alter, error)) return false;
  }
  // Unknown columns are tolerated if they may be NULL. One declared NOT NULL could make an insert
  // fail that does not name it.
  if (!present.empty()) {
    std::string query = "PRAGMA table_info(" + name + ")";
    sqlite3_stmt* statement = statementForQuery(query, error);
    if (statement == nullptr) return false;
    bool unknownRequired = false;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      auto columnName = valueAtColumn(1, statement);
      if (!columnName || !columnName->isString() || !present.count(*columnName->getString())) {
        continue;
      }
      // Column 3 of table_info is the NOT NULL flag; column 1, read above, is the name.
      if (sqlite3_column_int64(statement, 3) != 0) unknownRequired = true;
    }
    if (rc != SQLITE_DONE) {
      setDatabaseError(error, "validate table");
      cleanUpStatement(statement, query);
      return false;
    }
    cleanUpStatement(statement, query);
    if (unknownRequired) {
      APMMakeErrorWithCode(error, 2, "Table contains unknown non-optional columns");
      return false;
    }
  }
  return true;
}

std::optional<bool> APMSqliteStore::tableExists(const std::string& name, os::ErrorPtr* error) {
  if (!checkArguments({{name.empty(), "Received empty table name for table exists"}}, sqliteHandle_,
                      "Table exists failed. Database not open.", error)) {
    return std::nullopt;
  }
  // Prepared and finalized here, outside the statement cache. The name is compared as text, so it
  // can be bound, and letter case counts.
  sqlite3_stmt* statement =
      prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (statement == nullptr) return std::nullopt;
  if (!bindValues(os::Array{os::Value(name)}, statement, error)) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  int rc = sqlite3_step(statement);
  std::optional<bool> result;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    // A row means the table is there, and finishing without one means it is not; other codes leave
    // the result without a value.
    result = rc == SQLITE_ROW;
  } else {
    setDatabaseError(error, "table exists");
  }
  sqlite3_finalize(statement);
  return result;
}

std::optional<std::vector<std::string>> APMSqliteStore::columnsForTableWithName(
    const std::string& name, os::ErrorPtr* error) {
  if (!checkArguments({{name.empty(), "Received empty table name for get columns"}}, sqliteHandle_,
                      "Get table columns failed. Database not open.", error)) {
    return std::nullopt;
  }
  auto info = columnInfoForTableWithName(name, error);
  if (!info) return std::nullopt;
  // PRAGMA order matters to no caller; names are what is asked for.
  std::vector<std::string> names;
  for (const auto& [column, type] : *info) names.push_back(column);
  return names;
}

std::optional<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTableWithName(
    const std::string& name, os::ErrorPtr* error) {
  if (!checkArguments({{name.empty(), "Received empty table name for column info"}}, sqliteHandle_,
                      "Get table column info failed. Database not open.", error)) {
    return std::nullopt;
  }
  std::string query = "PRAGMA table_info(" + name + ")";
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (statement == nullptr) return std::nullopt;
  std::map<std::string, std::string> info;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    auto column = valueAtColumn(1, statement);
    auto type = valueAtColumn(2, statement);
    if (!column || !column->isString() || column->getString()->empty()) continue;
    // Column names are asked for even when the type is empty.
    info[*column->getString()] = type && type->isString() ? *type->getString() : std::string();
  }
  // The map is handed out only after the last row, so a read that breaks off halfway does not pass
  // for a table with fewer columns.
  std::optional<std::map<std::string, std::string>> result;
  if (rc == SQLITE_DONE) {
    result = std::move(info);
  } else {
    setDatabaseError(error, "table info");
  }
  // The cached statement must be reset even after a failure, or it could keep its read open and
  // block a later DROP TABLE.
  cleanUpStatement(statement, query);
  return result;
}
