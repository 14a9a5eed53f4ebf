#include "Rudivoze/Database/persistence/FFolderLocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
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

int heldFolder(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.folders.find(withoutTrailingSlashes(path));
  if (it == r.folders.end()) return -1;
  return ::openat(it->second.fd, ".", kFolderFlags);
}

int openFolder(const std::string& given) {
  const std::string path = withoutTrailingSlashes(given);
  int fd = -1;
  std::string rest;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // The nearest held folder the path lies in.
    for (std::string at = path;;) {
      auto it = r.folders.find(at);
      if (it != r.folders.end()) {
        // A description of its own (not a duplicate): a listing through it
        // starts at the first entry.
        fd = ::openat(it->second.fd, ".", kFolderFlags);
        if (fd < 0) return -1;
        rest = path.substr(at.size());
        break;
      }
      const size_t slash = at.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      at.resize(slash);
    }
  }
  if (fd < 0) return ::open(path.c_str(), kFolderFlags);
  size_t from = 0;
  while (from < rest.size()) {
    while (from < rest.size() && rest[from] == '/') ++from;
    if (from >= rest.size()) break;
    const size_t end = std::min(rest.find('/', from), rest.size());
    const std::string step = rest.substr(from, end - from);
    from = end;
    const int next = ::openat(fd, step.c_str(), kFolderFlags);
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    fd = next;
  }
  return fd;
}

int openParent(const std::string& given, std::string* name) {
  const std::string path = withoutTrailingSlashes(given);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *name = path;
    return ::open(".", kFolderFlags);
  }
  *name = path.substr(slash + 1);
  return openFolder(slash == 0 ? "/" : path.substr(0, slash));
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

bool isLockedHere(int dirFd, const std::string& name) {
  struct stat named {};
  // The file the name holds now, not followed: a folder moved aside or
  // made anew has another LOCK than the one held.
  if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
    return false;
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
