// The connection's life: made, opened with an integrity check (and a
// damaged file recreated), closed, and its file deleted.
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// The longest name SQLite's pager gives its file: the rollback journal's,
// the database's path and "-journal".
constexpr size_t kJournalSuffixLength = 8;

// The POSIX error number an error of the file manager carries (0 for none).
int posixErrorOf(const os::ErrorPtr& error) {
  if (!error) return 0;
  auto found = error->userInfo.find(os::kPOSIXErrorCodeKey);
  if (found == error->userInfo.end() || !found->second.isInteger()) return 0;
  return static_cast<int>(found->second.asInt64());
}

APMStoreLastingCause causeAt(int error, const std::string& part) {
  return {error, std::strerror(error), part};
}

}  // namespace

std::optional<APMStoreLastingCause> APMSqliteStore::lastingCauseOfOpenFailure(
    const std::string& path, int systemError) {
  // SQLite refuses a path whose journal's name would pass its limit, before
  // it asks the system anything.
  size_t fullLength = path.size();
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) fullLength += std::strlen(cwd) + 1;
  }
  if (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs != nullptr) {
    const size_t limit = static_cast<size_t>(vfs->mxPathname) - kJournalSuffixLength;
    if (fullLength > limit) {
      APMStoreLastingCause cause = causeAt(ENAMETOOLONG, "");
      cause.reason += ": the path has " + std::to_string(fullLength) +
                      " bytes, SQLite takes at most " + std::to_string(limit);
      return cause;
    }
  }
  if (path.size() >= PATH_MAX) return causeAt(ENAMETOOLONG, "");
  // The path as it is now, part by part: each folder on the way must be a
  // folder that can be searched, the last one written, and the file (when
  // there) read and written.
  const std::string folder = parentFolder(path);
  std::string sofar;
  size_t at = 0;
  while (at <= folder.size()) {
    size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(at, end - at);
    const std::string before = sofar.empty() ? (folder[0] == '/' ? "/" : ".") : sofar;
    sofar = folder.substr(0, end);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name.size() > NAME_MAX) return causeAt(ENAMETOOLONG, sofar);
    struct stat info {};
    if (::stat(sofar.c_str(), &info) != 0) {
      const int error = errno;
      if (error == ENOENT) {
        // A folder that cannot be made, or one that is gone: gone only
        // when that is what the open met too.
        if (::access(before.c_str(), W_OK | X_OK) != 0 && errno == EACCES) {
          return causeAt(EACCES, before);
        }
        if (systemError == ENOENT) return causeAt(ENOENT, sofar);
        return std::nullopt;
      }
      if (error == EACCES) return causeAt(EACCES, before);
      if (error == ENOTDIR || error == ENAMETOOLONG) return causeAt(error, sofar);
      return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return causeAt(ENOTDIR, sofar);
    if (::access(sofar.c_str(), X_OK) != 0 && errno == EACCES) return causeAt(EACCES, sofar);
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES) {
    return causeAt(EACCES, folder);
  }
  if (::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) return causeAt(EACCES, path);
  return std::nullopt;
}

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
  if (lastingCause_) {
    failure.transient = false;
    failure.reason = lastingCause_->reason;
    if (!lastingCause_->part.empty()) {
      failure.reason += ": " + lastingCause_->part;
    }
    return failure;
  }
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
  lastingCause_.reset();
  if (os::FileManager::exists(databasePath_)) {
    if (!clearImmutableMark(databasePath_, error)) {
      lastingCause_ = lastingCauseOfOpenFailure(databasePath_, 0);
      return false;
    }
  } else if (!os::FileManager::createDirectories(parentFolder(databasePath_), error)) {
    lastingCause_ =
        lastingCauseOfOpenFailure(databasePath_, posixErrorOf(error ? *error : nullptr));
    return false;
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(databasePath_.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqliteHandle_ = handle;
  if (rc != SQLITE_OK) {
    // SQLite says only that it cannot open the file; the path tells
    // whether that lasts.
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      lastingCause_ = lastingCauseOfOpenFailure(
          databasePath_, handle != nullptr ? sqlite3_system_errno(handle) : 0);
    }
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
