#include "crash/CLSFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSReportClaim.h"
#include "kit/FABFunctions.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/Found.h"
#include "os/foundation/OwnFile.h"

namespace {

constexpr const char* kCLSDataDirectory = "com.morvi.crash.data";
// The end of the hidden name a launch's folder has until it is held.
constexpr const char* kNewFolderSuffix = ".new";
// The end of a package's name, and of the hidden one it is written under.
constexpr const char* kPackageExtension = ".multipartmime";
// The launch marker's name in v3.
constexpr const char* kLaunchMarkerName = "launchmarker";
// What a report folder's hidden name holds once it is done, before its
// token.
constexpr const char* kDoneInfix = ".done.";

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

std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
  return structurePath() + "/" + kLaunchMarkerName;
}

bool CLSFileManager::passingError(int code) {
  return os::failsForNow(code);
}

int CLSFileManager::removeSentPackage(const std::string& path, std::string* line) {
  line->clear();
  os::ErrorPtr error;
  auto folder = holdFolder(parentOf(path), &error);
  if (!folder) {
    const int code = os::posixCode(error);
    if (code == ENOENT) return 0;
    *line = "[FileManager] Unable to remove the sent package " + path + ": " + errorText(error) +
            "; it keeps its name";
    return code != 0 ? code : EIO;
  }
  const std::string name = lastComponent(path);
  // Out of the name a launch sends first: whatever ends this launch after
  // the rename, or fails the removal, it is never sent again.
  std::string token = FABNewUUIDString();
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  const std::string removal = "." + name + ".removing." + token;
  const std::string removalPath = folder->pathOf(removal);
  if (!folder->rename(name, removal, os::HeldFolder::Onto::Nothing, &error)) {
    const int code = os::posixCode(error);
    if (code == ENOENT || code == ENOTDIR) return 0;  // gone: nothing of it is left to send
    if (!os::failsForNow(code)) {
      // A folder that takes no such name (one too long, say): removed where
      // it stands, as any file of the reporter's own.
      if (removeOwnEntry(*folder, name, 0)) {
        folder->sync();
        return 0;
      }
    }
    *line = "[FileManager] Unable to remove the sent package " + path +
            ": it cannot be renamed to its removal name " + removalPath + ": " + strerror(code) +
            "; it keeps its name while its removal is tried again";
    return code;
  }
  // Looked at under that name: only a file of the reporter's own goes.
  // Gone meanwhile, nothing is left to send; a look that failed removes
  // nothing and leaves it there, under its removal name, for a later start.
  const os::Found<struct stat> look = os::lookAt(folder->fd(), removal, removalPath);
  int failed = 0;
  if (look.isAbsent()) {
    failed = ENOENT;
  } else if (!look.isHere()) {
    failed = look.code() != 0 ? look.code() : EIO;
  } else if (const std::string kind = os::ownFileKindOf(*look); !kind.empty()) {
    // Not the package sent (something took its place): back under the name
    // it stood at, left as it is.
    const bool back = folder->rename(removal, name, os::HeldFolder::Onto::Nothing);
    folder->sync();
    *line = "[FileManager] " + path + " is " + kind +
            ", not a package of the reporter's own: it is not removed and is left as it is" +
            (back ? "" : " at " + removalPath);
    return 0;
  } else {
    os::killHereForTests("removal", name);
    os::ErrorPtr removeError;
    if (!folder->removeEntry(removal, &removeError)) failed = os::posixCode(removeError);
  }
  // The folder synced once it no longer names the package for sending,
  // whatever the removal did.
  folder->sync();
  if (failed == 0 || failed == ENOENT || failed == ENOTDIR) return 0;
  *line = "[FileManager] Unable to remove the sent package " + path + " under its removal name " +
          removalPath + ": " + strerror(failed) +
          "; it waits there, never sent again, for a later start to take it away";
  return 0;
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
    // through the folder itself, reached as it was made, no link followed.
    os::ErrorPtr ignored;
    if (auto folder = holdBelowOwnRoot(path, &ignored)) (void)::fchmod(folder->fd(), 0755);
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
  auto parent = holdFolder(parentOf(path), &error);
  if (!parent) {
    CLSConsoleLog("[FileManager] Failed to remove file '" + path + "' : " + errorText(error));
    return false;
  }
  return removeOwnEntry(*parent, lastComponent(path), folders ? 1 : 0);
}

bool CLSFileManager::removeOwnEntry(const os::HeldFolder& parent, const std::string& name,
                                    int depth, bool named) {
  const std::string path = parent.pathOf(name);
  // Nothing there, or not looked at: nothing is removed.
  const os::Found<struct stat> look = os::lookAt(parent.fd(), name, path);
  if (!look.isHere()) {
    CLSConsoleLog("[FileManager] Failed to remove file '" + path +
                  "' : " + strerror(look.code() != 0 ? look.code() : EIO));
    return false;
  }
  const struct stat& st = *look;
  const std::string kind = os::ownFileKindOf(st);
  if (kind.empty()) {
    // A file of the reporter's own: its one name goes. Looked at again as
    // it is taken out of its name; what became something else meanwhile
    // stays (or, when its name was taken too, is moved aside).
    os::ErrorPtr error;
    std::string movedTo;
    if (parent.removeOwnFile(name, os::NotOursThere::Leave, &movedTo, &error)) return true;
    const std::string now = os::fileKind(error);
    if (now.empty())
      CLSConsoleLog("[FileManager] Failed to remove file '" + path +
                    "' : " + strerror(os::posixCode(error)));
    else if (!movedTo.empty())
      CLSConsoleLog("[FileManager] " +
                    os::movedAsideLine(path, now, movedTo, "a file of the reporter's own"));
    else
      CLSConsoleLog("[FileManager] " + path + " is " + now +
                    ", not a file of the reporter's own: it is not removed and is left as it is");
    return false;
  }
  if (depth <= 0 || !S_ISDIR(st.st_mode)) {
    // What the reporter did not make there is not its to remove: a link
    // (its target untouched either way), a FIFO, a file another name
    // shares, or a folder in a file's place with what it holds. One the
    // report's work named already is not named again.
    if (!named)
      CLSConsoleLog("[FileManager] " + path + " is " + kind + ", not " +
                    (depth > 0 ? "a file or folder" : "a file") +
                    " of the reporter's own: it is not removed and is left as it is");
    return false;
  }
  // A folder of its own is emptied entry by entry through the folder held
  // open, then its name goes only while it still gives that folder (and
  // only empty: rmdir takes nothing with it).
  auto folder = parent.openFolder(name);
  if (!folder.isHere()) {
    CLSConsoleLog("[FileManager] Failed to remove file '" + path +
                  "' : " + errorText(folder.error()));
    return false;
  }
  return removeFolderThroughHold(parent, name, *folder, depth - 1);
}

