#include "crash/CLSReportClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lockWithoutWaiting(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

}  // namespace

std::optional<os::HeldFolder> CLSHoldFolderAt(int parent, const std::string& name,
                                              const std::string& shownPath, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  auto fail = [&](int code, const std::string& kind) -> std::optional<os::HeldFolder> {
    if (error) {
      os::Dictionary info{{os::kFilePathErrorKey, os::Value(shownPath)},
                          {os::kPOSIXErrorCodeKey, os::Value(int64_t{code})}};
      std::string text = "Could not open the folder \u201c" + shownPath + "\u201d: ";
      if (kind.empty()) {
        text += std::strerror(code);
      } else {
        info[os::kFileKindErrorKey] = os::Value(kind);
        text = "\u201c" + shownPath + "\u201d is " + kind + ", not a folder of the app's own";
      }
      info[os::kLocalizedDescriptionKey] = os::Value(text);
      *error = os::makeError("NSCocoaErrorDomain", code == ENOENT ? 260 : 256, std::move(info));
    }
    return std::nullopt;
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(EINVAL, "");
  const int fd =
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat reached {};
  if (fd < 0) {
    const int code = errno;
    if ((code == ELOOP || code == ENOTDIR) &&
        ::fstatat(parent, name.c_str(), &reached, AT_SYMLINK_NOFOLLOW) == 0) {
      std::string kind = os::ownFileKindOf(reached);
      return fail(ENOTDIR, kind.empty() ? "a file" : kind);
    }
    return fail(code, "");
  }
  // Held as the very folder opened here from the parent.
  os::ErrorPtr notHeld;
  auto held = os::HeldFolder::adopt(fd, shownPath, &notHeld);
  ::close(fd);
  if (!held) return fail(os::posixCode(notHeld), "");
  return held;
}

CLSReportClaim::Result CLSReportClaim::takeFolderAt(const os::HeldFolder& parent,
                                                    const std::string& name) {
  Result result;
  os::ErrorPtr error;
  auto folder = CLSHoldFolderAt(parent.fd(), name, parent.pathOf(name), &error);
  if (!folder) {
    result.error = os::posixCode(error);
    result.kind = os::fileKind(error);
    result.outcome = result.error == ENOENT ? Outcome::Gone : Outcome::Failed;
    if (result.error == 0) result.error = EIO;
    return result;
  }
  if (const int locked = lockWithoutWaiting(folder->fd()); locked != 0) {
    result.error = locked;
    result.outcome = locked == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    return result;
  }
  // Only the folder that the name still gives counts. One its holder
  // removed before the lock is gone; one moved or exchanged meanwhile is
  // still there, under another name, and is left to whoever finds it
  // there (said by the caller).
  struct stat held, named;
  if (::fstat(folder->fd(), &held) != 0 ||
      ::fstatat(parent.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameEntry(held, named)) {
    const bool removed = ::fstat(folder->fd(), &held) != 0 || held.st_nlink == 0;
    result.outcome = removed ? Outcome::Gone : Outcome::Failed;
    result.error = removed ? ENOENT : ESTALE;
    return result;
  }
  result.claim.reset(new CLSReportClaim(parent.pathOf(name), -1));
  result.claim->folder_ = std::make_shared<os::HeldFolder>(std::move(*folder));
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::Result CLSReportClaim::takeAt(const os::HeldFolder& parent,
                                              const std::string& name) {
  Result result;
  const int fd =
      ::openat(parent.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    result.error = errno;
    result.outcome = result.error == ENOENT ? Outcome::Gone : Outcome::Failed;
    return result;
  }
  if (const int locked = lockWithoutWaiting(fd); locked != 0) {
    result.error = locked;
    result.outcome = locked == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    ::close(fd);
    return result;
  }
  struct stat held, named;
  if (::fstat(fd, &held) != 0 ||
      ::fstatat(parent.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameEntry(held, named)) {
    result.outcome = Outcome::Gone;
    result.error = ENOENT;
    ::close(fd);
    return result;
  }
  result.claim.reset(new CLSReportClaim(parent.pathOf(name), fd));
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::Result CLSReportClaim::take(const std::string& path) {
  Result result;
  // A folder opens read-only as well as a file does; flock() needs no more.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    result.error = errno;
    result.outcome = result.error == ENOENT ? Outcome::Gone : Outcome::Failed;
    return result;
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    result.error = errno;
    result.outcome = result.error == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    ::close(fd);
    return result;
  }
  // The holder before may have removed (or replaced) the item between the
  // open and the lock: only the item that `path` still names counts.
  struct stat held, named;
  if (::fstat(fd, &held) != 0) {
    result.error = errno;
    ::close(fd);
    return result;
  }
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    result.outcome = Outcome::Gone;
    result.error = ENOENT;
    ::close(fd);
    return result;
  }
  result.claim.reset(new CLSReportClaim(path, fd));
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::Result CLSReportClaim::takeFolder(const std::string& path) {
  Result result;
  os::ErrorPtr error;
  auto folder = os::HeldFolder::open(path, &error);
  if (!folder) {
    result.error = os::posixCode(error);
    result.kind = os::fileKind(error);
    result.outcome = result.error == ENOENT ? Outcome::Gone : Outcome::Failed;
    if (result.error == 0) result.error = EIO;
    return result;
  }
  int locked;
  do {
    locked = ::flock(folder->fd(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    result.error = errno;
    result.outcome = result.error == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    return result;
  }
  // As take(): only the folder that `path` still names counts.
  if (!folder->isAt(path)) {
    result.outcome = Outcome::Gone;
    result.error = ENOENT;
    return result;
  }
  result.claim.reset(new CLSReportClaim(path, -1));
  result.claim->folder_ = std::make_shared<os::HeldFolder>(std::move(*folder));
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::~CLSReportClaim() {
  if (fd_ >= 0) ::close(fd_);
}
