#include "crash/CLSRecordFolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void CLSLaunchFolderHold(CLSLaunchFolder* launch, int folder, const char* path) {
  if (!launch) return;
  // A description of its own: the caller's hold (and any lock on it) ends
  // when the caller lets it go.
  const bool fits = path && strlen(path) < sizeof launch->path;
  const int held = folder >= 0 && fits ? os::reopenFolderSignalSafe(folder) : -1;
  const int before = launch->fd.exchange(-1);
  if (before >= 0) close(before);
  if (held < 0) return;
  memcpy(launch->path, path, strlen(path) + 1);
  launch->fd.store(held);
}

bool CLSLaunchFolderEntry(const CLSLaunchFolder* launch, const char* path, int* folder,
                          const char** name) {
  if (!launch) return false;
  const int fd = launch->fd.load();
  if (!path || fd < 0) return false;
  const char* base = launch->path;
  const size_t length = strlen(base);
  if (strncmp(path, base, length) != 0 || path[length] != '/') return false;
  const char* rest = path + length + 1;
  if (*rest == 0 || strchr(rest, '/') != nullptr) return false;
  *folder = fd;
  *name = rest;
  return true;
}

CLSRecordFolder::CLSRecordFolder(const CLSLaunchFolder* launch, const char* path) {
  if (!path) {
    errno = EINVAL;
    return;
  }
  // A launch's record: nothing but the two fields is touched, so a crash
  // handler allocates nothing here.
  if (CLSLaunchFolderEntry(launch, path, &fd_, &name_)) return;
  auto opened = os::HeldFolder::openHolding(path, &heldName_);
  if (opened.isHere())
    held_ = std::move(opened).value();
  else
    error_ = opened.error();
  if (!held_) {
    const int reason = os::posixCode(error_);
    errno = reason != 0 ? reason : EIO;
    return;
  }
  fd_ = held_->fd();
  name_ = heldName_.c_str();
}

CLSRecordFolder::~CLSRecordFolder() {
  if (!held_ && !error_) return;
  const int saved = errno;
  held_.reset();
  error_.reset();
  std::string().swap(heldName_);
  errno = saved;
}

bool CLSUnlinkIfExists(const CLSLaunchFolder* launch, const char* path) {
  if (!path) return false;
  CLSRecordFolder folder(launch, path);
  // A folder that is not there holds no record; one that cannot be entered
  // (a link on the way) keeps its reason.
  if (!folder) return errno == ENOENT;
  // Only the reporter's own file goes: a link (its target untouched
  // either way), a FIFO or a file another name shares stays as it is.
  if (os::removeOwnAtSignalSafe(folder.fd(), folder.name()) == 0 || errno == ENOENT) return true;
  if (errno == ELOOP || errno == EMLINK || errno == EISDIR || errno == EINVAL) errno = EEXIST;
  return false;
}
