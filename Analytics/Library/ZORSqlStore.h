// ZORSqlStore: one SQLite database in the Library folder
// ("rorurozuzezurad-aux-v4.sql" for the shared instance), opened on demand,
// with a cache of prepared statements.
//
// What a caller may rely on:
//  - The database opens at the first statement that needs it, after
//    "PRAGMA quick_check" answered "ok"; every successful open posts
//    "ZORSqlStoreDidOpenDatabaseNotification" (sender: the store)
//    synchronously, inside the open.
//  - Only files of the store's own are opened: the database, its
//    "-journal", "-wal" and "-shm" each absent or a regular file with one
//    link, the database opened without following a link. A database that is
//    anything else (a link, a FIFO, a folder, a hard-linked file) is named
//    in one error line and left as it is (no flag of it changed), and the
//    store does not open; such a side file is moved aside ("NAME.moved-aside")
//    and named in one line, and the store opens. A store SQLite could open
//    for reading only (a read-only mount, no permission) does not open
//    either, said in one line.
//  - A file that SQLite reports damaged (SQLITE_CORRUPT, SQLITE_NOTADB) or
//    that fails the quick check is deleted and created anew once; any other
//    failure (busy, locked by another process, no permission, no
//    descriptors, a quick check that cannot run) fails the open and keeps
//    the file for a later try. So does a read of the file that the system
//    failed (an I/O error, no memory) during the open or the check, whatever
//    SQLite made of it: said once in one error line with the system's
//    reason. Removals take the SQLite file layer's lock (see
//    ZORRemoveStoreFiles()), and remove only the file the last open
//    reached.
//  - A file deleted while open is noticed at the next use: the connection is
//    closed and the database opened afresh.
//  - Cached statements are reset by their users after each use.
//  - Not locked: one thread at a time (the tracker thread).
#pragma once

#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "os/sqlite/OwnFilesVfs.h"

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
  // The database and its side files as SQLite will meet them: false when
  // the database is not a file of the store's own or cannot be looked at
  // (said once); a side file that is not its own is moved aside and said.
  bool checkOwnFiles();
  // An error line, said once for the life of the store.
  void sayOnce(const std::string& line);
  // openAndValidateDatabase() before a failed read is told from damage.
  bool openAndCheckDatabase();

  std::string databaseName_;
  std::string databasePath_;
  sqlite3* database_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statementCache_;
  bool lastFailureWasDamage_ = false;
  // The file the last open reached at the database's name: a delete
  // removes that one only.
  std::optional<os::sqlite::FileIdentity> openedFile_;
  std::set<std::string> said_;
};
