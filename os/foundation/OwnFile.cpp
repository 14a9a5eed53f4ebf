#include "os/foundation/OwnFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "os/foundation/Container.h"

namespace os {
namespace {

enum class OwnOp { Read, Write };

int64_t ownCodeFor(OwnOp op, int err) {
  if (op == OwnOp::Read) {
    if (err == ENOENT || err == ENOTDIR) return 260;
    if (err == EACCES || err == EPERM) return 257;
    return 256;
  }
  if (err == ENOENT || err == ENOTDIR) return 4;
  if (err == EACCES || err == EPERM) return 513;
  if (err == EEXIST) return 516;
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return 640;
  if (err == EROFS) return 642;
  return 512;
}

bool ownFail(ErrorPtr* error, OwnOp op, int err, const std::string& path, const char* what) {
  if (error) {
    *error = makeError(
        "NSCocoaErrorDomain", ownCodeFor(op, err),
        Dictionary{{kFilePathErrorKey, Value(path)},
                   {kPOSIXErrorCodeKey, Value(int64_t{err})},
                   {kLocalizedDescriptionKey,
                    Value(std::string(what) + " \u201c" + path + "\u201d: " + strerror(err))}});
  }
  return false;
}

// What an entry of `st` is when it is not a file of our own; "" when it is.
std::string kindOfEntry(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink <= 1) return "";
    return "a file with " + std::to_string(st.st_nlink) + " links";
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

int errnoForKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISREG(st.st_mode)) return EMLINK;
  return EINVAL;
}

bool notOurs(ErrorPtr* error, OwnOp op, const std::string& path, const std::string& kind, int err,
             const char* what = "a file of the app's own") {
  if (error) {
    *error = makeError("NSCocoaErrorDomain", ownCodeFor(op, err),
                       Dictionary{{kFilePathErrorKey, Value(path)},
                                  {kPOSIXErrorCodeKey, Value(int64_t{err})},
                                  {kFileKindErrorKey, Value(kind)},
                                  {kLocalizedDescriptionKey, Value("\u201c" + path + "\u201d is " +
                                                                   kind + ", not " + what)}});
  }
  return false;
}

void clearError(ErrorPtr* error) {
  if (error) *error = nullptr;
}

void closeKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// The components of `relative` ("a/b/c"), without empty ones and ".".
std::vector<std::string> componentsOf(const std::string& relative) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<OwnFile> OwnFile::open(const std::string& path, Access access, ErrorPtr* error,
                                     unsigned createMode) {
  clearError(error);
  const bool writes = access != Access::Read;
  const OwnOp op = writes ? OwnOp::Write : OwnOp::Read;
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  flags |= writes ? O_RDWR : O_RDONLY;
  if (access == Access::Create || access == Access::Truncate || access == Access::Append) {
    flags |= O_CREAT;
  }
  if (access == Access::Append) flags |= O_APPEND;
  // Looked at first, so that nothing but a file of our own is ever opened:
  // even an open that does not wait wakes a writer waiting on a FIFO. What
  // is opened is looked at again below, in case the path changed between.
  struct stat before;
  if (::lstat(path.c_str(), &before) == 0) {
    const std::string kind = kindOfEntry(before);
    if (!kind.empty()) {
      notOurs(error, op, path, kind, errnoForKind(before));
      return std::nullopt;
    }
  }
  // O_TRUNC is never given to open(): it would empty whatever the path
  // names before we could look at it (a hard link's other name, say).
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(createMode));
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // ELOOP: the last component is a link; EISDIR/ENXIO/EWOULDBLOCK: a
    // folder, a FIFO without a reader, a socket. Say what it is.
    if (err != ENOENT && err != EACCES && err != ENOSPC && err != EDQUOT && err != EROFS &&
        ::lstat(path.c_str(), &st) == 0) {
      const std::string kind = kindOfEntry(st);
      if (!kind.empty()) {
        notOurs(error, op, path, kind, errnoForKind(st));
        return std::nullopt;
      }
    }
    ownFail(error, op, err, path, writes ? "Could not write" : "Could not read");
    return std::nullopt;
  }
  OwnFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ownFail(error, op, errno, path, writes ? "Could not write" : "Could not read");
    return std::nullopt;
  }
  const std::string kind = kindOfEntry(st);
  if (!kind.empty()) {
    notOurs(error, op, path, kind, errnoForKind(st));
    return std::nullopt;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (access == Access::Truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    ownFail(error, op, errno, path, "Could not write");
    return std::nullopt;
  }
  return file;
}