bool CLSFileManager::emptyHeldFolder(const os::HeldFolder& folder, int depth,
                                     const std::set<std::string>& named) {
  auto listed = folder.list();
  if (!listed.isHere()) {
    CLSConsoleLog("[FileManager] Unable to list " + folder.path() + ": " +
                  errorText(listed.error()));
    return false;
  }
  bool ok = true;
  for (const os::OwnFolder::Entry& entry : *listed)
    ok = removeOwnEntry(folder, entry.name, depth, named.count(entry.name) != 0) && ok;
  return ok;
}

namespace {
// Whether the entry `name` of `parent` is the folder held as `folder`:
// false also when nothing stands there; nothing, with the look's error in
// `*error`, when a look failed for another reason (no memory, an I/O
// error), which tells neither.
std::optional<bool> namesFolder(const os::HeldFolder& parent, const std::string& name,
                                const os::HeldFolder& folder, int* error) {
  struct stat held;
  if (::fstat(folder.fd(), &held) != 0) {
    *error = errno;
    return std::nullopt;
  }
  const os::Found<struct stat> there = os::lookAt(parent.fd(), name, parent.pathOf(name));
  if (there.isAbsent()) return false;
  if (!there.isHere()) {
    *error = there.code() != 0 ? there.code() : EIO;
    return std::nullopt;
  }
  return held.st_dev == there->st_dev && held.st_ino == there->st_ino;
}

// The line's words for a look at `path` that failed with `error`.
std::string lookFailed(const std::string& path, int error) {
  return "Unable to look at " + path + " to tell whether it is the report folder held: " +
         strerror(error);
}

// Renames the folder held as `folder`, the entry `name` of `parent`, to
// `hidden` there, never onto anything, and syncs `parent`. Another folder
// exchanged into its place meanwhile is renamed back. False, said in a
// line (or, with `failure`, left there for the caller's line), when it is
// not done.
bool renameHeldFolder(const os::HeldFolder& parent, const std::string& name,
                      const os::HeldFolder& folder, const std::string& hidden,
                      std::string* failure = nullptr) {
  const std::string path = parent.pathOf(name);
  auto fail = [&](const std::string& text) {
    if (failure)
      *failure = text;
    else
      CLSConsoleLog("[FileManager] " + text);
    return false;
  };
  int lookError = 0;
  const std::optional<bool> names = namesFolder(parent, name, folder, &lookError);
  if (!names)
    return fail(lookFailed(path, lookError) + "; it is not moved and is left as it is, for later");
  if (!*names)
    return fail(path + " no longer names the report folder: what stands there is left as it is");
  os::ErrorPtr error;
  if (!parent.rename(name, hidden, os::HeldFolder::Onto::Nothing, &error))
    return fail("Unable to move the folder " + path + " to " + parent.pathOf(hidden) + ": " +
                strerror(os::posixCode(error)));
  const std::optional<bool> moved = namesFolder(parent, hidden, folder, &lookError);
  if (moved != true) {
    // Another folder exchanged into its place, or one that cannot be told
    // apart from it for now: either goes back where it was.
    const bool back = parent.rename(hidden, name);
    const std::string then = back ? ": it is moved back, as it was" : ": it is left there as it is";
    if (!moved) return fail(lookFailed(parent.pathOf(hidden), lookError) + then);
    return fail(path + " was another folder than the report's when it was moved to " +
                parent.pathOf(hidden) + then);
  }
  // The rename is done whatever the sync answers; it only makes it durable.
  parent.sync();
  return true;
}
}  // namespace

bool CLSFileManager::removeFolderThroughHold(const os::HeldFolder& parent, const std::string& name,
                                             const os::HeldFolder& folder, int depth,
                                             const std::set<std::string>& named) {
  std::string at = name;
  if (!name.empty() && name[0] != '.' && isReportStage(parent)) {
    // A report folder emptied under its own name and stopped half way (a
    // kill) would be taken for a report at the next start, and sent
    // without the records already gone: it goes under a name that says it
    // is done first, in one rename.
    at = doneFolderName(name, FABNewUUIDString());
    if (!renameHeldFolder(parent, name, folder, at)) return false;
  }
  const std::string path = parent.pathOf(at);
  if (!emptyHeldFolder(folder, depth, named)) {
    // What is not the reporter's own stays where it was named, in the
    // report's folder under its name again, once nothing of the report is
    // left in it to be sent; with a record it could not remove, the folder
    // stays done, for a later start.
    const std::optional<std::string> shown = doneFolderShownName(at);
    // One that cannot be listed may hold records still.
    auto left = folder.list();
    const bool ownLeft =
        !left.isHere() || std::any_of(left->begin(), left->end(),
                                      [](const os::OwnEntry& entry) { return entry.isOwnFile(); });
    int ignored = 0;
    if (shown && !ownLeft && namesFolder(parent, at, folder, &ignored) == true &&
        parent.rename(at, *shown))
      parent.sync();
    return false;
  }
  int lookError = 0;
  const std::optional<bool> names = namesFolder(parent, at, folder, &lookError);
  if (!names) {
    // Emptied, under a name no walk takes for a report: a later start
    // takes it away.
    CLSConsoleLog("[FileManager] " + lookFailed(path, lookError) +
                  "; the folder emptied is left under that name, for a later start");
    return false;
  }
  if (!*names) {
    CLSConsoleLog("[FileManager] " + path +
                  " no longer names the folder emptied: what stands there is left as it is");
    return false;
  }
  os::ErrorPtr error;
  if (parent.removeFolder(at, &error)) return true;
  CLSConsoleLog("[FileManager] Failed to remove file '" + path +
                "' : " + strerror(os::posixCode(error)));
  return false;
}

