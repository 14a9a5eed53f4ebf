#include "measurement/store/APMSqliteStore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"
#include "os/foundation/FileManager.h"

namespace {

APMMonitor& storeMonitor() {
  return *APMMeasurement::monitor();
}

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : ".";
  return path.substr(0, slash);
}

// The platform's immutable mark is the file system's immutable flag here. A
// file system without flags has no mark to clear.
bool clearImmutableMark(const std::string& path, os::ErrorPtr* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    APMMakeErrorWithCode(error, 2,
                         std::string("Failed to read file attributes: ") + std::strerror(errno));
    return false;
  }
  int flags = 0;
  bool ok = true;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
    flags &= ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      APMMakeErrorWithCode(
          error, 2, std::string("Failed to clear the immutable mark: ") + std::strerror(errno));
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

bool isDamageResultCode(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string firstWord(const std::string& type) {
  auto blank = type.find(' ');
  return blank == std::string::npos ? type : type.substr(0, blank);
}

}  // namespace

APMSqliteStore::APMSqliteStore(std::string databasePath) : databasePath_(std::move(databasePath)) {}

APMSqliteStore::~APMSqliteStore() {
  closeDatabase();
}

std::shared_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(
    const std::string& databasePath) {
  if (databasePath.empty()) {
    storeMonitor().logWithLevel(4, 34000, "Received empty database path on init");
    return nullptr;
  }
  auto store = std::make_shared<APMSqliteStore>(databasePath);
  os::ErrorPtr error;
  if (store->openAndValidateDatabase(&error)) return store;
  // Only a damaged file is given up; a file that could not be opened or read
  // for another reason still holds events that a later start can send.
  if (!store->lastOpenFoundDamage_) {
    storeMonitor().logWithLevel(1, 34023, "Failed to open database file. File kept. Error", error);
    return nullptr;
  }
  if (!store->closeAndDeleteDatabase()) {
    storeMonitor().logWithLevel(1, 34001, "Failed to delete existing database file. Error", error);
    return nullptr;
  }
  os::ErrorPtr secondError;
  if (!store->openAndValidateDatabase(&secondError)) {
    storeMonitor().logWithLevel(1, 34002, "Failed to recreate database file. Error", secondError);
    return nullptr;
  }
  return store;
}

bool APMSqliteStore::openAndValidateDatabase(os::ErrorPtr* error) {
  lastOpenFoundDamage_ = false;
  if (os::FileManager::exists(databasePath_)) {
    if (!clearImmutableMark(databasePath_, error)) return false;
  } else if (!os::FileManager::createDirectories(parentFolder(databasePath_), error)) {
    return false;
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(databasePath_.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqliteHandle_ = handle;
  if (rc != SQLITE_OK) {
    if (handle != nullptr) {
      setDatabaseError(error, "initialize sqlite handle");
    } else {
      APMErrorWithCode(error, 3, "Database operation \"initialize sqlite handle\" failed",
                       monitorContextForDatabaseOperation("initialize sqlite handle"));
    }
    noteFailure(rc);
    lastOpenFoundDamage_ = isDamageResultCode(rc);
    closeDatabase();
    return false;
  }
  installRowHooks();
  os::ErrorPtr backupError;
  if (!APMExcludeFromBackup(databasePath_, &backupError)) {
    storeMonitor().logWithLevel(4, 34017, "Failed to exclude database file from backup",
                                backupError);
  }
  if (!validateDatabaseWithError(error)) {
    closeDatabase();
    return false;
  }
  return true;
}

bool APMSqliteStore::validateDatabaseWithError(os::ErrorPtr* error) {
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Validate database failed. Database not open.");
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(sqliteHandle_, "PRAGMA integrity_check", -1, &statement, nullptr);
  bool sound = false;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      sound = sqlite3_column_count(statement) == 1 && text != nullptr &&
              std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
      // A row of findings is damage.
      if (!sound) lastOpenFoundDamage_ = true;
    } else {
      lastOpenFoundDamage_ = isDamageResultCode(rc);
    }
  } else {
    lastOpenFoundDamage_ = isDamageResultCode(rc);
  }
  sqlite3_finalize(statement);
  if (!sound) {
    setDatabaseError(error, "validate database");
    if (rc != SQLITE_ROW) noteFailure(rc);
  }
  return sound;
}

bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  if (!os::FileManager::exists(databasePath_)) return true;
  clearImmutableMark(databasePath_, nullptr);
  os::ErrorPtr error;
  if (!APMDeleteFile(databasePath_, &error)) {
    storeMonitor().logWithLevel(4, 34019, "Failed to delete database", error);
    return false;
  }
  // The rollback journal belongs to the file it was made for.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string side = databasePath_ + suffix;
    if (os::FileManager::exists(side)) os::FileManager::remove(side, nullptr);
  }
  return true;
}

void APMSqliteStore::closeDatabase() {
  forgetRowCounts();
  if (sqliteHandle_ == nullptr) return;
  finalizeAndClearStatements();
  int rc = sqlite3_close(sqliteHandle_);
  if (rc != SQLITE_OK) {
    storeMonitor().logWithLevel(4, 34018, "Failed to close database. Got error code", rc);
    sqlite3_close_v2(sqliteHandle_);
  }
  sqliteHandle_ = nullptr;
}

void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
  for (auto& known : upsertStatements_) sqlite3_finalize(known.statement);
  upsertStatements_.clear();
}

// ---- Tables ----

bool APMSqliteStore::ensureTableWithName(const std::string& name,
                                         const APMColumnInfo& elementaryColumnInfo,
                                         const APMColumnInfo& addOnColumnInfo,
                                         os::ErrorPtr* error) {
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for ensure table");
    return false;
  }
  if (elementaryColumnInfo.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty elementary column info for ensure table");
    return false;
  }
  std::string createSQL = "CREATE TABLE IF NOT EXISTS " + name + " ( ";
  std::vector<std::string> required;
  for (const auto& [column, type] : elementaryColumnInfo) {
    createSQL += column + " " + type + ", ";
    if (column != "PRIMARY KEY") required.push_back(column);
  }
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
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for ensure table");
    return false;
  }
  if (requiredColumnNames.empty()) {
    APMMakeErrorWithCode(error, 1, "Received no table columns for ensure table");
    return false;
  }
  if (createSQL.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty create statement for ensure table");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Ensure table failed. Database not open.");
    return false;
  }
  auto exists = tableExists(name, error);
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  auto valid = validateTableWithName(name, requiredColumnNames, addOnColumns, error);
  return valid.value_or(false);
}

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
      if (it != modifyColumnInfo.end()) type = it->second;
    }
    return out;
  };
  return ensureSchemaOfTableWithName(name, retype(elementaryColumnInfo), retype(addOnColumnInfo),
                                     error);
}

