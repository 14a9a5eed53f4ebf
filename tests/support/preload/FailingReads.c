// Loaded into a process (LD_PRELOAD) by a test: the opens, reads, writes,
// looks (fstat, fstatat), listings, locks, renames or removals of one named
// file or folder fail with an errno the test picks, every Nth time, as a
// disk with a bad sector, a full disk, a machine short of memory or of
// descriptors, or a signal arriving in the call makes them fail.
// Everything else goes to the system as it is.
//
// Armed from the environment when the process starts:
//   MORVI_FAIL_PATH   the path's end ("Library/Preferences/x.plist"), a
//                     folder ending in "/" (every path below it), or "*"
//                     and a piece of a name (every path that holds it:
//                     "*.removing.", or "*/tmp/case/container/" for all
//                     of one folder wherever it is reached from)
//   MORVI_FAIL_CALLS  a comma list of open, read, write, fstat, fstatat,
//                     listing, lock, rename, unlink (default: read); a
//                     rename is matched by the name it moves from; a call
//                     on a descriptor (a read, a write, a listing, a lock)
//                     by the path the descriptor was opened at
//   MORVI_FAIL_ERRNO  EIO, ENOMEM, EMFILE, ENFILE, ENOSPC, EINTR, EAGAIN or
//                     a number (EIO)
//   MORVI_FAIL_EVERY  fail every Nth matching call (1)
//   MORVI_FAIL_AFTER  let the first K matching calls through (0)
//   MORVI_FAIL_FIRST  or: the Kth matching call is the first to fail, then
//                     every Nth after it (K, K + N, K + 2N, ...)
//   MORVI_FAIL_TIMES  fail at most this many times (no limit)
//   MORVI_FAIL_SPARE  a piece of a name whose paths are let through and not
//                     counted, though the pattern holds them
//                     (".gz.partial": a file written by a library of the
//                     system's that the test does not judge)
//   MORVI_FAIL_COUNT_FILE
//                     a file that holds, from the start on, how many calls
//                     matched and how many of them failed (two unsigned
//                     64-bit numbers in the machine's order), so that a
//                     test counts the calls of a run that ended by _exit
//   MORVI_FAIL_TRACE_FILE
//                     a file to which each matching call adds a line: its
//                     number among them, its kind, "failed" or "passed",
//                     and its path ("12 fstatat failed /c/Library/x.plist")
// or in-process through morvi_failing_reads_arm / _disarm / _failed /
// _matched, which a test finds with dlsym (tests/support/FailingReads.h).
//
// The calls each kind covers, in every form a program or the libraries it
// loads may reach (the 64-bit and *at forms, the fortified opens):
//   open     open, openat, __open_2, __openat_2 (and their 64 forms),
//            fopen, fopen64, opendir
//   read     read, pread, readv, preadv, preadv2 (and their 64 forms)
//   write    write, pwrite, writev, pwritev, pwritev2 (and their 64 forms)
//   fstat    fstat, fstat64, and fstatat or statx of AT_EMPTY_PATH
//   fstatat  fstatat, fstatat64, statx, stat, stat64, lstat, lstat64
//   listing  readdir, readdir64, getdents64
//   lock     flock, and fcntl or fcntl64 taking or letting go of a lock
//            (F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW)
//   rename   rename, renameat, renameat2
//   unlink   unlink, unlinkat
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum {
  kOpen = 1,
  kRead = 2,
  kFstat = 4,
  kFstatat = 8,
  kListing = 16,
  kRename = 32,
  kUnlink = 64,
  kWrite = 128,
  kLock = 256
};

static char gPattern[4096];
static char gSpare[4096];
static atomic_int gArmed;
static int gCalls;
static int gErrno = EIO;
static unsigned long gEvery = 1;
static unsigned long gAfter;
static unsigned long gFirst;  // 0: counted from gAfter
static unsigned long gTimes = (unsigned long)-1;
// The counts, in the count file's mapping when there is one (so that they
// are there whatever way the process ends), else here.
static atomic_ulong gOwnCounts[2];
static atomic_ulong* gMatchesAt = &gOwnCounts[0];
static atomic_ulong* gFailedAt = &gOwnCounts[1];
static int gTraceFd = -1;
#define gMatches (*gMatchesAt)
#define gFailed (*gFailedAt)

