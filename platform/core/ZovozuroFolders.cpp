#include "platform/core/ZovozuroFolders.h"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "platform/core/FIRLogger.h"

namespace zovozuro {
namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<os::HeldFolder> holdFolder(const std::string& path, os::ErrorPtr* error) {
  std::string root;
  try {
    root = os::Container::root();
  } catch (const std::exception&) {
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const bool inContainer = !root.empty() && path.size() > root.size() &&
                           path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
  const int fd = os::OwnFolder::open(
      inContainer ? root : folderOf(path), path,
      [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        FIRLogError(kFIRLoggerCore, "I-COR000021",
                    "The folder %@ was %@, not a folder of the logger's own; it is moved aside, "
                    "as it was, to %@",
                    entry.c_str(), kind.c_str(), movedTo.c_str());
      },
      error);
  if (fd < 0) return std::nullopt;
  auto held = os::HeldFolder::adopt(fd, path, error);
  ::close(fd);
  return held;
}

std::string reasonOf(const os::ErrorPtr& error) {
  if (!error) return "unknown error";
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) return kind;
  const int code = os::posixCode(error);
  if (code != 0) return std::strerror(code);
  return error->localizedDescription();
}

}  // namespace zovozuro