bool APMSqliteStore::ensureSchemaOfTableWithName(const std::string& name,
                                                 const APMColumnInfo& elementaryColumnInfo,
                                                 const APMColumnInfo& addOnColumnInfo,
                                                 os::ErrorPtr* error) {
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for ensure table schema");
    return false;
  }
  if (elementaryColumnInfo.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty column info for ensure table schema");
    return false;
  }
  auto present = columnInfoForTableWithName(name, error);
  if (!present) return false;
  if (present->empty()) {
    APMMakeErrorWithCode(error, 2, "Table does not exist for ensure table schema");
    return false;
  }
  std::map<std::string, std::string> expected;
  for (const auto& [column, type] : elementaryColumnInfo) {
    if (column == "PRIMARY KEY" || column.empty() || type.empty()) continue;
    expected[column] = firstWord(type);
  }
  for (const auto& [column, type] : addOnColumnInfo) {
    if (column.empty() || type.empty()) continue;
    expected[column] = type;
  }
  if (expected == *present) return true;
  os::ErrorPtr stepError;
  std::string oldName = name + "_old";
  bool done = performTransaction([&] {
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

bool APMSqliteStore::copyContentsFromTable(const std::string& fromTable, const std::string& toTable,
                                           os::ErrorPtr* error) {
  return executeSQL("INSERT INTO " + toTable + " SELECT * FROM " + fromTable, error);
}

std::optional<bool> APMSqliteStore::validateTableWithName(
    const std::string& name, const std::vector<std::string>& requiredColumnNames,
    const APMAddOnColumns& addOnColumns, os::ErrorPtr* error) {
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for validate table");
    return std::nullopt;
  }
  if (requiredColumnNames.empty()) {
    APMMakeErrorWithCode(error, 1, "Received no table columns for validate table");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Validate table failed. Database not open.");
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
  for (const auto& column : requiredColumnNames) present.erase(column);
  for (const auto& [column, alter] : addOnColumns) {
    if (present.erase(column) > 0) continue;
    if (!executeSQL(alter, error)) return false;
  }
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
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for table exists");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Table exists failed. Database not open.");
    return std::nullopt;
  }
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
    result = rc == SQLITE_ROW;
  } else {
    setDatabaseError(error, "table exists");
  }
  sqlite3_finalize(statement);
  return result;
}

std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& name,
                                                                os::ErrorPtr* error) {
  return rowCountForTableWithName(name, {}, os::Value(), error);
}

std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& name,
                                                                const std::string& columnName,
                                                                const os::Value& columnValue,
                                                                os::ErrorPtr* error) {
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for row count");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Row count failed. Database not open.");
    return std::nullopt;
  }
  std::string query = "SELECT count(1) FROM " + name;
  os::Array parameters;
  if (!columnName.empty() && !columnValue.isNull()) {
    query += " WHERE " + columnName + "=?";
    parameters.push_back(columnValue);
  }
  auto number = numberForQuery(query, parameters, error);
  if (!number) return std::nullopt;
  return number->asInt64();
}

std::optional<std::vector<std::string>> APMSqliteStore::columnsForTableWithName(
    const std::string& name, os::ErrorPtr* error) {
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for get columns");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Get table columns failed. Database not open.");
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
  if (name.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for column info");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Get table column info failed. Database not open.");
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
  std::optional<std::map<std::string, std::string>> result;
  if (rc == SQLITE_DONE) {
    result = std::move(info);
  } else {
    setDatabaseError(error, "table info");
  }
  cleanUpStatement(statement, query);
  return result;
}

// ---- Records ----

sqlite3_stmt* APMSqliteStore::upsertStatementForRecord(const APMSqliteRecord& record,
                                                       const std::string& tableName,
                                                       os::ErrorPtr* error) {
  for (const auto& [column, value] : record) {
    switch (value.type()) {
      case os::Value::Type::String:
      case os::Value::Type::Integer:
      case os::Value::Type::Unsigned:
      case os::Value::Type::Double:
      case os::Value::Type::Boolean:
      case os::Value::Type::Data:
      case os::Value::Type::Null:
        break;
      default:
        storeMonitor().logWithLevel(4, 34020, "Record has value of unexpected type");
        return nullptr;
    }
  }
  // The statement has placeholders: prepared once per table and column set
  // and kept, found again by comparing the names, without making its text.
  for (const auto& known : upsertStatements_) {
    if (known.table != tableName || known.columns.size() != record.size()) continue;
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
  columns.replace(columns.size() - 2, 2, ") VALUES (");
  marks.replace(marks.size() - 2, 2, ");");
  sqlite3_stmt* statement =
      prepareSQL("INSERT OR REPLACE INTO " + tableName + " (" + columns + marks, error);
  if (statement == nullptr) return nullptr;
  upsertStatements_.push_back({tableName, std::move(names), statement});
  return statement;
}

bool APMSqliteStore::upsertRecord(const APMSqliteRecord& record, const std::string& tableName,
                                  os::ErrorPtr* error) {
  if (record.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty record for upsert");
    return false;
  }
  if (tableName.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for upsert");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Upsert record failed. Database not open.");
    return false;
  }
  sqlite3_stmt* statement = upsertStatementForRecord(record, tableName, error);
  if (statement == nullptr) return false;
  // The record's values are bound where they lie, without a copy: the record
  // outlives the step.
  const bool bound = bindRecordValues(record, statement, error);
  const bool done = bound && sqlite3_step(statement) == SQLITE_DONE;
  if (bound && !done) setDatabaseError(error, "execute statement");
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return done;
}

