#include "Analytics/Library/ZORSqlStore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStoreFiles.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/OwnFile.h"
#include "os/sqlite/OwnFilesVfs.h"

namespace {

// The immutable flag of the store's own file (a regular file with one link,
// reached without following a link) is cleared; nothing else is touched. A
// file system without flags has no immutable files. Answers false, with
// the reason, when the file cannot be opened or the flag not cleared.
bool clearImmutableOfOwnFile(const std::string& path, std::string* reason) {
  auto file = os::OwnFile::open(path, os::OwnFile::Access::Read);
  if (!file.isHere()) {
    *reason = file.error() ? file.reason() : std::string("cannot be opened");
    return false;
  }
  int flags = 0;
  if (ioctl(file->fd(), FS_IOC_GETFLAGS, &flags) != 0) return true;
  if ((flags & FS_IMMUTABLE_FL) == 0) return true;
  flags &= ~FS_IMMUTABLE_FL;
  if (ioctl(file->fd(), FS_IOC_SETFLAGS, &flags) != 0) {
    *reason = std::string("its immutable flag cannot be cleared: ") + strerror(errno);
    return false;
  }
  return true;
}

// Whether anything stands at the database's name (a link not followed),
// looked at in its folder held open; failed when the look itself failed
// (an I/O error, no memory), which tells nothing of what is there.
os::Found<bool> databaseIsThere(const std::string& path) {
  std::string name;
  auto folder = os::HeldFolder::openHolding(path, &name);
  if (folder.hasFailed()) return folder.as<bool>();
  // No folder of our own there: no database there either.
  if (!folder.isHere()) return os::Found<bool>::here(false);
  auto kind = folder->kindOf(name);
  if (kind.hasFailed()) return kind.as<bool>();
  return os::Found<bool>::here(kind.isHere());
}

bool isDamage(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}  // namespace

ZORSqlStore& ZORSqlStore::sharedInstance() {
  static ZORSqlStore* store = new ZORSqlStore(kZORPropertiesDatabaseName);
  return *store;
}

std::string ZORSqlStore::databaseDirectoryPath() {
  return os::Container::library();
}

ZORSqlStore::ZORSqlStore(std::string databaseName)
    : databaseName_(std::move(databaseName)),
      databasePath_(os::FileManager::join(databaseDirectoryPath(), databaseName_)) {}

ZORSqlStore::~ZORSqlStore() {
  closeDatabase();
}

std::optional<std::string> ZORSqlStore::errorMessage() const {
  if (!database_) return std::nullopt;
  return std::string(sqlite3_errmsg(database_));
}

bool ZORSqlStore::ensureOpenDatabase() {
  if (database_) {
    auto there = databaseIsThere(databasePath_);
    if (there.hasFailed()) {
      // Whether the file is still there cannot be told now: the store open
      // is kept as it is, and nothing is made anew.
      sayOnce("The store " + databasePath_ + " cannot be looked at (" + there.reason() +
              "); it is kept open as it is");
      return true;
    }
    if (*there) return true;
    closeDatabase();
    return openAndValidateDatabase();
  }
  if (openAndValidateDatabase()) return true;
  closeDatabase();
  // Only a damaged file is given up; a busy, locked or unreadable one keeps
  // its hit numbers for a later try.
  if (!lastFailureWasDamage_) return false;
  if (!closeAndDeleteDatabase()) return false;
  return openAndValidateDatabase();
}

void ZORSqlStore::sayOnce(const std::string& line) {
  if (said_.insert(line).second) ZOR_ERROR(line);
}

bool ZORSqlStore::checkOwnFiles() {
  // A side file moved aside is news each time; the store's own refusal is
  // said once.
  return ZORCheckStoreFiles(databasePath_, [this](const std::string& line) {
    if (line.find("moved aside to") != std::string::npos) {
      ZOR_ERROR(line);
    } else {
      sayOnce(line);
    }
  });
}

bool ZORSqlStore::openAndValidateDatabase() {
  const unsigned long readsBefore = os::sqlite::failedReadsOf(databasePath_).count;
  if (openAndCheckDatabase()) return true;
  // Damage is only what was found in bytes that were read: a quick check
  // reports a page it could not read as a finding. With a read failed
  // meanwhile the file is kept as it is, for a later try, said with the
  // system's reason.
  const os::sqlite::FailedReads reads = os::sqlite::failedReadsOf(databasePath_);
  if (reads.count != readsBefore) {
    lastFailureWasDamage_ = false;
    sayOnce("The store " + databasePath_ + " cannot be read (" + strerror(reads.lastError) +
            "); it is kept as it is, and the tracker runs without it until it can be");
  }
  return false;
}

bool ZORSqlStore::openAndCheckDatabase() {
  lastFailureWasDamage_ = false;
  openedFile_.reset();
  if (!checkOwnFiles()) return false;
  const std::string& shown = databasePath_;
  auto there = databaseIsThere(databasePath_);
  if (there.hasFailed()) {
    // What stands there cannot be told now: nothing is opened or made over
    // it, and the store is tried again later.
    sayOnce("The store " + shown + " cannot be opened (" + there.reason() +
            "); the tracker runs without it");
    return false;
  }
  if (*there) {
    std::string reason;
    if (!clearImmutableOfOwnFile(databasePath_, &reason)) {
      sayOnce("The store " + shown + " cannot be opened (" + reason +
              "); the tracker runs without it");
      return false;
    }
  }
  os::OwnFolder::makeInContainer(databaseDirectoryPath());
  // Through the file layer that opens only the store's own files: SQLite
  // opens its side files by name long after the check above.
  int rc = os::sqlite::openOwnDatabase(
      databasePath_, &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  openedFile_ = os::sqlite::databaseFileOf(database_);
  if (rc == SQLITE_OK) {
    os::sqlite::setRefusalHandler(database_, [this](const os::sqlite::Refusal& refused) {
      sayOnce(ZORRefusedFileLine(databasePath_, refused.path, refused.kind));
    });
  }
  if (rc != SQLITE_OK) {
    ZOR_ERROR("Failed to open database");
    lastFailureWasDamage_ = isDamage(rc);
    closeDatabase();
    return false;
  }
  // SQLite opens a file it may not write read-only without a word: every
  // hit number written would then be lost.
  if (sqlite3_db_readonly(database_, "main") == 1) {
    // The system's reason when the file itself may not be written (looked
    // at in its folder held open), else the mount's.
    int why = EROFS;
    std::string name;
    if (auto folder = os::HeldFolder::openHolding(databasePath_, &name);
        folder.isHere() && !folder->canAccess(name, W_OK))
      why = errno;
    sayOnce("The store " + shown + " cannot be written (" + strerror(why) +
            "); the tracker runs without it");
    closeDatabase();
    return false;
  }
  sqlite3_stmt* check = prepareSql("PRAGMA quick_check");
  if (!check) {
    ZOR_ERROR("Failed to construct 'quick check' sql statement");
    lastFailureWasDamage_ = isDamage(sqlite3_errcode(database_));
    closeDatabase();
    return false;
  }
  rc = sqlite3_step(check);
  bool ok = rc == SQLITE_ROW && sqlite3_column_count(check) == 1 && sqlite3_column_text(check, 0) &&
            strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
  // A row that is not "ok" is a failed check; a step that cannot run says
  // nothing about the file unless SQLite calls it damaged.
  lastFailureWasDamage_ = !ok && (rc == SQLITE_ROW || isDamage(rc));
  sqlite3_finalize(check);
  if (!ok) {
    closeDatabase();
    return false;
  }
  // Each hit number is one small write: a write-ahead log keeps it cheap and
  // still survives the process being killed at any moment.
  sqlite3_exec(database_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(database_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  os::NotificationCenter::defaultCenter().post(kZORSqlStoreDidOpenDatabaseNotification, this);
  return database_ != nullptr;
}

std::optional<std::string> ZORSqlStore::closeDatabase() {
  finalizeAndClearStatements();
  if (!database_) return std::nullopt;
  std::optional<std::string> failure;
  if (sqlite3_close(database_) != SQLITE_OK) {
    failure = sqlite3_errmsg(database_);
    ZOR_ERROR("Failed to close database: " + *failure);
    sqlite3_close_v2(database_);
  }
  database_ = nullptr;
  return failure;
}

bool ZORSqlStore::closeAndDeleteDatabase() {
  closeDatabase();
  // Only the store's own file is removed, with its own side files.
  return ZORRemoveStoreFiles(
      databasePath_, true, [](const std::string& line) { ZOR_ERROR(line); }, openedFile_);
}

sqlite3_stmt* ZORSqlStore::statementForQuery(const std::string& sql) {
  if (auto it = statementCache_.find(sql); it != statementCache_.end()) return it->second;
  if (!ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return nullptr;
  }
  sqlite3_stmt* statement = prepareSql(sql);
  if (statement) statementCache_[sql] = statement;
  return statement;
}

void ZORSqlStore::setStatement(sqlite3_stmt* statement, const std::string& sql) {
  if (sql.empty()) return;
  if (!statement) {
    removeStatementForQuery(sql);
    return;
  }
  auto it = statementCache_.find(sql);
  if (it != statementCache_.end() && it->second != statement) sqlite3_finalize(it->second);
  statementCache_[sql] = statement;
}

void ZORSqlStore::removeStatementForQuery(const std::string& sql) {
  auto it = statementCache_.find(sql);
  if (it == statementCache_.end()) return;
  sqlite3_finalize(it->second);
  statementCache_.erase(it);
}

void ZORSqlStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
}

sqlite3_stmt* ZORSqlStore::prepareSql(const std::string& sql) {
  if (!database_) return nullptr;
  if (sql.empty()) {
    ZOR_ERROR("Received empty sql string");
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ZOR_ERROR("Failed to prepare sql statement: " + std::string(sqlite3_errmsg(database_)));
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

int ZORSqlStore::executeSql(const std::string& sql) {
  if (!ensureOpenDatabase()) return SQLITE_ERROR;
  if (sql.empty()) {
    ZOR_ERROR("Received empty sql string");
    return SQLITE_OK;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ZOR_ERROR("Failed to construct sql statement: " + std::string(sqlite3_errmsg(database_)));
    sqlite3_finalize(statement);
    return SQLITE_ERROR;
  }
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return rc;
}

bool ZORSqlStore::tableExists(const std::string& tableName) {
  if (tableName.empty()) return false;
  if (!ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return false;
  }
  sqlite3_stmt* s =
      statementForQuery("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  if (!s) {
    ZOR_ERROR("Failed to construct 'table exists' sql statement");
    return false;
  }
  if (sqlite3_bind_text(s, 1, tableName.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
    ZOR_ERROR("Failed to bind 'tableName' parameter");
    sqlite3_reset(s);
    return false;
  }
  bool exists = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_reset(s);
  return exists;
}

bool ZORSqlStore::dropTableWithName(const std::string& tableName) {
  if (tableName.empty()) {
    ZOR_ERROR("Received empty table name");
    return false;
  }
  if (!ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return false;
  }
  if (!tableExists(tableName)) return true;
  const std::string sql = "DROP TABLE " + tableName;
  sqlite3_stmt* s = statementForQuery(sql);
  if (!s) {
    ZOR_ERROR("Failed to construct 'drop table' sql statement");
    return false;
  }
  bool done = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_reset(s);
  // A dropped table's statements no longer prepare against it.
  removeStatementForQuery(sql);
  finalizeAndClearStatements();
  return done;
}

int ZORSqlStore::rowCountForTableWithName(const std::string& tableName) {
  if (tableName.empty()) {
    ZOR_ERROR("Received empty table name");
    return 0;
  }
  if (!ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return 0;
  }
  if (!tableExists(tableName)) {
    ZOR_ERROR("Table does not exist: " + tableName);
    return 0;
  }
  sqlite3_stmt* s = statementForQuery("SELECT count(*) from " + tableName + ";");
  if (!s) {
    ZOR_ERROR("Failed to construct 'count' sql statement");
    return 0;
  }
  int count = 0;
  if (sqlite3_step(s) == SQLITE_ROW) {
    count = sqlite3_column_int(s, 0);
  } else {
    ZOR_ERROR("Failed to count rows from database: " + errorMessage().value_or(""));
  }
  sqlite3_reset(s);
  return count;
}
