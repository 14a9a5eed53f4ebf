// The system calls the home of the app's own files makes
// (os/foundation/OwnFile.cpp, the SQLite and LevelDB layers), each made
// again while it is interrupted by a signal (EINTR): an interrupted call is
// never a failure, for now or for good, and never reaches a caller. Plain
// loops over the call, with nothing allocated: safe in a signal handler as
// the calls themselves are. close() is not here: Linux has closed the
// descriptor even when it answers EINTR, so it is never made again.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace os::sys {

template <typename Call>
inline auto again(Call call) {
  for (;;) {
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

inline int open(const char* path, int flags, mode_t mode = 0) {
  return again([&] { return ::open(path, flags, mode); });
}
inline int openat(int dir, const char* name, int flags, mode_t mode = 0) {
  return again([&] { return ::openat(dir, name, flags, mode); });
}
inline int fstat(int fd, struct stat* st) {
  return again([&] { return ::fstat(fd, st); });
}
inline int fstatat(int dir, const char* name, struct stat* st, int flags) {
  return again([&] { return ::fstatat(dir, name, st, flags); });
}
inline int statx(int dir, const char* name, int flags, unsigned mask, struct statx* st) {
  return again([&] { return ::statx(dir, name, flags, mask, st); });
}
inline ssize_t read(int fd, void* buf, size_t n) {
  return again([&] { return ::read(fd, buf, n); });
}
inline ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  return again([&] { return ::pread(fd, buf, n, at); });
}
inline ssize_t write(int fd, const void* buf, size_t n) {
  return again([&] { return ::write(fd, buf, n); });
}
inline ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  return again([&] { return ::pwrite(fd, buf, n, at); });
}
inline int renameat(int from, const char* fromName, int to, const char* toName) {
  return again([&] { return ::renameat(from, fromName, to, toName); });
}
inline int renameat2(int from, const char* fromName, int to, const char* toName,
                     unsigned flags) {
  return again([&] { return ::renameat2(from, fromName, to, toName, flags); });
}
inline int unlinkat(int dir, const char* name, int flags) {
  return again([&] { return ::unlinkat(dir, name, flags); });
}
inline int mkdirat(int dir, const char* name, mode_t mode) {
  return again([&] { return ::mkdirat(dir, name, mode); });
}
inline int linkat(int from, const char* fromName, int to, const char* toName, int flags) {
  return again([&] { return ::linkat(from, fromName, to, toName, flags); });
}
inline int flock(int fd, int op) {
  return again([&] { return ::flock(fd, op); });
}
inline int lock(int fd, int cmd, struct flock* l) {
  return again([&] { return ::fcntl(fd, cmd, l); });
}
inline int fsync(int fd) {
  return again([&] { return ::fsync(fd); });
}
inline int fdatasync(int fd) {
  return again([&] { return ::fdatasync(fd); });
}
inline int ftruncate(int fd, off_t size) {
  return again([&] { return ::ftruncate(fd, size); });
}
inline int fallocate(int fd, int mode, off_t at, off_t len) {
  return again([&] { return ::fallocate(fd, mode, at, len); });
}
inline int faccessat(int dir, const char* name, int mode, int flags) {
  return again([&] { return ::faccessat(dir, name, mode, flags); });
}
inline int fchmod(int fd, mode_t mode) {
  return again([&] { return ::fchmod(fd, mode); });
}
inline int dup(int fd) {
  return again([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

}  // namespace os::sys
