// The connection's life: made, opened with an integrity check (and a
// damaged file recreated), closed, and its file deleted.
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"
#include "os/foundation/FileManager.h"

using apm_sqlite_store::parentFolder;
using apm_sqlite_store::storeMonitor;

namespace {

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
