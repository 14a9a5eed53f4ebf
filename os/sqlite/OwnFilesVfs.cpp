#include "os/sqlite/OwnFilesVfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/SystemCalls.h"

namespace os::sqlite {
namespace {

constexpr const char* kVfsName = "morvi-own-files";
// The file controls that give the main database's file its refusal handler
// and answer the folder it is held in and the file it is; far above
// SQLite's own numbers.
constexpr int kSetRefusalHandler = 0x4f574e31;
constexpr int kGetHeldFolder = 0x4f574e32;
constexpr int kGetFileIdentity = 0x4f574e33;

using Handler = std::function<void(const Refusal&)>;
using Folder = std::shared_ptr<const os::HeldFolder>;

// One call into the default layer for a file of ours. The system-call hooks
// see every call the default layer makes by name; only those made while a
// context is set on the thread (inside one of our methods) are answered
// through the folder held for the file, so other users of the default layer
// are untouched.
struct CallContext {
  const os::HeldFolder* folder = nullptr;
  // For a call on a main database's file: the descriptor its removals of
  // side files are locked through (see RemovalsLock), and whether one may
  // wait for that lock (SQLite holds no more than its shared lock).
  int removalsFd = -1;
  bool removalsMayWait = false;
  // The descriptor the last fstat(2) of the call was given.
  int fstatFd = -1;
  bool refused = false;
  Refusal refusal;
  bool opened = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

thread_local CallContext* tCall = nullptr;

// Sets the context for the calls the default layer makes meanwhile.
class InFolder {
 public:
  explicit InFolder(CallContext* context) : saved_(tCall) { tCall = context; }
  ~InFolder() { tCall = saved_; }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  CallContext* saved_;
};

// The folder openOwnDatabase() held for the database it is opening, handed
// to the open of its main file on the same thread.
struct PendingOpen {
  std::string folderPath;
  Folder folder;
  int error = 0;  // why the folder could not be held
};

thread_local PendingOpen* tPending = nullptr;

// Our file: the default layer's file follows it in the same allocation.
struct OwnVfsFile {
  sqlite3_file base;
  sqlite3_file* real;
  // The folder every name of this file is answered in; held (a reference
  // of its own) from the open to xClose.
  Folder* folder;
  // The main database's name, as SQLite gave it (valid until xClose); its
  // side files' names lead back to this very pointer.
  const char* name;
  // The pager's names of its journal and write-ahead log: what SQLite
  // hands xAccess and xDelete for them.
  const char* journalName;
  const char* walName;
  // The main database's name this file is read for (its own for the main
  // file, its database's for a journal or a log; null for anything else),
  // under which a read that fails is noted (see noteFailedRead()).
  const char* database;
  bool isMain;
  // The main database's descriptor, the default layer's own: what the
  // removals of its side files and the take-away of its leftovers lock
  // (see RemovalsLock).
  int fd;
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
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;

// The default layer's own system calls, for every call made outside ours.
sqlite3_syscall_ptr gOriginalOpen = nullptr;
sqlite3_syscall_ptr gOriginalStat = nullptr;
sqlite3_syscall_ptr gOriginalFstat = nullptr;
sqlite3_syscall_ptr gOriginalLstat = nullptr;
sqlite3_syscall_ptr gOriginalAccess = nullptr;
sqlite3_syscall_ptr gOriginalUnlink = nullptr;
sqlite3_syscall_ptr gOriginalOpenDirectory = nullptr;
sqlite3_syscall_ptr gOriginalFcntl = nullptr;

// The main databases open through the layer, so that a side file's refusal
// reaches its connection's handler and a side file's name its folder.
std::mutex gFilesMutex;
OwnVfsFile* gMainFiles = nullptr;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// The folder part of a name as SQLite gives it ("." for none, "/" at the
// root), as HeldFolder::openHolding() takes it.
std::string_view folderPartOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

const char* leafOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash == nullptr ? name : slash + 1;
}

// The entry of `folder` that `path` names, or null when `path` names
// something outside it (or no single entry).
const char* entryIn(const os::HeldFolder& folder, const char* path) {
  if (folderPartOf(path) != folder.path()) return nullptr;
  const char* leaf = leafOf(path);
  if (*leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) return nullptr;
  return leaf;
}

int errnoForKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode)) return EMLINK;
  return EINVAL;
}

int refuse(CallContext* context, const char* path, const struct stat& st) {
  context->refused = true;
  context->refusal = Refusal{path, os::ownFileKindOf(st), errnoForKind(st)};
  errno = context->refusal.systemError;
  return -1;
}

// ---- The lock of a database's removals of its side files ----
//
// A side file (the rollback journal, the write-ahead log, the shared-memory
// index) is removed by taking it out of its name first, to a hidden name
// of its own, and unlinking it there (os::removeOwnFileAt()). A kill in
// between leaves the hidden name, which the first read-write open of the
// database in a later process takes away (takeAwayLeftoversOf()). SQLite's
// own locks do not keep the two apart: the log beside an empty database is
// removed at a read, under the shared lock, which every other connection
// may hold at the same time. So every removal of a side file holds this
// lock, shared with other removals, from its rename to its unlink (or its
// rename back), and the take-away holds it alone or takes nothing away
// then.
//
// It is an open-file-description lock (F_OFD_SETLK) on a byte of the
// database file that SQLite never locks (its own locks lie within the page at
// 0x40000000, 64 KiB at most), taken through the descriptor the default
// layer keeps for the connection's main file: each connection's is its own,
// so it keeps connections apart within this process as across processes,
// it leaves SQLite's own (per-process) locks as they are, and it goes with
// its holder when a process ends. No descriptor of the database is opened
// for it: closing one would let go of this process's SQLite locks on it.
//
// A holder may be a process stopped in its take-away (or one that never
// goes on). A removal SQLite makes under its reserved lock or above (a
// commit's removal of its rollback journal, a last close's of the log and
// the index, under its exclusive lock) never waits for it: every other
// connection would wait out that wait, and the waits of two writers would
// follow one another. When a take-away holds the lock, such a removal takes
// its file out of its name to its hidden name at once and leaves it there
// for a later take-away to remove, safely: no take-away can take anything
// from under it. A removal made under SQLite's shared lock at most (a read
// that finds the log beside an empty database), and a store's own removals
// of its database's files (DatabaseRemovals), made with no SQLite lock,
// wait for a take-away, but only until it has held the lock for
// kRemovalsLockBound (see below), and past that do the same. The take-away
// never waits: it gives way (see takeAwayLeftoversOf()).
constexpr off_t kRemovalsByte = 0x40000000 + 0x10000;