static int callsFrom(const char* text) {
  if (text == NULL || *text == '\0') return kRead;
  int calls = 0;
  if (strstr(text, "open") != NULL) calls |= kOpen;
  if (strstr(text, "read") != NULL) calls |= kRead;
  if (strstr(text, "fstatat") != NULL) calls |= kFstatat;
  // "fstat" alone, or followed by a comma or the end
  for (const char* p = text; (p = strstr(p, "fstat")) != NULL; p += 5) {
    if (p[5] == '\0' || p[5] == ',') calls |= kFstat;
  }
  if (strstr(text, "listing") != NULL) calls |= kListing;
  if (strstr(text, "rename") != NULL) calls |= kRename;
  if (strstr(text, "unlink") != NULL) calls |= kUnlink;
  if (strstr(text, "write") != NULL) calls |= kWrite;
  if (strstr(text, "lock") != NULL) calls |= kLock;
  return calls;
}

static int errnoFrom(const char* text) {
  if (text == NULL || *text == '\0') return EIO;
  if (strcmp(text, "EIO") == 0) return EIO;
  if (strcmp(text, "ENOMEM") == 0) return ENOMEM;
  if (strcmp(text, "EMFILE") == 0) return EMFILE;
  if (strcmp(text, "ENFILE") == 0) return ENFILE;
  if (strcmp(text, "EINTR") == 0) return EINTR;
  if (strcmp(text, "EAGAIN") == 0) return EAGAIN;
  if (strcmp(text, "ENOSPC") == 0) return ENOSPC;
  return atoi(text);
}

void morvi_failing_reads_arm(const char* path, const char* calls, int error, unsigned long every,
                             unsigned long after, unsigned long times) {
  atomic_store(&gArmed, 0);
  snprintf(gPattern, sizeof gPattern, "%s", path);
  gCalls = callsFrom(calls);
  gErrno = error;
  gEvery = every == 0 ? 1 : every;
  gAfter = after;
  gFirst = 0;
  gTimes = times;
  atomic_store(&gMatches, 0);
  atomic_store(&gFailed, 0);
  atomic_store(&gArmed, gPattern[0] != '\0' ? 1 : 0);
}

void morvi_failing_reads_disarm(void) { atomic_store(&gArmed, 0); }

unsigned long morvi_failing_reads_failed(void) { return atomic_load(&gFailed); }

unsigned long morvi_failing_reads_matched(void) { return atomic_load(&gMatches); }

// Keeps the counts in the named file from now on: it is made (or taken as
// it is, for a process started from one that counts there) and mapped.
// The system's own calls, so that nothing here is counted or failed.
static void countInFile(const char* name) {
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t size = sizeof gOwnCounts;
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) == 0 && (size_t)st.st_size < size) {
    syscall(SYS_ftruncate, fd, size);
  }
  void* mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  syscall(SYS_close, fd);
  if (mapped == MAP_FAILED) return;
  gMatchesAt = (atomic_ulong*)mapped;
  gFailedAt = gMatchesAt + 1;
}

