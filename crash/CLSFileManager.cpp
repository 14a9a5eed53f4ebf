#include "crash/CLSFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSReportClaim.h"
#include "kit/FABFunctions.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace {

constexpr const char* kCLSDataDirectory = "com.morvi.crash.data";
// The end of the hidden name a launch's folder has until it is held.
constexpr const char* kNewFolderSuffix = ".new";
// The end of a package's name, and of the hidden one it is written under.
constexpr const char* kPackageExtension = ".multipartmime";

std::string errorText(const os::ErrorPtr& error) {
  return error ? error->localizedDescription() : "unknown error";
}

std::string pathExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CLSFileManager::CLSFileManager()
    : rootPath_(os::FileManager::join(
          os::FileManager::join(os::Container::caches(), kCLSDataDirectory), pathNamespace())),
      ownRoot_(os::Container::caches()) {}

CLSFileManager::CLSFileManager(std::string rootPath)
    : rootPath_(std::move(rootPath)), ownRoot_(rootPath_) {}

std::string CLSFileManager::pathNamespace() {
  return FABEscapedBundleIdentifier();
}

std::string CLSFileManager::structurePath() const {
  return rootPath_ + "/v3";
}
std::string CLSFileManager::activePath() const {
  return structurePath() + "/active";
}
std::string CLSFileManager::pendingPath() const {
  return structurePath() + "/pending";
}
std::string CLSFileManager::processingPath() const {
  return structurePath() + "/processing";
}
std::string CLSFileManager::preparedPath() const {
  return structurePath() + "/prepared";
}
std::string CLSFileManager::launchMarkerPath() const {
  return structurePath() + "/launchmarker";
}

bool CLSFileManager::createDirectoryAtPath(const std::string& path) {
  // Every step below the base is made or checked without following a link:
  // a folder of the user's elsewhere, linked in a stage's place, is never
  // entered, listed, emptied or given our mode.
  os::ErrorPtr error;
  const bool below = path.compare(0, ownRoot_.size() + 1, ownRoot_ + "/") == 0;
  if (below ? os::OwnFolder::make(ownRoot_, path, &error, 0755)
            : os::OwnFolder::make(path, path, &error, 0755)) {
    // The mode the reporter's folders always had, whatever the umask; set
    // through the folder itself, a link in its place not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0755);
      ::close(fd);
    }
    return true;
  }
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) {
    CLSConsoleLog("[FileManager] Unable to create directory " + path + ": " +
                  error->localizedDescription() + "; it is left as it is");
    return false;
  }
  const int code = os::posixCode(error);
  CLSConsoleLog("[FileManager] Unable to create directory " + path + ": " +
                (code != 0 ? std::string(strerror(code)) : errorText(error)));
  return false;
}

bool CLSFileManager::removeItemAtPath(const std::string& path) {
  return removeOwnItemAtPath(path, true);
}

bool CLSFileManager::removeFileAtPath(const std::string& path) {
  return removeOwnItemAtPath(path, false);
}

bool CLSFileManager::removeOwnItemAtPath(const std::string& path, bool folders) {
  os::ErrorPtr error;
  const std::optional<std::string> kind = os::ownFileKind(path, &error);
  if (!kind) {
    CLSConsoleLog("[FileManager] Failed to remove file '" + path + "' : " + errorText(error));
    return false;
  }
  if (kind->empty()) {
    // A file of the reporter's own: its one name goes.
    if (::unlink(path.c_str()) == 0) return true;
    CLSConsoleLog("[FileManager] Failed to remove file '" + path + "' : " + strerror(errno));
    return false;
  }
  if (!folders || *kind != os::FileKind::Folder) {
    // What the reporter did not make there is not its to remove: a link
    // (its target untouched either way), a FIFO, a file another name
    // shares, or a folder in a file's place with what it holds.
    CLSConsoleLog("[FileManager] " + path + " is " + *kind + ", not " +
                  (folders ? "a file or folder" : "a file") +
                  " of the reporter's own: it is not removed and is left as it is");
    return false;
  }
  if (os::FileManager::remove(path, &error)) return true;
  CLSConsoleLog("[FileManager] Failed to remove file '" + path + "' : " + errorText(error));
  return false;
}

void CLSFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    const std::function<void(const std::string& path, const std::string& extension)>& block) {
  if (!block) return;
  auto listed = listDirectory(directory);
  if (!listed) return;
  for (const os::OwnFolder::Entry& entry : *listed) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    block(os::FileManager::join(directory, entry.name), pathExtension(entry.name));
  }
}

std::optional<std::vector<os::OwnFolder::Entry>> CLSFileManager::listDirectory(
    const std::string& directory) {
  os::ErrorPtr error;
  auto listed = os::OwnFolder::list(directory, &error);
  if (listed) return listed;
  // An absent folder has nothing in it; anything else is said.
  if (os::posixCode(error) != ENOENT)
    CLSConsoleLog("[FileManager] Unable to list " + directory + ": " + errorText(error) +
                  (os::fileKind(error).empty() ? "" : "; it is left as it is"));
  return std::nullopt;
}

