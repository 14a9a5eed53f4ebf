// APMSqliteStore: the thin layer between the measurement database and SQLite.
// One connection to one file: opening with an integrity check, creating,
// validating and retyping tables, cached prepared statements, exclusive
// transactions, and every SQLite failure turned into an engine error (code 3,
// with the operation, SQLite's code and message, and a diagnostic context).
// Argument faults are code 1, a closed connection or a schema fault code 2.
//
// What a caller may rely on:
//  - initWithDatabasePath() deletes and recreates the file only when SQLite
//    reports damage (a corrupt file, not a database, or findings of the
//    integrity check). Any other failure to open or check it (busy, locked,
//    I/O, too many open files, a path SQLite cannot open, ...) yields no
//    store and leaves the file as it is, so a later start can open it with
//    all its rows.
//  - A query never answers an empty list for a failed read: a step that ends
//    in an error, first or later, is error 3 with no result; only a clean end
//    of rows gives an empty or complete list.
//  - Table names, column names and conditions are placed into SQL as given:
//    they come from the database code, never from outside input. Values
//    always go through parameters.
//    Such a failure is logged as 34023.
//  - Not thread-safe: the owner calls it from one serial queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"
#include "os/sqlite/OwnFilesVfs.h"

struct sqlite3;
struct sqlite3_stmt;

// A row: column name to value (string, integer, double, data or null).
using APMSqliteRecord = os::Dictionary;
// Ordered (column name, declared type) pairs; a "PRIMARY KEY" pair is a table
// constraint whose second element is the column list in parentheses.
using APMColumnInfo = std::vector<std::pair<std::string, std::string>>;
using APMModifyColumnInfo = std::map<std::string, std::string>;
// Column name to the ALTER TABLE statement that adds it, in the order missing
// columns are added (the declaration order, so that every file lists its
// columns alike).
using APMAddOnColumns = std::vector<std::pair<std::string, std::string>>;

// Why an open yielded nothing: whether the fault may pass by itself (the
// file busy or locked by another connection, an I/O fault, a full disk, ...:
// the file is kept and a later open may succeed) and what went wrong, for a
// person. The reason holds the paths it names as they are; whoever writes it
// in a line escapes it there, once.
struct APMStoreOpenFailure {
  bool transient = false;
  std::string reason;
};

// What keeps a database from ever opening in this run, as the path shows
// it: the system's error number, its text ("File name too long"), and the
// part of the path it concerns (empty for the whole path).
struct APMStoreLastingCause {
  int error = 0;
  std::string reason;
  std::string part;
};

class APMSqliteStore {
 public:
  // Opens (and, when damaged, recreates) the database; null when the path is
  // empty or the file cannot be opened without destroying it, with the
  // reason in `failure` when it is given.
  static std::shared_ptr<APMSqliteStore> initWithDatabasePath(
      const std::string& databasePath, APMStoreOpenFailure* failure = nullptr);
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  sqlite3* sqliteHandle() const { return sqliteHandle_; }
  const std::string& databasePath() const { return databasePath_; }

  bool closeAndDeleteDatabase();