// The longest a holder keeps a waiter waiting, counted from the holder's
// taking the lock, and the longest pause between two tries: a take-away
// lists one folder and removes what a kill left, milliseconds; SQLite's own
// busy waits are seconds too.
constexpr auto kRemovalsLockBound = std::chrono::seconds(3);
constexpr auto kRemovalsLockLongestPause = std::chrono::milliseconds(50);

// Takes (F_RDLCK, F_WRLCK) or lets go (F_UNLCK) of the byte `at` of the
// file open at `fd`, never waiting; false with errno otherwise (EAGAIN or
// EACCES while another holds it).
bool setByteLock(int fd, off_t at, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  while (os::sys::lock(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool setRemovalsLock(int fd, short type) {
  return setByteLock(fd, kRemovalsByte, type);
}

bool heldByAnother(int error) {
  return error == EAGAIN || error == EACCES;
}

// ---- How long a holder has held a lock a removal waits for ----
//
// A waiter must know how long the holder has held the lock, whoever learnt
// of it first: so the holder says when it took the lock, in the state of
// the database file's locks, which every process sees. Each lock a removal
// may wait for has a range of the file's bytes set apart (beyond the
// removals lock's byte, far from SQLite's), and its holder holds a read
// lock on the one byte of that range whose place is the moment it took the
// lock: the monotonic clock, which every process of the machine shares, in
// tenths of a second, modulo the range's length (29 hours). A waiter finds
// that byte (F_OFD_GETLK) and waits at most until the holder has held the
// lock for kRemovalsLockBound: once a holder has held it that long, no
// process waits for it at all, however many come and whichever process
// waited first, so a holder stopped delays another process's act by the
// bound once at most, and no two waits for it follow one another. A holder
// that has not said so yet (it is taking the lock just now) is waited for
// the bound from the waiter's own start, at most.
constexpr off_t kStartsSpan = off_t{1} << 20;
// The take-away's starts (its removals lock), and those of a store's
// removal of a file of its damaged database (see DatabaseRemovals).
constexpr off_t kTakeAwayStarts = 0x40100000;
constexpr off_t kFoundRemovalStarts = kTakeAwayStarts + kStartsSpan;

int64_t monotonicTenths() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 10 + now.tv_nsec / 100000000;
}

// Says through `fd` that its lock whose starts lie at `starts` was taken
// now: answers the byte to let go of with the lock, -1 when it could not be
// said (a waiter then waits the bound from its own start).
off_t sayTakenNow(int fd, off_t starts) {
  const off_t at = starts + static_cast<off_t>(monotonicTenths() % kStartsSpan);
  return setByteLock(fd, at, F_RDLCK) ? at : -1;
}

void sayLetGo(int fd, off_t said) {
  if (said >= 0) setByteLock(fd, said, F_UNLCK);
}

// How long another holder of the lock whose starts lie at `starts` has
// held it, in tenths of a second; nothing when no holder says.
std::optional<int64_t> heldForTenths(int fd, off_t starts) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = starts;
  probe.l_len = kStartsSpan;
  while (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (probe.l_type == F_UNLCK || probe.l_start < starts || probe.l_start >= starts + kStartsSpan) {
    return std::nullopt;
  }
  const int64_t took = static_cast<int64_t>(probe.l_start - starts);
  return ((monotonicTenths() - took) % kStartsSpan + kStartsSpan) % kStartsSpan;
}

// `take` (a try that never waits, false with errno) tried again while
// another holds the lock whose holders say their starts at `starts`, until
// that holder has held it for kRemovalsLockBound (from the waiter's start
// when it does not say): 0 once taken; EAGAIN when another still held it
// then; another errno when it cannot be taken at all.
template <typename Take>
int takeWithinBound(int fd, off_t starts, Take take) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (take()) return 0;
    const int error = errno;
    if (!heldByAnother(error)) return error;
    const auto now = Clock::now();
    auto deadline = start + kRemovalsLockBound;
    if (const std::optional<int64_t> held = heldForTenths(fd, starts)) {
      deadline =
          std::min(deadline, now - std::chrono::milliseconds(*held * 100) + kRemovalsLockBound);
    }
    if (now >= deadline) return EAGAIN;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min({pause, left, kRemovalsLockLongestPause}) +
                                std::chrono::microseconds(100));
    pause = std::min(pause * 2, kRemovalsLockLongestPause);
  }
}

// Held for one removal SQLite makes of a side file of the main database
// whose descriptor is `fd` (none for a file of no open database: no
// take-away looks at its names). Under SQLite's reserved lock or above (a
// commit, a last close) it is tried once: every other connection would wait
// out a wait there. Under its shared lock at most (a read that finds the log
// beside an empty database) it is waited for while a take-away holds it, as
// a store's removals wait (takeWithinBound()).
class RemovalsLock {
 public:
  RemovalsLock(int fd, bool mayWait) : fd_(fd) {
    if (fd_ < 0) return;
    const auto take = [fd] { return setRemovalsLock(fd, F_RDLCK); };
    if (mayWait) {
      error_ = takeWithinBound(fd_, kTakeAwayStarts, take);
    } else if (!take()) {
      error_ = errno;
    }
    if (error_ != 0) fd_ = -1;
  }
  ~RemovalsLock() {
    if (fd_ >= 0) setRemovalsLock(fd_, F_UNLCK);
  }
  RemovalsLock(const RemovalsLock&) = delete;
  RemovalsLock& operator=(const RemovalsLock&) = delete;
  // Whether a take-away holds it: the removal then only hides its file
  // (hideForLaterTakeAway()).
  bool heldByATakeAway() const { return heldByAnother(error_); }
  // Why it could not be taken otherwise (the removal is not made then); 0
  // when held or held by a take-away.
  int error() const { return heldByATakeAway() ? 0 : error_; }

 private:
  int fd_;
  int error_ = 0;
};

os::ErrorPtr removalError(int error, const std::string& path) {
  return os::makeError(
      "NSCocoaErrorDomain", error == ENOENT ? 4 : 512,
      os::Dictionary{{os::kFilePathErrorKey, os::Value(path)},
                     {os::kPOSIXErrorCodeKey, os::Value(int64_t{error})},
                     {os::kLocalizedDescriptionKey, os::Value("Could not remove \u201c" + path +
                                                              "\u201d: " + std::strerror(error))}});
}