void CLSFileManager::enumerateStage(const std::string& stage, bool folders,
                                    const std::function<void(const std::string& path)>& block) {
  auto listed = listDirectory(stage);
  if (!listed) return;
  for (const os::OwnFolder::Entry& entry : *listed) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    const std::string path = os::FileManager::join(stage, entry.name);
    if (!entry.isFolder() && !entry.isOwnFile()) {
      // Not what the reporter puts there (a link, a FIFO, a file another
      // name shares): nothing of it is read, sent, moved or removed.
      CLSConsoleLog("[FileManager] " + path + " is " + entry.kind + ", not " +
                    (folders ? "a report folder" : "a package") +
                    " of the reporter's own: it is left as it is");
      continue;
    }
    block(path);
  }
}

std::vector<std::string> CLSFileManager::stageContents(const std::string& stage, bool folders) {
  std::vector<std::string> paths;
  enumerateStage(stage, folders, [&](const std::string& path) { paths.push_back(path); });
  return paths;
}

std::vector<std::string> CLSFileManager::contentsOfDirectory(const std::string& directory) {
  std::vector<std::string> paths;
  enumerateFilesInDirectory(
      directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
  return paths;
}

bool CLSFileManager::removeContentsOfDirectoryAtPath(const std::string& path) {
  bool ok = true;
  enumerateFilesInDirectory(path, [&](const std::string& entry, const std::string&) {
    ok = removeItemAtPath(entry) && ok;
  });
  return ok;
}

bool CLSFileManager::moveItemAtPath(const std::optional<std::string>& path,
                                    const std::optional<std::string>& directory) {
  if (!path || !directory || path->empty() || directory->empty()) {
    CLSConsoleLog("[FileManager] Failed to move file, inputs invalid");
    return false;
  }
  const std::string destination = os::FileManager::join(*directory, lastComponent(*path));
  os::ErrorPtr error;
  if (!os::FileManager::move(*path, destination, &error)) {
    CLSConsoleLog("[FileManager] Failed to move file: " + errorText(error));
    return false;
  }
  // The move is done whatever the syncs answer; they only make it durable.
  syncDirectoryAtPath(*directory);
  const std::string from = std::filesystem::path(*path).parent_path().string();
  if (!from.empty() && from != *directory) syncDirectoryAtPath(from);
  return true;
}

bool CLSFileManager::syncDirectoryAtPath(const std::string& path) {
  os::ErrorPtr error;
  if (os::FileManager::syncDirectory(path, &error)) return true;
  CLSConsoleLog("[FileManager] Failed to sync directory: " + errorText(error));
  return false;
}

bool CLSFileManager::moveItemsFromDirectory(const std::string& from, const std::string& to) {
  bool ok = true;
  enumerateFilesInDirectory(from, [&](const std::string& entry, const std::string&) {
    if (!ok) return;
    ok = moveItemAtPath(entry, to);
  });
  return ok;
}

std::optional<uint64_t> CLSFileManager::fileSizeAtPath(const std::string& path) {
  os::ErrorPtr error;
  auto size = os::FileManager::fileSize(path, &error);
  if (!size) CLSConsoleLog("[Client] Unable to read file size: " + errorText(error));
  return size;
}

ssize_t CLSFileManager::writeBytes(int fd, const void* bytes, size_t length) {
  return ::write(fd, bytes, length);
}

int CLSFileManager::closeCompressedFile(void* file) {
  return gzclose(static_cast<gzFile>(file));
}

bool CLSFileManager::prepareForNewLaunch() {
  for (const std::string& stage : {activePath(), processingPath(), preparedPath()}) {
    if (!createDirectoryAtPath(stage)) return false;
  }
  removeAbandonedPackageFiles();
  return true;
}

void CLSFileManager::removeAbandonedPackageFiles() {
  auto listed = listDirectory(preparedPath());
  if (!listed) return;
  const std::string suffix = kPackageExtension;
  for (const os::OwnFolder::Entry& entry : *listed) {
    const std::string& name = entry.name;
    if (name.size() <= 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || !entry.isOwnFile())
      continue;
    const std::string path = os::FileManager::join(preparedPath(), name);
    // Held: a package a live process is writing. Unheld: its writer ended
    // before the package was whole; the report it was made of is still in
    // processing and is packaged again.
    auto taken = CLSReportClaim::take(path);
    if (!taken.claim) continue;
    if (removeItemAtPath(path))
      CLSConsoleLog("[FileManager] Removed " + path +
                    ", a package whose writer ended before it was whole");
  }
}

std::optional<std::string> CLSFileManager::setupNewPathForExecutionIdentifier(
    const std::string& identifier, std::shared_ptr<CLSReportClaim>* hold) {
  if (identifier.empty()) return std::nullopt;
  std::string path = os::FileManager::join(activePath(), identifier);
  if (!hold) {
    if (!createDirectoryAtPath(path)) return std::nullopt;
    return path;
  }
  removeAbandonedNewFolders();
  // Another launch may take the hidden folder for one an earlier launch
  // left (when it looks between the creation and the claim) and remove it:
  // a new one, under a name of its own, is made then.
  std::string hidden;
  for (int attempt = 0; attempt < 3; ++attempt) {
    hidden = os::FileManager::join(
        activePath(), "." + identifier + "." + std::to_string(attempt) + kNewFolderSuffix);
    if (!createDirectoryAtPath(hidden)) return std::nullopt;
    auto taken = CLSReportClaim::take(hidden);
    if (taken.outcome == CLSReportClaim::Outcome::Held ||
        taken.outcome == CLSReportClaim::Outcome::Gone)
      continue;
    if (!taken.claim) {
      CLSConsoleLog("[FileManager] Unable to hold the folder " + hidden + ": " +
                    std::strerror(taken.error));
      removeItemAtPath(hidden);
      return std::nullopt;
    }
    if (::rename(hidden.c_str(), path.c_str()) != 0) {
      const int error = errno;
      if (error == ENOENT) continue;
      CLSConsoleLog("[FileManager] Unable to move the folder " + hidden + " to " + path + ": " +
                    std::strerror(error));
      removeItemAtPath(hidden);
      return std::nullopt;
    }
    syncDirectoryAtPath(activePath());
    *hold = std::move(taken.claim);
    return path;
  }
  CLSConsoleLog("[FileManager] Unable to hold the folder " + hidden +
                ": another launch kept removing it");
  return std::nullopt;
}

void CLSFileManager::removeAbandonedNewFolders() {
  auto listed = listDirectory(activePath());
  if (!listed) return;
  const std::string suffix = kNewFolderSuffix;
  for (const os::OwnFolder::Entry& entry : *listed) {
    const std::string& name = entry.name;
    if (name.size() <= 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || !entry.isFolder())
      continue;
    const std::string path = os::FileManager::join(activePath(), name);
    // Held: a launch starting now. Unheld: left by one that died before it
    // could give the folder its name; nothing was recorded in it yet.
    auto taken = CLSReportClaim::take(path);
    if (taken.claim) removeItemAtPath(path);
  }
}

void CLSFileManager::removeLegacyDirectories() {
  if (!os::FileManager::exists(os::FileManager::join(rootPath_, "sendable"))) return;
  os::ErrorPtr error;
  if (!os::FileManager::remove(rootPath_, &error)) {
    CLSConsoleLog("[Dozedudezar:FileManager] Unable to remove legacy directory structure " +
                  errorText(error));
  }
  CLSConsoleLog("[Dozedudezar:FileManager] Removed legacy structure at " + rootPath_);
}

bool CLSFileManager::removeContentsOfProcessingPath() {
  return removeContentsOfDirectoryAtPath(processingPath());
}

bool CLSFileManager::removeContentsOfPendingPath() {
  return removeContentsOfDirectoryAtPath(pendingPath());
}

bool CLSFileManager::removeContentsOfAllPaths() {
  bool ok = removeUnheldContentsOfDirectoryAtPath(processingPath(), true);
  ok = removeUnheldContentsOfDirectoryAtPath(pendingPath(), true) && ok;
  ok = removeUnheldContentsOfDirectoryAtPath(preparedPath(), false) && ok;
  ok = removeUnheldContentsOfDirectoryAtPath(activePath(), true) && ok;
  return ok;
}

bool CLSFileManager::removeUnheldContentsOfDirectoryAtPath(const std::string& path, bool folders) {
  bool ok = true;
  enumerateStage(path, folders, [&](const std::string& entry) {
    auto taken = CLSReportClaim::take(entry);
    if (taken.outcome == CLSReportClaim::Outcome::Held ||
        taken.outcome == CLSReportClaim::Outcome::Gone)
      return;
    // Removed under the claim (or, when no claim could be taken at all,
    // as before: the folder is being emptied).
    ok = removeItemAtPath(entry) && ok;
  });
  return ok;
}

bool CLSFileManager::movePendingToProcessing() {
  return moveItemsFromDirectory(pendingPath(), processingPath());
}

bool CLSFileManager::moveProcessingContentsToPrepared() {
  return moveItemsFromDirectory(processingPath(), preparedPath());
}

void CLSFileManager::enumerateFilesInActiveDirectoryUsingBlock(
    const std::function<void(const std::string& path, const std::string& extension)>& block) {
  if (!block) return;
  enumerateStage(activePath(), true,
                 [&](const std::string& path) { block(path, pathExtension(lastComponent(path))); });
}

void CLSFileManager::enumerateFilesInPreparedDirectoryUsingBlock(
    const std::function<void(const std::string& path, const std::string& extension)>& block) {
  if (!block) return;
  enumerateStage(preparedPath(), false,
                 [&](const std::string& path) { block(path, pathExtension(lastComponent(path))); });
}

void CLSFileManager::enumerateReportsInProcessingDirectoryUsingBlock(
    const std::function<void(const std::shared_ptr<CLSInternalReport>& report,
                             const std::string& path)>& block) {
  if (!block) return;
  enumerateStage(processingPath(), true, [&](const std::string& path) {
    block(CLSInternalReport::reportWithPath(path), path);
  });
}
