#include "Rudivoze/Database/persistence/FFolderLocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace ffolderlocks {

namespace {

struct Folder {
  int fd = -1;
  // The holders of this very folder under the path.
  int holders = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Folder> folders;
  std::vector<int> locks;
  std::set<std::string> taken;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A copy of the descriptor held for `path` (-1 with errno when it could
// not be made); nullopt when no folder is held there.
std::optional<int> copyOf(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.folders.find(path);
  if (it == r.folders.end()) return std::nullopt;
  return ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
}

// The folder a copy of whose descriptor is `copy` (closed here) opened
// anew, a description of its own, named `path`. Called without the
// registry's lock.
std::optional<os::HeldFolder> reopened(int copy, const std::string& path, os::ErrorPtr* error) {
  if (copy < 0) {
    const int err = errno;
    if (error)
      *error = os::makeError(
          "NSCocoaErrorDomain", 256,
          {{os::kFilePathErrorKey, os::Value(path)},
           {os::kPOSIXErrorCodeKey, os::Value(int64_t{err})},
           {os::kLocalizedDescriptionKey, os::Value("Could not open the folder \u201c" + path +
                                                    "\u201d: " + std::strerror(err))}});
    return std::nullopt;
  }
  std::optional<os::HeldFolder> held = os::HeldFolder::adopt(copy, path, error);
  ::close(copy);
  return held ? held->reopen(error) : std::nullopt;
}

// The descriptor of `folder` (opened anew, a description of its own) for
// a caller to close once `folder` closes its own.
int descriptorOf(const os::HeldFolder& folder) {
  return ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
}

// The folder `found` holds, or nullopt with its error in `error`: absent,
// not a folder of our own or failed, the error tells which.
std::optional<os::HeldFolder> heldOrError(os::Found<os::HeldFolder> found, os::ErrorPtr* error) {
  found.passError(error);
  if (found.isHere()) return std::move(found).value();
  return std::nullopt;
}

// -1, with the system's reason in `error` as errno.
int failed(const os::ErrorPtr& error) {
  const int code = os::posixCode(error);
  errno = code != 0 ? code : EIO;
  return -1;
}

}  // namespace

void holdFolder(const std::string& path, int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto [it, added] = r.folders.emplace(withoutTrailingSlashes(path), Folder{fd, 1});
  if (added) return;
  struct stat held {
  }, given{};
  if (::fstat(it->second.fd, &held) == 0 && ::fstat(fd, &given) == 0 &&
      held.st_dev == given.st_dev && held.st_ino == given.st_ino) {
    ++it->second.holders;
    ::close(fd);
    return;
  }
  ::close(it->second.fd);
  it->second = Folder{fd, 1};
}

void releaseFolder(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.folders.find(withoutTrailingSlashes(path));
  if (it == r.folders.end() || --it->second.holders > 0) return;
  ::close(it->second.fd);
  r.folders.erase(it);
}

int heldFolder(const std::string& given) {
  const std::string path = withoutTrailingSlashes(given);
  const std::optional<int> copy = copyOf(path);
  if (!copy) return -1;
  os::ErrorPtr error;
  std::optional<os::HeldFolder> held = reopened(*copy, path, &error);
  return held ? descriptorOf(*held) : failed(error);
}

std::optional<os::HeldFolder> folder(const std::string& given, os::ErrorPtr* error) {
  const std::string path = withoutTrailingSlashes(given);
  std::optional<os::HeldFolder> at;
  std::string rest;
  // The nearest held folder the path lies in, opened anew: a description
  // of its own (not a duplicate), so a listing through it starts at the
  // first entry.
  for (std::string held = path;;) {
    if (const std::optional<int> copy = copyOf(held)) {
      at = reopened(*copy, held, error);
      if (!at) return std::nullopt;
      rest = path.substr(held.size());
      break;
    }
    const size_t slash = held.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    held.resize(slash);
  }
  // In no held folder: a folder the caller chose, opened as given.
  if (!at) return heldOrError(os::HeldFolder::open(path), error);
  size_t from = 0;
  while (from < rest.size()) {
    while (from < rest.size() && rest[from] == '/') ++from;
    if (from >= rest.size()) break;
    const size_t end = std::min(rest.find('/', from), rest.size());
    const std::string step = rest.substr(from, end - from);
    from = end;
    std::optional<os::HeldFolder> next = heldOrError(at->openFolder(step), error);
    if (!next) return std::nullopt;
    at = std::move(next);
  }
  return at;
}

std::optional<os::HeldFolder> parent(const std::string& given, std::string* name,
                                     os::ErrorPtr* error) {
  const std::string path = withoutTrailingSlashes(given);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *name = path;
    return folder(".", error);
  }
  *name = path.substr(slash + 1);
  return folder(slash == 0 ? "/" : path.substr(0, slash), error);
}

int openFolder(const std::string& path) {
  os::ErrorPtr error;
  std::optional<os::HeldFolder> held = folder(path, &error);
  return held ? descriptorOf(*held) : failed(error);
}

int openParent(const std::string& path, std::string* name) {
  os::ErrorPtr error;
  std::optional<os::HeldFolder> held = parent(path, name, &error);
  return held ? descriptorOf(*held) : failed(error);
}

void note(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  if (std::find(r.locks.begin(), r.locks.end(), fd) == r.locks.end()) r.locks.push_back(fd);
}

void forget(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.locks.erase(std::remove(r.locks.begin(), r.locks.end(), fd), r.locks.end());
}

bool isLockedHere(int dirFd, const std::string& name, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  // The file the name holds now, not followed: a folder moved aside or
  // made anew has another LOCK than the one held. A look that failed
  // tells nothing: false with its error, and a lock taken on its strength
  // conflicts with the one held, so no second holder comes of it.
  const os::Found<struct stat> look = os::lookAt(dirFd, name, name);
  if (look.hasFailed()) look.passError(error);
  if (!look.isHere() || !S_ISREG(look->st_mode)) return false;
  const struct stat& named = *look;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (int fd : r.locks) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino)
      return true;
  }
  return false;
}

bool take(const std::string& lockPath) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  return r.taken.insert(lockPath).second;
}

void give(const std::string& lockPath) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.taken.erase(lockPath);
}

}  // namespace ffolderlocks
