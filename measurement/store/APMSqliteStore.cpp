// What every part of the connection stands on: each SQLite failure turned
// into an engine error (and noted), and forgetting the row counts a failure
// or a change of tables makes unknown.
#include "measurement/store/APMSqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStoreInternal.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/sqlite/OwnFilesVfs.h"

using apm_sqlite_store::parentFolder;
using apm_sqlite_store::storeMonitor;

namespace {

// How close to the limit on a file's size the store must be for a failed
// write to have met it: a transaction grows the file by a few pages.
constexpr uint64_t kSizeLimitMargin = 64 * 1024;

// The store's folder, so what is looked at below is the entry of that very
// folder: while the store is open, the one SQLite's file layer holds for it
// since the open (never walked to again); else held now, entered without
// following a link.
std::shared_ptr<const os::HeldFolder> heldFolderOf(sqlite3* handle,
                                                   const std::string& databasePath) {
  if (auto held = os::sqlite::heldFolderOf(handle)) return held;
  auto held = os::HeldFolder::open(parentFolder(databasePath));
  if (!held.isHere()) return nullptr;
  return std::make_shared<const os::HeldFolder>(std::move(*held));
}

std::string nameOf(const std::string& databasePath) {
  const auto slash = databasePath.find_last_of('/');
  return slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
}

// What the system answers a new file in the folder that takes one page now:
// 0 when it is taken. SQLite's word on a journal it could not make is no
// help: it tries once more to open it for reading, and reports what that
// met (the journal is not there). The file is made under a fresh name of
// its own and goes again at once, and only while that name still gives it.
int refusalOfNewFileIn(const os::HeldFolder& folder) {
  const std::string name = ".apm-room-" + os::ProcessInfo::globallyUniqueString();
  os::ErrorPtr error;
  auto file = folder.createFile(name, &error);
  if (!file) {
    const int code = os::posixCode(error);
    return code != 0 ? code : EIO;
  }
  static const char page[4096] = {};
  os::ErrorPtr writeError;
  int refusal = 0;
  if (!file->write(page, sizeof page, &writeError)) {
    refusal = os::posixCode(writeError);
    if (refusal == 0) refusal = ENOSPC;
  }
  // Removed only while its name is still the file made here.
  struct stat made {};
  if (::fstat(file->fd(), &made) == 0) {
    folder.removeMadeFile(name, made, os::NotOursThere::Leave);
  }
  return refusal;
}

// Whether the process may write `st` (the store's file or its folder), as
// its permissions and the file system's mount say.
bool writableByUs(const struct stat& st, bool readOnlyMount) {
  if (readOnlyMount) return false;
  const uid_t uid = ::geteuid();
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  bool inGroup = st.st_gid == ::getegid();
  if (!inGroup) {
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count && !inGroup; ++i) inGroup = groups[i] == st.st_gid;
  }
  return (st.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) != 0;
}

}  // namespace

void APMSqliteStore::forgetRowCounts() {
  for (auto& [table, count] : rowCounts_) count.reset();
  for (auto& [table, observer] : rowObservers_) observer->forget();
}

void APMSqliteStore::noteFailure(int resultCode) {
  lastFailureResultCode_ = resultCode & 0xff;
  lastFailureExtendedCode_ =
      sqliteHandle_ != nullptr ? sqlite3_extended_errcode(sqliteHandle_) : resultCode;
  if ((lastFailureExtendedCode_ & 0xff) != lastFailureResultCode_) {
    lastFailureExtendedCode_ = lastFailureResultCode_;
  }
  // SQLite keeps the system's error number only for a file it could not
  // open, read or write; a full disk is its own reason.
  lastFailureSystemError_ = 0;
  if (lastFailureResultCode_ == SQLITE_FULL) {
    lastFailureSystemError_ = ENOSPC;
  } else if ((lastFailureResultCode_ == SQLITE_IOERR ||
              lastFailureResultCode_ == SQLITE_CANTOPEN) &&
             sqliteHandle_ != nullptr) {
    lastFailureSystemError_ = sqlite3_system_errno(sqliteHandle_);
  }
  if (isLockResultCode(resultCode)) ++lockFailureCount_;
  if (isPassingWriteFaultResultCode(resultCode)) ++passingFailureCount_;
  // A failed statement undoes its own changes without telling the hooks.
  forgetRowCounts();
}

