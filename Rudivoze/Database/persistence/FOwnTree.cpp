#include "Rudivoze/Database/persistence/FOwnTree.h"

#include <sys/stat.h>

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
  const os::Found<bool> folder = os::OwnFolder::check(path);
  if (folder.isHere()) return std::string();
  if (folder.isNotOurs()) return folder.kind();
  // Nothing there gives no reason; a look that failed gives its own, so
  // that it is never taken for absence.
  if (why) *why = folder.isAbsent() ? std::string() : path + ": " + treeReason(folder.error());
  return std::nullopt;
}

namespace {

// Removes the folder `name` of `parent` (shown as `path`) as
// removeOwnFolder() does, each step entered from the one above it.
bool removeIn(const os::HeldFolder& parent, const std::string& name, const std::string& path,
              std::vector<std::string>* left, std::string* why) {
  os::ErrorPtr error;
  // Entered without following a link: a link put in the folder's place
  // since it was checked is not entered. A listing that failed removes
  // nothing.
  const os::Found<os::HeldFolder> folder = parent.openFolder(name);
  const os::Found<std::vector<os::OwnEntry>> entries =
      folder.isHere() ? folder->list() : folder.as<std::vector<os::OwnEntry>>();
  if (!entries.isHere()) {
    error = entries.error();
    const std::string kind = entries.kind();
    if (!kind.empty()) {
      left->push_back(path + " is " + kind);
      *why = path + " is " + kind + ", not a folder of the cache's own";
    } else {
      *why = path + ": " + treeReason(error);
    }
    return false;
  }
  // The first reason something inside stays, for `why`.
  std::string first;
  for (const os::OwnEntry& entry : *entries) {
    const std::string at = os::FileManager::join(path, entry.name);
    std::string inner;
    if (entry.isFolder()) {
      removeIn(*folder, entry.name, at, left, &inner);
    } else if (entry.isOwnFile()) {
      // Looked at again as it is removed: what is not the cache's own by
      // then stays where it is.
      os::ErrorPtr removed;
      if (!folder->removeOwnFile(entry.name, os::NotOursThere::Leave, nullptr, &removed)) {
        const std::string kind = os::fileKind(removed);
        if (!kind.empty()) {
          left->push_back(at + " is " + kind + ", left as it is");
          inner = at + " is " + kind + ", not a file of the cache's own";
        } else if (os::posixCode(removed) != ENOENT) {
          inner = at + ": " + treeReason(removed);
        }
      }
    } else {
      // Not the cache's own: named and left where it is.
      left->push_back(at + " is " + entry.kind + ", left as it is");
      inner = at + " is " + entry.kind + ", not a file of the cache's own";
    }
    if (first.empty()) first = inner;
  }
  if (!parent.removeFolder(name, &error)) {
    *why = first.empty() ? path + ": " + treeReason(error) : first;
    return false;
  }
  return true;
}

}  // namespace

bool removeOwnFolder(const std::string& path, std::vector<std::string>* left, std::string* why) {
  // Reached from the folder the cache holds (FFolderLocks).
  std::string name;
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> parent = ffolderlocks::parent(path, &name, &error);
  if (!parent) {
    const std::string kind = os::fileKind(error);
    *why = os::filePath(error).empty() ? path : os::filePath(error);
    *why += kind.empty() ? ": " + treeReason(error)
                         : " is " + kind + ", not a folder of the cache's own";
    return false;
  }
  return removeIn(*parent, name, path, left, why);
}

bool removeOwnFile(const std::string& path, std::string* kind, const struct stat* expected) {
  kind->clear();
  std::string name;
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> folder = ffolderlocks::parent(path, &name, &error);
  // Looked at and removed through the folder's descriptor, under a name of
  // its own: what is removed is what was looked at.
  const bool removed =
      folder &&
      (expected ? folder->removeMadeFile(name, *expected, os::NotOursThere::Leave, nullptr, &error)
                : folder->removeOwnFile(name, os::NotOursThere::Leave, nullptr, &error));
  if (removed) return true;
  if (folder) *kind = os::fileKind(error);
  errno = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
  return false;
}

}  // namespace fowntree
