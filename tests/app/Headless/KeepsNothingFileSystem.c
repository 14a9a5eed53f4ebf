// Loaded into the program (LD_PRELOAD) by a test: its files land on a file
// system that keeps nothing of what the app's own files need, as a FAT file
// system through FUSE does: no file without a name, no mode, no rename that
// refuses to replace. Everything else is the system's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

typedef int (*OpenAt)(int, const char*, int, ...);
typedef int (*RenameAt2)(int, const char*, int, const char*, unsigned int);

static int openAtWithout(const char* symbol, int dir, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  OpenAt real = (OpenAt)dlsym(RTLD_NEXT, symbol);
  return real(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openAtWithout("openat", dir, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openAtWithout("openat64", dir, path, flags, args);
  va_end(args);
  return fd;
}

int renameat2(int from, const char* fromPath, int to, const char* toPath, unsigned int flags) {
  if ((flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  RenameAt2 real = (RenameAt2)dlsym(RTLD_NEXT, "renameat2");
  return real(from, fromPath, to, toPath, flags);
}

int fchmod(int fd, mode_t mode) {
  (void)fd;
  (void)mode;
  errno = EPERM;
  return -1;
}