bool APMSqliteStore::isPassingWriteFaultResultCode(int resultCode) {
  // A file that took writes a moment ago and takes none now (held, made
  // read-only, full, over a quota or a size limit, replaced) may take them
  // again; a damaged one does not mend itself.
  switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

std::string APMSqliteStore::lastFailureReason() const {
  if (lastFailureResultCode_ == 0) return std::string();
  if (isLockResultCode(lastFailureResultCode_)) return resultCodeText(lastFailureResultCode_);
  // What the path shows now says more than SQLite's code: what stands in
  // the file's place, a folder made read-only or taken out of reach.
  const auto folder = heldFolderOf(sqliteHandle_, databasePath_);
  if (folder) {
    // A look that fails here names nothing: the causes below are asked.
    if (auto kind = folder->kindOf(nameOf(databasePath_)); kind.isHere() && !kind->empty())
      return "it is " + *kind + ", not a file of the app's own";
  }
  if (auto cause = lastingCauseOfOpenFailure(databasePath_, lastFailureSystemError_)) {
    return cause->part.empty() ? cause->reason : cause->reason + ": " + cause->part;
  }
  if (lastFailureExtendedCode_ == SQLITE_READONLY_DBMOVED) {
    // SQLite says so too when its look at the path failed: a look of ours
    // that fails for now says nothing was moved.
    if (folder) {
      const os::Found<struct stat> looked =
          os::lookAt(folder->fd(), nameOf(databasePath_), databasePath_);
      if (looked.hasFailed()) {
        return "the file cannot be looked at for now: " + std::string(std::strerror(looked.code()));
      }
    }
    return "the file was moved, removed or replaced while in use";
  }
  // SQLite's word on what the system said is not always of this failure
  // (a journal it could not make is tried once more for reading; a write
  // at the commit keeps no number): what the system says now, first.
  if (lastFailureResultCode_ == SQLITE_CANTOPEN || lastFailureResultCode_ == SQLITE_IOERR ||
      lastFailureResultCode_ == SQLITE_FULL) {
    struct rlimit limit {};
    const os::Found<struct stat> info =
        folder ? os::lookAt(folder->fd(), nameOf(databasePath_), databasePath_)
               : os::Found<struct stat>::failed(nullptr);
    if (folder && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        info.isHere() && static_cast<uint64_t>(info->st_size) + kSizeLimitMargin > limit.rlim_cur) {
      return std::string(std::strerror(EFBIG)) + ": the limit on a file's size is " +
             std::to_string(limit.rlim_cur) + " bytes";
    }
    if (folder) {
      if (const int refusal = refusalOfNewFileIn(*folder); refusal != 0) {
        return std::string(std::strerror(refusal)) + ": " + folder->path();
      }
    }
  }
  if (lastFailureSystemError_ != 0) return std::strerror(lastFailureSystemError_);
  return resultCodeText(lastFailureExtendedCode_);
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
  const int code = sqlite3_errcode(sqliteHandle_);
  std::string description = "Database operation \"" + std::string(operation) +
                            "\" failed with sqlite code " + std::to_string(code) +
                            " and error message \"" + lastErrorMessage().value_or("") +
                            "\" (file " + databasePath_;
  // The file's own fault, as noted: why it took no write.
  if ((code & 0xff) == lastFailureResultCode_ && !isLockResultCode(code) &&
      isPassingWriteFaultResultCode(code)) {
    description += ": " + lastFailureReason();
  }
  return description + ")";
}

std::string APMSqliteStore::monitorContextForDatabaseOperation(std::string_view operation) const {
  std::string context = operation.empty() ? "Unknown operation" : std::string(operation);
  context += ",";
  context += std::to_string(sqliteHandle_ ? sqlite3_errcode(sqliteHandle_) : 0);
  context += ",";
  // The store's file when it is there, else its folder, looked at in the
  // folder held open.
  const auto folder = heldFolderOf(sqliteHandle_, databasePath_);
  struct statvfs fs {};
  const bool mounted = folder && ::fstatvfs(folder->fd(), &fs) == 0;
  struct stat probe {};
  bool found = false;
  if (folder) {
    const os::Found<struct stat> file =
        os::lookAt(folder->fd(), nameOf(databasePath_), databasePath_);
    if (file.isHere()) probe = file.value();
    found = file.isHere() || ::fstat(folder->fd(), &probe) == 0;
  }
  context += found && writableByUs(probe, mounted && (fs.f_flag & ST_RDONLY) != 0) ? "A" : "NA";
  context += ",";
  if (mounted) {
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