// The file of our own `leaf` of the folder `dir` taken out of its name to a
// hidden name of its own (the name os::removeOwnFileAt() would give it,
// which a take-away knows as a removal's leftover): answers that name, and
// what stands there in `hiddenAs`. What is not ours is put back (or, its
// name taken meanwhile, left under the hidden name, which no take-away
// removes) and fails with its kind, as a removal of ours fails. Nothing
// there fails with ENOENT; a name too long for its hidden form with
// ENAMETOOLONG. "" on failure.
std::string hideOwnEntry(int dir, const char* leaf, const std::string& path, struct stat* hiddenAs,
                         os::ErrorPtr* error) {
  std::string hidden;
  for (int attempt = 0;; ++attempt) {
    unsigned char random[8];
    std::string token;
    if (::getentropy(random, sizeof random) != 0) {
      token = std::to_string(::getpid()) + "-" + std::to_string(attempt);
    } else {
      for (unsigned char b : random) token += "0123456789abcdefghijklmnopqrstuv"[b % 32];
    }
    hidden = std::string(".") + leaf + ".removing." + token;
    if (os::sys::renameat2(dir, leaf, dir, hidden.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    if (err == EEXIST && attempt < 16) continue;
    if (error) *error = removalError(err, path);
    return "";
  }
  if (os::sys::fstatat(dir, hidden.c_str(), hiddenAs, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    os::sys::renameat2(dir, hidden.c_str(), dir, leaf, RENAME_NOREPLACE);
    if (error) *error = removalError(err, path);
    return "";
  }
  const std::string kind = os::ownFileKindOf(*hiddenAs);
  if (kind.empty()) return hidden;
  os::sys::renameat2(dir, hidden.c_str(), dir, leaf, RENAME_NOREPLACE);
  if (error) {
    *error = os::makeError(
        "NSCocoaErrorDomain", 512,
        os::Dictionary{
            {os::kFilePathErrorKey, os::Value(path)},
            {os::kPOSIXErrorCodeKey, os::Value(int64_t{errnoForKind(*hiddenAs)})},
            {os::kFileKindErrorKey, os::Value(kind)},
            {os::kLocalizedDescriptionKey,
             os::Value("\u201c" + path + "\u201d is " + kind + ", not a file of the app's own")}});
  }
  return "";
}

// A removal while a take-away holds the lock: the file of our own `leaf`
// of the folder `dir` hidden (hideOwnEntry()) and left there for the next
// take-away to remove. A name too long for its hidden form is removed as
// the layer removes it, the lock not held.
bool hideForLaterTakeAway(int dir, const char* leaf, const std::string& path, std::string* movedTo,
                          os::ErrorPtr* error) {
  struct stat st;
  os::ErrorPtr failure;
  if (!hideOwnEntry(dir, leaf, path, &st, &failure).empty()) return true;
  if (os::posixCode(failure) == ENAMETOOLONG && os::fileKind(failure).empty()) {
    return os::removeOwnFileAt(dir, leaf, path, os::NotOursThere::Leave, movedTo, error);
  }
  if (error) *error = failure;
  return false;
}

// One removal SQLite makes of the file of our own `leaf` of the folder
// `dir`, a file of the database whose main file's descriptor is
// `removalsFd` (-1 for none): under the database's removals lock, or while
// a take-away holds it taken to its hidden name for a later take-away. As
// os::removeOwnFileAt() answers.
bool removeUnderRemovalsLock(int dir, const char* leaf, const std::string& path, int removalsFd,
                             bool mayWait, std::string* movedTo, os::ErrorPtr* error) {
  RemovalsLock lock(removalsFd, mayWait);
  if (lock.error() != 0) {
    if (error) *error = removalError(lock.error(), path);
    return false;
  }
  if (lock.heldByATakeAway()) return hideForLaterTakeAway(dir, leaf, path, movedTo, error);
  return os::removeOwnFileAt(dir, leaf, path, os::NotOursThere::Leave, movedTo, error);
}

// ---- The default layer's system calls, answered in the held folder ----

int hookedOpen(const char* path, int flags, int mode) {
  CallContext* context = tCall;
  // The default layer opens /dev/null to fill a descriptor below 3.
  if (context == nullptr || std::strcmp(path, "/dev/null") == 0) {
    return reinterpret_cast<int (*)(const char*, int, int)>(gOriginalOpen)(path, flags, mode);
  }
  const char* leaf = entryIn(*context->folder, path);
  if (leaf == nullptr) {
    errno = EACCES;
    return -1;
  }
  const int dir = context->folder->fd();
  // Looked at first, so that nothing but a file of ours (no device, no
  // FIFO) is ever opened.
  struct stat st;
  if (os::sys::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !os::ownFileKindOf(st).empty()) {
    return refuse(context, path, st);
  }
  const int fd = os::openOwnAtSignalSafe(dir, leaf, flags, static_cast<unsigned>(mode));
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT && err != EACCES && os::sys::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !os::ownFileKindOf(st).empty()) {
      return refuse(context, path, st);
    }
    errno = err;
    return -1;
  }
  if (os::sys::fstat(fd, &st) == 0) {
    context->opened = true;
    context->dev = st.st_dev;
    context->ino = st.st_ino;
  }
  return fd;
}

// stat(2) of an entry of ours: its link not followed, and a link there is
// no file at all (ELOOP), so nothing is ever learnt of what it leads to.
// The default layer takes a lock call a signal interrupted for a database
// another connection holds ("database is locked"): it was no answer at all,
// and is made again here. Every other command goes through as it is.
int hookedFcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  using Fcntl = int (*)(int, int, ...);
  const auto original = reinterpret_cast<Fcntl>(gOriginalFcntl);
  const bool lock = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
                    cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
  for (;;) {
    const int r = original(fd, cmd, arg);
    if (r == -1 && errno == EINTR && lock) continue;
    return r;
  }
}

int hookedStat(const char* path, struct stat* st) {
  CallContext* context = tCall;
  if (context == nullptr) {
    return reinterpret_cast<int (*)(const char*, struct stat*)>(gOriginalStat)(path, st);
  }
  const char* leaf = entryIn(*context->folder, path);
  if (leaf == nullptr) {
    errno = EACCES;
    return -1;
  }
  // The default layer takes a path it could not look at for one that is not
  // there: a database "moved" away (no write after it for the connection's
  // life), a journal that is not hot. A look that fails for now (no memory,
  // an I/O error, an interrupted call) is made again a few times first.
  for (int tries = 1; os::sys::fstatat(context->folder->fd(), leaf, st, AT_SYMLINK_NOFOLLOW) != 0; ++tries) {
    const int error = errno;
    if ((error != EIO && error != ENOMEM && error != EINTR && error != EAGAIN) || tries > 3) {
      errno = error;
      return -1;
    }
    ::usleep(static_cast<useconds_t>(1000 * tries * tries));
  }
  if (S_ISLNK(st->st_mode)) {
    errno = ELOOP;
    return -1;
  }
  return 0;
}

// Tells the call which descriptor the default layer looked at: how the
// main database's own descriptor is learnt (see descriptorOf()).
int hookedFstat(int fd, struct stat* st) {
  if (CallContext* context = tCall) context->fstatFd = fd;
  return reinterpret_cast<int (*)(int, struct stat*)>(gOriginalFstat)(fd, st);
}

