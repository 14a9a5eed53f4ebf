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
#include <cstdio>
#include <cstring>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"
#include "os/sqlite/OwnFilesVfs.h"

using apm_sqlite_store::parentFolder;
using apm_sqlite_store::storeMonitor;

namespace {

// The platform's immutable mark is the file system's immutable flag here, and
// it is cleared only on a file of the store's own (a regular file with one
// link, reached without following a link): the flags of anything else are
// never touched. A file system without flags has no mark to clear.
bool clearImmutableMark(const os::OwnFile& file, os::ErrorPtr* error = nullptr) {
  int flags = 0;
  if (::ioctl(file.fd(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
    flags &= ~FS_IMMUTABLE_FL;
    if (::ioctl(file.fd(), FS_IOC_SETFLAGS, &flags) != 0) {
      APMMakeErrorWithCode(
          error, 2, std::string("Failed to clear the immutable mark: ") + std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool clearImmutableMark(const std::string& path, os::ErrorPtr* error) {
  auto file = os::OwnFile::open(path, os::OwnFile::Access::Read);
  if (!file.isHere()) {
    APMMakeErrorWithCode(error, 2, "Failed to read file attributes: " + file.reason());
    return false;
  }
  return clearImmutableMark(*file, error);
}

// What SQLite names each file it keeps beside the database, for a person.
const char* sideFileName(const std::string& suffix) {
  if (suffix == "-journal") return "rollback journal";
  if (suffix == "-wal") return "write-ahead log";
  return "shared-memory index";
}

// System errors that say nothing lasting about the file or its path: the
// store may well open a moment later.
bool isPassingSystemError(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case EBUSY:
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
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

// The folder `path` held open, as the path forms reach it ("/" the root
// itself, as the entry "." of it); nothing when it cannot be.
std::optional<os::HeldFolder> holdFolderAt(const std::string& path) {
  auto held = os::HeldFolder::open(path == "/" ? std::string("/.") : path);
  if (!held.isHere()) return std::nullopt;
  return std::move(held).value();
}

// The name `path` gives its file in its folder.
std::string fileNameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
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
  // The path as it is now, part by part, each folder looked at and entered
  // from the one before it, held open, no link followed: each folder on the
  // way must be a folder that can be searched, the last one written, and
  // the file (when there) read and written. A link on the way is not
  // looked through, and says nothing.
  const std::string folder = parentFolder(path);
  auto held = holdFolderAt(folder[0] == '/' ? "/" : ".");
  if (!held) return std::nullopt;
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
    const os::Found<os::FileKind> kind = held->kindOf(name);
    if (!kind.isHere()) {
      const int cause = kind.code();
      if (cause == ENOENT) {
        // A folder that cannot be made, or one that is gone: gone only
        // when that is what the open met too.
        const int cannot = held->accessError(".", W_OK | X_OK);
        if (cannot == EACCES || cannot == EROFS) return causeAt(cannot, before);
        if (systemError == ENOENT) return causeAt(ENOENT, sofar);
        return std::nullopt;
      }
      if (cause == EACCES) return causeAt(EACCES, before);
      if (cause == ENAMETOOLONG) return causeAt(cause, sofar);
      return std::nullopt;
    }
    if (*kind == os::FileKind::SymbolicLink) return std::nullopt;
    if (!kind->isFolder()) return causeAt(ENOTDIR, sofar);
    if (held->accessError(name, X_OK) == EACCES) return causeAt(EACCES, sofar);
    auto next = held->openFolder(name);
    if (!next.isHere()) return std::nullopt;
    held = std::move(next).value();
  }
  // A mount that was made read-only says so as plainly as a permission.
  if (const int cannot = held->accessError(".", W_OK | X_OK); cannot == EACCES || cannot == EROFS) {
    return causeAt(cannot, folder);
  }
  if (const int cannot = held->accessError(fileNameOf(path), R_OK | W_OK);
      cannot == EACCES || cannot == EROFS) {
    return causeAt(cannot, path);
  }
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
  // A read the system failed is said as the system says it.
  if (openReadError_ != 0) {
    failure.transient = false;
    failure.reason = std::strerror(openReadError_);
    return failure;
  }
  // A failure before SQLite was reached passes only when the system's
  // reason does (a full disk, no descriptors left); one that gives no
  // reason at all is not tried again and again.
  const int systemError = os::posixCode(error ? error : nullptr);
  if (lastFailureResultCode_ != 0) {
    failure.transient = !lastOpenFoundDamage_ && isTransientResultCode(lastFailureResultCode_);
  } else {
    failure.transient =
        !lastOpenFoundDamage_ && systemError != 0 && isPassingSystemError(systemError);
  }
  if (lastFailureResultCode_ != 0) {
    failure.reason = resultCodeText(lastFailureResultCode_);
  } else if (error) {
    failure.reason = error->localizedDescription();
  }
  return failure;
}

bool APMSqliteStore::checkOwnFiles(os::ErrorPtr* error) {
  // A side file that is not ours would be followed, waited on or written
  // through by SQLite; the store makes its own there, so the odd entry goes
  // aside, as it is.
  os::ErrorPtr found;
  const bool ours = os::makeOwnDatabaseSideFiles(
      databasePath_,
      [this](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        storeMonitor().logWithLevel(4, 34024, "Moved aside a side file that is not the store's own",
                                    entry);
        std::fprintf(stderr,
                     "measurement: the %s %s of the event store is %s, not a file of the app's "
                     "own; moved aside to %s\n",
                     sideFileName(entry.substr(databasePath_.size())),
                     os::Strings::escapingStrayBytes(entry).c_str(), kind.c_str(),
                     os::Strings::escapingStrayBytes(movedTo).c_str());
      },
      &found);
  if (ours) return true;
  if (error) *error = found;
  const std::string kind = os::fileKind(found);
  std::string entry = os::filePath(found);
  if (entry.empty()) entry = databasePath_;
  const int systemError = os::posixCode(found);
  if (kind.empty()) {
    // Not to be looked at (a part of the path that is no folder, no
    // permission, a name too long): what the path shows says whether
    // that lasts.
    lastingCause_ = lastingCauseOfOpenFailure(databasePath_, systemError);
    if (!lastingCause_ && !isPassingSystemError(systemError)) {
      lastingCause_ = causeAt(systemError, entry);
    }
  } else if (entry == databasePath_) {
    // The store is nothing SQLite should open, and its place is not ours
    // to clear: whatever stands there may be another program's.
    lastingCause_ = APMStoreLastingCause{
        systemError, "it is " + kind + ", not a file of the app's own; left as it is", ""};
  } else {
    lastingCause_ = APMStoreLastingCause{
        systemError,
        std::string("its ") + sideFileName(entry.substr(databasePath_.size())) + " " + entry +
            " is " + kind + ", not a file of the app's own, and cannot be moved aside: " +
            std::strerror(systemError),
        ""};
  }
  return false;
}

void APMSqliteStore::sayRefusedFile(const os::sqlite::Refusal& refused) {
  ++refusedFileCount_;
  // SQLite meets the entry again at each try while it stands there: one line
  // for each entry and what it is.
  if (!refusedFilesSaid_.insert(refused.path + '\n' + refused.kind).second) return;
  storeMonitor().logWithLevel(1, 34025, "SQLite was refused a file that is not the store's own",
                              refused.path);
  const std::string entry = os::Strings::escapingStrayBytes(refused.path);
  if (refused.path == databasePath_) {
    std::fprintf(stderr,
                 "measurement: the event store %s is now %s, not the file the store opened; left "
                 "as it is, and the store's transactions fail while it stands there\n",
                 entry.c_str(), refused.kind.c_str());
    return;
  }
  const std::string suffix = refused.path.size() > databasePath_.size()
                                 ? refused.path.substr(databasePath_.size())
                                 : std::string();
  std::fprintf(stderr,
               "measurement: the %s %s of the event store is %s, not a file of the app's own; "
               "left as it is, and the store's transactions fail while it stands there\n",
               sideFileName(suffix), entry.c_str(), refused.kind.c_str());
}

std::optional<APMStoreLastingCause> APMSqliteStore::unwritableCause(sqlite3* handle) const {
  // Looked at in the store's folder, held open.
  const std::string folder = parentFolder(databasePath_);
  const auto held = holdFolderAt(folder);
  // SQLite opens a file it may not write read-only without a word; every
  // write would then fail.
  if (sqlite3_db_readonly(handle, "main") == 1) {
    if (held) {
      if (const int cannot = held->accessError(fileNameOf(databasePath_), W_OK))
        return causeAt(cannot, databasePath_);
      if (const int cannot = held->accessError(".", W_OK | X_OK)) return causeAt(cannot, folder);
    }
    return APMStoreLastingCause{EROFS, "SQLite opened it for reading only", ""};
  }
  // The rollback journal is made beside it, at the first write.
  if (const int cannot = held ? held->accessError(".", W_OK | X_OK) : 0;
      cannot == EACCES || cannot == EROFS) {
    return causeAt(cannot, folder);
  }
  return std::nullopt;
}

int APMSqliteStore::readErrorSinceOpen() const {
  const os::sqlite::FailedReads reads = os::sqlite::failedReadsOf(databasePath_);
  return reads.count != failedReadsAtOpen_ ? reads.lastError : 0;
}

bool APMSqliteStore::openAndValidateDatabase(os::ErrorPtr* error) {
  failedReadsAtOpen_ = os::sqlite::failedReadsOf(databasePath_).count;
  openReadError_ = 0;
  const bool opened = openAndCheckDatabase(error);
  // Damage is only what was found in bytes that were read: with a read
  // failed meanwhile (an integrity check reports a page it could not read
  // as a finding), the file is kept as it is, and the store is off.
  if (const int readError = readErrorSinceOpen(); !opened && readError != 0) {
    lastOpenFoundDamage_ = false;
    openReadError_ = readError;
    lastFailureResultCode_ = SQLITE_IOERR;
    lastFailureExtendedCode_ = SQLITE_IOERR_READ;
    lastFailureSystemError_ = readError;
    if (error) {
      APMMakeErrorWithCode(
          error, 3, "A read of the database failed: " + std::string(std::strerror(readError)));
    }
  }
  return opened;
}

bool APMSqliteStore::openAndCheckDatabase(os::ErrorPtr* error) {
  lastOpenFoundDamage_ = false;
  lastFailureResultCode_ = 0;
  lastingCause_.reset();
  openedFile_.reset();
  if (!checkOwnFiles(error)) return false;
  // Whatever stands there now is the store's own (just checked).
  const os::Found<os::FileKind> there = os::ownFileKind(databasePath_);
  if (there.hasFailed()) {
    // A look that failed for now says nothing of the store: it is neither
    // made anew nor opened to be made.
    there.passError(error);
    lastFailureSystemError_ = there.code();
    return false;
  }
  if (there.isHere()) {
    if (!clearImmutableMark(databasePath_, error)) {
      lastingCause_ = lastingCauseOfOpenFailure(databasePath_, 0);
      return false;
    }
  } else if (!os::OwnFolder::makeInContainer(parentFolder(databasePath_), error)) {
    lastingCause_ =
        lastingCauseOfOpenFailure(databasePath_, posixErrorOf(error ? *error : nullptr));
    return false;
  }
  sqlite3* handle = nullptr;
  // Through the file layer that opens only the store's own files: SQLite
  // opens the journal by name at each write, long after the check above.
  int rc = os::sqlite::openOwnDatabase(
      databasePath_, &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  sqliteHandle_ = handle;
  // The file that will be found sound or damaged: a delete removes it only.
  openedFile_ = os::sqlite::databaseFileOf(handle);
  if (rc == SQLITE_OK) {
    os::sqlite::setRefusalHandler(
        handle, [this](const os::sqlite::Refusal& refused) { sayRefusedFile(refused); });
  }
  if (rc != SQLITE_OK) {
    // SQLite says only that it cannot open the file; the path tells
    // whether that lasts.
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      const int systemError = handle != nullptr ? sqlite3_system_errno(handle) : 0;
      lastingCause_ = lastingCauseOfOpenFailure(databasePath_, systemError);
      if (!lastingCause_ && systemError != 0 && !isPassingSystemError(systemError)) {
        lastingCause_ = causeAt(systemError, databasePath_);
      }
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
  if (auto cause = unwritableCause(handle)) {
    lastingCause_ = cause;
    APMMakeErrorWithCode(error, 2, "The database cannot be written: " + cause->reason);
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
  // Looked at and removed within the store's folder held open: each entry
  // removed is the one found to be the store's own in that very folder.
  const std::string folderPath = parentFolder(databasePath_);
  const std::string name = databasePath_.substr(databasePath_.rfind('/') + 1);
  os::ErrorPtr error;
  auto folder = os::HeldFolder::open(folderPath);
  if (!folder.isHere()) {
    if (folder.isAbsent()) return true;
    storeMonitor().logWithLevel(4, 34019, "Failed to delete database", folder.error());
    return false;
  }
  auto kind = folder->kindOf(name);
  if (!kind.isHere()) {
    if (kind.isAbsent()) return true;
    storeMonitor().logWithLevel(4, 34019, "Failed to delete database", kind.error());
    return false;
  }
  if (!kind->empty()) {
    // Not the store's own: another program's file is never removed.
    storeMonitor().logWithLevel(4, 34019, "Failed to delete database. Not a file of its own",
                                *kind);
    return false;
  }
  // Removed as SQLite's file layer removes a side file, under its lock: a
  // second start's take-away of what a kill left never takes the file from
  // under this removal, and a file another start removed first is gone
  // as it should be. Only the file the last open reached (the one found
  // damaged) is removed: once another stands at the name (a second start
  // removed it and made the store anew), nothing more is, and the delete
  // is done.
  os::sqlite::DatabaseRemovals removals(*folder, name, openedFile_);
  if (auto file = folder->openFile(name, os::OwnFile::Access::Read);
      file.isHere() && removals.isFound(file->fd())) {
    clearImmutableMark(*file);
  }
  // The rollback journal belongs to the file it was made for: it goes
  // first, while the file stands at its name. Once that is gone, a second
  // start may make a new database there, whose side files are its own.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = name + suffix;
    // Only what is the store's own: anything else stays as it is. A side
    // file that cannot be looked at may hold what the database lacks: the
    // database is not removed without it.
    const os::Found<os::FileKind> sideKind = folder->kindOf(side);
    if (sideKind.hasFailed()) {
      storeMonitor().logWithLevel(4, 34019, "Failed to delete database", sideKind.error());
      return false;
    }
    if (sideKind.isHere() && sideKind->empty()) removals.remove(side);
  }
  if (!removals.remove(name, nullptr, &error)) {
    storeMonitor().logWithLevel(4, 34019, "Failed to delete database", error);
    return false;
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
