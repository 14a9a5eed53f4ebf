// Row counts: counting a table's rows, and following the count of a tracked
// table through the rows this connection inserts and deletes.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"

using apm_sqlite_store::checkArguments;

// The empty column name and null value make the overload below leave out its WHERE clause, so the
// whole table is counted.
std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& name,
                                                                os::ErrorPtr* error) {
  return rowCountForTableWithName(name, {}, os::Value(), error);
}

std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& name,
                                                                const std::string& columnName,
                                                                const os::Value& columnValue,
                                                                os::ErrorPtr* error) {
  if (!checkArguments({{name.empty(), "Received empty table name for row count"}}, sqliteHandle_,
                      "Row count failed. Database not open.", error)) {
    return std::nullopt;
  }
  std::string query = "SELECT count(1) FROM " + name;
  os::Array parameters;
  // Both parts are needed for a condition. A column given with a null value counts the whole
  // table, not the rows where that column is NULL.
  if (!columnName.empty() && !columnValue.isNull()) {
    query += " WHERE " + columnName + "=?";
    parameters.push_back(columnValue);
  }
  auto number = numberForQuery(query, parameters, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

// SQLite holds one update hook and one rollback hook per connection, so calling this again
// replaces them. The hooks keep a raw pointer to the store, which must not move or die while the
// connection can still call back.
void APMSqliteStore::installRowHooks() {
  if (sqliteHandle_ == nullptr) return;
  sqlite3_update_hook(
      sqliteHandle_,
      [](void* self, int operation, const char* database, const char* table, sqlite3_int64 rowID) {
        onRowChange(self, operation, database, table, rowID);
      },
      this);
  sqlite3_rollback_hook(sqliteHandle_, &APMSqliteStore::onRollback, this);
}

// Runs in the middle of sqlite3_step. SQLite forbids a hook to modify its connection, even by
// preparing or stepping a statement, so neither this method nor an observer may query here.
void APMSqliteStore::onRowChange(void* self, int operation, const char* database, const char* table,
                                 int64_t rowID) {
  auto* store = static_cast<APMSqliteStore*>(self);
  // Attached and temporary databases can hold tables of the same name; their rows must not alter
  // the counts.
  if (std::strcmp(database, "main") != 0) return;
  for (auto& [name, observer] : store->rowObservers_) {
    if (name != table) continue;
    if (operation == SQLITE_INSERT) {
      const bool upserted = store->upsertingTable_ != nullptr && *store->upsertingTable_ == table;
      observer->rowInserted(rowID, upserted ? store->upsertingRecord_ : nullptr);
    } else if (operation == SQLITE_DELETE) {
      observer->rowDeleted(rowID);
    } else {
      observer->rowUpdated(rowID);
    }
  }
  if (store->rowCounts_.empty()) return;
  auto it = store->rowCounts_.find(std::string_view(table));
  // An entry without a value is a forgotten count: there is no base to adjust, so it stays unknown
  // until the table is counted again.
  if (it == store->rowCounts_.end() || !it->second) return;
  if (operation == SQLITE_INSERT) {
    ++*it->second;
  } else if (operation == SQLITE_DELETE) {
    --*it->second;
  }
}

// The hook does not say which rows were undone, so every count is dropped. A count of 10 that an
// insert raised to 11 would otherwise stay at 11 after the rollback.
void APMSqliteStore::onRollback(void* self) {
  static_cast<APMSqliteStore*>(self)->forgetRowCounts();
}

// Keeps at most one observer per table; a null observer just removes the current one. Do not call
// this from an observer, because onRowChange is then looping over the same list.
void APMSqliteStore::setRowObserver(const std::string& tableName,
                                    std::shared_ptr<RowObserver> observer) {
  auto it = std::find_if(rowObservers_.begin(), rowObservers_.end(),
                         [&](const auto& entry) { return entry.first == tableName; });
  if (it != rowObservers_.end()) rowObservers_.erase(it);
  if (observer) rowObservers_.emplace_back(tableName, std::move(observer));
}

std::optional<int64_t> APMSqliteStore::dataVersion() {
  // The string is deliberately never destroyed, so it stays usable while other static objects are
  // torn down at exit.
  static const std::string& kQuery = *new std::string("PRAGMA data_version");
  sqlite3_stmt* statement = statementForQuery(kQuery, nullptr);
  if (statement == nullptr) return std::nullopt;
  std::optional<int64_t> version;
  if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
  cleanUpStatement(statement, kQuery);
  return version;
}

void APMSqliteStore::forgetIfChangedElsewhere() {
  if (sqliteHandle_ == nullptr) return;
  // Another connection's commit changes the data version; this
  // connection's own commits do not. What is learnt from here on is learnt
  // at this version.
  auto version = dataVersion();
  // If 3 is stored and another connection commits, the query gives a different number, say 4: the
  // counts are dropped and 4 is stored. An unreadable version is treated as a change. Reading the
  // version before counting means a commit landing in between is noticed at the next check.
  if (!version || *version != rowCountsDataVersion_) forgetRowCounts();
  if (version) rowCountsDataVersion_ = *version;
}

// Counts with a query only when no usable figure is held, otherwise answers from memory.
std::optional<int64_t> APMSqliteStore::trackedRowCount(const std::string& tableName,
                                                       os::ErrorPtr* error) {
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Row count failed. Database not open.");
    return std::nullopt;
  }
  forgetIfChangedElsewhere();
  auto it = rowCounts_.find(tableName);
  if (it != rowCounts_.end() && it->second) return it->second;
  auto counted = rowCountForTableWithName(tableName, error);
  if (!counted) return std::nullopt;
  // Creating the entry is what makes the table tracked: from now on onRowChange adjusts it. A
  // failed count stores nothing.
  rowCounts_[tableName] = counted;
  return counted;
}

// Never counts the table, but does check for commits by other connections first, so nullopt means
// the caller would have to use trackedRowCount.
std::optional<int64_t> APMSqliteStore::knownRowCount(const std::string& tableName) {
  forgetIfChangedElsewhere();
  return lastKnownRowCount(tableName);
}

// Runs no SQL at all, so the figure may miss commits made by other connections since the last
// check.
std::optional<int64_t> APMSqliteStore::lastKnownRowCount(const std::string& tableName) const {
  if (sqliteHandle_ == nullptr) return std::nullopt;
  auto it = rowCounts_.find(tableName);
  if (it == rowCounts_.end()) return std::nullopt;
  return it->second;
}

void APMSqliteStore::forgetRowCount(const std::string& tableName) {
  // The entry stays but loses its value, so row changes are ignored until trackedRowCount fills it
  // again.
  if (auto it = rowCounts_.find(tableName); it != rowCounts_.end()) it->second.reset();
  for (auto& [table, observer] : rowObservers_) {
    if (table == tableName) observer->forget();
  }
}