int hookedLstat(const char* path, struct stat* st) {
  CallContext* context = tCall;
  if (context == nullptr) {
    return reinterpret_cast<int (*)(const char*, struct stat*)>(gOriginalLstat)(path, st);
  }
  const char* leaf = entryIn(*context->folder, path);
  if (leaf == nullptr) {
    errno = EACCES;
    return -1;
  }
  return os::sys::fstatat(context->folder->fd(), leaf, st, AT_SYMLINK_NOFOLLOW);
}

int hookedAccess(const char* path, int mode) {
  CallContext* context = tCall;
  if (context == nullptr) {
    return reinterpret_cast<int (*)(const char*, int)>(gOriginalAccess)(path, mode);
  }
  const char* leaf = entryIn(*context->folder, path);
  if (leaf == nullptr) {
    errno = EACCES;
    return -1;
  }
  return os::sys::faccessat(context->folder->fd(), leaf, mode, AT_SYMLINK_NOFOLLOW);
}

// The default layer removes the shared-memory index by its name when the
// last connection lets it go: only while it is a file of ours, and under
// the database's removals lock.
int hookedUnlink(const char* path) {
  CallContext* context = tCall;
  if (context == nullptr) {
    return reinterpret_cast<int (*)(const char*)>(gOriginalUnlink)(path);
  }
  const char* leaf = entryIn(*context->folder, path);
  if (leaf == nullptr) {
    errno = EACCES;
    return -1;
  }
  os::ErrorPtr error;
  if (removeUnderRemovalsLock(context->folder->fd(), leaf, path, context->removalsFd,
                              context->removalsMayWait, nullptr, &error)) {
    return 0;
  }
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) {
    context->refused = true;
    context->refusal = Refusal{path, kind, os::posixCode(error)};
  }
  errno = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
  return -1;
}

// The folder a file of ours is in, for its sync: the held one itself, never
// opened again by its name.
int hookedOpenDirectory(const char* path, int* fd) {
  CallContext* context = tCall;
  if (context == nullptr) {
    return reinterpret_cast<int (*)(const char*, int*)>(gOriginalOpenDirectory)(path, fd);
  }
  if (entryIn(*context->folder, path) == nullptr) {
    errno = EACCES;
    return SQLITE_CANTOPEN;
  }
  *fd = ::fcntl(context->folder->fd(), F_DUPFD_CLOEXEC, 3);
  return *fd >= 0 ? SQLITE_OK : SQLITE_CANTOPEN;
}

void tellFile(OwnVfsFile* f, const Refusal& refusal) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    if (f->handler != nullptr) handler = *f->handler;
  }
  if (handler) handler(refusal);
}

// The folder held for the main database named `database` (SQLite's own
// pointer), null when none is open.
Folder folderOfDatabase(const char* database) {
  std::lock_guard<std::mutex> lock(gFilesMutex);
  for (OwnVfsFile* f = gMainFiles; f != nullptr; f = f->next) {
    if (f->name == database) return *f->folder;
  }
  return nullptr;
}

// The folder a name SQLite gives xAccess or xDelete is answered in: the
// one held for the database whose journal or log the name is (the very
// pointer), else one held for a database in a folder of that name, else
// that folder held now (a name of no open database: a super-journal).
Folder folderOfName(const char* name, int* error) {
  const std::string_view folderPath = folderPartOf(name);
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    for (OwnVfsFile* f = gMainFiles; f != nullptr; f = f->next) {
      if (name == f->journalName || name == f->walName) return *f->folder;
    }
    for (OwnVfsFile* f = gMainFiles; f != nullptr; f = f->next) {
      if ((*f->folder)->path() == folderPath) return *f->folder;
    }
  }
  std::string leaf;
  auto held = os::HeldFolder::openHolding(name, &leaf);
  if (!held.isHere()) {
    *error = held.code() != 0 ? held.code() : EIO;
    return nullptr;
  }
  return std::make_shared<const os::HeldFolder>(std::move(held).value());
}

// Whether a removal of a side file of the main database `f` may wait for
// its removals lock: only while SQLite holds no more than its shared lock
// on it (see RemovalsLock).
bool removalsMayWait(const OwnVfsFile* f) {
  return f->lockLevel <= SQLITE_LOCK_SHARED;
}

// The descriptor of the main database whose journal or log `name` is (the
// very pointer SQLite gives it), for its removals lock, and whether its
// removal may wait for it; -1 for a name of no open database.
int removalsFdOf(const char* name, bool* mayWait) {
  std::lock_guard<std::mutex> lock(gFilesMutex);
  for (OwnVfsFile* f = gMainFiles; f != nullptr; f = f->next) {
    if (name == f->journalName || name == f->walName) {
      *mayWait = removalsMayWait(f);
      return f->fd;
    }
  }
  return -1;
}

// Whether the database's entry in its folder is still the file the
// connection holds, and that file is still ours; false with what stands
// there otherwise. An entry that is gone is SQLite's own affair.
bool stillOurs(const OwnVfsFile* f, Refusal* refusal) {
  struct stat st;
  if (os::sys::fstatat((*f->folder)->fd(), leafOf(f->name), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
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

// Every call into the default layer's file runs in the file's folder: what
// it names (the folder for a sync, the database to see it was not moved,
// the index to remove) is the entry of that very folder.
class FileCall {
 public:
  explicit FileCall(const OwnVfsFile* f) : scope_(f->folder != nullptr ? bind(f) : nullptr) {}
  CallContext& context() { return context_; }

 private:
  CallContext* bind(const OwnVfsFile* f) {
    context_.folder = f->folder->get();
    if (f->isMain) {
      context_.removalsFd = f->fd;
      context_.removalsMayWait = removalsMayWait(f);
    }
    return &context_;
  }
  CallContext context_;
  InFolder scope_;
};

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
  if (f->real->pMethods != nullptr) {
    FileCall call(f);
    rc = f->real->pMethods->xClose(f->real);
  }
  delete f->folder;
  f->folder = nullptr;
  f->base.pMethods = nullptr;
  return rc;
}

// ---- Reads that failed ----
//
// A read the system failed (an I/O error, no memory) tells nothing of the
// bytes on the disk. SQLite's default layer answers one that failed with
// EIO as SQLITE_IOERR_CORRUPTFS, which SQLite hands its caller as
// SQLITE_CORRUPT, "damage"; and an integrity check reports a page it could
// not read as a finding, as it reports damage. So each such read is noted
// for the database it was made for, and a store asks (failedReadsOf())
// before it takes what it met for damage. The default layer's CORRUPTFS is
// answered as what it is, SQLITE_IOERR_READ, the system's error number
// kept.
struct FailedReadsRecord {
  std::mutex mutex;
  std::map<std::string, FailedReads> byDatabase;
};

FailedReadsRecord& failedReadsRecord() {
  // Made once and kept for the process's life: nothing to destroy at exit.
  static FailedReadsRecord* const record = new FailedReadsRecord;
  return *record;
}

void noteFailedRead(const OwnVfsFile* f, int error) {
  if (f->database == nullptr) return;
  FailedReadsRecord& record = failedReadsRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  FailedReads& reads = record.byDatabase[f->database];
  ++reads.count;
  reads.lastError = error;
}

int ownRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  OwnVfsFile* f = own(file);
  sqlite3_file* r = f->real;
  int rc;
  {
    FileCall call(f);
    rc = r->pMethods->xRead(r, buf, amount, offset);
  }
  // A short read is the file's end (SQLite fills the rest with zeros); any
  // other failed read is the system's, its number in errno.
  if ((rc & 0xff) == SQLITE_IOERR && rc != SQLITE_IOERR_SHORT_READ) {
    const int error = errno != 0 ? errno : EIO;
    noteFailedRead(f, error);
    errno = error;
    if (rc == SQLITE_IOERR_CORRUPTFS) rc = SQLITE_IOERR_READ;
  }
  return rc;
}

int ownWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xWrite(r, buf, amount, offset);
}

