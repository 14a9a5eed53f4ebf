// What every part of the connection stands on: each SQLite failure turned
// into an engine error (and noted), and forgetting the row counts a failure
// or a change of tables makes unknown.
#include "measurement/store/APMSqliteStore.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStoreInternal.h"
#include "os/foundation/FileManager.h"

using apm_sqlite_store::parentFolder;
using apm_sqlite_store::storeMonitor;

void APMSqliteStore::forgetRowCounts() {
  for (auto& [table, count] : rowCounts_) count.reset();
  for (auto& [table, observer] : rowObservers_) observer->forget();
}

void APMSqliteStore::noteFailure(int resultCode) {
  lastFailureResultCode_ = resultCode & 0xff;
  if (isLockResultCode(resultCode)) ++lockFailureCount_;
  // A failed statement undoes its own changes without telling the hooks.
  forgetRowCounts();
}

bool APMSqliteStore::isFileFaultResultCode(int resultCode) {
  switch (resultCode & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

bool APMSqliteStore::isLockResultCode(int resultCode) {
  return (resultCode & 0xff) == SQLITE_BUSY || (resultCode & 0xff) == SQLITE_LOCKED;
}

bool APMSqliteStore::isTransientResultCode(int resultCode) {
  // What passes by itself: another connection's hold, a full disk, memory.
  // A file SQLite cannot open, may not write or cannot read back (an I/O
  // fault, a read-only file) stays so for the run.
  switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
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
