#include "Rudivoze/Database/persistence/FOwnTree.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  if (!entries) {
    const std::string kind = os::fileKind(error);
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
  for (const os::OwnFolder::Entry& entry : *entries) {
    const std::string at = os::FileManager::join(path, entry.name);
    std::string inner;
    if (entry.isFolder()) {
      removeOwnFolder(at, left, &inner);
    } else if (entry.isOwnFile()) {
      if (::unlink(at.c_str()) != 0) inner = at + ": " + std::strerror(errno);
    } else {
      left->push_back(at + " is " + entry.kind);
      inner = at + " is " + entry.kind + ", not a file of the cache's own";
    }
    if (first.empty()) first = inner;
  }
  if (::rmdir(path.c_str()) != 0) {
    *why = first.empty() ? path + ": " + std::strerror(errno) : first;
    return false;
  }
  return true;
}

}  // namespace fowntree
