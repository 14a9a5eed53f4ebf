#include "os/sqlite/OwnFilesVfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "os/foundation/OwnFile.h"

namespace os::sqlite {
namespace {

constexpr const char* kVfsName = "morvi-own-files";
// The file control that gives the main database's file its refusal
// handler; far above SQLite's own numbers.
constexpr int kSetRefusalHandler = 0x4f574e31;

using Handler = std::function<void(const Refusal&)>;

// What one open made through the system-call hook found. The hook sees
// every open(2) the default file layer makes; only those made while a
// context is set on the thread (inside our xOpen or xShmMap) are held to
// the files of our own, so other users of the default layer are untouched.
struct OpenContext {
  bool refused = false;
  Refusal refusal;
  bool opened = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

thread_local OpenContext* tContext = nullptr;

// Our file: the default layer's file follows it in the same allocation.
struct OwnVfsFile {
  sqlite3_file base;
  sqlite3_file* real;
  // The main database's name, as SQLite gave it (valid until xClose); its
  // side files' names lead back to this very pointer.
  const char* name;
  bool isMain;
  bool haveIdentity;
  dev_t dev;
  ino_t ino;
  int lockLevel;
  Handler* handler;
  OwnVfsFile* next;
  OwnVfsFile* prev;
};
static_assert(std::is_trivial_v<OwnVfsFile>);

constexpr size_t kRealOffset = (sizeof(OwnVfsFile) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* gBase = nullptr;
sqlite3_syscall_ptr gOriginalOpen = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;

// The main databases open through the layer, so that a side file's refusal
// reaches its connection's handler.
std::mutex gFilesMutex;
OwnVfsFile* gMainFiles = nullptr;
static_assert(std::is_trivially_destructible_v<std::mutex>);

int hookedOpen(const char* path, int flags, int mode) {
  OpenContext* context = tContext;
  // The default layer opens /dev/null to fill a descriptor below 3.
  if (context == nullptr || std::strcmp(path, "/dev/null") == 0) {
    return reinterpret_cast<int (*)(const char*, int, int)>(gOriginalOpen)(path, flags, mode);
  }
  std::string kind;
  struct stat st {};
  const int fd = os::openOwnDescriptor(path, flags, static_cast<unsigned>(mode), &kind, &st);
  if (fd < 0) {
    const int err = errno;
    if (!kind.empty()) {
      context->refused = true;
      context->refusal = Refusal{path, kind, err};
    }
    errno = err;
    return -1;
  }
  context->opened = true;
  context->dev = st.st_dev;
  context->ino = st.st_ino;
  return fd;
}

// Tells the handler of the connection whose main database is `database`
// (SQLite's own pointer) of a refusal, with no lock held.
void tellConnectionOf(const char* database, const Refusal& refusal) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    for (OwnVfsFile* f = gMainFiles; f != nullptr; f = f->next) {
      if (f->name == database) {
        if (f->handler != nullptr) handler = *f->handler;
        break;
      }
    }
  }
  if (handler) handler(refusal);
}

void tellFile(OwnVfsFile* f, const Refusal& refusal) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    if (f->handler != nullptr) handler = *f->handler;
  }
  if (handler) handler(refusal);
}

int errnoForKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode)) return EMLINK;
  return EINVAL;
}

// Whether the database's path still names the file the connection holds,
// and that file is still ours; false with what stands there otherwise. A
// path that names nothing is SQLite's own affair.
bool stillOurs(const OwnVfsFile* f, Refusal* refusal) {
  struct stat st;
  if (::lstat(f->name, &st) != 0) return true;
  std::string kind = os::ownFileKindOf(st);
  int err = errnoForKind(st);
  if (kind.empty() && f->haveIdentity && (st.st_dev != f->dev || st.st_ino != f->ino)) {
    kind = "another file than the one the store opened";
    err = ESTALE;
  }
  if (kind.empty()) return true;
  *refusal = Refusal{f->name, kind, err};
  return false;
}

OwnVfsFile* own(sqlite3_file* file) {
  return reinterpret_cast<OwnVfsFile*>(file);
}

// I/O methods: each forwards to the default layer's file.