std::string CLSFileManager::doneFolderName(const std::string& name, const std::string& token) {
  return "." + name + kDoneInfix + token;
}

std::optional<std::string> CLSFileManager::doneFolderToken(const std::string& name) {
  const std::string infix = kDoneInfix;
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const size_t at = name.rfind(infix);
  if (at == std::string::npos || at < 2) return std::nullopt;
  std::string token = name.substr(at + infix.size());
  if (token.empty() || token.find('.') != std::string::npos) return std::nullopt;
  return token;
}

std::optional<std::string> CLSFileManager::doneFolderShownName(const std::string& name) {
  if (!doneFolderToken(name)) return std::nullopt;
  return name.substr(1, name.rfind(kDoneInfix) - 1);
}

bool CLSFileManager::isReportStage(const os::HeldFolder& folder) {
  std::lock_guard lock(mu_);
  for (Stage stage : {Stage::Active, Stage::Pending, Stage::Processing})
    if (held_[static_cast<size_t>(stage)].get() == &folder) return true;
  return false;
}

std::shared_ptr<os::HeldFolder> CLSFileManager::stageHolding(const os::HeldFolder& folder,
                                                             const std::string& path,
                                                             std::string* name, int* lookError) {
  // The first look that failed, when the folder is not found: it may stand
  // where that look was made.
  int failed = 0;
  auto fails = [&](int error) {
    if (failed == 0) failed = error;
  };
  os::ErrorPtr holdError;
  if (auto parent = holdFolder(parentOf(path), &holdError)) {
    int error = 0;
    const std::optional<bool> names = namesFolder(*parent, lastComponent(path), folder, &error);
    if (names == true) {
      *name = lastComponent(path);
      return parent;
    }
    if (!names) fails(error);
  } else if (const int code = os::posixCode(holdError); os::failsForNow(code)) {
    fails(code);
  }
  // Moved or exchanged meanwhile: under another name of a stage.
  for (Stage stage : {Stage::Active, Stage::Processing, Stage::Pending}) {
    auto held = heldStage(stage);
    if (!held) continue;
    auto listed = [&] {
      std::lock_guard lock(listing_);
      return held->list();
    }();
    if (!listed.isHere()) {
      if (const int code = listed.code(); code != ENOENT) fails(code != 0 ? code : EIO);
      continue;
    }
    for (const auto& entry : *listed) {
      if (!entry.isFolder()) continue;
      int error = 0;
      const std::optional<bool> names = namesFolder(*held, entry.name, folder, &error);
      if (names == true) {
        *name = entry.name;
        return held;
      }
      if (!names) fails(error);
    }
  }
  if (lookError) *lookError = failed;
  return nullptr;
}

std::optional<std::string> CLSFileManager::hideReportFolder(const os::HeldFolder& folder,
                                                            const std::string& path,
                                                            const std::string& token) {
  std::string name;
  int lookError = 0;
  auto stage = stageHolding(folder, path, &name, &lookError);
  if (!stage && lookError != 0) {
    // It may stand in a stage still: not marked, it is not packaged now.
    CLSConsoleLog("[FileManager] " + lookFailed(path, lookError) +
                  "; it is not marked as packaged and is left as it is, for a later launch");
    return std::nullopt;
  }
  // In no stage (a folder a caller keeps elsewhere): no walk of the
  // reporter's finds it.
  if (!stage || !isReportStage(*stage)) return path;
  if (doneFolderToken(name)) return stage->pathOf(name);
  const std::string hidden = doneFolderName(name, token);
  if (!renameHeldFolder(*stage, name, folder, hidden)) return std::nullopt;
  return stage->pathOf(hidden);
}

bool CLSFileManager::unhideReportFolder(const os::HeldFolder& folder, const std::string& path,
                                        const std::string& name) {
  std::string hidden;
  int lookError = 0;
  auto stage = stageHolding(folder, path, &hidden, &lookError);
  if (!stage && lookError != 0) {
    CLSConsoleLog("[FileManager] " + lookFailed(path, lookError) +
                  "; it keeps the name it has, for a later start");
    return false;
  }
  if (!stage || hidden == name) return true;
  return renameHeldFolder(*stage, hidden, folder, name);
}

bool CLSFileManager::removeReportFolder(const os::HeldFolder& folder, const std::string& path,
                                        const std::set<std::string>& named) {
  // Where the folder stands now: at `path`, or (moved or exchanged
  // meanwhile) under another name of a stage. Where a look fails, it may
  // stand in a stage still: nothing of it is removed now.
  std::string name;
  int lookError = 0;
  if (auto stage = stageHolding(folder, path, &name, &lookError))
    return removeFolderThroughHold(*stage, name, folder, 0, named);
  if (lookError != 0) {
    CLSConsoleLog("[FileManager] " + lookFailed(path, lookError) +
                  "; nothing of it is removed now, and it is left for a later launch");
    return false;
  }
  // Not in a stage any more: its own files go, the folder stays where it
  // was taken to.
  return emptyHeldFolder(folder, 0, named);
}

bool CLSFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    const std::function<void(const std::string& path, const std::string& extension)>& block) {
  if (!block) return true;
  auto listed = listDirectory(directory);
  if (!listed.isHere()) return listed.isAbsent();
  for (const os::OwnFolder::Entry& entry : *listed) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    block(os::FileManager::join(directory, entry.name), pathExtension(entry.name));
  }
  return true;
}

os::Found<std::vector<os::OwnFolder::Entry>> CLSFileManager::listDirectory(
    const std::string& directory) {
  os::ErrorPtr error;
  auto listed = [&] {
    auto folder = holdFolder(directory, &error);
    if (!folder) return os::Found<std::vector<os::OwnFolder::Entry>>::of(std::nullopt, error);
    std::lock_guard lock(listing_);
    return folder->list();
  }();
  if (listed.isHere()) return listed;
  // An absent folder has nothing in it; anything else is said.
  if (listed.code() != ENOENT)
    CLSConsoleLog("[FileManager] Unable to list " + directory + ": " + errorText(listed.error()) +
                  (listed.kind().empty() ? "" : "; it is left as it is"));
  return listed;
}

