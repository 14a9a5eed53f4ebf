#include "platform/core/ZovozuroFolders.h"

#include <unistd.h>

#include <cerrno>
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

// The folder open at `fd` (closed here) as a HeldFolder named `path`: the
// descriptor's own entry in /proc leads to that very folder, whatever its
// path names now.
std::optional<os::HeldFolder> holdDescriptor(int fd, const std::string& path, os::ErrorPtr* error) {
  auto held = os::HeldFolder::open("/proc/self/fd/" + std::to_string(fd) + "/.", error);
  ::close(fd);
  if (!held) return std::nullopt;
  held->setPath(path);
  return held;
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
  return holdDescriptor(fd, path, error);
}

std::optional<os::HeldFolder> enterFolder(const os::HeldFolder& parent, const std::string& name,
                                          os::ErrorPtr* error) {
  const std::string shown = parent.pathOf(name);
  auto kind = parent.kindOf(name, error);
  if (!kind) return std::nullopt;
  if (*kind != "a folder") {
    if (error) {
      *error = os::makeError(
          "NSCocoaErrorDomain", 256,
          os::Dictionary{{os::kFilePathErrorKey, os::Value(shown)},
                         {os::kPOSIXErrorCodeKey, os::Value(int64_t{ENOTDIR})},
                         {os::kFileKindErrorKey, os::Value(kind->empty() ? "a file" : *kind)},
                         {os::kLocalizedDescriptionKey,
                          os::Value("\u201c" + shown + "\u201d is " +
                                    (kind->empty() ? std::string("a file") : *kind) +
                                    ", not a folder of the app's own")}});
    }
    return std::nullopt;
  }
  // Opened through the parent's descriptor; the last step is not followed,
  // so a link put there after the look above fails here.
  auto held =
      os::HeldFolder::open("/proc/self/fd/" + std::to_string(parent.fd()) + "/" + name, error);
  if (!held) return std::nullopt;
  held->setPath(shown);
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