int ownClose(sqlite3_file* file) {
  OwnVfsFile* f = own(file);
  if (f->isMain) {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    if (f->prev != nullptr) {
      f->prev->next = f->next;
    } else {
      gMainFiles = f->next;
    }
    if (f->next != nullptr) f->next->prev = f->prev;
    delete f->handler;
    f->handler = nullptr;
  }
  int rc = SQLITE_OK;
  if (f->real->pMethods != nullptr) rc = f->real->pMethods->xClose(f->real);
  f->base.pMethods = nullptr;
  return rc;
}

int ownRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xRead(r, buf, amount, offset);
}

int ownWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xWrite(r, buf, amount, offset);
}

int ownTruncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xTruncate(r, size);
}

int ownSync(sqlite3_file* file, int flags) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xSync(r, flags);
}

int ownFileSize(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xFileSize(r, size);
}

int ownLock(sqlite3_file* file, int level) {
  OwnVfsFile* f = own(file);
  // Taking the shared lock starts every transaction in a rollback journal
  // mode: the moment to see that the path still names our file.
  if (f->isMain && f->lockLevel == SQLITE_LOCK_NONE && level >= SQLITE_LOCK_SHARED) {
    Refusal refusal;
    if (!stillOurs(f, &refusal)) {
      tellFile(f, refusal);
      errno = refusal.systemError;
      return SQLITE_IOERR_LOCK;
    }
  }
  const int rc = f->real->pMethods->xLock(f->real, level);
  if (rc == SQLITE_OK) f->lockLevel = level;
  return rc;
}

int ownUnlock(sqlite3_file* file, int level) {
  OwnVfsFile* f = own(file);
  const int rc = f->real->pMethods->xUnlock(f->real, level);
  if (rc == SQLITE_OK) f->lockLevel = level;
  return rc;
}

int ownCheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xCheckReservedLock(r, out);
}

int ownFileControl(sqlite3_file* file, int op, void* arg) {
  OwnVfsFile* f = own(file);
  if (op == kSetRefusalHandler) {
    if (!f->isMain) return SQLITE_NOTFOUND;
    auto* given = static_cast<Handler*>(arg);
    Handler* next = given != nullptr && *given ? new Handler(std::move(*given)) : nullptr;
    Handler* old;
    {
      std::lock_guard<std::mutex> lock(gFilesMutex);
      old = f->handler;
      f->handler = next;
    }
    delete old;
    return SQLITE_OK;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int ownSectorSize(sqlite3_file* file) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xSectorSize(r);
}

int ownDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xDeviceCharacteristics(r);
}

int ownShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** out) {
  OwnVfsFile* f = own(file);
  if (f->real->pMethods->iVersion < 2 || f->real->pMethods->xShmMap == nullptr) {
    return SQLITE_IOERR_SHMMAP;
  }
  // The first map opens the shared-memory index beside the database.
  OpenContext context;
  OpenContext* saved = tContext;
  tContext = &context;
  const int rc = f->real->pMethods->xShmMap(f->real, page, pageSize, extend, out);
  tContext = saved;
  if (context.refused) {
    tellFile(f, context.refusal);
    errno = context.refusal.systemError;
  }
  return rc;
}

int ownShmLock(sqlite3_file* file, int offset, int n, int flags) {
  OwnVfsFile* f = own(file);
  // A read lock starts every transaction in write-ahead-log mode, where the
  // database's own lock is held for the connection's life.
  constexpr int kFirstReadLock = 3;
  if (f->isMain && (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_SHARED) != 0 &&
      offset >= kFirstReadLock) {
    Refusal refusal;
    if (!stillOurs(f, &refusal)) {
      tellFile(f, refusal);
      errno = refusal.systemError;
      return SQLITE_IOERR_SHMLOCK;
    }
  }
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void ownShmBarrier(sqlite3_file* file) {
  sqlite3_file* r = own(file)->real;
  if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier) r->pMethods->xShmBarrier(r);
}