sqlite3_stmt* APMSqliteStore::updateStatementForRecord(const APMSqliteRecord& record,
                                                       const std::string& tableName,
                                                       const std::string& columnName,
                                                       const os::Value& columnValue,
                                                       os::Array& values, os::ErrorPtr* error) {
  std::string set;
  for (const auto& [column, value] : record) {
    switch (value.type()) {
      case os::Value::Type::String:
      case os::Value::Type::Integer:
      case os::Value::Type::Unsigned:
      case os::Value::Type::Double:
      case os::Value::Type::Boolean:
      case os::Value::Type::Data:
      case os::Value::Type::Null:
        break;
      default:
        storeMonitor().logWithLevel(4, 34021, "Record has value of unexpected type (update)");
        APMMakeErrorWithCode(error, 1,
                             "Failed to bind parameter of unexpected type to update statement");
        return nullptr;
    }
    set += column + "=?,";
    values.push_back(value);
  }
  set.pop_back();
  values.push_back(columnValue);
  sqlite3_stmt* statement =
      prepareSQL("UPDATE " + tableName + " SET " + set + " WHERE " + columnName + "=?", error);
  if (statement == nullptr) return nullptr;
  if (!bindValues(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

// The checks every update makes of its target before touching the file.
bool APMSqliteStore::canUpdate(const std::string& tableName, const std::string& columnName,
                               const os::Value& columnValue, os::ErrorPtr* error) const {
  if (tableName.empty()) {
    APMMakeErrorWithCode(error, 1, "Empty table name for update");
    return false;
  }
  if (columnName.empty()) {
    APMMakeErrorWithCode(error, 1, "Empty column name for update");
    return false;
  }
  if (columnValue.isNull()) {
    APMMakeErrorWithCode(error, 1, "Nil column value for update");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Update record failed. Database not open.");
    return false;
  }
  return true;
}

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
  return executeSQLStatement(statement, error);
}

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

bool APMSqliteStore::increaseColumn(const std::string& column, int64_t byValue,
                                    const std::string& table, const std::string& condition,
                                    const os::Array& parameterValues, os::ErrorPtr* error) {
  if (table.empty()) {
    APMMakeErrorWithCode(error, 1, "Empty table name for increase column");
    return false;
  }
  if (column.empty()) {
    APMMakeErrorWithCode(error, 1, "Empty column name for increase column");
    return false;
  }
  if (condition.empty()) {
    APMMakeErrorWithCode(error, 1, "Empty condition for increase column");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Increase column failed. Database not open.");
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
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type != "INTEGER") {
    APMMakeErrorWithCode(error, 1, "Column type is not integer.");
    return false;
  }
  std::string query = "UPDATE " + table + " SET " + column + " = " + column + " + " +
                      std::to_string(byValue) + " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (statement == nullptr) return false;
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "increase records value");
  cleanUpStatement(statement, query);
  return done;
}

bool APMSqliteStore::deleteRecordFromTableWithName(const std::string& tableName,
                                                   const std::string& columnName,
                                                   const os::Value& columnValue,
                                                   os::ErrorPtr* error) {
  if (tableName.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for delete record");
    return false;
  }
  if (columnName.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty column for delete record");
    return false;
  }
  if (columnValue.isNull()) {
    APMMakeErrorWithCode(error, 1, "Received nil value for delete record");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Delete record failed. Database not open.");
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

std::optional<int64_t> APMSqliteStore::deleteRecordsFromTableWithName(
    const std::string& tableName, const std::string& condition, const os::Array& parameterValues,
    os::ErrorPtr* error) {
  if (tableName.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for delete record");
    return std::nullopt;
  }
  if (condition.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty condition for delete record");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  std::string query = "DELETE FROM " + tableName + " WHERE " + condition;
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (statement == nullptr) return std::nullopt;
  std::optional<int64_t> deleted;
  if (sqlite3_step(statement) == SQLITE_DONE) {
    deleted = sqlite3_changes64(sqliteHandle_);
  } else {
    setDatabaseError(error, "delete records with condition");
  }
  cleanUpStatement(statement, query);
  return deleted;
}

bool APMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& tableName,
                                                       os::ErrorPtr* error) {
  if (tableName.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty table name for delete all records");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Delete all records failed. Database not open.");
    return false;
  }
  std::string query = "DELETE FROM " + tableName;
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (statement == nullptr) return false;
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  // Emptied at once: SQLite reports no row of it.
  if (auto it = rowCounts_.find(tableName); it != rowCounts_.end()) {
    it->second = done ? std::optional<int64_t>(0) : std::nullopt;
  }
  if (!done) setDatabaseError(error, "delete all records");
  cleanUpStatement(statement, query);
  return done;
}

// ---- Queries ----

std::optional<std::vector<APMSqliteRecord>> APMSqliteStore::recordsForQuery(
    const std::string& query, const os::Array& parameterValues, os::ErrorPtr* error) {
  return recordsForQuery(query, parameterValues, error,
                         [](size_t, const APMSqliteRecord&) { return true; });
}

std::optional<std::vector<APMSqliteRecord>> APMSqliteStore::recordsForQuery(
    const std::string& query, const os::Array& parameterValues, os::ErrorPtr* error,
    const RecordFilter& withFilter) {
  if (query.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty query for records for query");
    return std::nullopt;
  }
  if (!withFilter) {
    APMMakeErrorWithCode(error, 1, "Received empty filter for selecting records");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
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
      if (!value) {
        storeMonitor().logWithLevel(4, 34004, "Value is nil for column", name);
        continue;
      }
      record.emplace(name, std::move(*value));
    }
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
  if (records.empty() && stopped) {
    storeMonitor().logWithLevel(4, 34005, "Database contains records that were all filtered out");
  }
  return records;
}

std::optional<os::Value> APMSqliteStore::numberForQuery(const std::string& query,
                                                        const os::Array& parameterValues,
                                                        os::ErrorPtr* error) {
  if (query.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty query to get numeric result");
    return std::nullopt;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Query numeric result failed. Database not open.");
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

// ---- Transactions ----

bool APMSqliteStore::performTransaction(const std::function<bool()>& block) {
  if (!block) {
    storeMonitor().logWithLevel(1, 34006, "Received nil transaction block");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    storeMonitor().logWithLevel(1, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  if (!beginTransaction()) {
    storeMonitor().logWithLevel(1, 34008, "Failed to begin transaction");
    return false;
  }
  bool success;
  try {
    success = block();
  } catch (...) {
    if (!rollbackTransaction()) {
      storeMonitor().logWithLevel(1, 34009, "Failed to rollback transaction after exception");
    }
    throw;
  }
  if (!success) {
    storeMonitor().logWithLevel(0, 34010, "Transaction failed");
    if (!rollbackTransaction()) {
      storeMonitor().logWithLevel(1, 34011, "Failed to rollback transaction");
    }
    return false;
  }
  if (!endTransaction()) {
    storeMonitor().logWithLevel(1, 34012, "Failed to end transaction");
    // A commit that did not happen must not leave the transaction open.
    if (sqliteHandle_ != nullptr && sqlite3_get_autocommit(sqliteHandle_) == 0) {
      rollbackTransaction();
    }
    return false;
  }
  return true;
}

bool APMSqliteStore::beginTransaction() {
  if (sqliteHandle_ == nullptr) {
    storeMonitor().logWithLevel(1, 34013, "Begin transaction failed. Database not open");
    return false;
  }
  int rc = sqlite3_exec(sqliteHandle_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) noteFailure(rc);
  return rc == SQLITE_OK;
}

bool APMSqliteStore::endTransaction() {
  if (sqliteHandle_ == nullptr) {
    storeMonitor().logWithLevel(1, 34014, "End transaction failed. Database not open");
    return false;
  }
  int rc = sqlite3_exec(sqliteHandle_, "END TRANSACTION", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) noteFailure(rc);
  return rc == SQLITE_OK;
}

bool APMSqliteStore::rollbackTransaction() {
  if (sqliteHandle_ == nullptr) {
    storeMonitor().logWithLevel(1, 34015, "Rollback transaction failed. Database not open");
    return false;
  }
  return sqlite3_exec(sqliteHandle_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// ---- Statements ----

sqlite3_stmt* APMSqliteStore::statementForQuery(const std::string& query, os::ErrorPtr* error) {
  return statementForQuery(query, os::Array{}, error);
}

sqlite3_stmt* APMSqliteStore::statementForQuery(const std::string& query,
                                                const os::Array& parameterValues,
                                                os::ErrorPtr* error) {
  sqlite3_stmt* statement = nullptr;
  auto cached = statementCache_.find(query);
  if (cached != statementCache_.end()) {
    statement = cached->second;
  } else {
    if (sqliteHandle_ == nullptr) {
      APMMakeErrorWithCode(error, 2, "Statement for query failed. Database not open.");
      return nullptr;
    }
    bool cache;
    if (query.find('?') != std::string::npos) {
      if (parameterValues.empty()) {
        APMMakeErrorWithCode(error, 1, "Received empty parameters");
        return nullptr;
      }
      cache = true;
    } else {
      cache = !containsNoCase(query, "WHERE");
    }
    statement = prepareSQL(query, error);
    if (statement == nullptr) return nullptr;
    if (cache) statementCache_.emplace(query, statement);
  }
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    cleanUpStatement(statement, query);
    return nullptr;
  }
  return statement;
}

void APMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& query) {
  if (statement == nullptr) return;
  auto cached = statementCache_.find(query);
  if (cached != statementCache_.end()) {
    if (cached->second != statement) {
      storeMonitor().logWithLevel(4, 34016, "Statement is not the same one in the cache");
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  } else {
    sqlite3_finalize(statement);
  }
}

sqlite3_stmt* APMSqliteStore::prepareSQL(const std::string& sql, os::ErrorPtr* error) {
  if (sql.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty SQL string to prepare");
    return nullptr;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Prepare SQL failed. Database not open.");
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(sqliteHandle_, sql.c_str(), -1, &statement, &tail);
  if (rc != SQLITE_OK) {
    setDatabaseError(error, "prepare statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (tail != nullptr && *tail != '\0') {
    sqlite3_finalize(statement);
    APMMakeErrorWithCode(error, 1, "Query contained more than one SQL statement.");
    return nullptr;
  }
  return statement;
}

bool APMSqliteStore::executeSQL(const std::string& sql, os::ErrorPtr* error) {
  if (sql.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty SQL string to execute");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Execute SQL failed. Database not open.");
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (statement == nullptr) return false;
  return executeSQLStatement(statement, error);
}

bool APMSqliteStore::executeSQLStatement(sqlite3_stmt* statement, os::ErrorPtr* error) {
  if (statement == nullptr) {
    APMMakeErrorWithCode(error, 1, "Execute SQL statement failed. Statement is NULL.");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    sqlite3_finalize(statement);
    APMMakeErrorWithCode(error, 2, "Execute SQL statement failed. Database not open.");
    return false;
  }
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  // Tables may have been made, renamed, refilled or dropped.
  forgetRowCounts();
  if (!done) setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return done;
}

// ---- Values ----

namespace {

// Binds one value; `destructor` says whether SQLite copies text and blobs.
int bindValue(sqlite3_stmt* statement, int index, const os::Value& value,
              sqlite3_destructor_type destructor) {
  static const char kEmpty[1] = {0};
  switch (value.type()) {
    case os::Value::Type::Data: {
      const os::Data& data = *value.getData();
      // An empty blob is still a blob, not NULL.
      const void* bytes = data.empty() ? static_cast<const void*>(kEmpty) : data.data();
      return sqlite3_bind_blob64(statement, index, bytes, data.size(),
                                 data.empty() ? SQLITE_STATIC : destructor);
    }
    case os::Value::Type::Double:
      return sqlite3_bind_double(statement, index, value.asDouble());
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Boolean:
      // An unsigned number keeps its 64 bits, as the platform's numbers do.
      return sqlite3_bind_int64(statement, index,
                                value.type() == os::Value::Type::Unsigned
                                    ? static_cast<int64_t>(value.asUInt64())
                                    : value.asInt64());
    case os::Value::Type::String: {
      const std::string& text = *value.getString();
      return sqlite3_bind_text64(statement, index, text.data(), text.size(), destructor,
                                 SQLITE_UTF8);
    }
    case os::Value::Type::Null:
      return sqlite3_bind_null(statement, index);
    default:
      return SQLITE_MISMATCH;
  }
}

}  // namespace

bool APMSqliteStore::bindValues(const os::Array& values, sqlite3_stmt* statement,
                                os::ErrorPtr* error) {
  if (statement == nullptr) {
    APMMakeErrorWithCode(error, 1, "Failed to bind to NULL statement");
    return false;
  }
  sqlite3_clear_bindings(statement);
  bool ok = true;
  int index = 1;
  for (const auto& value : values) {
    // Copied: the values of an update are gone before the step.
    if (bindValue(statement, index, value, SQLITE_TRANSIENT) != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
    }
    ++index;
  }
  return ok;
}

bool APMSqliteStore::bindRecordValues(const APMSqliteRecord& record, sqlite3_stmt* statement,
                                      os::ErrorPtr* error) {
  bool ok = true;
  int index = 1;
  for (const auto& [column, value] : record) {
    if (bindValue(statement, index, value, SQLITE_STATIC) != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
    }
    ++index;
  }
  return ok;
}

std::optional<os::Value> APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (statement == nullptr) return std::nullopt;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return os::Value(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return os::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(statement, column);
      int length = sqlite3_column_bytes(statement, column);
      return os::Value(std::string(reinterpret_cast<const char*>(text), length));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
      int length = sqlite3_column_bytes(statement, column);
      if (length <= 0 || bytes == nullptr) return std::nullopt;
      return os::Value(os::Data(bytes, bytes + length));
    }
    case SQLITE_NULL:
      return os::Value();
    default:
      return std::nullopt;
  }
}

// ---- Errors ----

void APMSqliteStore::noteFailure(int resultCode) {
  lastFailureResultCode_ = resultCode & 0xff;
  // A failed statement undoes its own changes without telling the hooks.
  forgetRowCounts();
}

// ---- Row counts ----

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

void APMSqliteStore::onRowChange(void* self, int operation, const char* database, const char* table,
                                 int64_t) {
  auto* store = static_cast<APMSqliteStore*>(self);
  if (store->rowCounts_.empty() || std::strcmp(database, "main") != 0) return;
  auto it = store->rowCounts_.find(std::string_view(table));
  if (it == store->rowCounts_.end() || !it->second) return;
  if (operation == SQLITE_INSERT) {
    ++*it->second;
  } else if (operation == SQLITE_DELETE) {
    --*it->second;
  }
}

void APMSqliteStore::onRollback(void* self) {
  static_cast<APMSqliteStore*>(self)->forgetRowCounts();
}

void APMSqliteStore::forgetRowCounts() {
  for (auto& [table, count] : rowCounts_) count.reset();
}

std::optional<int64_t> APMSqliteStore::dataVersion() {
  static const std::string& kQuery = *new std::string("PRAGMA data_version");
  sqlite3_stmt* statement = statementForQuery(kQuery, nullptr);
  if (statement == nullptr) return std::nullopt;
  std::optional<int64_t> version;
  if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
  cleanUpStatement(statement, kQuery);
  return version;
}

std::optional<int64_t> APMSqliteStore::trackedRowCount(const std::string& tableName,
                                                       os::ErrorPtr* error) {
  if (sqliteHandle_ == nullptr) {
    APMMakeErrorWithCode(error, 2, "Row count failed. Database not open.");
    return std::nullopt;
  }
  // Another connection's commit changes the data version: count again.
  auto version = dataVersion();
  if (!version || *version != rowCountsDataVersion_) forgetRowCounts();
  auto it = rowCounts_.find(tableName);
  if (it != rowCounts_.end() && it->second) return it->second;
  auto counted = rowCountForTableWithName(tableName, error);
  if (!counted) return std::nullopt;
  rowCounts_[tableName] = counted;
  if (version) rowCountsDataVersion_ = *version;
  return counted;
}

bool APMSqliteStore::isTransientResultCode(int resultCode) {
  switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> APMSqliteStore::lastErrorMessage() const {
  if (sqliteHandle_ == nullptr) {
    storeMonitor().logWithLevel(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  const char* message = sqlite3_errmsg(sqliteHandle_);
  return std::string(message ? message : "");
}

std::optional<std::string> APMSqliteStore::errorDescriptionForDatabaseOperation(
    std::string_view operation) const {
  if (sqliteHandle_ == nullptr) return std::nullopt;
  return "Database operation \"" + std::string(operation) + "\" failed with sqlite code " +
         std::to_string(sqlite3_errcode(sqliteHandle_)) + " and error message \"" +
         lastErrorMessage().value_or("") + "\"";
}

std::string APMSqliteStore::monitorContextForDatabaseOperation(std::string_view operation) const {
  std::string context = operation.empty() ? "Unknown operation" : std::string(operation);
  context += ",";
  context += std::to_string(sqliteHandle_ ? sqlite3_errcode(sqliteHandle_) : 0);
  context += ",";
  std::string probe =
      os::FileManager::exists(databasePath_) ? databasePath_ : parentFolder(databasePath_);
  context += ::access(probe.c_str(), W_OK) == 0 ? "A" : "NA";
  context += ",";
  struct statvfs fs {};
  if (::statvfs(parentFolder(databasePath_).c_str(), &fs) == 0) {
    uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (freeBytes > 1048575) {
      uint64_t mib = freeBytes >> 20;
      int magnitude = 0;
      while (mib >= 10) {
        mib /= 10;
        ++magnitude;
      }
      context += std::to_string(magnitude);
    } else {
      context += "-1";
    }
  }
  return context;
}

void APMSqliteStore::setDatabaseError(os::ErrorPtr* error, std::string_view operation) {
  if (sqliteHandle_ != nullptr) noteFailure(sqlite3_errcode(sqliteHandle_));
  if (error == nullptr) return;
  auto description = errorDescriptionForDatabaseOperation(operation);
  APMErrorWithCode(error, 3, description.value_or(""),
                   monitorContextForDatabaseOperation(operation));
}
