// ZORSqlStore: one SQLite database in the Library folder
// ("rorurozuzezurad-aux-v4.sql" for the shared instance), opened on demand,
// with a cache of prepared statements.
//
// What a caller may rely on:
//  - The database opens at the first statement that needs it, after
//    "PRAGMA quick_check" answered "ok"; every successful open posts
//    "ZORSqlStoreDidOpenDatabaseNotification" (sender: the store)
//    synchronously, inside the open.
//  - A file that SQLite reports damaged (SQLITE_CORRUPT, SQLITE_NOTADB) or
//    that fails the quick check is deleted and created anew once; any other
//    failure (busy, locked by another process, no permission, no
//    descriptors, a quick check that cannot run) fails the open and keeps
//    the file for a later try.
//  - A file deleted while open is noticed at the next use: the connection is
//    closed and the database opened afresh.
//  - Cached statements are reset by their users after each use.
//  - Not locked: one thread at a time (the tracker thread).
#pragma once

#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>

inline constexpr const char* kZORSqlStoreDidOpenDatabaseNotification =
    "ZORSqlStoreDidOpenDatabaseNotification";
inline constexpr const char* kZORPropertiesDatabaseName = "rorurozuzezurad-aux-v4.sql";

class ZORSqlStore {
 public:
  static ZORSqlStore& sharedInstance();
  static std::string databaseDirectoryPath();

  explicit ZORSqlStore(std::string databaseName);
  ~ZORSqlStore();
  ZORSqlStore(const ZORSqlStore&) = delete;
  ZORSqlStore& operator=(const ZORSqlStore&) = delete;

  bool ensureOpenDatabase();
  bool openAndValidateDatabase();
  // The close error text, if closing failed.
  std::optional<std::string> closeDatabase();
  bool closeAndDeleteDatabase();

  sqlite3_stmt* statementForQuery(const std::string& sql);
  void setStatement(sqlite3_stmt* statement, const std::string& sql);
  void removeStatementForQuery(const std::string& sql);
  void finalizeAndClearStatements();
  sqlite3_stmt* prepareSql(const std::string& sql);
  int executeSql(const std::string& sql);
  bool tableExists(const std::string& tableName);
  bool dropTableWithName(const std::string& tableName);
  int rowCountForTableWithName(const std::string& tableName);
  std::optional<std::string> errorMessage() const;

  const std::string& databaseName() const { return databaseName_; }
  const std::string& databasePath() const { return databasePath_; }
  sqlite3* database() const { return database_; }

 private:
  std::string databaseName_;
  std::string databasePath_;
  sqlite3* database_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statementCache_;
  bool lastFailureWasDamage_ = false;
};
