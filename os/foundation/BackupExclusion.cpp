#include "os/foundation/BackupExclusion.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>

#include "os/foundation/OwnFile.h"

namespace os {
namespace {

constexpr const char* kAttribute = "user.morvi.excluded-from-backup";

ErrorPtr fileError(int64_t code, const std::string& path, int err, const std::string& kind = "") {
  Dictionary info{
      {"NSFilePath", Value(path)},
      {"NSPOSIXErrorCode", Value(err)},
      {kLocalizedDescriptionKey, Value(kind.empty() ? std::string(strerror(err))
                                                    : "\u201c" + path + "\u201d is " + kind +
                                                          ", not a file of the app's own")}};
  if (!kind.empty()) info[kFileKindErrorKey] = Value(kind);
  return makeError("NSCocoaErrorDomain", code, std::move(info));
}

// The file or folder of our own `name` in `folder`, open: the attribute is
// read and set through it, never through a link or on what a link leads to.
struct OpenEntry {
  std::optional<OwnFile> file;
  std::optional<HeldFolder> folder;
  int fd() const { return file ? file->fd() : folder ? folder->fd() : -1; }
};

// Nothing open, with errno and `kind` (what stands there when it is not
// ours), when the entry is neither.
OpenEntry openEntry(int folder, const std::string& name, const std::string& path,
                    std::string* kind) {
  OpenEntry entry;
  auto file = OwnFile::openAt(folder, name, OwnFile::Access::Read, path);
  if (file.isHere()) {
    entry.file = std::move(file).value();
    return entry;
  }
  ErrorPtr error = file.error();
  if (file.isNotOurs() && file.kind() == FileKind::Folder) {
    // The folder entered from the one held, as the held folder enters its
    // own: a link there now is not followed. Where it cannot be entered,
    // its own failure is told (a link there now, or the system's reason),
    // never "a folder" for a failure that may pass.
    const size_t slash = path.rfind('/');
    ErrorPtr folderError;
    if (auto held = HeldFolder::adopt(
            folder, slash == std::string::npos ? "." : path.substr(0, slash), &folderError)) {
      auto opened = held->openFolder(name);
      if (opened.isHere()) {
        entry.folder = std::move(opened).value();
        return entry;
      }
      folderError = opened.error();
    }
    error = folderError;
  }
  *kind = fileKind(error);
  errno = posixCode(error) != 0 ? posixCode(error) : EIO;
  return entry;
}

// The folder holding `path`, reached as the path forms reach it, and the
// entry's name in it.
Found<HeldFolder> parentOf(const std::string& path, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  *name = slash == std::string::npos ? p : p.substr(slash + 1);
  return HeldFolder::open(slash == std::string::npos ? "."
                                                     : (slash == 0 ? "/" : p.substr(0, slash)));
}

// The mark of what is open at `fd` (named `path` in errors).
std::optional<bool> markOn(int fd, const std::string& path, ErrorPtr* error) {
  char value[4] = {0};
  const ssize_t n = ::fgetxattr(fd, kAttribute, value, sizeof(value) - 1);
  const int err = errno;
  if (n >= 0) return n == 1 && value[0] == '1';
  if (err == ENODATA) return false;
  if (error) *error = fileError(256, path, err);
  return std::nullopt;
}

bool setMarkOn(int fd, const std::string& path, bool excluded, ErrorPtr* error) {
  const int rc = excluded ? ::fsetxattr(fd, kAttribute, "1", 1, 0) : ::fremovexattr(fd, kAttribute);
  const int err = errno;
  if (rc == 0 || (!excluded && err == ENODATA)) return true;
  if (error) *error = fileError(512, path, err);
  return false;
}

}  // namespace

std::optional<bool> BackupExclusion::isExcludedFromBackupAt(int folder, const std::string& name,
                                                            const std::string& path,
                                                            ErrorPtr* error) {
  std::string kind;
  const OpenEntry entry = openEntry(folder, name, path, &kind);
  const int fd = entry.fd();
  if (fd < 0) {
    const int err = errno;
    if (error) *error = fileError(err == ENOENT ? 260 : 256, path, err, kind);
    return std::nullopt;
  }
  return markOn(fd, path, error);
}

bool BackupExclusion::setExcludedFromBackupAt(int folder, const std::string& name,
                                              const std::string& path, bool excluded,
                                              ErrorPtr* error) {
  std::string kind;
  const OpenEntry entry = openEntry(folder, name, path, &kind);
  const int fd = entry.fd();
  if (fd < 0) {
    const int err = errno;
    if (error) *error = fileError(err == ENOENT ? 4 : 512, path, err, kind);
    return false;
  }
  return setMarkOn(fd, path, excluded, error);
}

std::optional<bool> BackupExclusion::isExcludedFromBackup(const std::string& path,
                                                          ErrorPtr* error) {
  // A folder held from its claim is marked itself, whatever its path names
  // now; one held that cannot be opened anew now fails, never reached by
  // its path instead.
  const auto held = HeldFolder::heldAt(path);
  if (held.isHere()) return markOn(held->fd(), path, error);
  std::string name;
  auto folder = held.hasFailed() ? held.as<HeldFolder>() : parentOf(path, &name);
  if (!folder.isHere()) {
    const ErrorPtr folderError = folder.error();
    const int err = posixCode(folderError) != 0 ? posixCode(folderError) : EIO;
    if (error)
      *error =
          fileError(err == ENOENT ? 260 : 256, filePath(folderError), err, fileKind(folderError));
    return std::nullopt;
  }
  return isExcludedFromBackupAt(folder->fd(), name, path, error);
}

bool BackupExclusion::setExcludedFromBackup(const std::string& path, bool excluded,
                                            ErrorPtr* error) {
  const auto held = HeldFolder::heldAt(path);
  if (held.isHere()) return setMarkOn(held->fd(), path, excluded, error);
  std::string name;
  auto folder = held.hasFailed() ? held.as<HeldFolder>() : parentOf(path, &name);
  if (!folder.isHere()) {
    const ErrorPtr folderError = folder.error();
    const int err = posixCode(folderError) != 0 ? posixCode(folderError) : EIO;
    if (error)
      *error =
          fileError(err == ENOENT ? 4 : 512, filePath(folderError), err, fileKind(folderError));
    return false;
  }
  return setExcludedFromBackupAt(folder->fd(), name, path, excluded, error);
}

}  // namespace os
