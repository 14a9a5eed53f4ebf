#include "Rudivoze/Database/persistence/FOwnTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace fowntree {

namespace {

std::string treeReason(const os::ErrorPtr& error) {
  const int code = os::posixCode(error);
  if (code != 0) return std::strerror(code);
  return error ? error->localizedDescription() : std::string("unknown error");
}

}  // namespace

std::optional<std::string> ownFolderAt(const std::string& path, std::string* why) {
  os::ErrorPtr error;
  if (os::OwnFolder::check(path, &error)) return std::string();
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) return kind;
  if (why) *why = path + ": " + treeReason(error);
  return std::nullopt;
}

bool removeOwnFolder(const std::string& path, std::vector<std::string>* left, std::string* why) {
  os::ErrorPtr error;
  // Listed through a descriptor opened without following a link: a link
  // put in the folder's place since it was checked is not entered.
  const std::optional<std::vector<os::OwnFolder::Entry>> entries =
      os::OwnFolder::list(path, &error);
  // Each entry is looked at again, and removed, through the folder's
  // descriptor (reached from the folder the cache holds, FFolderLocks).
  const int folder = entries ? ffolderlocks::openFolder(path) : -1;
  if (!entries || folder < 0) {
    const std::string kind =
        entries ? (errno == ELOOP ? "a symbolic link" : "") : os::fileKind(error);
    if (!kind.empty()) {
      left->push_back(path + " is " + kind);
      *why = path + " is " + kind + ", not a folder of the cache's own";
    } else {
      *why = path + ": " + (entries ? std::strerror(errno) : treeReason(error));
    }
    return false;
  }
  // The first reason something inside stays, for `why`.
  std::string first;
  for (const os::OwnFolder::Entry& entry : *entries) {
    const std::string at = os::FileManager::join(path, entry.name);
    std::string inner;
    struct stat st {};
    if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) inner = at + ": " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
      removeOwnFolder(at, left, &inner);
    } else if (const std::string kind = os::ownFileKindOf(st); kind.empty()) {
      if (::unlinkat(folder, entry.name.c_str(), 0) != 0) inner = at + ": " + std::strerror(errno);
    } else {
      // Not the cache's own: named and left where it is.
      left->push_back(at + " is " + kind + ", left as it is");
      inner = at + " is " + kind + ", not a file of the cache's own";
    }
    if (first.empty()) first = inner;
  }
  ::close(folder);
  std::string name;
  const int parent = ffolderlocks::openParent(path, &name);
  if (parent < 0 || ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    if (parent >= 0) ::close(parent);
    *why = first.empty() ? path + ": " + std::strerror(err) : first;
    return false;
  }
  ::close(parent);
  return true;
}

bool removeOwnFile(const std::string& path, std::string* kind, const struct stat* expected) {
  kind->clear();
  std::string name;
  const int folder = ffolderlocks::openParent(path, &name);
  if (folder < 0) return false;
  struct stat st {};
  bool removed = false;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *kind = os::ownFileKindOf(st);
    if (kind->empty() && expected &&
        (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))
      *kind = "another file than the one the cache made";
    removed = kind->empty() && ::unlinkat(folder, name.c_str(), 0) == 0;
  }
  const int err = errno;
  ::close(folder);
  errno = err;
  return removed;
}

}  // namespace fowntree