int ownTruncate(sqlite3_file* file, sqlite3_int64 size) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xTruncate(r, size);
}

int ownSync(sqlite3_file* file, int flags) {
  // The first sync of a new journal or log syncs its folder too: the held
  // one (see hookedOpenDirectory).
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xSync(r, flags);
}

int ownFileSize(sqlite3_file* file, sqlite3_int64* size) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xFileSize(r, size);
}

int ownLock(sqlite3_file* file, int level) {
  OwnVfsFile* f = own(file);
  // Taking the shared lock starts every transaction in a rollback journal
  // mode: the moment to see that the entry still is our file.
  if (f->isMain && f->lockLevel == SQLITE_LOCK_NONE && level >= SQLITE_LOCK_SHARED) {
    Refusal refusal;
    if (!stillOurs(f, &refusal)) {
      tellFile(f, refusal);
      errno = refusal.systemError;
      return SQLITE_IOERR_LOCK;
    }
  }
  FileCall call(f);
  const int rc = f->real->pMethods->xLock(f->real, level);
  if (rc == SQLITE_OK) f->lockLevel = level;
  return rc;
}

int ownUnlock(sqlite3_file* file, int level) {
  OwnVfsFile* f = own(file);
  FileCall call(f);
  const int rc = f->real->pMethods->xUnlock(f->real, level);
  if (rc == SQLITE_OK) f->lockLevel = level;
  return rc;
}

int ownCheckReservedLock(sqlite3_file* file, int* out) {
  FileCall call(own(file));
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
  if (op == kGetHeldFolder) {
    if (!f->isMain || f->folder == nullptr) return SQLITE_NOTFOUND;
    *static_cast<Folder*>(arg) = *f->folder;
    return SQLITE_OK;
  }
  if (op == kGetFileIdentity) {
    if (!f->isMain || !f->haveIdentity) return SQLITE_NOTFOUND;
    *static_cast<FileIdentity*>(arg) = FileIdentity{f->dev, f->ino};
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_HAS_MOVED && f->isMain && f->folder != nullptr && f->haveIdentity) {
    // Whether the database still stands at its name, asked before a write
    // begins. The default layer takes a look that failed for "moved", and a
    // moved database takes no write for the connection's life: a look that
    // fails for now (no memory, an I/O error, no descriptor) is no answer
    // here, the call fails with the system's reason.
    const os::Found<struct stat> looked =
        os::lookAt((*f->folder)->fd(), leafOf(f->name), f->name);
    if (looked.hasFailed()) {
      errno = looked.code();
      return SQLITE_IOERR_FSTAT;
    }
    *static_cast<int*>(arg) =
        !looked.isHere() || looked->st_dev != f->dev || looked->st_ino != f->ino;
    return SQLITE_OK;
  }
  FileCall call(f);
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int ownSectorSize(sqlite3_file* file) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xSectorSize(r);
}

int ownDeviceCharacteristics(sqlite3_file* file) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  return r->pMethods->xDeviceCharacteristics(r);
}

int ownShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** out) {
  OwnVfsFile* f = own(file);
  if (f->real->pMethods->iVersion < 2 || f->real->pMethods->xShmMap == nullptr) {
    return SQLITE_IOERR_SHMMAP;
  }
  // The first map opens the shared-memory index beside the database.
  FileCall call(f);
  const int rc = f->real->pMethods->xShmMap(f->real, page, pageSize, extend, out);
  if (call.context().refused) {
    tellFile(f, call.context().refusal);
    errno = call.context().refusal.systemError;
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
  FileCall call(f);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void ownShmBarrier(sqlite3_file* file) {
  FileCall call(own(file));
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
    const std::string index = std::string(leafOf(f->name)) + "-shm";
    struct stat st;
    if (os::sys::fstatat((*f->folder)->fd(), index.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const std::string kind = os::ownFileKindOf(st);
      if (!kind.empty()) {
        deleteFlag = 0;
        tellFile(f, Refusal{std::string(f->name) + "-shm", kind, errnoForKind(st)});
      }
    }
  }
  FileCall call(f);
  const int rc = r->pMethods->xShmUnmap(r, deleteFlag);
  if (call.context().refused) tellFile(f, call.context().refusal);
  return rc;
}

int ownFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  if (r->pMethods->iVersion < 3 || r->pMethods->xFetch == nullptr) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return r->pMethods->xFetch(r, offset, amount, out);
}

int ownUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  FileCall call(own(file));
  sqlite3_file* r = own(file)->real;
  if (r->pMethods->iVersion < 3 || r->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, offset, page);
}

// The file system: names are answered in the held folders; the rest is the
// default layer's.

// Tells the connection a file SQLite opens or removes by name belongs to:
// the one whose journal or log it is (the very pointer), else one whose
// folder it is in.
void tellOwnerOf(const char* name, const Folder& folder, const Refusal& refusal) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    OwnVfsFile* owner = nullptr;
    for (OwnVfsFile* f = gMainFiles; f != nullptr && owner == nullptr; f = f->next) {
      if (name == f->journalName || name == f->walName) owner = f;
    }
    for (OwnVfsFile* f = gMainFiles; f != nullptr && owner == nullptr; f = f->next) {
      if (*f->folder == folder) owner = f;
    }
    if (owner != nullptr && owner->handler != nullptr) handler = *owner->handler;
  }
  if (handler) handler(refusal);
}

// ---- What a kill left of a database's own files ----

// The databases whose leftovers this process has taken away: each at its
// first open here, once (the folder's identity and the database's path).
// A claim under way is false, one done true; one that could not be made
// (the removals lock held by a removal under way, or something there that
// could not be looked at or taken away) is gone again, for the next open
// to make.
struct Claims {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, bool> made;
};

