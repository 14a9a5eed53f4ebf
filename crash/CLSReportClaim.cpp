#include "crash/CLSReportClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/foundation/SystemCalls.h"

namespace {

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The item held at `fd` (`*held`) and what the entry `name` of the folder
// `parent` gives now (`*named`, zeroed when nothing stands there). Answers
// 0, or the error of a look that failed for another reason than absence.
int lookAgain(int fd, const os::HeldFolder& parent, const std::string& name, struct stat* held,
              struct stat* named) {
  if (os::sys::fstat(fd, held) != 0) return errno;
  const os::Found<struct stat> there = os::lookAt(parent.fd(), name, parent.pathOf(name));
  if (there.isHere()) {
    *named = *there;
    return 0;
  }
  if (!there.isAbsent()) return there.code() != 0 ? there.code() : EIO;
  *named = {};
  return 0;
}

// The answer for a folder or file that was not reached: Gone where
// nothing stands at its name, Failed otherwise, with the system's error
// and, where something else stands there, its kind.
template <typename T>
CLSReportClaim::Result notReached(const os::Found<T>& found) {
  CLSReportClaim::Result result;
  result.error = found.code();
  result.kind = found.kind();
  result.outcome =
      result.error == ENOENT ? CLSReportClaim::Outcome::Gone : CLSReportClaim::Outcome::Failed;
  if (result.error == 0) result.error = EIO;
  return result;
}

int lockWithoutWaiting(int fd) {
  return os::sys::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

}  // namespace

CLSReportClaim::Result CLSReportClaim::takeFolderAt(const os::HeldFolder& parent,
                                                    const std::string& name) {
  Result result;
  auto folder = parent.openFolder(name);
  if (!folder.isHere()) return notReached(folder);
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
  if (const int looked = lookAgain(folder->fd(), parent, name, &held, &named); looked != 0) {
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
  result.claim->folder_ = std::make_shared<os::HeldFolder>(std::move(folder).value());
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::Result CLSReportClaim::takeAt(const os::HeldFolder& parent,
                                              const std::string& name) {
  Result result;
  // Only a file of our own is held: a link is not followed, a FIFO not
  // waited on, a file another name shares not taken.
  auto file = parent.openFile(name, os::OwnFile::Access::Read);
  if (!file.isHere()) return notReached(file);
  if (const int locked = lockWithoutWaiting(file->fd()); locked != 0) {
    result.error = locked;
    result.outcome = locked == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    return result;
  }
  // As takeFolderAt(): a look that fails is Failed, with its error; only a
  // name that gives nothing, or another file, is Gone.
  struct stat held, named;
  if (const int looked = lookAgain(file->fd(), parent, name, &held, &named); looked != 0) {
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
  auto parent = os::HeldFolder::open(folderPath);
  if (!parent.isHere()) return notReached(parent);
  auto kind = parent->kindOf(leaf);
  if (const int code = kind.code(); !kind.isHere() && code != ENOENT && code != ENOTDIR) {
    // Not known to be a folder or not: nothing is opened.
    result.error = code != 0 ? code : EIO;
    result.outcome = Outcome::Failed;
    return result;
  }
  if (kind.isHere() && kind->isFolder())
    result = takeFolderAt(*parent, leaf);
  else
    result = takeAt(*parent, leaf);
  if (result.claim) result.claim->path_ = path;
  return result;
}

CLSReportClaim::Result CLSReportClaim::takeFolder(const std::string& path) {
  Result result;
  auto folder = os::HeldFolder::open(path);
  if (!folder.isHere()) return notReached(folder);
  if (os::sys::flock(folder->fd(), LOCK_EX | LOCK_NB) != 0) {
    result.error = errno;
    result.outcome = result.error == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    return result;
  }
  // As take(): only the folder that `path` still names counts; a look that
  // failed tells nothing.
  const os::Found<bool> at = folder->isAt(path);
  if (!at.isHere()) {
    result.error = at.code() != 0 ? at.code() : EIO;
    result.outcome = Outcome::Failed;
    return result;
  }
  if (!*at) {
    result.outcome = Outcome::Gone;
    result.error = ENOENT;
    return result;
  }
  result.claim.reset(new CLSReportClaim(path, -1));
  result.claim->folder_ = std::make_shared<os::HeldFolder>(std::move(folder).value());
  result.outcome = Outcome::Claimed;
  return result;
}

CLSReportClaim::~CLSReportClaim() {
  if (fd_ >= 0) ::close(fd_);
}