  bool ensureTableWithName(const std::string& name, const APMColumnInfo& elementaryColumnInfo,
                           const APMColumnInfo& addOnColumnInfo, os::ErrorPtr* error);
  bool ensureTableWithName(const std::string& name, const APMColumnInfo& elementaryColumnInfo,
                           const APMColumnInfo& addOnColumnInfo,
                           const APMModifyColumnInfo& modifyColumnInfo, os::ErrorPtr* error);
  bool ensureSchemaOfTableWithName(const std::string& name,
                                   const APMColumnInfo& elementaryColumnInfo,
                                   const APMColumnInfo& addOnColumnInfo, os::ErrorPtr* error);
  bool ensureTableWithName(const std::string& name, const std::string& createSQL,
                           const std::vector<std::string>& requiredColumnNames,
                           const APMAddOnColumns& addOnColumns, os::ErrorPtr* error);
  bool dropTableWithName(const std::string& name, os::ErrorPtr* error);
  bool renameTable(const std::string& name, const std::string& toName, os::ErrorPtr* error);
  bool copyContentsFromTable(const std::string& fromTable, const std::string& toTable,
                             os::ErrorPtr* error);
  std::optional<bool> validateTableWithName(const std::string& name,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const APMAddOnColumns& addOnColumns,
                                            os::ErrorPtr* error);
  std::optional<bool> tableExists(const std::string& name, os::ErrorPtr* error);
  std::optional<int64_t> rowCountForTableWithName(const std::string& name, os::ErrorPtr* error);
  std::optional<int64_t> rowCountForTableWithName(const std::string& name,
                                                  const std::string& columnName,
                                                  const os::Value& columnValue,
                                                  os::ErrorPtr* error);
  // Nothing on a failed read (with the error).
  std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& name,
                                                                  os::ErrorPtr* error);
  std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(
      const std::string& name, os::ErrorPtr* error);

  bool upsertRecord(const APMSqliteRecord& record, const std::string& tableName,
                    os::ErrorPtr* error);
  bool updateRecord(const APMSqliteRecord& record, const std::string& tableName,
                    const std::string& columnName, const os::Value& columnValue,
                    os::ErrorPtr* error);
  bool updateAllRecordsInTableWithName(const std::string& tableName, const std::string& columnName,
                                       const os::Value& columnValue, os::ErrorPtr* error);
  bool increaseColumn(const std::string& column, int64_t byValue, const std::string& table,
                      const std::string& condition, const os::Array& parameterValues,
                      os::ErrorPtr* error);
  bool deleteRecordFromTableWithName(const std::string& tableName, const std::string& columnName,
                                     const os::Value& columnValue, os::ErrorPtr* error);
  std::optional<int64_t> deleteRecordsFromTableWithName(const std::string& tableName,
                                                        const std::string& condition,
                                                        const os::Array& parameterValues,
                                                        os::ErrorPtr* error);
  bool deleteAllRecordsFromTableWithName(const std::string& tableName, os::ErrorPtr* error);

  // The filter gets the number of records kept so far and the record; false
  // ends the read at once (the record is not kept).
  using RecordFilter = std::function<bool(size_t index, const APMSqliteRecord& record)>;
  std::optional<std::vector<APMSqliteRecord>> recordsForQuery(const std::string& query,
                                                              const os::Array& parameterValues,
                                                              os::ErrorPtr* error);
  std::optional<std::vector<APMSqliteRecord>> recordsForQuery(const std::string& query,
                                                              const os::Array& parameterValues,
                                                              os::ErrorPtr* error,
                                                              const RecordFilter& withFilter);
  // The first column of the first row; nothing without an error for NULL.
  std::optional<os::Value> numberForQuery(const std::string& query,
                                          const os::Array& parameterValues, os::ErrorPtr* error);

  // The number of rows of `tableName`, counted on the first call and from
  // then on followed through every row this connection inserts or deletes,
  // so that later calls cost the same however large the table is. Counted
  // again after what cannot be followed: a rollback, a failed statement, a
  // commit by another connection, a table emptied at once, any statement run
  // through executeSQL (schema changes), reopening. For tables whose rows are
  // never replaced on a uniqueness conflict (their deletions are not seen),
  // or whose owner calls forgetRowCount after such a replacement.
  std::optional<int64_t> trackedRowCount(const std::string& tableName, os::ErrorPtr* error);
  // The tracked row count of `tableName` when it is known for sure (after
  // checking for another connection's commit); nothing when it would have
  // to be counted (the table is never read here).
  std::optional<int64_t> knownRowCount(const std::string& tableName);
  // The tracked row count of `tableName` as this connection last knew it,
  // without checking for another connection's commit since.
  std::optional<int64_t> lastKnownRowCount(const std::string& tableName) const;
  // Makes the tracked count of `tableName` (and what its observer knows) be
  // learnt again: for a change the hooks do not report, such as a row
  // replaced on a uniqueness conflict.
  void forgetRowCount(const std::string& tableName);

  // Hears of the rows of one table as this connection changes them, so that
  // an owner can keep what it knows of the table current without reading it
  // again. For tables whose rows are never replaced on a uniqueness conflict
  // (such deletions are not reported).
  class RowObserver {
   public:
    virtual ~RowObserver() = default;
    // A row inserted: with its record when it came through upsertRecord,
    // null when it came another way.
    virtual void rowInserted(int64_t rowID, const APMSqliteRecord* record) = 0;
    virtual void rowUpdated(int64_t rowID) = 0;
    virtual void rowDeleted(int64_t rowID) = 0;
    // What was learnt of the table can no longer be trusted: on every
    // occasion the tracked row counts are counted again (a rollback, a
    // failed statement, a table emptied at once, executeSQL, closing, and
    // another connection's commit as seen by forgetIfChangedElsewhere()).
    virtual void forget() = 0;
  };
  // One observer per table; null removes it. The store keeps it until then.
  void setRowObserver(const std::string& tableName, std::shared_ptr<RowObserver> observer);
  // Tells the observers (and the tracked row counts) to forget when another
  // connection has committed since they last learnt of the file. Call it
  // before trusting what an observer knows.
  void forgetIfChangedElsewhere();

  // One exclusive transaction: committed when the block answers true, rolled
  // back when it answers false or throws (the exception goes on).
  bool performTransaction(const std::function<bool()>& block);
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();
  // Runs the block's reads in one read transaction (deferred: it writes
  // nothing and takes no write lock), so that they share one lock of the file
  // and see one state of it. Inside an open transaction the block just runs.
  void performReadTransaction(const std::function<void()>& block);

  sqlite3_stmt* statementForQuery(const std::string& query, os::ErrorPtr* error);
  sqlite3_stmt* statementForQuery(const std::string& query, const os::Array& parameterValues,
                                  os::ErrorPtr* error);
  void cleanUpStatement(sqlite3_stmt* statement, const std::string& query);
  sqlite3_stmt* prepareSQL(const std::string& sql, os::ErrorPtr* error);
  bool executeSQL(const std::string& sql, os::ErrorPtr* error);
  bool executeSQLStatement(sqlite3_stmt* statement, os::ErrorPtr* error);

  bool openAndValidateDatabase(os::ErrorPtr* error);
  bool validateDatabaseWithError(os::ErrorPtr* error);
  void closeDatabase();
  void finalizeAndClearStatements();

  static std::optional<os::Value> valueAtColumn(int column, sqlite3_stmt* statement);
  bool bindValues(const os::Array& values, sqlite3_stmt* statement, os::ErrorPtr* error);

  std::optional<std::string> lastErrorMessage() const;
  std::optional<std::string> errorDescriptionForDatabaseOperation(std::string_view operation) const;
  std::string monitorContextForDatabaseOperation(std::string_view operation) const;
  void setDatabaseError(os::ErrorPtr* error, std::string_view operation);

  // The primary SQLite result code of the last failure reported with code 3
  // (0 before any); lets the owner tell a passing fault (busy, locked, full
  // disk, out of memory) from one that will come back.
  int lastFailureResultCode() const { return lastFailureResultCode_; }
  static bool isTransientResultCode(int resultCode);
  // Whether a result code tells of the file itself (it cannot be opened,
  // read or written) rather than of its contents: such a file is kept.
  static bool isFileFaultResultCode(int resultCode);
  // How many statements (transaction statements included) have failed so far
  // because another connection held the file (SQLITE_BUSY or SQLITE_LOCKED).
  // An owner compares it before and after an operation to tell a write or a
  // read that met the file in use, and may be done later, from one that
  // failed for good.
  uint64_t lockFailureCount() const { return lockFailureCount_; }
  static bool isLockResultCode(int resultCode);
  // How many statements (transaction statements included) have failed so
  // far because the file took no write for a while: held by another
  // connection, or refused by its disk (read-only, full, a quota or a size
  // limit, an I/O fault, the file not to be opened or replaced by something
  // not its own). An open file that stops taking writes may take them again
  // in the same run, unlike a damaged one (SQLITE_CORRUPT, SQLITE_NOTADB),
  // which is never counted. An owner compares it before and after an
  // operation, as lockFailureCount().
  uint64_t passingFailureCount() const { return passingFailureCount_; }
  static bool isPassingWriteFaultResultCode(int resultCode);
  // Why the last failure happened, for a person: SQLite's text for a lock;
  // otherwise what the path shows now (the file's place taken by something
  // not its own, a folder read-only or out of reach), else the system's
  // reason (strerror), else SQLite's text. Empty before any failure.
  std::string lastFailureReason() const;
  // One write that changes nothing the store keeps (the header's user
  // version written as it is, in an exclusive transaction): whether the
  // file takes writes now (its journal made and written, the page written
  // back). A failure is noted like any other and rolled back; nothing is
  // logged.
  bool takesWrites();
  // How many times SQLite's file layer refused the store a file that is not
  // its own (a link, a FIFO, a file with more links, ... at its journal,
  // write-ahead log or index, or at the database's path once it no longer
  // names the file opened). Such a statement fails with SQLITE_CANTOPEN (a
  // side file) or SQLITE_IOERR (the database), and the entry is named in
  // one line on the console, once for each entry and what it is.
  uint64_t refusedFileCount() const { return refusedFileCount_; }
  // SQLite's text for a result code ("database is locked").
  static std::string resultCodeText(int resultCode);
  // The failure of the last open or check, as initWithDatabasePath() reports
  // it: transient unless the file was found damaged, SQLite's result code
  // will come back, or the path shows a lasting cause (see
  // lastingCauseOfOpenFailure(); the reason is then its text and the part
  // of the path it concerns). A fault before SQLite was reached passes only
  // when the system's reason does (a folder that cannot be made for want
  // of space, say); one without a reason does not.
  APMStoreOpenFailure openFailure(const os::ErrorPtr& error) const;
  // Why a database at `path` that could not be opened (or whose folder
  // could not be made) never will be in this run, or nothing when the path
  // shows no such cause: a path longer than SQLite takes for the file and
  // its journal, or than the system takes (ENAMETOOLONG); a part of it
  // that is not a folder (ENOTDIR) or a loop of links (ELOOP); a folder on
  // the way that cannot be searched, the last one written, or the file read
  // and written (EACCES, or EROFS on a read-only mount);
  // a folder that is not there (ENOENT) only when `systemError`, what the
  // failed open met, is ENOENT too. Each cause is seen on the path as it is
  // now; a lock, an I/O fault, a full disk or too many open files are never
  // among them.
  static std::optional<APMStoreLastingCause> lastingCauseOfOpenFailure(const std::string& path,
                                                                       int systemError);
  // Whether the last failed open or check met a damaged file.
  bool lastOpenFoundDamage() const { return lastOpenFoundDamage_; }
  // The system's error number of a read of the store's files that failed
  // since the store last opened them (an I/O error, no memory), 0 when none
  // did: what was found then (a statement's SQLITE_CORRUPT, a check's
  // findings) may be no more than a page that could not be read, and is
  // never taken for damage.
  int readErrorSinceOpen() const;

  explicit APMSqliteStore(std::string databasePath);

 private:
  bool canUpdate(const std::string& tableName, const std::string& columnName,
                 const os::Value& columnValue, os::ErrorPtr* error) const;
  // The kept insert statement for the record's table and column set.
  sqlite3_stmt* upsertStatementForRecord(const APMSqliteRecord& record,
                                         const std::string& tableName, os::ErrorPtr* error);
  // Binds the record's values in column order without copying them: the
  // record must live until the statement has run.
  bool bindRecordValues(const APMSqliteRecord& record, sqlite3_stmt* statement,
                        os::ErrorPtr* error);
  sqlite3_stmt* updateStatementForRecord(const APMSqliteRecord& record,
                                         const std::string& tableName,
                                         const std::string& columnName,
                                         const os::Value& columnValue, os::Array& values,
                                         os::ErrorPtr* error);
  void noteFailure(int resultCode);
  // openAndValidateDatabase() before a failed read is told from damage.
  bool openAndCheckDatabase(os::ErrorPtr* error);
  // The database and its side files as SQLite will meet them: false (with
  // the lasting cause) when the database is not a file of the store's own
  // or cannot be looked at; a side file that is not its own is moved aside,
  // said in one line on the console.
  bool checkOwnFiles(os::ErrorPtr* error);
  // Why the just opened `handle` could never be written (SQLite's quiet
  // read-only open, a folder where no journal can be made), or nothing.
  std::optional<APMStoreLastingCause> unwritableCause(sqlite3* handle) const;
  // A file SQLite's file layer refused: counted, and named in one line.
  void sayRefusedFile(const os::sqlite::Refusal& refused);
  void installRowHooks();
  void forgetRowCounts();
  std::optional<int64_t> dataVersion();
  static void onRowChange(void* self, int operation, const char* database, const char* table,
                          int64_t rowID);
  static void onRollback(void* self);

  std::string databasePath_;
  sqlite3* sqliteHandle_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statementCache_;
  // A kept insert (no key column) or update statement, found again by its
  // table, key column and column set.
  struct UpsertStatement {
    std::string table;
    std::vector<std::string> columns;
    sqlite3_stmt* statement;
    std::string keyColumn;
  };
  std::vector<UpsertStatement> upsertStatements_;
  std::vector<UpsertStatement> updateStatements_;
  // Tracked tables' row counts (nullopt: to be counted again) and the data
  // version of the file when they were counted.
  std::map<std::string, std::optional<int64_t>, std::less<>> rowCounts_;
  int64_t rowCountsDataVersion_ = -1;
  std::vector<std::pair<std::string, std::shared_ptr<RowObserver>>> rowObservers_;
  // The record and table of the upsert being stepped, for its observer.
  const APMSqliteRecord* upsertingRecord_ = nullptr;
  const std::string* upsertingTable_ = nullptr;
  int lastFailureResultCode_ = 0;
  // The same failure's extended code and the system's error number (0 when
  // SQLite gives none).
  int lastFailureExtendedCode_ = 0;
  int lastFailureSystemError_ = 0;
  uint64_t lockFailureCount_ = 0;
  uint64_t passingFailureCount_ = 0;
  bool lastOpenFoundDamage_ = false;
  // How many reads of the database's files had failed in this process as
  // the last open began (see os::sqlite::failedReadsOf()).
  unsigned long failedReadsAtOpen_ = 0;
  // The system's error number of a read that failed during the last open or
  // check, which then found no damage (0 when none failed).
  int openReadError_ = 0;
  // The file the last open reached at the database's name (nothing when it
  // reached none): the one a delete after it removes, and no other.
  std::optional<os::sqlite::FileIdentity> openedFile_;
  std::optional<APMStoreLastingCause> lastingCause_;
  uint64_t refusedFileCount_ = 0;
  std::set<std::string> refusedFilesSaid_;
};