int ownShmUnmap(sqlite3_file* file, int deleteFlag) {
  OwnVfsFile* f = own(file);
  sqlite3_file* r = f->real;
  if (r->pMethods->iVersion < 2 || r->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
  // The default layer removes the index by its name when the last
  // connection lets it go: not when something else stands there now.
  if (deleteFlag != 0 && f->isMain) {
    const std::string index = std::string(f->name) + "-shm";
    struct stat st;
    if (::lstat(index.c_str(), &st) == 0) {
      const std::string kind = os::ownFileKindOf(st);
      if (!kind.empty()) {
        deleteFlag = 0;
        tellFile(f, Refusal{index, kind, errnoForKind(st)});
      }
    }
  }
  return r->pMethods->xShmUnmap(r, deleteFlag);
}

int ownFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* r = own(file)->real;
  if (r->pMethods->iVersion < 3 || r->pMethods->xFetch == nullptr) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return r->pMethods->xFetch(r, offset, amount, out);
}

int ownUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* r = own(file)->real;
  if (r->pMethods->iVersion < 3 || r->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, offset, page);
}

// The file system: opens and deletes are ours, the rest the default layer's.

int ownOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  OwnVfsFile* f = own(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  std::memset(f->real, 0, static_cast<size_t>(gBase->szOsFile));
  OpenContext context;
  OpenContext* saved = tContext;
  // A file without a name is a temporary one SQLite names and makes itself,
  // outside the app's folders.
  if (name != nullptr) tContext = &context;
  const int rc = gBase->xOpen(gBase, name, f->real, flags, outFlags);
  tContext = saved;
  if (rc != SQLITE_OK) {
    // SQLite closes a file whose methods are set, even when its open failed.
    f->base.pMethods = f->real->pMethods != nullptr ? &gMethods : nullptr;
    if (context.refused) {
      if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        tellConnectionOf(sqlite3_filename_database(name), context.refusal);
      }
      errno = context.refusal.systemError;
    }
    return rc;
  }
  f->base.pMethods = &gMethods;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    f->isMain = true;
    f->name = name;
    if (context.opened) {
      f->haveIdentity = true;
      f->dev = context.dev;
      f->ino = context.ino;
    } else {
      // The default layer gave a descriptor it kept for this file open
      // already: the path names that file now.
      struct stat st;
      if (::lstat(name, &st) == 0 && os::ownFileKindOf(st).empty()) {
        f->haveIdentity = true;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
      }
    }
    std::lock_guard<std::mutex> lock(gFilesMutex);
    f->next = gMainFiles;
    if (gMainFiles != nullptr) gMainFiles->prev = f;
    gMainFiles = f;
  }
  return rc;
}

int ownDelete(sqlite3_vfs*, const char* name, int syncDir) {
  // A side file SQLite would remove that is no longer its own is left: it
  // may be another program's, and what SQLite wrote there is gone already.
  // It is looked at and removed in its folder, held open, as one entry.
  const std::string path = name;
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  os::ErrorPtr error;
  auto folder = os::HeldFolder::open(dir, &error);
  if (folder) {
    std::string movedTo;
    if (os::removeOwnFileAt(folder->fd(), leaf, path, os::NotOursThere::Leave, &movedTo, &error)) {
      if (syncDir && ::fsync(folder->fd()) != 0) return SQLITE_IOERR_DIR_FSYNC;
      return SQLITE_OK;
    }
  }
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) {
    tellConnectionOf(sqlite3_filename_database(name),
                     Refusal{os::filePath(error), kind, os::posixCode(error)});
    return SQLITE_OK;
  }
  if (os::posixCode(error) == ENOENT) return SQLITE_IOERR_DELETE_NOENT;
  return SQLITE_IOERR_DELETE;
}

int ownAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return gBase->xAccess(gBase, name, flags, out);
}

int ownFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return gBase->xFullPathname(gBase, name, size, out);
}

void* ownDlOpen(sqlite3_vfs*, const char* name) {
  return gBase->xDlOpen(gBase, name);
}

void ownDlError(sqlite3_vfs*, int size, char* out) {
  gBase->xDlError(gBase, size, out);
}

void (*ownDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return gBase->xDlSym(gBase, handle, symbol);
}