bool CLSFileManager::enumerateStage(const std::string& stage, bool folders,
                                    const std::function<void(const std::string& path)>& block) {
  sayStageNotHeld(stage);
  auto listed = listDirectory(stage);
  if (!listed.isHere()) return listed.isAbsent();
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
  return true;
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
  // A listing that failed removed nothing: not done.
  const bool listed = enumerateFilesInDirectory(
      path,
      [&](const std::string& entry, const std::string&) { ok = removeItemAtPath(entry) && ok; });
  return listed && ok;
}

bool CLSFileManager::moveItemAtPath(const std::optional<std::string>& path,
                                    const std::optional<std::string>& directory) {
  if (!path || !directory || path->empty() || directory->empty()) {
    CLSConsoleLog("[FileManager] Failed to move file, inputs invalid");
    return false;
  }
  return moveEntry(*path, *directory, nullptr);
}

bool CLSFileManager::moveEntry(const std::string& path, const std::string& directory,
                               const os::HeldFolder* expected) {
  const std::string name = lastComponent(path);
  const std::string destination = os::FileManager::join(directory, name);
  os::ErrorPtr error;
  auto from = holdFolder(parentOf(path), &error);
  auto to = from ? holdFolder(directory, &error) : nullptr;
  if (!from || !to) {
    CLSConsoleLog("[FileManager] Failed to move file: " + errorText(error));
    return false;
  }
  // From folder held to folder held: a stage's path swapped for a link (or
  // for a folder elsewhere) leads the move nowhere else, and nothing is
  // copied between file systems.
  if (!from->rename(name, *to, name, os::HeldFolder::Onto::Nothing, &error)) {
    CLSConsoleLog("[FileManager] Failed to move file: " + path + " to " + destination + ": " +
                  strerror(os::posixCode(error)));
    return false;
  }
  if (expected) {
    // Only the folder held was to move: another one exchanged into its
    // place meanwhile goes back where it was.
    // One that cannot be told apart from it for now goes back too, and
    // the look's error is said.
    int lookError = 0;
    const std::optional<bool> moved = namesFolder(*to, name, *expected, &lookError);
    if (moved != true) {
      const bool back = to->rename(name, *from, name);
      const std::string then =
          back ? ": it is moved back, as it was" : ": it is left there as it is";
      CLSConsoleLog("[FileManager] " +
                    (moved ? path + " was another folder than the report's when it was moved to " +
                                 destination
                           : lookFailed(destination, lookError) + " once it was moved there") +
                    then);
      return false;
    }
  }
  // The move is done whatever the syncs answer; they only make it durable.
  to->sync();
  if (from.get() != to.get()) from->sync();
  return true;
}

bool CLSFileManager::moveReportFolder(const os::HeldFolder& folder, const std::string& path,
                                      const std::string& directory) {
  return moveEntry(path, directory, &folder);
}

bool CLSFileManager::syncDirectoryAtPath(const std::string& path) {
  os::ErrorPtr error;
  auto folder = holdFolder(path, &error);
  if (folder && ::fsync(folder->fd()) == 0) return true;
  CLSConsoleLog("[FileManager] Failed to sync directory: " +
                (folder ? path + ": " + strerror(errno) : errorText(error)));
  return false;
}

bool CLSFileManager::moveItemsFromDirectory(const std::string& from, const std::string& to) {
  bool ok = true;
  // A listing that failed moved nothing: not done.
  const bool listed =
      enumerateFilesInDirectory(from, [&](const std::string& entry, const std::string&) {
        if (!ok) return;
        ok = moveItemAtPath(entry, to);
      });
  return listed && ok;
}

std::optional<uint64_t> CLSFileManager::fileSizeAtPath(const std::string& path) {
  os::ErrorPtr error;
  std::optional<uint64_t> size;
  if (auto folder = holdFolder(parentOf(path), &error)) {
    auto file = folder->openFile(lastComponent(path), os::OwnFile::Access::Read);
    error = file.error();
    if (file.isHere()) size = file->size(&error);
  }
  if (!size) CLSConsoleLog("[Client] Unable to read file size: " + errorText(error));
  return size;
}

ssize_t CLSFileManager::writeBytes(int fd, const void* bytes, size_t length) {
  return ::write(fd, bytes, length);
}

