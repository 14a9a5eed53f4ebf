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

// The item held at `fd` (`*held`) and what the entry `name` of the folder
// `parent` gives now (`*named`, zeroed when nothing stands there). Answers
// 0, or the error of a look that failed for another reason than absence.
int lookAt(int fd, int parent, const std::string& name, struct stat* held, struct stat* named) {
  if (::fstat(fd, held) != 0) return errno;
  if (::fstatat(parent, name.c_str(), named, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT && error != ENOTDIR) return error;
  *named = {};
  return 0;
}

int lockWithoutWaiting(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

}  // namespace

CLSReportClaim::Result CLSReportClaim::takeFolderAt(const os::HeldFolder& parent,
                                                    const std::string& name) {
  Result result;
  os::ErrorPtr error;
  auto folder = parent.openFolder(name, &error);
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
  // there (said by the caller). A look that fails tells neither: Failed,
  // with its error.
  struct stat held, named;
  if (const int looked = lookAt(folder->fd(), parent.fd(), name, &held, &named); looked != 0) {
    result.outcome = Outcome::Failed;
    result.error = looked;
    return result;
  }
  if (named.st_ino == 0 || !sameEntry(held, named)) {
    const bool removed = held.st_nlink == 0;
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
  // Only a file of our own is held: a link is not followed, a FIFO not
  // waited on, a file another name shares not taken.
  os::ErrorPtr error;
  auto file = parent.openFile(name, os::OwnFile::Access::Read, &error);
  if (!file) {
    result.error = os::posixCode(error);
    result.kind = os::fileKind(error);
    result.outcome = result.error == ENOENT ? Outcome::Gone : Outcome::Failed;
    if (result.error == 0) result.error = EIO;
    return result;
  }
  if (const int locked = lockWithoutWaiting(file->fd()); locked != 0) {
    result.error = locked;
    result.outcome = locked == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    return result;
  }
  // As takeFolderAt(): a look that fails is Failed, with its error; only a
  // name that gives nothing, or another file, is Gone.
  struct stat held, named;
  if (const int looked = lookAt(file->fd(), parent.fd(), name, &held, &named); looked != 0) {
    result.outcome = Outcome::Failed;
    result.error = looked;
    return result;
  }
  if (named.st_ino == 0 || !sameEntry(held, named)) {
    result.outcome = Outcome::Gone;
    result.error = ENOENT;
    return result;
  }
  result.claim.reset(new CLSReportClaim(parent.pathOf(name), file->release()));
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::Result CLSReportClaim::take(const std::string& path) {
  // Reached from the folder that holds it, as the path forms reach it: a
  // folder is held as takeFolderAt() holds it, anything else as takeAt().
  Result result;
  std::string leaf = path;
  while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
  const size_t slash = leaf.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "."
                                 : slash == 0               ? "/"
                                                            : leaf.substr(0, slash);
  if (slash != std::string::npos) leaf = leaf.substr(slash + 1);
  os::ErrorPtr error;
  auto parent = os::HeldFolder::open(folderPath, &error);
  if (!parent) {
    result.error = os::posixCode(error);
    result.kind = os::fileKind(error);
    result.outcome = result.error == ENOENT ? Outcome::Gone : Outcome::Failed;
    if (result.error == 0) result.error = EIO;
    return result;
  }
  auto kind = parent->kindOf(leaf, &error);
  if (const int code = os::posixCode(error); !kind && code != ENOENT && code != ENOTDIR) {
    // Not known to be a folder or not: nothing is opened.
    result.error = code != 0 ? code : EIO;
    result.outcome = Outcome::Failed;
    return result;
  }
  if (kind && kind->isFolder())
    result = takeFolderAt(*parent, leaf);
  else
    result = takeAt(*parent, leaf);
  if (result.claim) result.claim->path_ = path;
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
  // As take(): only the folder that `path` still names counts; a look that
  // failed tells nothing.
  const std::optional<bool> at = folder->isAt(path, &error);
  if (!at) {
    result.error = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
    result.outcome = Outcome::Failed;
    return result;
  }
  if (!*at) {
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
