// The connection: opening with an integrity check (and recreating a damaged
// file), closing and deleting the file, and every SQLite failure turned into
// an engine error.
#include "measurement/store/APMSqliteStore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMSqliteStoreInternal.h"
#include "os/foundation/FileManager.h"

using apm_sqlite_store::storeMonitor;

namespace {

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

bool isDamageResultCode(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}  // namespace

APMSqliteStore::APMSqliteStore(std::string databasePath) : databasePath_(std::move(databasePath)) {}

APMSqliteStore::~APMSqliteStore() {
  closeDatabase();
}

std::shared_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(
    const std::string& databasePath, APMStoreOpenFailure* failure) {
  if (databasePath.empty()) {
    storeMonitor().logWithLevel(4, 34000, "Received empty database path on init");
    if (failure) *failure = {false, "no database path"};
    return nullptr;
  }
  auto store = std::make_shared<APMSqliteStore>(databasePath);
  os::ErrorPtr error;
  if (store->openAndValidateDatabase(&error)) return store;
  // Only a damaged file is given up; a file that could not be opened or read
  // for another reason still holds events that a later start can send.
  if (!store->lastOpenFoundDamage_) {
    storeMonitor().logWithLevel(1, 34023, "Failed to open database file. File kept. Error", error);
    if (failure) *failure = store->openFailure(error);
    return nullptr;
  }
  if (!store->closeAndDeleteDatabase()) {
    storeMonitor().logWithLevel(1, 34001, "Failed to delete existing database file. Error", error);
    if (failure) *failure = {false, "the damaged file cannot be deleted"};
    return nullptr;
  }
  os::ErrorPtr secondError;
  if (!store->openAndValidateDatabase(&secondError)) {
    storeMonitor().logWithLevel(1, 34002, "Failed to recreate database file. Error", secondError);
    if (failure) *failure = store->openFailure(secondError);
    return nullptr;
  }
  return store;
}

APMStoreOpenFailure APMSqliteStore::openFailure(const os::ErrorPtr& error) const {
  APMStoreOpenFailure failure;
  failure.transient = !lastOpenFoundDamage_ && (lastFailureResultCode_ == 0 ||
                                                isTransientResultCode(lastFailureResultCode_));
  if (lastFailureResultCode_ != 0) {
    failure.reason = resultCodeText(lastFailureResultCode_);
  } else if (error) {
    failure.reason = error->localizedDescription();
  }
  return failure;
}

bool APMSqliteStore::openAndValidateDatabase(os::ErrorPtr* error) {
  lastOpenFoundDamage_ = false;
  lastFailureResultCode_ = 0;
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

// ---- Errors ----

void APMSqliteStore::noteFailure(int resultCode) {
  lastFailureResultCode_ = resultCode & 0xff;
  // A failed statement undoes its own changes without telling the hooks.
  forgetRowCounts();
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

std::string APMSqliteStore::resultCodeText(int resultCode) {
  return sqlite3_errstr(resultCode);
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
