#include "crash/CLSReportClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
