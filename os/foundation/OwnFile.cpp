#include "os/foundation/OwnFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "os/foundation/Container.h"
#include "os/foundation/Strings.h"
#include "os/foundation/SystemCalls.h"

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
FileKind kindOfEntry(const struct stat& st) {
  return FileKind::of(st);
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

// The folders the path forms walk from (see addOwnRoot()), and the folders
// held from their claim (see holdOwnFolder()), each with its descriptor.
struct Roots {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, int>> held;
};

Roots& roots() {
  static Roots* r = new Roots;  // reached by work that may outlive static destructors
  return *r;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The deepest registered root `path` lies strictly below; "" when none.
std::string rootBelowWhich(const std::string& path) {
  Roots& r = roots();
  std::lock_guard lock(r.mu);
  std::string best;
  for (const std::string& root : r.paths) {
    const bool below = root == "/"
                           ? path.size() > 1 && path[0] == '/'
                           : path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                 path[root.size()] == '/';
    if (below && root.size() > best.size()) best = root;
  }
  return best;
}

// Whether `path` is `folder` or lies below it.
bool atOrBelow(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The deepest held folder `path` is or lies below, opened anew (a
// description of its own, for the caller to close); its path in `from`.
// -1 when none is held. A held folder that was removed meanwhile holds
// nothing of ours any more: it is let go, and the one above it answers.
// One that cannot be opened anew now (too many open files, no memory, an
// I/O error) is kept: -1 with `*failed` set to the system's reason, and
// the caller fails with it rather than reach the folder by its path.
int openDeepestHeld(const std::string& path, std::string* from, int* failed) {
  *failed = 0;
  Roots& r = roots();
  std::lock_guard lock(r.mu);
  for (;;) {
    size_t best = r.held.size();
    for (size_t i = 0; i < r.held.size(); ++i) {
      if (atOrBelow(path, r.held[i].first) &&
          (best == r.held.size() || r.held[i].first.size() > r.held[best].first.size())) {
        best = i;
      }
    }
    if (best == r.held.size()) return -1;
    const int heldFd = r.held[best].second;
    struct stat st {};
    if (sys::fstat(heldFd, &st) != 0) {
      *failed = errno;
      return -1;
    }
    if (st.st_nlink > 0) {
      const int fd = sys::openat(heldFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        *from = r.held[best].first;
        return fd;
      }
      if (errno != ENOENT) {
        *failed = errno;
        return -1;
      }
    }
    ::close(heldFd);
    r.held.erase(r.held.begin() + static_cast<std::ptrdiff_t>(best));
  }
}

// The folder that holds `path`, open, and the name of `path` in it: for a
// path below a registered root, the root opened as it is given, then each
// folder below it entered from its parent's descriptor without following a
// link; otherwise the folder the path names, opened as given. -1 and
// `error` when a step is not a folder of our own (named with its kind) or
// cannot be entered (naming `path`).
int openParentOf(const std::string& givenPath, std::string* leaf, OwnOp op, ErrorPtr* error) {
  clearError(error);
  const std::string path = withoutTrailingSlashes(givenPath);
  const size_t slash = path.rfind('/');
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (leaf->empty()) {
    ownFail(error, op, EINVAL, givenPath, op == OwnOp::Read ? "Could not read" : "Could not write");
    return -1;
  }
  std::string root = rootBelowWhich(path);
  // A folder held from its claim is where the walk starts: what its path
  // names now is not looked at.
  int failed = 0;
  int fd = root.empty() ? -1 : openDeepestHeld(dir, &root, &failed);
  if (fd < 0 && failed != 0) {
    ownFail(error, op, failed, givenPath, op == OwnOp::Read ? "Could not read" : "Could not write");
    return -1;
  }
  if (fd < 0) {
    const std::string start = root.empty() ? dir : root;
    fd = sys::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    ownFail(error, op, errno, givenPath, op == OwnOp::Read ? "Could not read" : "Could not write");
    return -1;
  }
  if (root.empty() || dir == root) return fd;
  std::string at = root;
  for (const std::string& part : componentsOf(dir.substr(root == "/" ? 1 : root.size() + 1))) {
    at = FileManager::join(at, part);
    if (part == "..") {
      ::close(fd);
      ownFail(error, op, EINVAL, givenPath,
              op == OwnOp::Read ? "Could not read" : "Could not write");
      return -1;
    }
    const int next = sys::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) &&
          sys::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        std::string kind = kindOfEntry(st);
        if (kind.empty()) kind = "a file";
        notOurs(error, op, at, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
                "a folder of the app's own");
      } else {
        ownFail(error, op, err, givenPath,
                op == OwnOp::Read ? "Could not read" : "Could not write");
      }
      ::close(fd);
      return -1;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// The parent of a path form's entry, open for the length of one call.
class Parent {
 public:
  Parent(const std::string& path, OwnOp op, ErrorPtr* error)
      : fd_(openParentOf(path, &leaf_, op, error)) {}
  ~Parent() {
    if (fd_ >= 0) closeKeepingErrno(fd_);
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& leaf() const { return leaf_; }

 private:
  std::string leaf_;
  int fd_;
};

}  // namespace

void holdOwnFolder(const std::string& path, int fd) {
  const std::string folder = withoutTrailingSlashes(path);
  if (folder.empty()) return;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;  // not held: reached by its path as before
  Roots& r = roots();
  std::lock_guard lock(r.mu);
  for (auto& [heldPath, heldFd] : r.held) {
    if (heldPath == folder) {
      ::close(heldFd);
      heldFd = own;
      return;
    }
  }
  r.held.emplace_back(folder, own);
}

int openHeldOwnFolder(const std::string& path) {
  const std::string folder = withoutTrailingSlashes(path);
  std::string from;
  int failed = 0;
  const int fd = openDeepestHeld(folder, &from, &failed);
  if (fd >= 0 && from != folder) {
    ::close(fd);
    errno = 0;  // none held at exactly `path`
    return -1;
  }
  if (fd < 0) errno = failed;
  return fd;
}

void forgetHeldOwnFolders(const std::string& path) {
  const std::string folder = withoutTrailingSlashes(path);
  Roots& r = roots();
  std::lock_guard lock(r.mu);
  for (size_t i = r.held.size(); i-- > 0;) {
    if (atOrBelow(r.held[i].first, folder)) {
      ::close(r.held[i].second);
      r.held.erase(r.held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void addOwnRoot(const std::string& path) {
  if (path.empty()) return;
  std::string root = withoutTrailingSlashes(path);
  Roots& r = roots();
  std::lock_guard lock(r.mu);
  if (std::find(r.paths.begin(), r.paths.end(), root) == r.paths.end()) {
    r.paths.push_back(std::move(root));
  }
}

Found<OwnFile> OwnFile::open(const std::string& path, Access access, unsigned createMode) {
  ErrorPtr found;
  std::optional<OwnFile> value = [&](ErrorPtr* error) -> std::optional<OwnFile> {
    Parent parent(path, access == Access::Read ? OwnOp::Read : OwnOp::Write, error);
    if (!parent) return std::nullopt;
    return openRelative(parent.fd(), parent.leaf(), path, access, error, createMode);
  }(&found);
  return Found<OwnFile>::of(std::move(value), std::move(found));
}

// `name` is a path relative to `folder` (any path with AT_FDCWD); its
// last component is never followed.
std::optional<OwnFile> OwnFile::openRelative(int folder, const std::string& name,
                                             const std::string& path, Access access,
                                             ErrorPtr* error, unsigned createMode) {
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
  if (sys::fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string kind = kindOfEntry(before);
    if (!kind.empty()) {
      notOurs(error, op, path, kind, errnoForKind(before));
      return std::nullopt;
    }
  }
  // O_TRUNC is never given to open(): it would empty whatever the path
  // names before we could look at it (a hard link's other name, say).
  int fd = sys::openat(folder, name.c_str(), flags, static_cast<mode_t>(createMode));
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // ELOOP: the last component is a link; EISDIR/ENXIO/EWOULDBLOCK: a
    // folder, a FIFO without a reader, a socket. Say what it is.
    if (err != ENOENT && err != EACCES && err != ENOSPC && err != EDQUOT && err != EROFS &&
        sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
  if (sys::fstat(fd, &st) != 0) {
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
  if (access == Access::Truncate && st.st_size != 0 && sys::ftruncate(fd, 0) != 0) {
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
  if (sys::fstat(fd_, &st) != 0) {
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
            FileKind::oversized("a file of " + std::to_string(*total) + " bytes, more than " +
                                std::to_string(maxBytes)),
            EFBIG, "a file the app wrote");
    return std::nullopt;
  }
  Data out;
  out.reserve(static_cast<size_t>(*total));
  uint8_t buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t r = sys::pread(fd_, buf, sizeof buf, at);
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
              FileKind::oversized("a file of more than " + std::to_string(maxBytes) + " bytes"),
              EFBIG, "a file the app wrote");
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
    ssize_t w = sys::write(fd_, p, size);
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
  if (sys::fsync(fd_) != 0) return ownFail(error, OwnOp::Write, errno, path_, "Could not write");
  return true;
}

Found<FileKind> ownFileKind(const std::string& path) {
  ErrorPtr found;
  std::optional<FileKind> value = [&](ErrorPtr* error) -> std::optional<FileKind> {
    Parent parent(path, OwnOp::Read, error);
    if (!parent) return std::nullopt;
    struct stat st;
    if (sys::fstatat(parent.fd(), parent.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ownFail(error, OwnOp::Read, errno, path, "Could not read");
      return std::nullopt;
    }
    return kindOfEntry(st);
  }(&found);
  return Found<FileKind>::of(std::move(value), std::move(found));
}

Found<Data> readOwnFile(const std::string& path, uint64_t maxBytes) {
  Found<OwnFile> file = OwnFile::open(path, OwnFile::Access::Read);
  if (!file.isHere()) return file.as<Data>();
  ErrorPtr found;
  std::optional<Data> value = file->readAll(maxBytes, &found);
  return Found<Data>::of(std::move(value), std::move(found));
}

bool writeOwnFileAtomically(const std::string& path, std::string_view bytes, ErrorPtr* error,
                            unsigned mode) {
  Parent parent(path, OwnOp::Write, error);
  if (!parent) return false;
  return writeOwnFileAtomicallyAt(parent.fd(), parent.leaf(), path, bytes, error, mode);
}

namespace {

// Moving aside within a folder is serialised in the process: an entry is
// looked at again under this lock just before it is moved, so a folder
// another thread has just made in the place of a moved entry is never
// taken for the entry.
std::mutex& moveAsideLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The folder `path` below `root`, made where absent and entered step by
// step without following a link; with `movedAside`, an entry that is not a
// folder at a step is moved aside and a folder made in its place. Answers
// the open folder, or -1 and `error`.
int walkFolders(const std::string& givenRoot, const std::string& path, const MovedAside* movedAside,
                ErrorPtr* error, unsigned createMode) {
  clearError(error);
  // A root given below the container's (a component's own folder there) is
  // no root: the walk starts at the container's root and enters every
  // folder below it, the given one included, without following a link.
  // The folders down to the given one are made the user's alone, as the
  // container makes its folders.
  const std::string registered = rootBelowWhich(withoutTrailingSlashes(givenRoot));
  const std::string& root = registered.empty() ? givenRoot : registered;
  const size_t privateSteps =
      registered.empty()
          ? 0
          : componentsOf(withoutTrailingSlashes(givenRoot).substr(registered.size())).size();
  size_t step = 0;
  std::string relative;
  if (path == root) {
    relative = "";
  } else {
    std::string prefix = root;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (path.compare(0, prefix.size(), prefix) != 0) {
      ownFail(error, OwnOp::Write, EINVAL, path, "Could not make the folder");
      return -1;
    }
    relative = path.substr(prefix.size());
  }
  // A folder held from its claim (the container's root, its folders) is
  // where the walk starts: what its path names now is not looked at, and
  // the steps above it are not taken again.
  std::string from;
  int failed = 0;
  int dir = root.empty() ? -1 : openDeepestHeld(withoutTrailingSlashes(path), &from, &failed);
  if (dir < 0 && failed != 0) {
    ownFail(error, OwnOp::Write, failed, path, "Could not make the folder");
    return -1;
  }
  size_t skip = 0;
  if (dir >= 0 && !atOrBelow(from, root)) {
    ::close(dir);
    dir = -1;
  }
  if (dir >= 0) {
    skip = from == root ? 0 : componentsOf(from.substr(root.size() + (root == "/" ? 0 : 1))).size();
  } else {
    // The root is the caller's own choice and may be reached through links;
    // it is made as FileManager makes folders.
    if (!FileManager::createPrivateDirectories(root.empty() ? "." : root, error)) return -1;
    dir = sys::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      ownFail(error, OwnOp::Write, errno, root, "Could not open the folder");
      return -1;
    }
  }
  std::string at = root;
  for (const std::string& part : componentsOf(relative)) {
    at = FileManager::join(at, part);
    if (skip > 0) {
      --skip;
      ++step;
      continue;
    }
    if (part == "..") {
      ::close(dir);
      ownFail(error, OwnOp::Write, EINVAL, at, "Could not make the folder");
      return -1;
    }
    const mode_t mode = static_cast<mode_t>(step++ < privateSteps ? 0700 : createMode);
    // An entry moved aside leaves the place free: at most a few rounds.
    int next = -1;
    for (int round = 0; round < 4 && next < 0; ++round) {
      if (sys::mkdirat(dir, part.c_str(), mode) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(dir);
        ownFail(error, OwnOp::Write, err, at, "Could not make the folder");
        return -1;
      }
      next = sys::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) break;
      const int err = errno;
      struct stat st;
      if (sys::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile: made again
        ::close(dir);
        ownFail(error, OwnOp::Write, err, at, "Could not open the folder");
        return -1;
      }
      if (S_ISDIR(st.st_mode)) {
        ::close(dir);
        ownFail(error, OwnOp::Write, err, at, "Could not open the folder");
        return -1;
      }
      std::string kind = kindOfEntry(st);
      if (kind.empty()) kind = "a file";
      // Only a link is moved aside: it is what would lead the folder's work
      // outside. Anything else cannot be entered, and is left as it is.
      if (!movedAside || !*movedAside || !S_ISLNK(st.st_mode)) {
        ::close(dir);
        notOurs(error, OwnOp::Write, at, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
                "a folder of the app's own");
        return -1;
      }
      std::optional<std::string> movedTo;
      ErrorPtr moveError;
      {
        std::lock_guard lock(moveAsideLock());
        struct stat again;
        if (sys::fstatat(dir, part.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(again.st_mode)) {
          continue;  // moved or made meanwhile: looked at again
        }
        kind = kindOfEntry(again);
        if (kind.empty()) kind = "a file";
        movedTo = moveAsideAt(dir, part, at, &moveError);
        // Taken away between the look and the move (the one who put it
        // there putting the folder back): looked at again.
        if (!movedTo && posixCode(moveError) == ENOENT) continue;
        // What was moved may not be what was looked at: another process can
        // put an entry (the app's own folder back) in its place in between.
        // That is put back and looked at again; where it cannot be, the line
        // says what was moved.
        struct stat moved;
        const std::string movedName = movedTo ? part + movedTo->substr(at.size()) : "";
        if (movedTo && sys::fstatat(dir, movedName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
            (moved.st_dev != again.st_dev || moved.st_ino != again.st_ino)) {
          if (sys::renameat2(dir, movedName.c_str(), dir, part.c_str(), RENAME_NOREPLACE) == 0) {
            continue;
          }
          kind = kindOfEntry(moved);
          if (kind.empty()) kind = "a file";
        }
      }
      if (!movedTo) {
        const int moveErr = posixCode(moveError);
        ::close(dir);
        notOurs(error, OwnOp::Write, at, kind, moveErr, "a folder of the app's own");
        if (error) {
          Dictionary info = (*error)->userInfo;
          info[kLocalizedDescriptionKey] = Value(
              "\u201c" + at + "\u201d is " + kind +
              ", not a folder of the app's own, and cannot be moved aside: " + strerror(moveErr));
          *error = makeError((*error)->domain, (*error)->code, std::move(info));
        }
        return -1;
      }
      (*movedAside)(at, kind, *movedTo);
    }
    ::close(dir);
    if (next < 0) {
      ownFail(error, OwnOp::Write, EEXIST, at, "Could not make the folder");
      return -1;
    }
    dir = next;
  }
  return dir;
}

}  // namespace

bool OwnFolder::make(const std::string& root, const std::string& path, ErrorPtr* error,
                     unsigned createMode) {
  const int dir = walkFolders(root, path, nullptr, error, createMode);
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

int OwnFolder::open(const std::string& root, const std::string& path, const MovedAside& movedAside,
                    ErrorPtr* error, unsigned createMode) {
  return walkFolders(root, path, &movedAside, error, createMode);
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

Found<bool> OwnFolder::check(const std::string& path) {
  ErrorPtr found;
  ErrorPtr* error = &found;
  Parent parent(path, OwnOp::Read, error);
  if (!parent) return Found<bool>::of(std::nullopt, found);
  struct stat st;
  if (sys::fstatat(parent.fd(), parent.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ownFail(error, OwnOp::Read, errno, path, "Could not open the folder");
    return Found<bool>::of(std::nullopt, found);
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string kind = kindOfEntry(st);
    if (kind.empty()) kind = "a file";
    notOurs(error, OwnOp::Read, path, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
            "a folder of the app's own");
    return Found<bool>::notOurs(found);
  }
  return Found<bool>::here(true);
}

Found<std::vector<OwnFolder::Entry>> OwnFolder::list(const std::string& path) {
  Found<HeldFolder> folder = HeldFolder::open(path);
  if (!folder.isHere()) return folder.as<std::vector<OwnFolder::Entry>>();
  return folder->list();
}

std::optional<std::string> moveAside(const std::string& path, ErrorPtr* error) {
  Parent parent(path, OwnOp::Write, error);
  if (!parent) return std::nullopt;
  return moveAsideAt(parent.fd(), parent.leaf(), path, error);
}

namespace {

// The highest N of the "<leaf>.moved-aside-N" entries in the folder that
// holds `name` (relative to `folder`); 1 when there is none but
// "<leaf>.moved-aside" itself. Only names are read: the rename that uses the
// answer is what refuses a name already taken.
uint64_t highestMovedAside(int folder, const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
  if (dir.empty()) dir = "/";
  const int fd = sys::openat(folder, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 1;
  }
  const std::string prefix = leaf + ".moved-aside-";
  uint64_t highest = 1;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // An interrupted read of the folder took nothing from it: read on.
      // The end, or a listing cut short: the rename that uses the answer
      // refuses a name already taken.
      if (errno == EINTR) continue;
      break;
    }
    const std::string entry = e->d_name;
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = entry.substr(prefix.size());
    if (digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    highest = std::max<uint64_t>(highest, std::stoull(digits));
  }
  ::closedir(d);
  return highest;
}

// A token no other name in the folder is likely to have, for the last try.
std::string uniqueToken() {
  uint8_t random[8];
  std::string token;
  if (::getentropy(random, sizeof random) != 0) {
    token = std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  } else {
    for (uint8_t b : random) token += "0123456789abcdefghijklmnopqrstuv"[b % 32];
  }
  return token;
}

// A write's temporary (".NAME.tmp.XXXXXX") and a removal's hidden name
// (".NAME.removing.TOKEN") are made of the entry's name. Where one would pass
// the folder's limit on a name's length, it is made of the name shortened:
// its start, cut between two characters, then "~" and the first bytes of
// the whole name's SHA-256 in hex, short enough that every form of it fits.
constexpr size_t kNameDigestDigits = 32;
// The most a form adds to what it is made of: "." before, ".removing." and
// a token (8 letters, or a process id and a time) after.
constexpr size_t kFormRoom = 32;

std::string nameDigest(const std::string& name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string out;
  for (size_t i = 0; i < kNameDigestDigits / 2; ++i) {
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

// `name` shortened for the forms made in `folder`; `name` itself where the
// shortened one would be no shorter.
std::string shortenedName(int folder, const std::string& name) {
  const long limit = ::fpathconf(folder, _PC_NAME_MAX);
  const size_t most = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  if (most <= kFormRoom + 1 + kNameDigestDigits + 1) return name;
  size_t start = most - kFormRoom - 1 - kNameDigestDigits;
  if (start + 1 + kNameDigestDigits >= name.size()) return name;
  // Never inside a character: its continuation bytes go with it.
  while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
  if (start == 0) return name;
  return name.substr(0, start) + "~" + nameDigest(name);
}

// Takes the entry `name` of `folder` out of its name: renamed, never over
// anything, to a hidden name made of `hiddenFor` (in the folder that holds
// `name`), shortened where the whole is too long for the folder. Answers
// the hidden name, or "" with errno as the rename left it.
std::string hideForRemoval(int folder, const std::string& name, const std::string& hiddenFor) {
  const size_t slash = name.rfind('/');
  const std::string in = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string madeOf = hiddenFor;
  for (;;) {
    std::string hidden = in + "." + madeOf + ".removing." + uniqueToken();
    if (sys::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE) == 0)
      return hidden;
    if (errno != ENAMETOOLONG || madeOf != hiddenFor) return "";
    std::string shorter = shortenedName(folder, hiddenFor);
    if (shorter == hiddenFor) {
      errno = ENAMETOOLONG;
      return "";
    }
    madeOf = std::move(shorter);
  }
}

}  // namespace

namespace {

// Renames `from` in `folder` to the first free name that says `name` was
// moved aside (see moveAside()); answers `path` with the suffix it took.
std::optional<std::string> moveAsideFrom(int folder, const std::string& from,
                                         const std::string& name, const std::string& path,
                                         ErrorPtr* error);

}  // namespace

namespace {
bool isEntryName(const std::string& name);
}  // namespace

std::optional<std::string> moveAsideAt(int folder, const std::string& name, const std::string& path,
                                       ErrorPtr* error) {
  if (!isEntryName(name)) {
    clearError(error);
    ownFail(error, OwnOp::Write, EINVAL, path, "Could not move aside");
    return std::nullopt;
  }
  return moveAsideFrom(folder, name, name, path, error);
}

namespace {

// Where a folder has no room for a new name (a full disk, a quota reached:
// a rename may need room, a removal never does), the entry is looked at
// where it is and removed at once when it is ours (and, with `made`, that
// very file); anything else stays where it is, named.
bool removeInPlace(int folder, const std::string& name, const std::string& path,
                   const struct stat* made, ErrorPtr* error) {
  struct stat st;
  if (sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return ownFail(error, OwnOp::Write, errno, path, "Could not remove");
  const std::string kind = kindOfEntry(st);
  if (!kind.empty()) return notOurs(error, OwnOp::Write, path, kind, errnoForKind(st));
  if (made && (st.st_dev != made->st_dev || st.st_ino != made->st_ino))
    return notOurs(error, OwnOp::Write, path, "another file than the one made here", EEXIST);
  if (sys::unlinkat(folder, name.c_str(), 0) != 0)
    return ownFail(error, OwnOp::Write, errno, path, "Could not remove");
  return true;
}

bool isLackOfRoom(int err) {
  return err == ENOSPC || err == EDQUOT;
}

// Where an entry cannot be taken out of its name first: no room for a new
// name, a file system without a rename that refuses to replace, or one
// whose limit on a name's length leaves no room for even the shortened
// hidden name.
bool cannotHide(int err) {
  return isLackOfRoom(err) || err == EINVAL || err == ENAMETOOLONG;
}

}  // namespace

namespace {

// removeOwnFileAt(), the entry hidden under a name made of `hiddenFor` (its
// own name, or for a leftover the name it was left for, so a leftover
// taken away again and again never grows a longer name).
bool removeOwnFileHidingAs(int folder, const std::string& name, const std::string& hiddenFor,
                           const std::string& path, NotOursThere notOursThere, std::string* movedTo,
                           ErrorPtr* error) {
  clearError(error);
  if (movedTo) movedTo->clear();
  // Taken out of its name first, under a name of its own, and looked at
  // there: what is removed is then the very entry that was looked at.
  const std::string hidden = hideForRemoval(folder, name, hiddenFor);
  if (hidden.empty()) {
    if (cannotHide(errno)) return removeInPlace(folder, name, path, nullptr, error);
    return ownFail(error, OwnOp::Write, errno, path, "Could not remove");
  }
  // A look or an unlink that fails there leaves the entry under its hidden
  // name, which no caller reads or sends as its own: the next start's
  // take-away of what a removal left looks at it again (and removes it only
  // when it is a file of our own).
  struct stat st;
  if (sys::fstatat(folder, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ownFail(error, OwnOp::Write, errno, path, "Could not remove");
  }
  const std::string kind = kindOfEntry(st);
  if (kind.empty()) {
    killHereForTests("removal", name);
    if (sys::unlinkat(folder, hidden.c_str(), 0) == 0) return true;
    return ownFail(error, OwnOp::Write, errno, path, "Could not remove");
  }
  // Not ours: never removed. Put back, or aside under a name that says so
  // (also when something else took its name meanwhile).
  if (notOursThere == NotOursThere::MoveAside ||
      sys::renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    ErrorPtr moveError;
    auto aside = moveAsideFrom(folder, hidden, name, path, &moveError);
    if (aside) {
      if (movedTo) *movedTo = *aside;
    } else {
      sys::renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    }
  }
  return notOurs(error, OwnOp::Write, path, kind, errnoForKind(st));
}

}  // namespace

bool removeOwnFileAt(int folder, const std::string& name, const std::string& path,
                     NotOursThere notOursThere, std::string* movedTo, ErrorPtr* error) {
  if (!isEntryName(name)) {
    if (movedTo) movedTo->clear();
    clearError(error);
    return ownFail(error, OwnOp::Write, EINVAL, path, "Could not remove");
  }
  // An entry already under a hidden name of our own acts (a removal left
  // for later) is hidden again under a name made for what it was left
  // for: its name never grows.
  const std::optional<std::string> leftFor = leftoverOf(name);
  return removeOwnFileHidingAs(folder, name, leftFor ? *leftFor : name, path, notOursThere, movedTo,
                               error);
}

bool removeOwnFile(const std::string& path, NotOursThere notOursThere, std::string* movedTo,
                   ErrorPtr* error) {
  if (movedTo) movedTo->clear();
  Parent parent(path, OwnOp::Write, error);
  if (!parent) return false;
  return removeOwnFileAt(parent.fd(), parent.leaf(), path, notOursThere, movedTo, error);
}

namespace {

std::optional<std::string> moveAsideFrom(int folder, const std::string& from,
                                         const std::string& name, const std::string& path,
                                         ErrorPtr* error) {
  clearError(error);
  // "<name>.moved-aside" first; when taken, one past the highest number the
  // folder holds, looked for again whenever another mover takes it first;
  // then a random token. Each rename refuses a name already there
  // (RENAME_NOREPLACE), so nothing is ever moved over anything.
  for (int attempt = 0;; ++attempt) {
    std::string suffix;
    if (attempt == 0) {
      suffix = ".moved-aside";
    } else if (attempt < 64) {
      suffix = ".moved-aside-" + std::to_string(highestMovedAside(folder, name) + 1);
    } else {
      suffix = ".moved-aside-" + uniqueToken();
    }
    const std::string to = name + suffix;
    if (sys::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
      return path + suffix;
    }
    if (errno != EEXIST || attempt >= 128) {
      ownFail(error, OwnOp::Write, errno, path, "Could not move aside");
      return std::nullopt;
    }
  }
}

}  // namespace

bool writeOwnFileAtomicallyAt(int folder, const std::string& name, const std::string& path,
                              std::string_view bytes, ErrorPtr* error, unsigned mode) {
  clearError(error);
  if (!isEntryName(name)) return ownFail(error, OwnOp::Write, EINVAL, path, "Could not write");
  struct stat st;
  if (sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string kind = kindOfEntry(st);
    if (!kind.empty()) return notOurs(error, OwnOp::Write, path, kind, errnoForKind(st));
  } else if (errno != ENOENT) {
    return ownFail(error, OwnOp::Write, errno, path, "Could not write");
  }
  // A new file of our own beside it (made here, never one already there),
  // then renamed into place within the same open folder.
  // Its name is made of `name`, shortened where the whole is too long for
  // the folder.
  std::string temporary;
  std::string madeOf = name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint8_t random[6];
    std::string suffix;
    if (::getentropy(random, sizeof random) != 0) {
      return ownFail(error, OwnOp::Write, errno, path, "Could not write");
    }
    for (uint8_t b : random) suffix += "0123456789abcdefghijklmnopqrstuv"[b % 32];
    temporary = "." + madeOf + ".tmp." + suffix;
    fd = sys::openat(folder, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd >= 0 || errno == EEXIST) continue;
    const int err = errno;
    if (err == ENAMETOOLONG && madeOf == name) {
      madeOf = shortenedName(folder, name);
      if (madeOf != name) continue;
    }
    return ownFail(error, OwnOp::Write, err, path, "Could not write");
  }
  if (fd < 0) return ownFail(error, OwnOp::Write, EEXIST, path, "Could not write");
  int err = 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (err == 0 && left > 0) {
    const ssize_t w = sys::write(fd, p, left);
    if (w < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (err == 0 && sys::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0 && sys::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) killHereForTests("atomic-write", name);
  if (err == 0 && sys::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) err = errno;
  if (err != 0) {
    sys::unlinkat(folder, temporary.c_str(), 0);
    return ownFail(error, OwnOp::Write, err, path, "Could not write");
  }
  sys::fsync(folder);
  return true;
}

namespace {

const char* const kDatabaseSuffixes[] = {"", "-journal", "-wal", "-shm"};

// checkOwnDatabaseFiles() in the open folder that holds the database.
bool checkDatabaseFilesIn(int folder, const std::string& leaf, const std::string& path,
                          ErrorPtr* error) {
  clearError(error);
  for (const char* suffix : kDatabaseSuffixes) {
    const std::string file = path + suffix;
    struct stat st;
    if (sys::fstatat(folder, (leaf + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return ownFail(error, OwnOp::Read, errno, file, "Could not open");
    }
    const std::string kind = kindOfEntry(st);
    if (!kind.empty()) return notOurs(error, OwnOp::Read, file, kind, errnoForKind(st));
  }
  return true;
}

}  // namespace

// No folder for the database yet (nor anything not ours on the way): none
// of its files is there, which is as good as ours.
namespace {
bool noFolderYet(const ErrorPtr& error) {
  const int err = posixCode(error);
  return (err == ENOENT || err == ENOTDIR) && fileKind(error).empty();
}
}  // namespace

bool checkOwnDatabaseFiles(const std::string& path, ErrorPtr* error) {
  ErrorPtr walkError;
  Parent parent(path, OwnOp::Read, &walkError);
  if (!parent) {
    if (noFolderYet(walkError)) {
      clearError(error);
      return true;
    }
    if (error) *error = walkError;
    return false;
  }
  return checkDatabaseFilesIn(parent.fd(), parent.leaf(), path, error);
}

bool makeOwnDatabaseSideFiles(const std::string& path,
                              const std::function<void(const std::string&, const std::string&,
                                                       const std::string&)>& movedAside,
                              ErrorPtr* error) {
  ErrorPtr walkError;
  Parent parent(path, OwnOp::Read, &walkError);
  if (!parent) {
    if (noFolderYet(walkError)) return true;
    if (error) *error = walkError;
    return false;
  }
  // Each of the three side files is moved aside at most once.
  for (int round = 0; round < 4; ++round) {
    ErrorPtr found;
    if (checkDatabaseFilesIn(parent.fd(), parent.leaf(), path, &found)) return true;
    const std::string kind = fileKind(found);
    std::string entry = filePath(found);
    if (entry.empty()) entry = path;
    if (kind.empty() || entry == path || entry.compare(0, path.size(), path) != 0) {
      if (error) *error = found;
      return false;
    }
    ErrorPtr moveError;
    const std::optional<std::string> moved =
        moveAsideAt(parent.fd(), parent.leaf() + entry.substr(path.size()), entry, &moveError);
    // Taken away between the look and the move: looked at again.
    if (!moved && posixCode(moveError) == ENOENT) continue;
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
  return checkDatabaseFilesIn(parent.fd(), parent.leaf(), path, error);
}

int openOwnDescriptor(const char* path, int flags, unsigned mode, std::string* kind,
                      struct stat* opened) {
  if (kind) kind->clear();
  const auto refuse = [&](const struct stat& st) {
    if (kind) *kind = kindOfEntry(st);
    errno = errnoForKind(st);
    return -1;
  };
  ErrorPtr walkError;
  Parent parent(path, (flags & (O_WRONLY | O_RDWR | O_CREAT)) ? OwnOp::Write : OwnOp::Read,
                &walkError);
  if (!parent) {
    // A folder on the way that is not ours is said as that folder's kind.
    if (kind) *kind = fileKind(walkError);
    errno = posixCode(walkError) != 0 ? posixCode(walkError) : EIO;
    return -1;
  }
  const char* leaf = parent.leaf().c_str();
  struct stat st;
  if (sys::fstatat(parent.fd(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !kindOfEntry(st).empty()) {
    return refuse(st);
  }
  int fd = sys::openat(parent.fd(), leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT && err != EACCES &&
        sys::fstatat(parent.fd(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !kindOfEntry(st).empty()) {
      return refuse(st);
    }
    errno = err;
    return -1;
  }
  if (sys::fstat(fd, &st) != 0) {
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

FileKind ownFileKindOf(const struct stat& st) {
  return kindOfEntry(st);
}

namespace {

const char* wordsFor(FileKind::Is is) {
  switch (is) {
    case FileKind::OwnFile:
      return "";
    case FileKind::Folder:
      return "a folder";
    case FileKind::SymbolicLink:
      return "a symbolic link";
    case FileKind::Fifo:
      return "a FIFO";
    case FileKind::Socket:
      return "a socket";
    case FileKind::Device:
      return "a device";
    case FileKind::LinkedFile:
      return "a file with more links";
    case FileKind::Oversized:
      return "a file over its bound";
    case FileKind::File:
      return "a file";
    case FileKind::Other:
      return "something else";
  }
  return "something else";
}

}  // namespace

FileKind::FileKind(Is is) : std::string(wordsFor(is)), is_(is) {}

FileKind::FileKind(const char* words) : FileKind(fromText(words)) {}

FileKind FileKind::of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    return st.st_nlink <= 1 ? FileKind(OwnFile) : linkedFile(st.st_nlink);
  }
  if (S_ISLNK(st.st_mode)) return SymbolicLink;
  if (S_ISFIFO(st.st_mode)) return Fifo;
  if (S_ISDIR(st.st_mode)) return Folder;
  if (S_ISSOCK(st.st_mode)) return Socket;
  return Device;
}

FileKind FileKind::linkedFile(uint64_t links) {
  return FileKind(LinkedFile, "a file with " + std::to_string(links) + " links");
}

FileKind FileKind::oversized(const std::string& text) {
  return FileKind(Oversized, text);
}

FileKind FileKind::fromText(const std::string& text) {
  for (Is is : {OwnFile, Folder, SymbolicLink, Fifo, Socket, Device, File}) {
    if (text == wordsFor(is)) return is;
  }
  if (text.rfind("a file with ", 0) == 0) return FileKind(LinkedFile, text);
  if (text.rfind("a file of ", 0) == 0) return FileKind(Oversized, text);
  return FileKind(Other, text);
}

std::string movedAsideLine(const std::string& entry, const std::string& kind,
                           const std::string& movedTo, const std::string& what) {
  return Strings::escapingStrayBytes(entry) + " is " + kind + ", not " + what +
         ": moved aside to " + Strings::escapingStrayBytes(movedTo);
}

std::string notMovedAsideLine(const std::string& entry, const std::string& kind,
                              const std::string& reason, const std::string& what) {
  return Strings::escapingStrayBytes(entry) + " is " + kind + ", not " + what +
         ", and cannot be moved aside: " + Strings::escapingStrayBytes(reason) +
         "; it is left as it is";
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

FileKind fileKind(const ErrorPtr& error) {
  if (!error) return FileKind::OwnFile;
  auto it = error->userInfo.find(kFileKindErrorKey);
  return it == error->userInfo.end() ? FileKind::OwnFile
                                     : FileKind::fromText(it->second.asString());
}

namespace {

// A name of one entry of a folder: nothing that leads elsewhere (not
// empty, not "." or "..", no '/'). Plain reads of the characters only, so
// the signal-safe forms check their names with it too.
bool isEntryName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '/') return false;
  }
  return true;
}

// The same for a name held as a string; one with a NUL in it is none (the
// system would read it only up to the NUL: "..\0x" as "..").
bool isEntryName(const std::string& name) {
  return name.find('\0') == std::string::npos && isEntryName(name.c_str());
}

// What stands at `name` in the folder `dirFd` when it is not a folder,
// for an error naming `shown`; false when it is a folder or cannot be
// looked at.
bool notAFolderAt(int dirFd, const char* name, const std::string& shown, OwnOp op,
                  ErrorPtr* error) {
  struct stat st;
  if (sys::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
  std::string kind = kindOfEntry(st);
  if (kind.empty()) kind = "a file";
  notOurs(error, op, shown, kind, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR,
          "a folder of the app's own");
  return true;
}

// What the entry `name` of the folder `dirFd` is (fstatat, its link not
// followed), for an error naming `shown`.
bool lookAtEntry(int dirFd, const std::string& name, const std::string& shown, struct stat* st,
                 ErrorPtr* error) {
  clearError(error);
  if (!isEntryName(name)) return ownFail(error, OwnOp::Read, EINVAL, shown, "Could not read");
  if (sys::fstatat(dirFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
    return ownFail(error, OwnOp::Read, errno, shown, "Could not read");
  return true;
}

}  // namespace

Found<OwnFile> OwnFile::openAt(int dirFd, const std::string& name, Access access,
                               const std::string& shownPath, unsigned createMode) {
  ErrorPtr found;
  std::optional<OwnFile> value = [&](ErrorPtr* error) -> std::optional<OwnFile> {
    if (!isEntryName(name)) {
      clearError(error);
      ownFail(error, access != Access::Read ? OwnOp::Write : OwnOp::Read, EINVAL, shownPath,
              access != Access::Read ? "Could not write" : "Could not read");
      return std::nullopt;
    }
    return openRelative(dirFd, name, shownPath, access, error, createMode);
  }(&found);
  return Found<OwnFile>::of(std::move(value), std::move(found));
}

std::optional<HeldFolder> HeldFolder::openEntry(int dirFd, const std::string& name,
                                                const std::string& shown, ErrorPtr* error) {
  const int fd =
      sys::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if ((err == ELOOP || err == ENOTDIR) &&
        notAFolderAt(dirFd, name.c_str(), shown, OwnOp::Read, error))
      return std::nullopt;
    ownFail(error, OwnOp::Read, err, shown, "Could not open the folder");
    return std::nullopt;
  }
  HeldFolder folder(fd, shown);
  // O_DIRECTORY already refuses anything else; said again through what
  // was opened.
  struct stat st {};
  if (sys::fstat(fd, &st) != 0) {
    ownFail(error, OwnOp::Read, errno, shown, "Could not open the folder");
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string kind = kindOfEntry(st);
    if (kind.empty()) kind = "a file";
    notOurs(error, OwnOp::Read, shown, kind, ENOTDIR, "a folder of the app's own");
    return std::nullopt;
  }
  return folder;
}

Found<HeldFolder> HeldFolder::heldAt(const std::string& path) {
  errno = 0;
  const int held = openHeldOwnFolder(path);
  if (held >= 0) return Found<HeldFolder>::here(HeldFolder(held, path));
  if (errno == 0) {
    ErrorPtr none;
    ownFail(&none, OwnOp::Read, ENOENT, path, "Could not open the folder");
    return Found<HeldFolder>::absent(none);
  }
  ErrorPtr failed;
  ownFail(&failed, OwnOp::Read, errno, path, "Could not open the folder");
  return Found<HeldFolder>::failed(failed);
}

Found<HeldFolder> HeldFolder::open(const std::string& path) {
  ErrorPtr found;
  std::optional<HeldFolder> value = [&](ErrorPtr* error) -> std::optional<HeldFolder> {
    // A folder held from its claim is that very folder. One held that
    // cannot be opened anew now is tried once more by the walk below,
    // which starts at that same held folder (never at its path) and fails
    // with the system's reason when it still cannot.
    Found<HeldFolder> held = heldAt(path);
    if (held.isHere()) return std::move(held).value();
    Parent parent(path, OwnOp::Read, error);
    if (!parent) return std::nullopt;
    return openEntry(parent.fd(), parent.leaf(), path, error);
  }(&found);
  return Found<HeldFolder>::of(std::move(value), std::move(found));
}

Found<HeldFolder> HeldFolder::openFolder(const std::string& name) const {
  ErrorPtr found;
  std::optional<HeldFolder> value = [&](ErrorPtr* error) -> std::optional<HeldFolder> {
    clearError(error);
    if (!isEntryName(name)) {
      ownFail(error, OwnOp::Read, EINVAL, pathOf(name), "Could not open the folder");
      return std::nullopt;
    }
    return openEntry(fd_, name, pathOf(name), error);
  }(&found);
  return Found<HeldFolder>::of(std::move(value), std::move(found));
}

std::optional<HeldFolder> HeldFolder::adopt(int fd, std::string path, ErrorPtr* error) {
  clearError(error);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    ownFail(error, OwnOp::Read, errno, path, "Could not hold the folder");
    return std::nullopt;
  }
  HeldFolder folder(own, std::move(path));
  struct stat st {};
  if (sys::fstat(own, &st) != 0) {
    ownFail(error, OwnOp::Read, errno, folder.path_, "Could not hold the folder");
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string kind = kindOfEntry(st);
    if (kind.empty()) kind = "a file";
    notOurs(error, OwnOp::Read, folder.path_, kind, ENOTDIR, "a folder of the app's own");
    return std::nullopt;
  }
  return folder;
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldFolder::pathOf(const std::string& name) const {
  return FileManager::join(path_, name);
}

Found<bool> HeldFolder::isAt(const std::string& path) const {
  ErrorPtr found;
  ErrorPtr* error = &found;
  // Nothing there, or something else on the way (a link, a file, a name
  // that cannot be a path): `path` does not name this folder.
  const auto absent = [](int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EINVAL;
  };
  ErrorPtr parentError;
  Parent parent(path, OwnOp::Read, &parentError);
  if (!parent) {
    if (absent(posixCode(parentError))) return Found<bool>::here(false);
    if (error) *error = parentError;
    return Found<bool>::failed(found);
  }
  struct stat held, named;
  if (sys::fstat(fd_, &held) != 0) {
    ownFail(error, OwnOp::Read, errno, path_, "Could not read");
    return Found<bool>::failed(found);
  }
  if (sys::fstatat(parent.fd(), parent.leaf().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (absent(err)) return Found<bool>::here(false);
    ownFail(error, OwnOp::Read, err, path, "Could not read");
    return Found<bool>::failed(found);
  }
  return Found<bool>::here(S_ISDIR(named.st_mode) && held.st_dev == named.st_dev &&
                           held.st_ino == named.st_ino);
}

Found<FileKind> HeldFolder::kindOf(const std::string& name) const {
  ErrorPtr found;
  std::optional<FileKind> value = [&](ErrorPtr* error) -> std::optional<FileKind> {
    struct stat st;
    if (!lookAtEntry(fd_, name, pathOf(name), &st, error)) return std::nullopt;
    return kindOfEntry(st);
  }(&found);
  return Found<FileKind>::of(std::move(value), std::move(found));
}

Found<OwnFile> HeldFolder::openFile(const std::string& name, OwnFile::Access access,
                                     unsigned createMode) const {
  return OwnFile::openAt(fd_, name, access, pathOf(name), createMode);
}

std::optional<OwnFile> HeldFolder::createFile(const std::string& name, ErrorPtr* error,
                                              unsigned createMode) const {
  clearError(error);
  const std::string shown = pathOf(name);
  if (!isEntryName(name)) {
    ownFail(error, OwnOp::Write, EINVAL, shown, "Could not create");
    return std::nullopt;
  }
  const int fd = sys::openat(
      fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
      static_cast<mode_t>(createMode));
  if (fd < 0) {
    ownFail(error, OwnOp::Write, errno, shown, "Could not create");
    return std::nullopt;
  }
  OwnFile file(fd, shown);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

Found<Data> HeldFolder::readFile(const std::string& name, uint64_t maxBytes) const {
  Found<OwnFile> file = openFile(name, OwnFile::Access::Read);
  if (!file.isHere()) return file.as<Data>();
  ErrorPtr found;
  std::optional<Data> value = file->readAll(maxBytes, &found);
  return Found<Data>::of(std::move(value), std::move(found));
}

Found<std::vector<OwnFolder::Entry>> HeldFolder::list() const {
  ErrorPtr found;
  std::optional<std::vector<OwnFolder::Entry>> value = [&](ErrorPtr* error) -> std::optional<std::vector<OwnFolder::Entry>> {
    clearError(error);
    // A duplicate shares the folder's read position: it starts from the top.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ownFail(error, OwnOp::Read, errno, path_, "Could not list the folder");
      return std::nullopt;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int err = errno;
      ::close(fd);
      ownFail(error, OwnOp::Read, err, path_, "Could not list the folder");
      return std::nullopt;
    }
    ::rewinddir(d);
    std::vector<OwnFolder::Entry> out;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        // An interrupted read of the folder took nothing from it: the
        // next one reads on from where it stood.
        if (errno == EINTR) continue;
        if (errno != 0) {
          const int err = errno;
          ::closedir(d);
          ownFail(error, OwnOp::Read, err, path_, "Could not list the folder");
          return std::nullopt;
        }
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (sys::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        // An entry that cannot be looked at now (no memory, an I/O error) is
        // not left out as if it were not there: the listing fails.
        const int err = errno;
        ::closedir(d);
        ownFail(error, OwnOp::Read, err, pathOf(name), "Could not look at");
        return std::nullopt;
      }
      out.push_back(OwnFolder::Entry{name, kindOfEntry(st)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const OwnFolder::Entry& a, const OwnFolder::Entry& b) { return a.name < b.name; });
    return out;
  }(&found);
  return Found<std::vector<OwnFolder::Entry>>::of(std::move(value), std::move(found));
}

bool HeldFolder::removeEntry(const std::string& name, ErrorPtr* error) const {
  // What stood there when a caller looked may have been swapped since: the
  // removal itself looks again, at the entry it takes out of its name.
  return removeOwnFile(name, NotOursThere::Leave, nullptr, error);
}

std::optional<HeldFolder> HeldFolder::make(const std::string& path, const MovedAside& movedAside,
                                           ErrorPtr* error, unsigned createMode) {
  std::string root;
  try {
    root = Container::root();
  } catch (const std::exception&) {
    // No home at all: the folder is the caller's choice, held from its parent.
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const bool inContainer = !root.empty() && path.size() > root.size() &&
                           path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
  if (!inContainer) {
    const size_t slash = path.find_last_of('/');
    root = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  const int fd = walkFolders(root, path, &movedAside, error, createMode);
  if (fd < 0) return std::nullopt;
  return HeldFolder(fd, path);
}

std::optional<HeldFolder> HeldFolder::makeFolder(const std::string& name, ErrorPtr* error,
                                                 unsigned createMode) const {
  clearError(error);
  if (!isEntryName(name)) {
    ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not create the folder");
    return std::nullopt;
  }
  if (sys::mkdirat(fd_, name.c_str(), static_cast<mode_t>(createMode)) != 0 && errno != EEXIST) {
    ownFail(error, OwnOp::Write, errno, pathOf(name), "Could not create the folder");
    return std::nullopt;
  }
  return openEntry(fd_, name, pathOf(name), error);
}

std::optional<HeldFolder> HeldFolder::createFolder(const std::string& name, ErrorPtr* error,
                                                   unsigned createMode) const {
  clearError(error);
  if (!isEntryName(name)) {
    ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not create the folder");
    return std::nullopt;
  }
  if (sys::mkdirat(fd_, name.c_str(), static_cast<mode_t>(createMode)) != 0) {
    ownFail(error, OwnOp::Write, errno, pathOf(name), "Could not create the folder");
    return std::nullopt;
  }
  return openEntry(fd_, name, pathOf(name), error);
}

bool HeldFolder::rename(const std::string& name, const HeldFolder& to, const std::string& toName,
                        Onto onto, ErrorPtr* error) const {
  clearError(error);
  if (!isEntryName(name))
    return ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not move");
  if (!isEntryName(toName))
    return ownFail(error, OwnOp::Write, EINVAL, to.pathOf(toName), "Could not move");
  unsigned flags = RENAME_NOREPLACE;
  if (onto == Onto::Exchange) flags = RENAME_EXCHANGE;
  if (onto == Onto::OwnFile) {
    // Only a file of our own is replaced: anything else at the new name
    // fails with its kind and stays.
    struct stat st;
    if (sys::fstatat(to.fd_, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const FileKind kind = kindOfEntry(st);
      if (!kind.isOwnFile())
        return notOurs(error, OwnOp::Write, to.pathOf(toName), kind, errnoForKind(st));
      flags = 0;
    } else if (errno != ENOENT) {
      return ownFail(error, OwnOp::Write, errno, to.pathOf(toName), "Could not move");
    }
  }
  if (sys::renameat2(fd_, name.c_str(), to.fd_, toName.c_str(), flags) != 0) {
    const int err = errno;
    return ownFail(error, OwnOp::Write, err, err == EEXIST ? to.pathOf(toName) : pathOf(name),
                   "Could not move");
  }
  return true;
}

bool HeldFolder::removeFolder(const std::string& name, ErrorPtr* error) const {
  clearError(error);
  if (!isEntryName(name))
    return ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not remove the folder");
  if (sys::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    if (err == ENOTDIR && notAFolderAt(fd_, name.c_str(), pathOf(name), OwnOp::Write, error))
      return false;
    return ownFail(error, OwnOp::Write, err, pathOf(name), "Could not remove the folder");
  }
  return true;
}

bool HeldFolder::removeOwnFile(const std::string& name, NotOursThere notOursThere,
                               std::string* movedTo, ErrorPtr* error) const {
  if (!isEntryName(name)) {
    if (movedTo) movedTo->clear();
    clearError(error);
    return ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not remove");
  }
  return removeOwnFileAt(fd_, name, pathOf(name), notOursThere, movedTo, error);
}

std::optional<std::string> HeldFolder::moveAside(const std::string& name, ErrorPtr* error) const {
  if (!isEntryName(name)) {
    clearError(error);
    ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not move aside");
    return std::nullopt;
  }
  return moveAsideAt(fd_, name, pathOf(name), error);
}

bool HeldFolder::writeFileAtomically(const std::string& name, std::string_view bytes,
                                     ErrorPtr* error, unsigned mode) const {
  if (!isEntryName(name)) {
    clearError(error);
    return ownFail(error, OwnOp::Write, EINVAL, pathOf(name), "Could not write");
  }
  return writeOwnFileAtomicallyAt(fd_, name, pathOf(name), bytes, error, mode);
}

bool HeldFolder::canAccess(const std::string& name, int mode) const {
  if (name != "." && !isEntryName(name)) return false;
  return sys::faccessat(fd_, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// HeldFolder::newFileCheck() in the open folder `dir` (held by `held`).
int checkNewFile(int dir, const std::string& probeName, const HeldFolder& held) {
  // The file gets the mode every file of the app's own is given: a file
  // system that keeps no mode keeps none of the app's files either.
  int fd = sys::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const int err = sys::fchmod(fd, 0600) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = probeName + "." + uniqueToken();
    if (!isEntryName(name)) return EINVAL;
    fd = sys::openat(dir, name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    int err = sys::fchmod(fd, 0600) == 0 ? 0 : errno;
    struct stat made;
    const bool looked = sys::fstat(fd, &made) == 0;
    if (!looked && err == 0) err = errno;
    ::close(fd);
    if (!looked) return err;
    // Removed only while it is still the file made here, as the app removes
    // its files; a probe that cannot be removed fails the check.
    ErrorPtr removeError;
    if (!held.removeMadeFile(name, made, NotOursThere::Leave, nullptr, &removeError)) {
      const int removeErr = posixCode(removeError) != 0 ? posixCode(removeError) : EIO;
      return err != 0 ? err : removeErr;
    }
    return err;
  }
  return EEXIST;
}

}  // namespace

int HeldFolder::newFileCheck(const std::string& probeName) const {
  // A folder taken away meanwhile (removed, or another one renamed over it)
  // takes no new file, whatever the file system answers for one without a
  // name there (some make it, some refuse it as not permitted): the check
  // answers that the folder is gone, before it and after it.
  const auto gone = [this] {
    struct stat folder {};
    return sys::fstat(fd_, &folder) == 0 && folder.st_nlink == 0;
  };
  if (gone()) return ENOENT;
  const int err = checkNewFile(fd_, probeName, *this);
  return gone() ? ENOENT : err;
}

bool HeldFolder::sync(ErrorPtr* error) const {
  clearError(error);
  if (sys::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
    return ownFail(error, OwnOp::Write, errno, path_, "Could not flush the folder");
  return true;
}

Found<HeldFolder> HeldFolder::openRoot(const std::string& path) {
  ErrorPtr found;
  std::optional<HeldFolder> value = [&](ErrorPtr* error) -> std::optional<HeldFolder> {
    clearError(error);
    if (path.empty()) {
      ownFail(error, OwnOp::Read, EINVAL, path, "Could not open the folder");
      return std::nullopt;
    }
    // Only the container's root is a root: a folder below it is entered from
    // there, no link followed at any step.
    if (!rootBelowWhich(withoutTrailingSlashes(path)).empty()) {
      Found<HeldFolder> below = open(path);
      if (below.isHere()) return std::move(below).value();
      *error = below.error();
      return std::nullopt;
    }
    const int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      // Named with what stands there when that is not a folder.
      if (err == ENOTDIR && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::string kind = kindOfEntry(st);
        if (kind.empty()) kind = "a file";
        notOurs(error, OwnOp::Read, path, kind, ENOTDIR, "a folder of the app's own");
        return std::nullopt;
      }
      ownFail(error, OwnOp::Read, err, path, "Could not open the folder");
      return std::nullopt;
    }
    return HeldFolder(fd, path);
  }(&found);
  return Found<HeldFolder>::of(std::move(value), std::move(found));
}

}  // namespace os

namespace os {

std::optional<HeldFolder> HeldFolder::reopen(ErrorPtr* error) const {
  clearError(error);
  const int fd = sys::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ownFail(error, OwnOp::Read, errno, path_, "Could not open the folder");
    return std::nullopt;
  }
  return HeldFolder(fd, path_);
}

bool HeldFolder::removeMadeFile(const std::string& name, const struct stat& made,
                                NotOursThere notOursThere, std::string* movedTo,
                                ErrorPtr* error) const {
  clearError(error);
  if (movedTo) movedTo->clear();
  const std::string shown = pathOf(name);
  if (!isEntryName(name)) return ownFail(error, OwnOp::Write, EINVAL, shown, "Could not remove");
  // As removeOwnFileAt(): out of its name first, and looked at under a name
  // of its own, so what is removed is what was looked at.
  const std::string hidden = hideForRemoval(fd_, name, name);
  if (hidden.empty()) {
    if (cannotHide(errno)) return removeInPlace(fd_, name, shown, &made, error);
    return ownFail(error, OwnOp::Write, errno, shown, "Could not remove");
  }
  struct stat st;
  if (sys::fstatat(fd_, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    sys::renameat2(fd_, hidden.c_str(), fd_, name.c_str(), RENAME_NOREPLACE);
    return ownFail(error, OwnOp::Write, err, shown, "Could not remove");
  }
  std::string kind = kindOfEntry(st);
  int err = errnoForKind(st);
  if (kind.empty() && (st.st_dev != made.st_dev || st.st_ino != made.st_ino)) {
    kind = "another file than the one made here";
    err = EEXIST;
  }
  if (kind.empty()) {
    killHereForTests("removal", name);
    if (sys::unlinkat(fd_, hidden.c_str(), 0) == 0) return true;
    const int unlinkError = errno;
    sys::renameat2(fd_, hidden.c_str(), fd_, name.c_str(), RENAME_NOREPLACE);
    return ownFail(error, OwnOp::Write, unlinkError, shown, "Could not remove");
  }
  if (notOursThere == NotOursThere::MoveAside ||
      sys::renameat2(fd_, hidden.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
    ErrorPtr moveError;
    if (auto aside = moveAsideFrom(fd_, hidden, name, shown, &moveError)) {
      if (movedTo) *movedTo = *aside;
    } else {
      sys::renameat2(fd_, hidden.c_str(), fd_, name.c_str(), RENAME_NOREPLACE);
    }
  }
  return notOurs(error, OwnOp::Write, shown, kind, err);
}

namespace {

// NAME for ".NAME<marker>TAIL" when TAIL is what that marker's maker puts
// there; "" otherwise.
std::string strippedLeftover(const std::string& name, const char* marker, size_t minTail,
                             size_t maxTail, bool dashes) {
  const size_t at = name.rfind(marker);
  if (at == std::string::npos || at < 2) return "";
  const size_t tail = at + std::strlen(marker);
  const size_t length = name.size() - tail;
  if (length < minTail || length > maxTail) return "";
  for (size_t i = tail; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && !(dashes && c == '-')) return "";
  }
  return name.substr(1, at - 1);
}

}  // namespace

std::optional<std::string> leftoverOf(const std::string& entry) {
  std::string name = entry;
  bool stripped = false;
  // A temporary being removed when the kill came is hidden twice:
  // "..NAME.tmp.XXXXXX.removing.TOKEN", and once more at each kill in the
  // same window. Each round shortens the name: the loop ends.
  while (name.size() > 1 && name[0] == '.') {
    // A removal's token is 8 letters or digits, or "PID-TIME" where the
    // system gave no random bytes; a temporary's tail is 6 of them (ours, or
    // mkstemp's).
    std::string inner = strippedLeftover(name, ".removing.", 1, 40, true);
    if (inner.empty()) inner = strippedLeftover(name, ".tmp.", 6, 6, false);
    if (inner.empty()) break;
    name = std::move(inner);
    stripped = true;
  }
  if (!stripped || !isEntryName(name)) return std::nullopt;
  return name;
}

bool isLeftoverFor(const std::string& leftFor, const std::string& name) {
  if (leftFor == name) return true;
  // START~DIGEST: START the name's own start, DIGEST the whole name's.
  const size_t tail = 1 + kNameDigestDigits;
  if (leftFor.size() <= tail || leftFor.size() >= name.size()) return false;
  const size_t start = leftFor.size() - tail;
  return leftFor[start] == '~' && name.compare(0, start, leftFor, 0, start) == 0 &&
         leftFor.compare(start + 1, kNameDigestDigits, nameDigest(name)) == 0;
}

Leftovers HeldFolder::takeAwayLeftovers(
    const std::function<bool(const std::string& name)>& ownsName) const {
  Leftovers out;
  auto entries = list();
  if (!entries.isHere()) {
    out.failed.push_back(path_ + ": " + entries.reason());
    return out;
  }
  for (const OwnEntry& entry : *entries) {
    const auto of = leftoverOf(entry.name);
    if (!of || (ownsName && !ownsName(*of))) continue;
    if (!entry.isOwnFile()) {
      out.notOurs.push_back(entry);
      continue;
    }
    // Looked at again as it is taken out of its name: what is removed is
    // what was looked at, whatever took its place since the listing.
    ErrorPtr removeError;
    if (removeOwnFileHidingAs(fd_, entry.name, *of, pathOf(entry.name), NotOursThere::Leave,
                              nullptr, &removeError)) {
      ++out.takenAway;
      continue;
    }
    if (posixCode(removeError) == ENOENT) continue;  // gone meanwhile
    const FileKind kind = fileKind(removeError);
    if (!kind.isOwnFile()) {
      out.notOurs.push_back(OwnEntry{entry.name, kind});
    } else {
      out.failed.push_back(entry.name + ": " +
                           (removeError ? removeError->localizedDescription() : ""));
    }
  }
  return out;
}

std::string Leftovers::line(const std::string& shownFolder) const {
  if (empty()) return "";
  const std::string folder = Strings::escapingStrayBytes(shownFolder);
  std::string text;
  if (takenAway > 0 || notOurs.empty()) {
    text = "took away " + std::to_string(takenAway) + (takenAway == 1 ? " file" : " files") +
           " a stopped write or removal left in " + folder;
  }
  for (const OwnEntry& entry : notOurs) {
    if (!text.empty()) text += "; ";
    text += Strings::escapingStrayBytes(FileManager::join(shownFolder, entry.name)) + " is " +
            entry.kind.text() + ", not a file of the app's own: left as it is";
  }
  for (const std::string& failure : failed) {
    if (!text.empty()) text += "; ";
    text += "could not take away " + Strings::escapingStrayBytes(failure);
  }
  return text;
}

void killHereForTests(const char* window, const std::string& name) {
  const char* wanted = std::getenv("MORVI_TEST_KILL_AT");
  if (wanted == nullptr || *wanted == '\0') return;
  const std::string spec = wanted;
  const size_t first = spec.find(':');
  if (spec.compare(0, first, window) != 0) return;
  std::string part;
  long nth = 0;
  if (first != std::string::npos) {
    const size_t second = spec.find(':', first + 1);
    part = spec.substr(first + 1,
                       second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) nth = std::strtol(spec.c_str() + second + 1, nullptr, 10);
  }
  if (!part.empty() && name.find(part) == std::string::npos) return;
  // Counted across both windows' acts that match: a test sets one window.
  static std::atomic<long> seen{0};
  const long count = seen.fetch_add(1) + 1;
  if (nth > 0 && count != nth) return;
  // With MORVI_TEST_HOLD_FD naming a descriptor (a socket whose other end
  // the test holds) the act is held there instead of killed: one byte is
  // written to it, and the act goes on once one is read back (or the
  // test's end is gone).
  if (const char* hold = std::getenv("MORVI_TEST_HOLD_FD"); hold != nullptr && *hold != '\0') {
    const int fd = static_cast<int>(std::strtol(hold, nullptr, 10));
    char word = 'h';
    if (sys::write(fd, &word, 1) == 1) {
      while (sys::read(fd, &word, 1) < 0 && errno == EINTR) {
      }
    }
    return;
  }
  ::kill(::getpid(), SIGKILL);
}

Found<HeldFolder> HeldFolder::openHolding(const std::string& path, std::string* name) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  return open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

Found<uint64_t> HeldFolder::sizeOf(const std::string& name) const {
  ErrorPtr found;
  std::optional<uint64_t> value = [&](ErrorPtr* error) -> std::optional<uint64_t> {
    struct stat st;
    if (!lookAtEntry(fd_, name, pathOf(name), &st, error)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }(&found);
  return Found<uint64_t>::of(std::move(value), std::move(found));
}

int HeldFolder::accessError(const std::string& name, int mode) const {
  if (name != "." && !isEntryName(name)) return EINVAL;
  return sys::faccessat(fd_, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

Found<double> HeldFolder::createdAt(const std::string& name) const {
  ErrorPtr found;
  std::optional<double> value = [&](ErrorPtr* error) -> std::optional<double> {
    clearError(error);
    if (!isEntryName(name)) {
      ownFail(error, OwnOp::Read, EINVAL, pathOf(name), "Could not read");
      return std::nullopt;
    }
    struct statx stx {};
    if (sys::statx(fd_, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) {
      ownFail(error, OwnOp::Read, errno, pathOf(name), "Could not read");
      return std::nullopt;
    }
    const auto& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
  }(&found);
  return Found<double>::of(std::move(value), std::move(found));
}

// ---- In a signal handler: direct system calls only, nothing allocated ----

namespace {

// errno for what `st` shows when it is not a file of our own, 0 when it is.
int notOwnErrno(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? 0 : errnoForKind(st);
}

int failWith(int err) {
  errno = err;
  return -1;
}

int closeFailing(int fd, int err) {
  ::close(fd);
  return failWith(err);
}

}  // namespace

int openOwnAtSignalSafe(int folder, const char* name, int flags, unsigned mode) {
  if (!isEntryName(name)) return failWith(EINVAL);
  // O_TRUNC waits for the check: open() would empty whatever stands there.
  const int fd =
      sys::openat(folder, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               static_cast<mode_t>(mode));
  struct stat st;
  if (fd < 0) {
    const int err = errno;
    // ELOOP, EISDIR, ENXIO (a FIFO without a reader), ...: say what it is.
    if (err != ENOENT && err != EACCES && sys::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        notOwnErrno(st) != 0) {
      return failWith(notOwnErrno(st));
    }
    return failWith(err);
  }
  if (sys::fstat(fd, &st) != 0) return closeFailing(fd, errno);
  if (const int err = notOwnErrno(st)) return closeFailing(fd, err);
  if ((flags & O_TRUNC) != 0 && sys::ftruncate(fd, 0) != 0) return closeFailing(fd, errno);
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return closeFailing(fd, errno);
  }
  return fd;
}

int reopenFolderSignalSafe(int folder) {
  return sys::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int removeOwnAtSignalSafe(int folder, const char* name) {
  if (!isEntryName(name)) return failWith(EINVAL);
  struct stat st;
  if (sys::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (const int err = notOwnErrno(st)) return failWith(err);
  return sys::unlinkat(folder, name, 0);
}

int renameOwnAtSignalSafe(int from, const char* fromName, int to, const char* toName) {
  if (!isEntryName(fromName) || !isEntryName(toName)) return failWith(EINVAL);
  struct stat st;
  if (sys::fstatat(from, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (const int err = notOwnErrno(st)) return failWith(err);
  if (sys::fstatat(to, toName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const int err = notOwnErrno(st)) return failWith(err);
  } else if (errno != ENOENT) {
    return -1;
  }
  return sys::renameat(from, fromName, to, toName);
}

}  // namespace os

namespace os {

std::string foundKindWords(const ErrorPtr& error) { return fileKind(error).text(); }

Found<struct stat> lookAt(int folder, const std::string& name, const std::string& shownPath) {
  ErrorPtr error;
  if (!isEntryName(name)) {
    ownFail(&error, OwnOp::Read, EINVAL, shownPath, "Could not read");
    return Found<struct stat>::failed(error);
  }
  struct stat st {};
  if (sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Found<struct stat>::here(st);
  }
  ownFail(&error, OwnOp::Read, errno, shownPath, "Could not read");
  return Found<struct stat>::of(std::nullopt, error);
}

void foundValueOfNothing(const ErrorPtr& error, const char* is) {
  throw Exception(kInternalInconsistencyException,
                  std::string("a value was asked of what was ") + is +
                      (error ? ": " + error->localizedDescription() : std::string()));
}

}  // namespace os