bool CLSFileManager::beginCompression(void* stream, std::string* reason) {
  auto* zstream = static_cast<z_stream*>(stream);
  // 15 bits of window and 16 for the gzip wrapper, memory level 8: what
  // gzopen and gzdopen use.
  const int result =
      deflateInit2(zstream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (result == Z_OK) return true;
  if (reason)
    *reason = std::string("the compressor cannot start: ") +
              (zstream->msg ? zstream->msg : zError(result));
  return false;
}

bool CLSFileManager::prepareForNewLaunch() {
  for (const std::string& stage : {activePath(), processingPath(), preparedPath()}) {
    if (!createDirectoryAtPath(stage)) return false;
  }
  {
    // Held from now on, each reached from the one above it: the launch
    // works in these folders whatever their paths lead to later.
    std::lock_guard lock(mu_);
    for (auto& held : held_) held.reset();
  }
  for (Stage stage : {Stage::Active, Stage::Processing, Stage::Prepared}) {
    os::ErrorPtr error;
    if (!heldStage(stage, &error)) {
      CLSConsoleLog("[FileManager] Unable to hold the folder " + stagePath(stage) + ": " +
                    errorText(error) +
                    (os::fileKind(error).empty() ? "" : "; it is left as it is"));
      return false;
    }
  }
  // The report folders first: a package one of them names, written whole,
  // is named before the hidden package files are looked at.
  std::set<std::string> said;
  if (takeAwayDoneReportFolders(&said)) removeAbandonedPackageFiles(said);
  takeAwayLeftovers();
  return true;
}

void CLSFileManager::takeAwayLeftovers() {
  // v3 holds the launch marker, the stages the reports and packages: a
  // removal of any of them stopped by a kill left its hidden name there.
  for (Stage stage : {Stage::Structure, Stage::Active, Stage::Processing, Stage::Prepared}) {
    auto held = heldStage(stage);
    if (!held) continue;
    // In v3 only the launch marker's: a leftover's own removal stopped by
    // a kill is one more leftover around it, as many times over as it was.
    auto ownsName = [&](std::string name) {
      if (stage != Stage::Structure) return true;
      while (auto inner = os::leftoverOf(name)) name = *inner;
      return name == kLaunchMarkerName;
    };
    os::Leftovers left;
    {
      std::lock_guard lock(listing_);
      left = held->takeAwayLeftovers(ownsName);
    }
    if (!left.empty()) CLSConsoleLog("[FileManager] " + left.line(held->path()));
  }
}

bool CLSFileManager::takeAwayDoneReportFolders(std::set<std::string>* said) {
  // Without prepared no package can be looked at: every done folder stays,
  // with its records, for a later start.
  auto prepared = heldStage(Stage::Prepared);
  if (!prepared) return false;
  bool lookedAtAll = true;
  for (Stage stage : {Stage::Active, Stage::Processing}) {
    auto held = heldStage(stage);
    if (!held) {
      lookedAtAll = false;
      continue;
    }
    auto listed = [&] {
      std::lock_guard lock(listing_);
      return held->list();
    }();
    if (!listed.isHere()) {
      // A done folder there may name a hidden package: none is removed
      // while it is not known.
      CLSConsoleLog("[FileManager] Unable to list " + held->path() + ": " +
                    errorText(listed.error()) + "; the hidden packages in " + prepared->path() +
                    " are left as they are, for a later start");
      lookedAtAll = false;
      continue;
    }
    size_t takenAway = 0;
    for (const os::OwnEntry& entry : *listed) {
      const std::optional<std::string> token = doneFolderToken(entry.name);
      if (!token) continue;
      if (!entry.isFolder()) {
        CLSConsoleLog("[FileManager] " + held->pathOf(entry.name) + " is " + entry.kind +
                      ", not a report folder of the reporter's own: it is left as it is");
        continue;
      }
      // Held: a live launch removing it now. Unheld: its launch ended
      // before the folder was gone.
      auto taken = CLSReportClaim::takeFolderAt(*held, entry.name);
      if (!taken.claim) {
        // Its hidden package stays with it, for the launch that holds it or
        // a later start.
        said->insert("." + *token + kPackageExtension);
        continue;
      }
      // A folder whose package is not named keeps the report's records.
      if (!finishHiddenPackage(*prepared, *token, *held, entry.name, *taken.claim->folder(), said))
        continue;
      if (removeFolderThroughHold(*held, entry.name, *taken.claim->folder(), 0)) ++takenAway;
    }
    if (takenAway > 0)
      CLSConsoleLog("[FileManager] Took away " + std::to_string(takenAway) + " report folder" +
                    (takenAway == 1 ? "" : "s") + " in " + held->path() +
                    " that a launch ended before it had removed");
  }
  return lookedAtAll;
}

namespace {
// Whether `c` may stand in a boundary the encoder makes (a UUID: hex digits
// and dashes).
bool isBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-';
}

// "" when the package open as `fd` is as its writer ends it: the closing
// boundary of `token` once, as its last bytes (and, when `sync`, synced).
// Otherwise what it is instead, for a line that names it ("is cut short
// (...)", "has N bytes after its closing boundary", ...). `*size` is how
// many bytes it has. The file is read through once, a piece at a time.
std::string packageEndFault(int fd, const std::string& token, bool sync, uint64_t* size,
                            int* readError = nullptr) {
  const std::string end = FABMultipartMimeStreamEncoder(nullptr, token).footerData();
  *size = 0;
  // Where the first closing boundary ends, once found; the file's last
  // bytes (at most end.size()) as they go by.
  std::optional<uint64_t> endsAt;
  std::string window;
  std::string piece(size_t{64} << 10, '\0');
  for (;;) {
    ssize_t n;
    do {
      n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(*size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (readError) *readError = errno;
      return std::string("cannot be read: ") + strerror(errno);
    }
    if (n == 0) break;
    *size += static_cast<uint64_t>(n);
    // The last bytes of the pieces before (as many as the boundary has),
    // then this piece: a boundary across two pieces is found whole.
    window.append(piece.data(), static_cast<size_t>(n));
    if (!endsAt) {
      const size_t at = window.find(end);
      if (at != std::string::npos) endsAt = *size - (window.size() - at - end.size());
    }
    if (window.size() > end.size()) window.erase(0, window.size() - end.size());
  }
  const std::string bytes = std::to_string(*size) + " bytes";
  if (endsAt && *endsAt == *size) {
    // Its writer synced it before the folder was marked done; a disk that
    // cannot say so now leaves it untrusted.
    if (sync && ::fsync(fd) != 0) {
      if (readError) *readError = errno;
      return std::string("cannot be synced: ") + strerror(errno);
    }
    return "";
  }
  if (endsAt)
    return "has " + std::to_string(*size - *endsAt) + " bytes after its closing boundary (" +
           bytes + " in all), more than its writer wrote";
  if (*size == 0) return "is empty (0 bytes)";
  // "--TOKEN-" or more of "--TOKEN--\r\n": shorter, it may as well be the
  // start of a part's boundary.
  for (size_t kept = end.size() - 1; kept > token.size() + 2; --kept)
    if (window.size() >= kept && window.compare(window.size() - kept, kept, end, 0, kept) == 0)
      return "is cut short (" + bytes + ", inside its closing boundary)";
  // "--OTHER--\r\n" with a boundary of the encoder's form that is not its
  // own: the end of another package.
  if (window.size() == end.size() && window.compare(0, 2, "--") == 0 &&
      window.compare(window.size() - 4, 4, "--\r\n") == 0) {
    const std::string other = window.substr(2, window.size() - 6);
    if (other != token && std::all_of(other.begin(), other.end(), isBoundaryChar))
      return "ends with another package's closing boundary (--" + other + "--), not its own (" +
             bytes + ")";
  }
  return "is cut short (" + bytes + ", without its closing boundary)";
}
}  // namespace

bool CLSFileManager::finishHiddenPackage(const os::HeldFolder& prepared, const std::string& token,
                                         const os::HeldFolder& stage, const std::string& doneName,
                                         const os::HeldFolder& folder,
                                         std::set<std::string>* said) {
  const std::string name = token + kPackageExtension;
  const std::string hidden = "." + name;
  const std::string hiddenPath = prepared.pathOf(hidden);
  os::ErrorPtr error;
  auto kind = prepared.kindOf(hidden);
  // None: it was named (and maybe sent) before the folder was marked done
  // for good, or the folder was done with a removal, not a package.
  if (!kind.isHere() && kind.code() == ENOENT) return true;
  // Why the package is not named, as the line says it.
  std::string fault;
  // The hidden package is the reporter's own and goes once the records
  // are back under the report's name (packaged anew).
  bool takeAway = false;
  // Another process holds it: the folder stays done, for it.
  bool leaveDone = false;
  std::shared_ptr<CLSReportClaim> claim;
  auto notOurs = [](const std::string& what) {
    return "is " + what +
           ", not a package of the reporter's own: it is not named and is left as it is";
  };
  if (!kind.isHere()) {
    // Not known for now: the folder stays done, its package beside it, for
    // a later start to look at again.
    fault = "cannot be looked at: " + std::string(strerror(kind.code()));
    leaveDone = os::failsForNow(kind.code());
  } else if (!kind->isOwnFile()) {
    fault = notOurs(kind->text());
  } else {
    auto taken = CLSReportClaim::takeAt(prepared, hidden);
    if (taken.outcome == CLSReportClaim::Outcome::Gone) return true;
    claim = std::move(taken.claim);
    if (!claim && !taken.kind.empty()) {
      fault = notOurs(taken.kind);
    } else if (!claim && taken.outcome == CLSReportClaim::Outcome::Held) {
      fault = "is held by another process: it is left to it";
      leaveDone = true;
    } else if (!claim) {
      fault = "cannot be held: " + std::string(strerror(taken.error));
      leaveDone = os::failsForNow(taken.error);
    } else {
      uint64_t size = 0;
      int readError = 0;
      fault = packageEndFault(claim->fd(), token, true, &size, &readError);
      // One that cannot be read or synced for now may be whole: it stays,
      // with the folder, for a later start.
      leaveDone = os::failsForNow(readError);
      takeAway = !leaveDone;
      if (fault.empty()) {
        // Whole: the name it was written for, never onto anything.
        if (prepared.rename(hidden, name, os::HeldFolder::Onto::Nothing, &error)) {
          prepared.sync();
          CLSConsoleLog("[FileManager] Named the package " + prepared.pathOf(name) +
                        ": its launch ended after it was written whole, before it was named");
          return true;
        }
        fault = "cannot be named " + prepared.pathOf(name) + ": " + strerror(os::posixCode(error));
      }
    }
  }
  // Not named: nothing of the report went out in it, and its records stay.
  // The folder takes the report's name back, to be packaged again as any
  // report waiting there is; where it cannot, it stays done as it is, its
  // hidden package beside it, for a later start.
  const std::string donePath = stage.pathOf(doneName);
  const std::optional<std::string> shown = doneFolderShownName(doneName);
  std::string notBack;
  const bool back =
      !leaveDone && shown && renameHeldFolder(stage, doneName, folder, *shown, &notBack);
  std::string line = "The package " + hiddenPath + " " + fault;
  // Said here, whatever is left of it: not again by the look at hidden
  // packages that follows.
  said->insert(hidden);
  if (back) {
    if (takeAway)
      line += removeOwnEntry(prepared, hidden, 0) ? "; it is never sent and is taken away"
                                                  : "; it is never sent";
    line += "; the report's records in " + donePath + " are kept and packaged again as " +
            stage.pathOf(*shown);
  } else {
    line += "; the report folder " + donePath +
            " keeps the report's records and is left as it is, for a later start" +
            (notBack.empty() ? "" : " (" + notBack + ")");
  }
  CLSConsoleLog("[FileManager] " + line);
  return false;
}

void CLSFileManager::removeAbandonedPackageFiles(const std::set<std::string>& said) {
  auto prepared = heldStage(Stage::Prepared);
  auto listed = listDirectory(preparedPath());
  if (!listed.isHere() || !prepared) return;
  const std::string suffix = kPackageExtension;
  for (const os::OwnFolder::Entry& entry : *listed) {
    const std::string& name = entry.name;
    if (name.size() <= 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // Named with the report folder that made it, and left for it.
    if (said.count(name) != 0) continue;
    const std::string path = prepared->pathOf(name);
    if (!entry.isOwnFile()) {
      CLSConsoleLog(
          "[FileManager] " + path + " is " + entry.kind +
          ", not a package of the reporter's own: it is not removed and is left as it is");
      continue;
    }
    // Held: a package a live process is writing. Unheld: its launch ended
    // before it marked the report folder done (every done folder was
    // looked at before, and none names it): the report's records are still
    // under the report's name and are packaged again, so this package,
    // never sent, goes whatever it is, whole or not.
    auto taken = CLSReportClaim::takeAt(*prepared, name);
    if (!taken.claim) continue;
    const std::string token = name.substr(1, name.size() - 1 - suffix.size());
    uint64_t size = 0;
    const std::string fault = packageEndFault(taken.claim->fd(), token, false, &size);
    const std::string what =
        fault.empty() ? "; it is whole (" + std::to_string(size) +
                            " bytes), left by a launch that ended after writing it, before it "
                            "was named and before its report folder was marked done"
                      : ": it " + fault + ", left by a launch that ended before it was named";
    if (removeOwnEntry(*prepared, name, 0))
      CLSConsoleLog("[FileManager] Removed the package " + path + what +
                    "; it was never sent, and its report is packaged again from its records");
  }
}

std::optional<std::string> CLSFileManager::setupNewPathForExecutionIdentifier(
    const std::string& identifier, std::shared_ptr<CLSReportClaim>* hold) {
  if (identifier.empty() || identifier[0] == '.' || identifier.find('/') != std::string::npos)
    return std::nullopt;
  os::ErrorPtr error;
  auto active = heldStage(Stage::Active, &error);
  if (!active) {
    CLSConsoleLog("[FileManager] Unable to create directory " + activePath() + ": " +
                  errorText(error));
    return std::nullopt;
  }
  const std::string path = active->pathOf(identifier);
  auto make = [&](const std::string& name) {
    os::ErrorPtr made;
    if (!active->createFolder(name, &made, 0755)) {
      CLSConsoleLog("[FileManager] Unable to create directory " + active->pathOf(name) + ": " +
                    strerror(os::posixCode(made)));
      return false;
    }
    return true;
  };
  if (!hold) {
    if (!make(identifier)) return std::nullopt;
    return path;
  }
  removeAbandonedNewFolders();
  // Another launch may take the hidden folder for one an earlier launch
  // left (when it looks between the creation and the claim) and remove it:
  // a new one, under a name of its own, is made then.
  std::string hidden;
  for (int attempt = 0; attempt < 3; ++attempt) {
    hidden = "." + identifier + "." + std::to_string(attempt) + kNewFolderSuffix;
    if (!make(hidden)) return std::nullopt;
    auto taken = CLSReportClaim::takeFolderAt(*active, hidden);
    if (taken.outcome == CLSReportClaim::Outcome::Held ||
        taken.outcome == CLSReportClaim::Outcome::Gone)
      continue;
    if (!taken.claim) {
      CLSConsoleLog("[FileManager] Unable to hold the folder " + active->pathOf(hidden) + ": " +
                    std::strerror(taken.error));
      removeOwnEntry(*active, hidden, 1);
      return std::nullopt;
    }
    (void)::fchmod(taken.claim->fd(), 0755);
    os::ErrorPtr moved;
    if (!active->rename(hidden, identifier, os::HeldFolder::Onto::Nothing, &moved)) {
      const int code = os::posixCode(moved);
      if (code == ENOENT) continue;
      CLSConsoleLog("[FileManager] Unable to move the folder " + active->pathOf(hidden) + " to " +
                    path + ": " + std::strerror(code));
      removeOwnEntry(*active, hidden, 1);
      return std::nullopt;
    }
    active->sync();
    taken.claim->folder()->setPath(path);
    *hold = std::move(taken.claim);
    return path;
  }
  CLSConsoleLog("[FileManager] Unable to hold the folder " + active->pathOf(hidden) +
                ": another launch kept removing it");
  return std::nullopt;
}

void CLSFileManager::removeAbandonedNewFolders() {
  auto active = heldStage(Stage::Active);
  auto listed = listDirectory(activePath());
  if (!listed.isHere() || !active) return;
  const std::string suffix = kNewFolderSuffix;
  for (const os::OwnFolder::Entry& entry : *listed) {
    const std::string& name = entry.name;
    if (name.size() <= 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || !entry.isFolder())
      continue;
    // Held: a launch starting now. Unheld: left by one that died before it
    // could give the folder its name; nothing was recorded in it yet.
    auto taken = CLSReportClaim::takeFolderAt(*active, name);
    if (taken.claim) removeFolderThroughHold(*active, name, *taken.claim->folder(), 0);
  }
}

void CLSFileManager::removeLegacyDirectories() {
  os::ErrorPtr error;
  auto root = holdFolder(rootPath_, &error);
  if (!root) return;
  // A look that failed removes nothing: looked at again at the next start.
  const auto sendable = root->kindOf("sendable");
  if (sendable.hasFailed())
    CLSConsoleLog("[Dozedudezar:FileManager] Unable to look for the legacy directory structure: " +
                  sendable.reason());
  if (!sendable.isHere()) return;
  // Entry by entry through the folders held: only what the reporter made
  // goes, anything else is named and stays with what leads to it.
  // The root's parent is the caller's (or the Caches folder): held as it
  // is named, and the root's name goes only while it gives the root held.
  std::shared_ptr<os::HeldFolder> parent;
  if (auto opened = os::HeldFolder::open(parentOf(rootPath_)); opened.isHere())
    parent = std::make_shared<os::HeldFolder>(std::move(opened).value());
  else
    error = opened.error();
  // root, v3, a stage, a report folder, its files.
  const bool removed = parent ? removeFolderThroughHold(*parent, lastComponent(rootPath_), *root, 3)
                              : emptyHeldFolder(*root, 3) && false;
  {
    std::lock_guard lock(mu_);
    for (auto& held : held_) held.reset();
  }
  if (!removed) {
    CLSConsoleLog("[Dozedudezar:FileManager] Unable to remove legacy directory structure " +
                  rootPath_ + (error ? ": " + errorText(error) : ""));
    return;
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
  // A stage that is not there holds nothing; one that could not be held or
  // listed had nothing removed: not done.
  os::ErrorPtr error;
  auto stage = holdFolder(path, &error);
  if (!stage) return os::posixCode(error) == ENOENT;
  const bool listed = enumerateStage(path, folders, [&](const std::string& entry) {
    const std::string name = lastComponent(entry);
    // A report folder is removed only under its claim: one that could not
    // be looked at is not known to be no folder, so nothing is taken or
    // removed there now (the stage is not emptied).
    const os::Found<struct stat> look = os::lookAt(stage->fd(), name, stage->pathOf(name));
    if (look.isAbsent()) return;
    if (!look.isHere()) {
      CLSConsoleLog("[FileManager] Unable to remove " + stage->pathOf(name) + ": " +
                    errorText(look.error()) + "; it is left as it is");
      ok = false;
      return;
    }
    const bool folder = S_ISDIR(look->st_mode);
    auto taken =
        folder ? CLSReportClaim::takeFolderAt(*stage, name) : CLSReportClaim::takeAt(*stage, name);
    if (taken.outcome == CLSReportClaim::Outcome::Held ||
        taken.outcome == CLSReportClaim::Outcome::Gone)
      return;
    // Removed under the claim (or, when no claim could be taken at all,
    // as before: the folder is being emptied).
    ok = (taken.claim && taken.claim->folder()
              ? removeFolderThroughHold(*stage, name, *taken.claim->folder(), 0)
              : removeOwnEntry(*stage, name, folders ? 1 : 0)) &&
         ok;
  });
  return listed && ok;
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

std::string CLSFileManager::stagePath(Stage stage) const {
  switch (stage) {
    case Stage::Structure:
      return structurePath();
    case Stage::Active:
      return activePath();
    case Stage::Pending:
      return pendingPath();
    case Stage::Processing:
      return processingPath();
    case Stage::Prepared:
      return preparedPath();
  }
  return structurePath();
}

std::shared_ptr<os::HeldFolder> CLSFileManager::heldStage(Stage stage, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  const size_t index = static_cast<size_t>(stage);
  {
    std::lock_guard lock(mu_);
    if (held_[index]) return held_[index];
  }
  std::shared_ptr<os::HeldFolder> made;
  if (stage == Stage::Structure) {
    made = holdBelowOwnRoot(structurePath(), error);
  } else {
    auto structure = heldStage(Stage::Structure, error);
    if (!structure) return nullptr;
    const std::string path = stagePath(stage);
    auto opened = structure->openFolder(lastComponent(path));
    opened.passError(error);
    if (opened.isHere()) made = std::make_shared<os::HeldFolder>(std::move(opened).value());
  }
  if (!made) return nullptr;
  std::lock_guard lock(mu_);
  if (!held_[index]) held_[index] = std::move(made);
  return held_[index];
}

std::shared_ptr<os::HeldFolder> CLSFileManager::holdBelowOwnRoot(const std::string& path,
                                                                 os::ErrorPtr* error) {
  if (error) *error = nullptr;
  if (path.compare(0, ownRoot_.size() + 1, ownRoot_ + "/") != 0) {
    // A folder the caller chose, not below the reporter's base: held as
    // the caller names it (its last step not followed).
    auto opened = os::HeldFolder::open(path);
    opened.passError(error);
    return opened.isHere() ? std::make_shared<os::HeldFolder>(std::move(opened).value()) : nullptr;
  }
  // Step by step from the base, no link followed at any step. The base is
  // the container's Caches folder, itself entered from the container's
  // root, the one root, no link followed on the way (as OwnFile opens every
  // folder below that root); or the root a caller chose, opened as a root.
  auto base = os::HeldFolder::openRoot(ownRoot_);
  base.passError(error);
  if (!base.isHere()) return nullptr;
  std::optional<os::HeldFolder> current = std::move(base).value();
  size_t from = ownRoot_.size() + 1;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(from, slash - from);
    from = slash + 1;
    if (name.empty()) continue;
    auto next = current->openFolder(name);
    next.passError(error);
    if (!next.isHere()) return nullptr;
    current = std::move(next).value();
  }
  current->setPath(path);
  return std::make_shared<os::HeldFolder>(std::move(*current));
}

std::shared_ptr<os::HeldFolder> CLSFileManager::holdFolder(const std::string& path,
                                                           os::ErrorPtr* error) {
  for (Stage stage :
       {Stage::Structure, Stage::Active, Stage::Pending, Stage::Processing, Stage::Prepared})
    if (path == stagePath(stage)) return heldStage(stage, error);
  return holdBelowOwnRoot(path, error);
}

std::shared_ptr<os::HeldFolder> CLSFileManager::preparedFolder(os::ErrorPtr* error) {
  return heldStage(Stage::Prepared, error);
}

CLSReportClaim::Result CLSFileManager::claimReportFolder(const std::string& path) {
  os::ErrorPtr error;
  auto parent = holdFolder(parentOf(path), &error);
  if (!parent) {
    CLSReportClaim::Result result;
    result.error = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
    result.kind = os::fileKind(error);
    result.outcome =
        result.error == ENOENT ? CLSReportClaim::Outcome::Gone : CLSReportClaim::Outcome::Failed;
    return result;
  }
  return CLSReportClaim::takeFolderAt(*parent, lastComponent(path));
}

CLSReportClaim::Result CLSFileManager::claimPackage(const std::string& path) {
  os::ErrorPtr error;
  auto parent = holdFolder(parentOf(path), &error);
  if (!parent) {
    CLSReportClaim::Result result;
    result.error = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
    result.outcome =
        result.error == ENOENT ? CLSReportClaim::Outcome::Gone : CLSReportClaim::Outcome::Failed;
    return result;
  }
  return CLSReportClaim::takeAt(*parent, lastComponent(path));
}

std::shared_ptr<const os::OwnFile> CLSFileManager::openPackage(const std::string& path,
                                                               os::ErrorPtr* error) {
  auto parent = holdFolder(parentOf(path), error);
  if (!parent) return nullptr;
  auto file = parent->openFile(lastComponent(path), os::OwnFile::Access::Read);
  file.passError(error);
  if (!file.isHere()) return nullptr;
  return std::make_shared<const os::OwnFile>(std::move(file).value());
}

void CLSFileManager::sayStageNotHeld(const std::string& directory) {
  Stage stage = Stage::Structure;
  bool found = false;
  for (Stage s : {Stage::Active, Stage::Pending, Stage::Processing, Stage::Prepared})
    if (directory == stagePath(s)) {
      stage = s;
      found = true;
    }
  if (!found) return;
  std::shared_ptr<os::HeldFolder> held;
  {
    std::lock_guard lock(mu_);
    held = held_[static_cast<size_t>(stage)];
    if (!held || said_[static_cast<size_t>(stage)]) return;
  }
  // A look that fails tells nothing: said, if so, by a later listing.
  const os::Found<bool> at = held->isAt(directory);
  if (!at.isHere() || *at) return;
  {
    std::lock_guard lock(mu_);
    if (said_[static_cast<size_t>(stage)]) return;
    said_[static_cast<size_t>(stage)] = true;
  }
  auto kind = os::ownFileKind(directory);
  const int kindCode = kind.code();
  std::string now = kind.isHere() || kindCode == ENOENT || kindCode == ENOTDIR
                        ? std::string("is gone")
                        : "cannot be looked at now (" + errorText(kind.error()) + ")";
  if (kind.isHere())
    now = "is " +
          (kind->empty()         ? std::string("a file")
           : *kind == "a folder" ? "another folder"
                                 : *kind) +
          " now";
  CLSConsoleLog("[FileManager] The folder " + directory + " " + now +
                ", not the folder the reporter holds: what stands there is left as it is and "
                "never entered, and the reporter goes on in the folder it holds");
}