__attribute__((constructor)) static void armFromEnvironment(void) {
  const char* path = getenv("MORVI_FAIL_PATH");
  if (path == NULL || *path == '\0') return;
  const char* every = getenv("MORVI_FAIL_EVERY");
  const char* after = getenv("MORVI_FAIL_AFTER");
  const char* first = getenv("MORVI_FAIL_FIRST");
  const char* times = getenv("MORVI_FAIL_TIMES");
  morvi_failing_reads_arm(path, getenv("MORVI_FAIL_CALLS"), errnoFrom(getenv("MORVI_FAIL_ERRNO")),
                          every ? strtoul(every, NULL, 10) : 1, after ? strtoul(after, NULL, 10) : 0,
                          times ? strtoul(times, NULL, 10) : (unsigned long)-1);
  if (first != NULL) gFirst = strtoul(first, NULL, 10);
  const char* spare = getenv("MORVI_FAIL_SPARE");
  snprintf(gSpare, sizeof gSpare, "%s", spare != NULL ? spare : "");
  // After the arm, which starts the counts of this process at naught: a
  // process started by one that counts in the file counts on there.
  const char* countFile = getenv("MORVI_FAIL_COUNT_FILE");
  if (countFile != NULL && *countFile != '\0') countInFile(countFile);
  const char* traceFile = getenv("MORVI_FAIL_TRACE_FILE");
  if (traceFile != NULL && *traceFile != '\0') {
    gTraceFd = (int)syscall(SYS_openat, AT_FDCWD, traceFile,
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
}

static int pathMatches(const char* path) {
  const size_t n = strlen(path), p = strlen(gPattern);
  if (p == 0) return 0;
  if (gSpare[0] != '\0' && strstr(path, gSpare) != NULL) return 0;
  // "*PIECE": every path that holds PIECE
  if (gPattern[0] == '*') return p > 1 && strstr(path, gPattern + 1) != NULL;
  if (gPattern[p - 1] == '/') {
    // a folder: the folder itself and everything below it
    if (strstr(path, gPattern) != NULL) return 1;
    return n + 1 >= p && strncmp(path + n - (p - 1), gPattern, p - 1) == 0;
  }
  if (n < p || strcmp(path + n - p, gPattern) != 0) return 0;
  return n == p || gPattern[0] == '/' || path[n - p - 1] == '/';
}

static int fdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return 0;
  out[n] = '\0';
  return 1;
}

static int namePath(int dir, const char* name, char* out, size_t size) {
  if (name == NULL) return 0;
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
    return 1;
  }
  char base[4096];
  if (dir == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else if (!fdPath(dir, base, sizeof base)) {
    return 0;
  }
  if (name[0] == '\0') {
    snprintf(out, size, "%s", base);
  } else {
    snprintf(out, size, "%s/%s", base, name);
  }
  return 1;
}

// The kinds by name, as MORVI_FAIL_CALLS gives them.
static const char* kindName(int kind) {
  switch (kind) {
    case kOpen: return "open";
    case kRead: return "read";
    case kFstat: return "fstat";
    case kFstatat: return "fstatat";
    case kListing: return "listing";
    case kRename: return "rename";
    case kUnlink: return "unlink";
    case kWrite: return "write";
    case kLock: return "lock";
    default: return "?";
  }
}

// One line a matching call in the trace file, when there is one: its
// number among the matching calls, its kind, whether it failed and its
// path. Each line is one write to a file opened for appending, so lines of
// threads do not mix.
static void traceCall(unsigned long n, int kind, int failed, const char* path) {
  if (gTraceFd < 0) return;
  char line[4200];
  const int length = snprintf(line, sizeof line, "%lu %s %s %s\n", n, kindName(kind),
                              failed ? "failed" : "passed", path);
  if (length <= 0) return;
  const size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
  syscall(SYS_write, gTraceFd, line, size);
}

// Whether this call fails; errno is left as it was when it does not.
static int failsNow(int kind, int fd, int dir, const char* name) {
  if (!atomic_load_explicit(&gArmed, memory_order_acquire) || (gCalls & kind) == 0) return 0;
  const int saved = errno;
  char path[4096];
  const int known = name != NULL ? namePath(dir, name, path, sizeof path) : fdPath(fd, path, sizeof path);
  int fails = 0;
  if (known && pathMatches(path)) {
    const unsigned long n = atomic_fetch_add(&gMatches, 1) + 1;
    const int due = gFirst > 0 ? n >= gFirst && (n - gFirst) % gEvery == 0
                               : n > gAfter && (n - gAfter) % gEvery == 0;
    if (due) {
      unsigned long failed = atomic_load(&gFailed);
      while (failed < gTimes) {
        if (atomic_compare_exchange_weak(&gFailed, &failed, failed + 1)) {
          fails = 1;
          break;
        }
      }
    }
    traceCall(n, kind, fails, path);
  }
  errno = saved;
  return fails;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

// ---- opens

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

static int openVia(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  if (failsNow(kOpen, -1, dir, path)) {
    errno = gErrno;
    return -1;
  }
  if (dir == AT_FDCWD && strstr(symbol, "at") == NULL) return REAL(symbol, OpenFn)(path, flags, mode);
  return REAL(symbol, OpenAtFn)(dir, path, flags, mode);
}

static mode_t modeOf(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
  return 0;
}

#define OPEN_FN(name)                                         \
  int name(const char* path, int flags, ...) {                \
    va_list args;                                             \
    va_start(args, flags);                                    \
    const mode_t mode = modeOf(flags, args);                  \
    va_end(args);                                             \
    return openVia(#name, AT_FDCWD, path, flags, mode);       \
  }
#define OPENAT_FN(name)                                       \
  int name(int dir, const char* path, int flags, ...) {       \
    va_list args;                                             \
    va_start(args, flags);                                    \
    const mode_t mode = modeOf(flags, args);                  \
    va_end(args);                                             \
    return openVia(#name, dir, path, flags, mode);            \
  }
OPEN_FN(open)
OPEN_FN(open64)
OPENAT_FN(openat)
OPENAT_FN(openat64)

int __open_2(const char* path, int flags) { return openVia("open", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return openVia("open64", AT_FDCWD, path, flags, 0); }
int __openat_2(int dir, const char* path, int flags) { return openVia("openat", dir, path, flags, 0); }
int __openat64_2(int dir, const char* path, int flags) {
  return openVia("openat64", dir, path, flags, 0);
}

typedef FILE* (*FopenFn)(const char*, const char*);
FILE* fopen(const char* path, const char* mode) {
  if (failsNow(kOpen, -1, AT_FDCWD, path)) {
    errno = gErrno;
    return NULL;
  }
  return REAL("fopen", FopenFn)(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (failsNow(kOpen, -1, AT_FDCWD, path)) {
    errno = gErrno;
    return NULL;
  }
  return REAL("fopen64", FopenFn)(path, mode);
}

typedef DIR* (*OpendirFn)(const char*);
DIR* opendir(const char* path) {
  if (failsNow(kOpen, -1, AT_FDCWD, path)) {
    errno = gErrno;
    return NULL;
  }
  return REAL("opendir", OpendirFn)(path);
}

// ---- reads

#define FAIL_READ(fd)           \
  if (failsNow(kRead, fd, 0, NULL)) { \
    errno = gErrno;             \
    return -1;                  \
  }

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*ReadvFn)(int, const struct iovec*, int);
typedef ssize_t (*PreadvFn)(int, const struct iovec*, int, off_t);

ssize_t read(int fd, void* buffer, size_t size) {
  FAIL_READ(fd)
  return REAL("read", ReadFn)(fd, buffer, size);
}
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  FAIL_READ(fd)
  return REAL("pread", PreadFn)(fd, buffer, size, offset);
}
ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  FAIL_READ(fd)
  return REAL("pread64", PreadFn)(fd, buffer, size, offset);
}
ssize_t readv(int fd, const struct iovec* vectors, int count) {
  FAIL_READ(fd)
  return REAL("readv", ReadvFn)(fd, vectors, count);
}
ssize_t preadv(int fd, const struct iovec* vectors, int count, off_t offset) {
  FAIL_READ(fd)
  return REAL("preadv", PreadvFn)(fd, vectors, count, offset);
}
ssize_t preadv64(int fd, const struct iovec* vectors, int count, off_t offset) {
  FAIL_READ(fd)
  return REAL("preadv64", PreadvFn)(fd, vectors, count, offset);
}
typedef ssize_t (*Preadv2Fn)(int, const struct iovec*, int, off_t, int);
ssize_t preadv2(int fd, const struct iovec* vectors, int count, off_t offset, int flags) {
  FAIL_READ(fd)
  return REAL("preadv2", Preadv2Fn)(fd, vectors, count, offset, flags);
}
ssize_t preadv64v2(int fd, const struct iovec* vectors, int count, off_t offset, int flags) {
  FAIL_READ(fd)
  return REAL("preadv64v2", Preadv2Fn)(fd, vectors, count, offset, flags);
}

// ---- writes

#define FAIL_WRITE(fd)                 \
  if (failsNow(kWrite, fd, 0, NULL)) { \
    errno = gErrno;                    \
    return -1;                         \
  }

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*PwritevFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pwritev2Fn)(int, const struct iovec*, int, off_t, int);

ssize_t write(int fd, const void* buffer, size_t size) {
  FAIL_WRITE(fd)
  return REAL("write", WriteFn)(fd, buffer, size);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  FAIL_WRITE(fd)
  return REAL("pwrite", PwriteFn)(fd, buffer, size, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
  FAIL_WRITE(fd)
  return REAL("pwrite64", PwriteFn)(fd, buffer, size, offset);
}
ssize_t writev(int fd, const struct iovec* vectors, int count) {
  FAIL_WRITE(fd)
  return REAL("writev", WritevFn)(fd, vectors, count);
}
ssize_t pwritev(int fd, const struct iovec* vectors, int count, off_t offset) {
  FAIL_WRITE(fd)
  return REAL("pwritev", PwritevFn)(fd, vectors, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* vectors, int count, off_t offset) {
  FAIL_WRITE(fd)
  return REAL("pwritev64", PwritevFn)(fd, vectors, count, offset);
}
ssize_t pwritev2(int fd, const struct iovec* vectors, int count, off_t offset, int flags) {
  FAIL_WRITE(fd)
  return REAL("pwritev2", Pwritev2Fn)(fd, vectors, count, offset, flags);
}
ssize_t pwritev64v2(int fd, const struct iovec* vectors, int count, off_t offset, int flags) {
  FAIL_WRITE(fd)
  return REAL("pwritev64v2", Pwritev2Fn)(fd, vectors, count, offset, flags);
}

// ---- looks

typedef int (*FstatFn)(int, struct stat*);
typedef int (*FstatatFn)(int, const char*, struct stat*, int);
typedef int (*StatFn)(const char*, struct stat*);
typedef int (*Fstat64Fn)(int, struct stat64*);
typedef int (*Fstatat64Fn)(int, const char*, struct stat64*, int);
typedef int (*Stat64Fn)(const char*, struct stat64*);
typedef int (*StatxFn)(int, const char*, int, unsigned int, struct statx*);

int fstat(int fd, struct stat* st) {
  if (failsNow(kFstat, fd, 0, NULL)) {
    errno = gErrno;
    return -1;
  }
  return REAL("fstat", FstatFn)(fd, st);
}
int fstat64(int fd, struct stat64* st) {
  if (failsNow(kFstat, fd, 0, NULL)) {
    errno = gErrno;
    return -1;
  }
  return REAL("fstat64", Fstat64Fn)(fd, st);
}

static int atFails(int dir, const char* name, int flags) {
  if ((flags & AT_EMPTY_PATH) != 0 && name != NULL && name[0] == '\0') {
    return failsNow(kFstat, dir, 0, NULL);
  }
  return failsNow(kFstatat, -1, dir, name);
}

int fstatat(int dir, const char* name, struct stat* st, int flags) {
  if (atFails(dir, name, flags)) {
    errno = gErrno;
    return -1;
  }
  return REAL("fstatat", FstatatFn)(dir, name, st, flags);
}
int fstatat64(int dir, const char* name, struct stat64* st, int flags) {
  if (atFails(dir, name, flags)) {
    errno = gErrno;
    return -1;
  }
  return REAL("fstatat64", Fstatat64Fn)(dir, name, st, flags);
}
int statx(int dir, const char* name, int flags, unsigned int mask, struct statx* st) {
  if (atFails(dir, name, flags)) {
    errno = gErrno;
    return -1;
  }
  return REAL("statx", StatxFn)(dir, name, flags, mask, st);
}

#define STAT_FN(name, type, fn)                            \
  int name(const char* path, type* st) {                   \
    if (failsNow(kFstatat, -1, AT_FDCWD, path)) {          \
      errno = gErrno;                                      \
      return -1;                                           \
    }                                                      \
    return REAL(#name, fn)(path, st);                      \
  }
STAT_FN(stat, struct stat, StatFn)
STAT_FN(stat64, struct stat64, Stat64Fn)
STAT_FN(lstat, struct stat, StatFn)
STAT_FN(lstat64, struct stat64, Stat64Fn)

// ---- listings

typedef struct dirent* (*ReaddirFn)(DIR*);
typedef struct dirent64* (*Readdir64Fn)(DIR*);
typedef ssize_t (*GetdentsFn)(int, void*, size_t);

struct dirent* readdir(DIR* dir) {
  if (failsNow(kListing, dirfd(dir), 0, NULL)) {
    errno = gErrno;
    return NULL;
  }
  return REAL("readdir", ReaddirFn)(dir);
}
struct dirent64* readdir64(DIR* dir) {
  if (failsNow(kListing, dirfd(dir), 0, NULL)) {
    errno = gErrno;
    return NULL;
  }
  return REAL("readdir64", Readdir64Fn)(dir);
}
ssize_t getdents64(int fd, void* buffer, size_t size) {
  if (failsNow(kListing, fd, 0, NULL)) {
    errno = gErrno;
    return -1;
  }
  return REAL("getdents64", GetdentsFn)(fd, buffer, size);
}

// ---- renames and removals

typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameatFn)(int, const char*, int, const char*);
typedef int (*Renameat2Fn)(int, const char*, int, const char*, unsigned int);
typedef int (*UnlinkFn)(const char*);
typedef int (*UnlinkatFn)(int, const char*, int);

int rename(const char* from, const char* to) {
  if (failsNow(kRename, -1, AT_FDCWD, from)) {
    errno = gErrno;
    return -1;
  }
  return REAL("rename", RenameFn)(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (failsNow(kRename, -1, fromDir, from)) {
    errno = gErrno;
    return -1;
  }
  return REAL("renameat", RenameatFn)(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (failsNow(kRename, -1, fromDir, from)) {
    errno = gErrno;
    return -1;
  }
  return REAL("renameat2", Renameat2Fn)(fromDir, from, toDir, to, flags);
}
int unlink(const char* path) {
  if (failsNow(kUnlink, -1, AT_FDCWD, path)) {
    errno = gErrno;
    return -1;
  }
  return REAL("unlink", UnlinkFn)(path);
}
int unlinkat(int dir, const char* name, int flags) {
  if (failsNow(kUnlink, -1, dir, name)) {
    errno = gErrno;
    return -1;
  }
  return REAL("unlinkat", UnlinkatFn)(dir, name, flags);
}

// ---- locks

typedef int (*FlockFn)(int, int);
typedef int (*FcntlFn)(int, int, ...);

int flock(int fd, int operation) {
  if (failsNow(kLock, fd, 0, NULL)) {
    errno = gErrno;
    return -1;
  }
  return REAL("flock", FlockFn)(fd, operation);
}

// The commands that take or let go of a lock; every other goes through
// with its argument as it came (a number or a pointer, one word either
// way, as the system's own fcntl takes it).
static int takesALock(int command) {
  return command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
         command == F_OFD_SETLKW;
}

static int fcntlVia(const char* symbol, int fd, int command, void* argument) {
  if (takesALock(command) && failsNow(kLock, fd, 0, NULL)) {
    errno = gErrno;
    return -1;
  }
  return REAL(symbol, FcntlFn)(fd, command, argument);
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return fcntlVia("fcntl", fd, command, argument);
}
int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return fcntlVia("fcntl64", fd, command, argument);
}