Claims& claims() {
  // Made once and kept for the process's life: nothing to destroy at exit.
  static Claims* const all = new Claims;
  return *all;
}

// Whether a leftover was left for one of the database `database`'s own
// names (`leftFor` as os::leftoverOf() answers it, a long name's shortened
// form included): itself, its rollback journal, its write-ahead log and its
// shared-memory index.
bool isLeftoverOfDatabase(const std::string& leftFor, const std::string& database) {
  for (const char* side : {"", "-journal", "-wal", "-shm"}) {
    if (os::isLeftoverFor(leftFor, database + side)) return true;
  }
  return false;
}

// At the first read-write open of the main database `f` in this process:
// takes away what a kill left in its folder of the database's own acts (the
// hidden name of a side file whose removal was stopped before its unlink, a
// temporary of the database), each checked as a file of our own, and says
// it in one line that also names anything else bearing such a name, which
// is left as it is. Done holding the database's removals lock alone: every
// removal of a side file by a connection through the layer, in this process
// or another, holds it from its rename to its unlink, so a hidden name seen
// then is no live removal's. SQLite's own locks are neither needed nor
// taken, so the take-away never keeps another connection from reading or
// writing. When the lock cannot be had now (a removal is under way), it is
// not waited for: the claim is left to the next open of the database, in
// this process or a later one.
void takeAwayLeftoversOf(OwnVfsFile* f) {
  const os::HeldFolder& folder = **f->folder;
  struct stat held;
  if (os::sys::fstat(folder.fd(), &held) != 0) return;
  const std::string key =
      std::to_string(held.st_dev) + ":" + std::to_string(held.st_ino) + ":" + f->name;
  Claims& all = claims();
  {
    std::unique_lock<std::mutex> lock(all.mutex);
    for (;;) {
      const auto it = all.made.find(key);
      if (it == all.made.end()) {
        all.made.emplace(key, false);
        break;
      }
      if (it->second) return;
      // Another open of the same database is claiming it: its connection is
      // not to write before that is done. Looked at again every second.
      all.changed.wait_for(lock, std::chrono::seconds(1));
    }
  }
  bool claimed = false;
  std::string line;
  if (setRemovalsLock(f->fd, F_WRLCK)) {
    // Said at once, so that a store's removal waiting for the lock knows
    // how long it has been held, whoever learnt of it first.
    const off_t said = sayTakenNow(f->fd, kTakeAwayStarts);
    const std::string database = leafOf(f->name);
    const os::Leftovers left = folder.takeAwayLeftovers(
        [&database](const std::string& name) { return isLeftoverOfDatabase(name, database); });
    sayLetGo(f->fd, said);
    setRemovalsLock(f->fd, F_UNLCK);
    line = left.line(folder.path());
    // What could not be looked at or taken away (too many open files as
    // the folder was listed, say) is said, and left to the next open too.
    claimed = left.failed.empty();
  }
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    if (claimed) {
      all.made[key] = true;
    } else {
      all.made.erase(key);
    }
  }
  all.changed.notify_all();
  if (!line.empty()) std::fprintf(stderr, "sqlite: %s\n", line.c_str());
}

// The folder a file SQLite opens by name is reached through: for the main
// database, the one openOwnDatabase() held; for its journal and log, the
// database's.
Folder folderForOpen(const char* name, int flags, int* error) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    PendingOpen* pending = tPending;
    if (pending != nullptr && pending->folderPath == folderPartOf(name)) {
      tPending = nullptr;  // one main database for each open
      if (!pending->folder) *error = pending->error;
      return pending->folder;
    }
  } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    if (Folder folder = folderOfDatabase(sqlite3_filename_database(name))) return folder;
  }
  return folderOfName(name, error);
}

// The descriptor the default layer keeps for the file `f`: the one it
// hands fstat(2) for the file's size (a descriptor it kept open from an
// earlier connection to the same file included).
int descriptorOf(OwnVfsFile* f) {
  CallContext context;
  context.folder = f->folder->get();
  InFolder scope(&context);
  sqlite3_int64 size = 0;
  f->real->pMethods->xFileSize(f->real, &size);
  return context.fstatFd;
}

int ownOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  OwnVfsFile* f = own(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  std::memset(f->real, 0, static_cast<size_t>(gBase->szOsFile));
  // A file without a name is a temporary one SQLite names and makes itself,
  // outside the app's folders.
  if (name == nullptr) {
    const int rc = gBase->xOpen(gBase, name, f->real, flags, outFlags);
    f->base.pMethods = f->real->pMethods != nullptr ? &gMethods : nullptr;
    return rc;
  }
  int holdError = 0;
  Folder folder = folderForOpen(name, flags, &holdError);
  if (!folder) {
    errno = holdError != 0 ? holdError : EIO;
    return SQLITE_CANTOPEN;
  }
  f->folder = new Folder(std::move(folder));
  CallContext context;
  context.folder = f->folder->get();
  int rc;
  {
    InFolder scope(&context);
    rc = gBase->xOpen(gBase, name, f->real, flags, outFlags);
  }
  if (rc != SQLITE_OK) {
    // SQLite closes a file whose methods are set, even when its open failed.
    if (f->real->pMethods != nullptr) {
      f->base.pMethods = &gMethods;
    } else {
      delete f->folder;
      f->folder = nullptr;
    }
    if (context.refused) {
      if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        Folder held = f->folder != nullptr ? *f->folder : nullptr;
        tellOwnerOf(name, held, context.refusal);
      }
      errno = context.refusal.systemError;
    }
    return rc;
  }
  f->base.pMethods = &gMethods;
  if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    f->database = sqlite3_filename_database(name);
  }
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    f->database = name;
    f->fd = descriptorOf(f);
    if (f->fd < 0) {
      // Without it no removal of its side files could be kept apart from
      // a take-away; SQLite closes the file.
      errno = EIO;
      return SQLITE_CANTOPEN;
    }
    f->isMain = true;
    f->name = name;
    f->journalName = sqlite3_filename_journal(name);
    f->walName = sqlite3_filename_wal(name);
    struct stat st;
    if (context.opened) {
      f->haveIdentity = true;
      f->dev = context.dev;
      f->ino = context.ino;
    } else if (os::sys::fstatat((*f->folder)->fd(), leafOf(name), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               os::ownFileKindOf(st).empty()) {
      // The default layer gave a descriptor it kept for this file open
      // already: the entry is that file now.
      f->haveIdentity = true;
      f->dev = st.st_dev;
      f->ino = st.st_ino;
    }
    {
      std::lock_guard<std::mutex> lock(gFilesMutex);
      f->next = gMainFiles;
      if (gMainFiles != nullptr) gMainFiles->prev = f;
      gMainFiles = f;
    }
    // A connection that cannot write takes no lock that excludes a writer:
    // it leaves the claim to the next one that can.
    const int opened = outFlags != nullptr ? *outFlags : flags;
    if ((opened & SQLITE_OPEN_READWRITE) != 0 && (opened & SQLITE_OPEN_READONLY) == 0) {
      takeAwayLeftoversOf(f);
    }
  }
  return rc;
}