OwnFile::OwnFile(OwnFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

OwnFile& OwnFile::operator=(OwnFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

OwnFile::~OwnFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<uint64_t> OwnFile::size(ErrorPtr* error) const {
  clearError(error);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ownFail(error, OwnOp::Read, errno, path_, "Could not read attributes of");
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

std::optional<Data> OwnFile::readAll(uint64_t maxBytes, ErrorPtr* error) const {
  auto total = size(error);
  if (!total) return std::nullopt;
  if (*total > maxBytes) {
    notOurs(error, OwnOp::Read, path_,
            "a file of " + std::to_string(*total) + " bytes, more than " + std::to_string(maxBytes),
            EFBIG, "a file the app wrote");
    return std::nullopt;
  }
  Data out;
  out.reserve(static_cast<size_t>(*total));
  uint8_t buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t r = ::pread(fd_, buf, sizeof buf, at);
    if (r < 0) {
      if (errno == EINTR) continue;
      ownFail(error, OwnOp::Read, errno, path_, "Could not read");
      return std::nullopt;
    }
    if (r == 0) break;
    // The file may grow while it is read: what lies past the bound is
    // not the app's.
    if (out.size() + static_cast<size_t>(r) > maxBytes) {
      notOurs(error, OwnOp::Read, path_,
              "a file of more than " + std::to_string(maxBytes) + " bytes", EFBIG,
              "a file the app wrote");
      return std::nullopt;
    }
    out.insert(out.end(), buf, buf + r);
    at += r;
  }
  return out;
}

bool OwnFile::write(const void* bytes, size_t size, ErrorPtr* error) {
  clearError(error);
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    ssize_t w = ::write(fd_, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ownFail(error, OwnOp::Write, errno, path_, "Could not write");
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

bool OwnFile::sync(ErrorPtr* error) {
  clearError(error);
  if (::fsync(fd_) != 0) return ownFail(error, OwnOp::Write, errno, path_, "Could not write");
  return true;
}

std::optional<std::string> ownFileKind(const std::string& path, ErrorPtr* error) {
  clearError(error);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ownFail(error, OwnOp::Read, errno, path, "Could not read");
    return std::nullopt;
  }
  return kindOfEntry(st);
}

std::optional<Data> readOwnFile(const std::string& path, uint64_t maxBytes, ErrorPtr* error) {
  auto file = OwnFile::open(path, OwnFile::Access::Read, error);
  if (!file) return std::nullopt;
  return file->readAll(maxBytes, error);
}

bool writeOwnFileAtomically(const std::string& path, std::string_view bytes, ErrorPtr* error,
                            unsigned mode) {
  clearError(error);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    const std::string kind = kindOfEntry(st);
    if (!kind.empty()) return notOurs(error, OwnOp::Write, path, kind, errnoForKind(st));
  } else if (errno != ENOENT) {
    return ownFail(error, OwnOp::Write, errno, path, "Could not write");
  }
  return FileManager::writeAtomically(path, bytes, error, mode);
}

bool OwnFolder::make(const std::string& root, const std::string& path, ErrorPtr* error,
                     unsigned createMode) {
  clearError(error);
  std::string relative;
  if (path == root) {
    relative = "";
  } else {
    std::string prefix = root;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (path.compare(0, prefix.size(), prefix) != 0) {
      return ownFail(error, OwnOp::Write, EINVAL, path, "Could not make the folder");
    }
    relative = path.substr(prefix.size());
  }
  // The root is the caller's own choice and may be reached through links;
  // it is made as FileManager makes folders.
  if (!FileManager::createPrivateDirectories(root.empty() ? "." : root, error)) return false;
  int dir = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ownFail(error, OwnOp::Write, errno, root, "Could not open the folder");
  std::string at = root;
  for (const std::string& part : componentsOf(relative)) {
    at = FileManager::join(at, part);
    if (part == "..") {
      ::close(dir);
      return ownFail(error, OwnOp::Write, EINVAL, at, "Could not make the folder");
    }
    if (::mkdirat(dir, part.c_str(), static_cast<mode_t>(createMode)) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(dir);
      return ownFail(error, OwnOp::Write, err, at, "Could not make the folder");
    }
    int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st;
      if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::close(dir);
        std::string kind = kindOfEntry(st);
        if (kind.empty()) kind = "a file";
        return notOurs(error, OwnOp::Write, at, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
                       "a folder of the app's own");
      }
      ::close(dir);
      return ownFail(error, OwnOp::Write, err, at, "Could not open the folder");
    }
    ::close(dir);
    dir = next;
  }
  ::close(dir);
  return true;
}

bool OwnFolder::makeInContainer(const std::string& path, ErrorPtr* error) {
  std::string root;
  try {
    root = Container::root();
  } catch (const std::exception&) {
    // No home at all: there is no container to hold the folder to.
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return make(root, path, error);
  }
  return FileManager::createPrivateDirectories(path, error);
}