void ownDlClose(sqlite3_vfs*, void* handle) {
  gBase->xDlClose(gBase, handle);
}

int ownRandomness(sqlite3_vfs*, int size, char* out) {
  return gBase->xRandomness(gBase, size, out);
}

int ownSleep(sqlite3_vfs*, int micros) {
  return gBase->xSleep(gBase, micros);
}

int ownCurrentTime(sqlite3_vfs*, double* out) {
  return gBase->xCurrentTime(gBase, out);
}

int ownGetLastError(sqlite3_vfs*, int size, char* out) {
  return gBase->xGetLastError(gBase, size, out);
}

int ownCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return gBase->xCurrentTimeInt64(gBase, out);
}

bool registerOnce() {
  sqlite3_initialize();
  gBase = sqlite3_vfs_find(nullptr);
  if (gBase == nullptr || gBase->iVersion < 3 || gBase->xGetSystemCall == nullptr) return false;
  // Every open(2) of the default layer passes the hook; it changes nothing
  // unless one of our calls is under way on the thread. The pointer is
  // set before any connection of ours exists.
  gOriginalOpen = gBase->xGetSystemCall(gBase, "open");
  if (gOriginalOpen == nullptr ||
      gBase->xSetSystemCall(gBase, "open", reinterpret_cast<sqlite3_syscall_ptr>(hookedOpen)) !=
          SQLITE_OK) {
    return false;
  }

  gMethods.iVersion = 3;
  gMethods.xClose = ownClose;
  gMethods.xRead = ownRead;
  gMethods.xWrite = ownWrite;
  gMethods.xTruncate = ownTruncate;
  gMethods.xSync = ownSync;
  gMethods.xFileSize = ownFileSize;
  gMethods.xLock = ownLock;
  gMethods.xUnlock = ownUnlock;
  gMethods.xCheckReservedLock = ownCheckReservedLock;
  gMethods.xFileControl = ownFileControl;
  gMethods.xSectorSize = ownSectorSize;
  gMethods.xDeviceCharacteristics = ownDeviceCharacteristics;
  gMethods.xShmMap = ownShmMap;
  gMethods.xShmLock = ownShmLock;
  gMethods.xShmBarrier = ownShmBarrier;
  gMethods.xShmUnmap = ownShmUnmap;
  gMethods.xFetch = ownFetch;
  gMethods.xUnfetch = ownUnfetch;

  gVfs.iVersion = 2;
  gVfs.szOsFile = static_cast<int>(kRealOffset) + gBase->szOsFile;
  gVfs.mxPathname = gBase->mxPathname;
  gVfs.zName = kVfsName;
  gVfs.xOpen = ownOpen;
  gVfs.xDelete = ownDelete;
  gVfs.xAccess = ownAccess;
  gVfs.xFullPathname = ownFullPathname;
  gVfs.xDlOpen = ownDlOpen;
  gVfs.xDlError = ownDlError;
  gVfs.xDlSym = ownDlSym;
  gVfs.xDlClose = ownDlClose;
  gVfs.xRandomness = ownRandomness;
  gVfs.xSleep = ownSleep;
  gVfs.xCurrentTime = ownCurrentTime;
  gVfs.xGetLastError = ownGetLastError;
  gVfs.xCurrentTimeInt64 = ownCurrentTimeInt64;
  return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
}

}  // namespace

const char* ownFilesVfsName() {
  static const bool registered = registerOnce();
  return registered ? kVfsName : nullptr;
}

int openOwnDatabase(const std::string& path, sqlite3** db, int flags) {
  const char* vfs = ownFilesVfsName();
  if (vfs == nullptr) {
    // Without the layer nothing is opened: SQLite's own would follow links
    // and wait on FIFOs.
    if (db) *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  return sqlite3_open_v2(path.c_str(), db, flags, vfs);
}

bool setRefusalHandler(sqlite3* db, std::function<void(const Refusal&)> handler) {
  if (db == nullptr) return false;
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs != &gVfs) {
    return false;
  }
  return sqlite3_file_control(db, "main", kSetRefusalHandler, &handler) == SQLITE_OK;
}

}  // namespace os::sqlite