int ownDelete(sqlite3_vfs*, const char* name, int syncDir) {
  // A side file SQLite would remove that is no longer its own is left: it
  // may be another program's, and what SQLite wrote there is gone already.
  // It is looked at and removed in its held folder, as one entry, under
  // its database's removals lock.
  int holdError = 0;
  Folder folder = folderOfName(name, &holdError);
  if (!folder) return holdError == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  const char* leaf = entryIn(*folder, name);
  if (leaf == nullptr) return SQLITE_IOERR_DELETE;
  os::ErrorPtr error;
  std::string movedTo;
  bool mayWait = false;
  const int removalsFd = removalsFdOf(name, &mayWait);
  const bool removed =
      removeUnderRemovalsLock(folder->fd(), leaf, name, removalsFd, mayWait, &movedTo, &error);
  if (removed) {
    if (syncDir && os::sys::fsync(folder->fd()) != 0) return SQLITE_IOERR_DIR_FSYNC;
    return SQLITE_OK;
  }
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) {
    tellOwnerOf(name, folder, Refusal{os::filePath(error), kind, os::posixCode(error)});
    return SQLITE_OK;
  }
  // Gone already: another connection removed it meanwhile. SQLite removes
  // the log beside an empty database at a read, under the shared lock, so
  // two connections may both find it there and both remove it; the one
  // that comes second is done too.
  if (os::posixCode(error) == ENOENT) return SQLITE_OK;
  errno = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
  return SQLITE_IOERR_DELETE;
}

int ownAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  *out = 0;
  int holdError = 0;
  Folder folder = folderOfName(name, &holdError);
  // No folder there: nor anything in it. A folder that cannot be held
  // for now may hold a hot journal or a log: SQLite must not take it for
  // none (it would read the database without what they hold).
  if (!folder) {
    if (holdError == ENOENT || holdError == ENOTDIR) return SQLITE_OK;
    errno = holdError;
    return SQLITE_IOERR_ACCESS;
  }
  const char* leaf = entryIn(*folder, name);
  if (leaf == nullptr) return SQLITE_OK;
  const os::Found<struct stat> looked = os::lookAt(folder->fd(), leaf, name);
  if (looked.isAbsent()) return SQLITE_OK;
  if (!looked.isHere()) {
    errno = looked.code();
    return SQLITE_IOERR_ACCESS;
  }
  const struct stat st = looked.value();
  if (flags == SQLITE_ACCESS_EXISTS) {
    // As the default layer answers: an empty file is no journal.
    *out = !S_ISREG(st.st_mode) || st.st_size > 0;
  } else {
    *out = os::sys::faccessat(folder->fd(), leaf, R_OK | W_OK, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return SQLITE_OK;
}

int ownFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  // The name as it is given: the database's folder is held, never found
  // again by its name, so no link on the way is read or followed.
  const size_t length = std::strlen(name);
  if (size < 0 || length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  // A link at the database's own place is said as the default layer says
  // it, so that SQLITE_OPEN_NOFOLLOW refuses it here already.
  const PendingOpen* pending = tPending;
  struct stat st;
  if (pending != nullptr && pending->folder && pending->folderPath == folderPartOf(name) &&
      os::sys::fstatat(pending->folder->fd(), leafOf(name), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return SQLITE_OK_SYMLINK;
  }
  return SQLITE_OK;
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

// Replaces the default layer's system call `name` with `hook`, keeping the
// original in `original`.
bool hook(const char* name, sqlite3_syscall_ptr hook, sqlite3_syscall_ptr* original) {
  *original = gBase->xGetSystemCall(gBase, name);
  return *original != nullptr && gBase->xSetSystemCall(gBase, name, hook) == SQLITE_OK;
}

bool registerOnce() {
  sqlite3_initialize();
  gBase = sqlite3_vfs_find(nullptr);
  if (gBase == nullptr || gBase->iVersion < 3 || gBase->xGetSystemCall == nullptr) return false;
  // Every call of the default layer that names a file passes these hooks;
  // they change nothing unless one of our calls is under way on the thread.
  // They are set before any connection of ours exists. Without one of them
  // the layer is not registered: a name SQLite would then look up by path
  // might lead anywhere.
  if (!hook("open", reinterpret_cast<sqlite3_syscall_ptr>(hookedOpen), &gOriginalOpen) ||
      !hook("stat", reinterpret_cast<sqlite3_syscall_ptr>(hookedStat), &gOriginalStat) ||
      !hook("fstat", reinterpret_cast<sqlite3_syscall_ptr>(hookedFstat), &gOriginalFstat) ||
      !hook("lstat", reinterpret_cast<sqlite3_syscall_ptr>(hookedLstat), &gOriginalLstat) ||
      !hook("access", reinterpret_cast<sqlite3_syscall_ptr>(hookedAccess), &gOriginalAccess) ||
      !hook("unlink", reinterpret_cast<sqlite3_syscall_ptr>(hookedUnlink), &gOriginalUnlink) ||
      !hook("openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(hookedOpenDirectory),
            &gOriginalOpenDirectory) ||
      !hook("fcntl", reinterpret_cast<sqlite3_syscall_ptr>(hookedFcntl), &gOriginalFcntl)) {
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
  // The database's folder is held once, now, without following a link; the
  // open of the main file takes it (see folderForOpen).
  PendingOpen pending;
  if (!path.empty() && path != ":memory:") {
    pending.folderPath = std::string(folderPartOf(path));
    std::string name;
    auto held = os::HeldFolder::openHolding(path, &name);
    if (held.isHere()) {
      // Held for the app's path forms too, from this first claim on:
      // whoever reaches the store's folder by its path later (its backup
      // flag, its room checks, the next open) reaches this very folder,
      // whatever the path names by then. A folder held already (one of the
      // container's, or claimed by an earlier open) stays as it is held.
      if (const int already = os::openHeldOwnFolder(pending.folderPath); already >= 0) {
        ::close(already);
      } else {
        os::holdOwnFolder(pending.folderPath, held->fd());
      }
      pending.folder = std::make_shared<const os::HeldFolder>(std::move(*held));
    } else {
      pending.error = held.code() != 0 ? held.code() : EIO;
    }
  }
  PendingOpen* saved = tPending;
  tPending = &pending;
  const int rc = sqlite3_open_v2(path.c_str(), db, flags, vfs);
  tPending = saved;
  return rc;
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

std::shared_ptr<const os::HeldFolder> heldFolderOf(sqlite3* db) {
  if (db == nullptr) return nullptr;
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs != &gVfs) {
    return nullptr;
  }
  Folder folder;
  if (sqlite3_file_control(db, "main", kGetHeldFolder, &folder) != SQLITE_OK) return nullptr;
  return folder;
}

std::optional<FileIdentity> databaseFileOf(sqlite3* db) {
  if (db == nullptr) return std::nullopt;
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs != &gVfs) {
    return std::nullopt;
  }
  FileIdentity identity;
  if (sqlite3_file_control(db, "main", kGetFileIdentity, &identity) != SQLITE_OK) {
    return std::nullopt;
  }
  return identity;
}

FailedReads failedReadsOf(const std::string& databasePath) {
  FailedReadsRecord& record = failedReadsRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  const auto found = record.byDatabase.find(databasePath);
  return found == record.byDatabase.end() ? FailedReads{} : found->second;
}

namespace {

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino};
}

// The removal window of a file found (see DatabaseRemovals), taken (alone)
// or let go of through `fd`, never waiting; false with errno (EAGAIN while
// another holds it).
bool setFoundRemovalWindow(int fd, int operation) {
  while (os::sys::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

DatabaseRemovals::DatabaseRemovals(const os::HeldFolder& folder, const std::string& database,
                                   std::optional<FileIdentity> found)
    : folder_(folder), database_(database) {
  struct stat st;
  if (os::sys::fstatat(folder.fd(), database.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A look that failed for now says nothing of what stands there.
    if (errno != ENOENT) {
      failure_ = errno;
    } else {
      gone_ = found.has_value();
    }
    return;
  }
  if (found && identityOf(st) != *found) {
    gone_ = true;
    return;
  }
  // Not ours (a link, a file with a second name): its removal fails with
  // its kind.
  if (!os::ownFileKindOf(st).empty()) return;
  found_ = identityOf(st);
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    for (OwnVfsFile* f = gMainFiles; f != nullptr; f = f->next) {
      if (f->haveIdentity && f->dev == st.st_dev && f->ino == st.st_ino) {
        fd_ = f->fd;
        break;
      }
    }
  }
  if (fd_ < 0) {
    fd_ = os::openOwnAtSignalSafe(folder.fd(), database.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd_ < 0) {
      // Gone meanwhile, or another entry in its place: not the file found.
      if (errno == ENOENT || errno == ELOOP || errno == EMLINK || errno == EISDIR) {
        gone_ = true;
      } else {
        failure_ = errno;
      }
      return;
    }
    ownFd_ = true;
    struct stat opened;
    if (os::sys::fstat(fd_, &opened) != 0 || identityOf(opened) != *found_) {
      gone_ = true;
      return;
    }
  }
  const int error =
      takeWithinBound(fd_, kTakeAwayStarts, [this] { return setRemovalsLock(fd_, F_RDLCK); });
  held_ = error == 0;
  if (error != 0 && error != EAGAIN) failure_ = error;
}

DatabaseRemovals::~DatabaseRemovals() {
  if (held_) setRemovalsLock(fd_, F_UNLCK);
  if (ownFd_) ::close(fd_);
}

bool DatabaseRemovals::isFound(int fd) const {
  struct stat st;
  if (gone_ || os::sys::fstat(fd, &st) != 0) return false;
  return found_ ? identityOf(st) == *found_ : os::ownFileKindOf(st).empty();
}

bool DatabaseRemovals::removeFound(const std::string& name, const std::string& path,
                                   std::string* movedTo, os::ErrorPtr* failure) {
  const int dir = folder_.fd();
  const int windowError = takeWithinBound(fd_, kFoundRemovalStarts,
                                          [this] { return setFoundRemovalWindow(fd_, LOCK_EX); });
  if (windowError != 0) {
    *failure = removalError(windowError, path);
    return false;
  }
  const off_t said = sayTakenNow(fd_, kFoundRemovalStarts);
  // Inside the window: the database at its name is the file found, and
  // stays so until the entry is out of its name.
  std::string hidden;
  struct stat hiddenAs;
  bool removed = false;
  struct stat st;
  if (os::sys::fstatat(dir, database_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      gone_ = true;
    } else {
      *failure = removalError(err, path);
    }
  } else if (!os::ownFileKindOf(st).empty() || identityOf(st) != *found_) {
    gone_ = true;
  } else {
    hidden = hideOwnEntry(dir, name.c_str(), path, &hiddenAs, failure);
    if (hidden.empty() && os::posixCode(*failure) == ENAMETOOLONG &&
        os::fileKind(*failure).empty()) {
      // A name too long for its hidden form: removed where it stands.
      removed = os::removeOwnFileAt(dir, name, path, os::NotOursThere::Leave, movedTo, failure);
    } else if (!hidden.empty() && name == database_ && identityOf(hiddenAs) != *found_) {
      // Another file taken out after all (nothing of ours does that inside
      // the window): put back, and nothing more removed.
      os::sys::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
      hidden.clear();
      gone_ = true;
    }
  }
  sayLetGo(fd_, said);
  setFoundRemovalWindow(fd_, LOCK_UN);
  if (gone_ || removed) return true;
  if (hidden.empty()) return false;
  // A take-away that held the removals lock past the bound removes it later.
  if (!held_) return true;
  os::killHereForTests("removal", name);
  // Unlinked only while the hidden name is that very file: a take-away of
  // a store made anew meanwhile may have removed it already.
  struct stat now;
  if (os::sys::fstatat(dir, hidden.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    *failure = removalError(err, path);
    return false;
  }
  if (identityOf(now) != identityOf(hiddenAs)) return true;
  if (os::sys::unlinkat(dir, hidden.c_str(), 0) != 0) {
    *failure = removalError(errno, path);
    return false;
  }
  return true;
}

bool DatabaseRemovals::remove(const std::string& name, std::string* movedTo, os::ErrorPtr* error) {
  if (movedTo) movedTo->clear();
  if (error) *error = nullptr;
  const std::string path = folder_.pathOf(name);
  os::ErrorPtr failure;
  bool removed;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    failure = removalError(EINVAL, path);
    removed = false;
  } else if (gone_) {
    // The file found is no longer at its name: what stands there now, and
    // its side files, are another's.
    return true;
  } else if (failure_ != 0) {
    failure = removalError(failure_, path);
    removed = false;
  } else if (!found_) {
    removed =
        os::removeOwnFileAt(folder_.fd(), name, path, os::NotOursThere::Leave, movedTo, &failure);
  } else {
    removed = removeFound(name, path, movedTo, &failure);
  }
  // Gone already: another process's take-away, or its own removal of the
  // same damaged file, came first.
  if (removed || (os::posixCode(failure) == ENOENT && os::fileKind(failure).empty())) return true;
  if (error) *error = failure;
  return false;
}

}  // namespace os::sqlite