bool OwnFolder::check(const std::string& path, ErrorPtr* error) {
  clearError(error);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return ownFail(error, OwnOp::Read, errno, path, "Could not open the folder");
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string kind = kindOfEntry(st);
    if (kind.empty()) kind = "a file";
    return notOurs(error, OwnOp::Read, path, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
                   "a folder of the app's own");
  }
  return true;
}

std::optional<std::vector<OwnFolder::Entry>> OwnFolder::list(const std::string& path,
                                                             ErrorPtr* error) {
  clearError(error);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
      std::string kind = kindOfEntry(st);
      if (kind.empty()) kind = "a file";
      notOurs(error, OwnOp::Read, path, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
              "a folder of the app's own");
    } else {
      ownFail(error, OwnOp::Read, err, path, "Could not list the folder");
    }
    return std::nullopt;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    closeKeepingErrno(fd);
    ownFail(error, OwnOp::Read, errno, path, "Could not list the folder");
    return std::nullopt;
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    out.push_back(Entry{name, kindOfEntry(st)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> moveAside(const std::string& path, ErrorPtr* error) {
  clearError(error);
  for (int n = 1; n < 1000; ++n) {
    std::string to = path + ".moved-aside" + (n == 1 ? "" : "-" + std::to_string(n));
    // renameat2 with RENAME_NOREPLACE: never over something already there.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return to;
    }
    if (errno != EEXIST) {
      ownFail(error, OwnOp::Write, errno, path, "Could not move aside");
      return std::nullopt;
    }
  }
  ownFail(error, OwnOp::Write, EEXIST, path, "Could not move aside");
  return std::nullopt;
}

bool checkOwnDatabaseFiles(const std::string& path, ErrorPtr* error) {
  clearError(error);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return ownFail(error, OwnOp::Read, errno, file, "Could not open");
    }
    const std::string kind = kindOfEntry(st);
    if (!kind.empty()) return notOurs(error, OwnOp::Read, file, kind, errnoForKind(st));
  }
  return true;
}

bool makeOwnDatabaseSideFiles(const std::string& path,
                              const std::function<void(const std::string&, const std::string&,
                                                       const std::string&)>& movedAside,
                              ErrorPtr* error) {
  // Each of the three side files is moved aside at most once.
  for (int round = 0; round < 4; ++round) {
    ErrorPtr found;
    if (checkOwnDatabaseFiles(path, &found)) return true;
    const std::string kind = fileKind(found);
    std::string entry = filePath(found);
    if (entry.empty()) entry = path;
    if (kind.empty() || entry == path) {
      if (error) *error = found;
      return false;
    }
    ErrorPtr moveError;
    const std::optional<std::string> moved = moveAside(entry, &moveError);
    if (!moved) {
      const int err = posixCode(moveError);
      notOurs(error, OwnOp::Write, entry, kind, err);
      if (error) {
        Dictionary info = (*error)->userInfo;
        info[kLocalizedDescriptionKey] = Value("\u201c" + entry + "\u201d is " + kind +
                                               ", not a file of the app's own, and cannot be "
                                               "moved aside: " +
                                               strerror(err));
        *error = makeError((*error)->domain, (*error)->code, std::move(info));
      }
      return false;
    }
    if (movedAside) movedAside(entry, kind, *moved);
  }
  return checkOwnDatabaseFiles(path, error);
}

int openOwnDescriptor(const char* path, int flags, unsigned mode, std::string* kind,
                      struct stat* opened) {
  if (kind) kind->clear();
  const auto refuse = [&](const struct stat& st) {
    if (kind) *kind = kindOfEntry(st);
    errno = errnoForKind(st);
    return -1;
  };
  struct stat st;
  if (::lstat(path, &st) == 0 && !kindOfEntry(st).empty()) return refuse(st);
  int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT && err != EACCES && ::lstat(path, &st) == 0 && !kindOfEntry(st).empty()) {
      return refuse(st);
    }
    errno = err;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  if (!kindOfEntry(st).empty()) {
    ::close(fd);
    return refuse(st);
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  if (opened) *opened = st;
  return fd;
}

std::string ownFileKindOf(const struct stat& st) {
  return kindOfEntry(st);
}

std::string filePath(const ErrorPtr& error) {
  if (!error) return "";
  auto it = error->userInfo.find(kFilePathErrorKey);
  return it == error->userInfo.end() ? "" : it->second.asString();
}

int posixCode(const ErrorPtr& error) {
  if (!error) return 0;
  auto it = error->userInfo.find(kPOSIXErrorCodeKey);
  return it == error->userInfo.end() ? 0 : static_cast<int>(it->second.asInt64());
}

std::string fileKind(const ErrorPtr& error) {
  if (!error) return "";
  auto it = error->userInfo.find(kFileKindErrorKey);
  return it == error->userInfo.end() ? "" : it->second.asString();
}

}  // namespace os
