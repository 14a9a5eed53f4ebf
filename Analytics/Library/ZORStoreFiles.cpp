#include "Analytics/Library/ZORStoreFiles.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "os/foundation/OwnFile.h"
#include "os/sqlite/OwnFilesVfs.h"

namespace {

const char* sideFileName(const std::string& suffix) {
  if (suffix == "-journal") return "rollback journal";
  if (suffix == "-wal") return "write-ahead log";
  return "shared-memory index";
}

}  // namespace

std::string ZORRefusedFileLine(const std::string& path, const std::string& entry,
                               const std::string& kind) {
  if (entry == path) {
    return "The store " + path + " is now " + kind +
           ", not the file the tracker opened; left as it is, and the store's changes fail while "
           "it stands there";
  }
  const std::string suffix = entry.size() > path.size() ? entry.substr(path.size()) : "";
  return std::string("The ") + sideFileName(suffix) + " " + entry + " of the store is " + kind +
         ", not a file of the app's own; left as it is, and the store's changes that need it "
         "fail while it stands there";
}

bool ZORCheckStoreFiles(const std::string& path,
                        const std::function<void(const std::string&)>& say) {
  // SQLite would follow, wait on or write through a side file that is not
  // the store's: the store makes its own there, the odd entry goes aside.
  const auto sideText = [&path](const std::string& entry, const std::string& kind) {
    return std::string(sideFileName(entry.substr(path.size()))) + " " + entry +
           " of the store is " + kind + ", not a file of the app's own";
  };
  os::ErrorPtr found;
  if (os::makeOwnDatabaseSideFiles(
          path,
          [&](const std::string& entry, const std::string& kind, const std::string& movedTo) {
            say("The " + sideText(entry, kind) + "; moved aside to " + movedTo);
          },
          &found)) {
    return true;
  }
  const std::string kind = os::fileKind(found);
  std::string entry = os::filePath(found);
  if (entry.empty()) entry = path;
  if (kind.empty()) {
    say("The store " + path + " cannot be opened (" + found->localizedDescription() +
        "); the tracker runs without it");
  } else if (entry == path) {
    // Whatever stands in the store's place may be another program's.
    say("The store " + path + " is " + kind +
        ", not a file of the app's own; left as it is, and the tracker runs without it");
  } else {
    say("The " + sideText(entry, kind) + ", and cannot be moved aside (" +
        std::strerror(os::posixCode(found)) + "); the tracker runs without the store");
  }
  return false;
}

bool ZORRemoveStoreFiles(const std::string& path, bool clearImmutable,
                         const std::function<void(const std::string&)>& say,
                         const std::optional<os::sqlite::FileIdentity>& found) {
  std::string name;
  os::ErrorPtr error;
  auto folder = os::HeldFolder::openHolding(path, &name);
  if (!folder.isHere()) {
    if (folder.isAbsent()) return true;
    say("Failed to delete database " + path + ": " + folder.reason());
    return false;
  }
  auto kind = folder->kindOf(name);
  if (!kind.isHere() && !kind.isAbsent()) {
    say("Failed to delete database " + path + ": " + kind.reason());
    return false;
  }
  if (kind.isHere() && !kind->empty()) {
    say("Failed to delete database " + path + ": it is " + *kind +
        ", not a file of the app's own; left as it is");
    return false;
  }
  // Removed as SQLite's file layer removes a side file, under its lock: a
  // second start's take-away of what a kill left never takes the file from
  // under this removal, and a file another start removed first is gone as
  // it should be. The side files belong to the database they were made for:
  // they go first, while it stands at its name. Once it is gone, a second
  // start may make a new database there, whose side files are its own; so
  // with the file found, nothing is removed once another stands there.
  os::sqlite::DatabaseRemovals removals(*folder, name, found);
  if (kind.isHere() && clearImmutable) {
    auto file = folder->openFile(name, os::OwnFile::Access::Read);
    int flags = 0;
    if (file.isHere() && removals.isFound(file->fd()) &&
        ::ioctl(file->fd(), FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(file->fd(), FS_IOC_SETFLAGS, &flags);
    }
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = name + suffix;
    auto sideKind = folder->kindOf(side);
    if (sideKind.isAbsent()) continue;
    if (sideKind.hasFailed()) {
      // A side file that cannot be looked at may hold what the database
      // lacks: the database is not removed without it.
      say("Failed to delete database " + path + ": " + sideKind.reason());
      return false;
    }
    if (sideKind.isNotOurs() || !sideKind->empty()) {
      const std::string what = sideKind.isNotOurs() ? sideKind.kind() : sideKind.value().text();
      say("The " + std::string(sideFileName(suffix)) + " " + folder->pathOf(side) +
          " of the store is " + what + ", not a file of the app's own; left as it is");
      continue;
    }
    if (!removals.remove(side, nullptr, &error)) {
      say("Failed to delete " + folder->pathOf(side) + ": " + error->localizedDescription());
    }
  }
  if (kind.isHere() && !removals.remove(name, nullptr, &error)) {
    say("Failed to delete database " + path + ": " + error->localizedDescription());
    return false;
  }
  return true;
}
