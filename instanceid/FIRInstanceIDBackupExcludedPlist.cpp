#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"

#include <cerrno>
#include <cstring>

#include "instanceid/FIRInstanceIDLogger.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"

namespace {

// Nothing the client writes here comes near this: a bigger file is not its
// own and is not read.
constexpr uint64_t kPlistReadBound = 1u << 20;

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Whether `name` in `folder` was looked at and is a file of the client's
// own; a look that failed is no such file.
bool isOwnFileAt(const os::HeldFolder& folder, const std::string& name) {
  auto kind = folder.kindOf(name);
  return kind.isHere() && kind->empty();
}

}  // namespace

FIRInstanceIDBackupExcludedPlist::FIRInstanceIDBackupExcludedPlist(std::string fileName,
                                                                   std::string subDirectoryName)
    : fileName_(std::move(fileName)), subDirectoryName_(std::move(subDirectoryName)) {
  fileInStandardDirectory_ = moveToApplicationSupportSubDirectory(subDirectoryName_);
}

std::string FIRInstanceIDBackupExcludedPlist::supportedDirectory() {
  return os::Container::applicationSupport();
}

bool FIRInstanceIDBackupExcludedPlist::moveToApplicationSupportSubDirectory(
    const std::string& subDirectoryName) {
  std::string subDirectory = os::FileManager::join(supportedDirectory(), subDirectoryName);
  auto checked = os::OwnFolder::check(subDirectory);
  if (!checked.isHere()) {
    if (!checked.hasFailed()) return false;
    // The folder could not be looked at for now: the list is where the
    // client keeps it (its folder is claimed at the start), and nothing is
    // moved until a later start looks again.
    sayUnreadable(subDirectory, checked.error());
    return true;
  }
  os::ErrorPtr documentsError;
  const bool inDocuments =
      doesFileExistInDirectory(FIRInstanceIDPlistDirectoryDocuments, &documentsError);
  if (inDocuments) {
    os::ErrorPtr supportError;
    if (doesFileExistInDirectory(FIRInstanceIDPlistDirectoryApplicationSupport, &supportError)) {
      return false;
    }
    // Nothing is carried over a list that could not be looked at.
    if (supportError) return true;
    std::string oldPath = plistPathInDirectory(FIRInstanceIDPlistDirectoryDocuments);
    std::string newPath = plistPathInDirectory(FIRInstanceIDPlistDirectoryApplicationSupport);
    // Carried over through both held folders: the list's bytes read from
    // the old one (only a file of the client's own), written as a new file
    // in the new one, and the old file removed once it is still that file.
    os::ErrorPtr error;
    auto from = holdFolder(folderOf(oldPath), &error);
    auto to = from ? holdFolder(folderOf(newPath), &error) : std::nullopt;
    std::optional<os::Data> bytes;
    if (to) {
      auto read = from->readFile(nameOf(oldPath), kPlistReadBound);
      if (read.isNotOurs()) {
        // Not the client's: left out of the move, set aside where it is.
        setAside(*from, nameOf(oldPath), read.kind());
        return true;
      }
      // One that cannot be read now is not moved: it stays where it is.
      if (read.isHere()) {
        bytes = std::move(read).value();
      } else {
        error = read.error();
      }
    }
    bool moved = false;
    if (bytes) {
      moved = os::writeOwnFileAtomicallyAt(
          to->fd(), nameOf(newPath), newPath,
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
      if (moved && isOwnFileAt(*from, nameOf(oldPath))) {
        os::ErrorPtr removeError;
        if (!from->removeEntry(nameOf(oldPath), &removeError)) {
          FIRInstanceIDLoggerError(6002, "Failed to remove %s after moving it to %s. Error: %s",
                                   oldPath.c_str(), newPath.c_str(),
                                   removeError ? removeError->localizedDescription().c_str() : "");
        }
      }
    }
    if (!moved) {
      FIRInstanceIDLoggerError(6002, "Failed to move file %s from %s to %s. Error: %s",
                               fileName_.c_str(), oldPath.c_str(), newPath.c_str(),
                               error ? error->localizedDescription().c_str() : "");
      return false;
    }
  }
  return true;
}

std::optional<os::HeldFolder> FIRInstanceIDBackupExcludedPlist::holdFolder(const std::string& path,
                                                                           os::ErrorPtr* error) {
  // Made where absent and entered step by step without following a link;
  // a link at a step is moved aside and a folder of the client's own made.
  return os::HeldFolder::make(
      path,
      [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        FIRInstanceIDLoggerError(6005,
                                 "The folder %s was %s, not a folder of the app's own; it is moved "
                                 "aside, as it was, to %s",
                                 entry.c_str(), kind.c_str(), movedTo.c_str());
      },
      error);
}

bool FIRInstanceIDBackupExcludedPlist::setAside(const os::HeldFolder& folder,
                                                const std::string& name, const std::string& kind) {
  const std::string path = folder.pathOf(name);
  os::ErrorPtr error;
  auto movedTo = os::moveAsideAt(folder.fd(), name, path, &error);
  if (!movedTo) {
    if (os::posixCode(error) == ENOENT) return true;  // gone meanwhile
    FIRInstanceIDLoggerError(6004,
                             "%s is %s, not a file of the app's own; it is not read and is left "
                             "as it is: it cannot be moved aside: %s",
                             path.c_str(), kind.c_str(), std::strerror(os::posixCode(error)));
    return false;
  }
  FIRInstanceIDLoggerError(6004,
                           "%s is %s, not a file of the app's own; it is not read, and is moved "
                           "aside, as it is, to %s",
                           path.c_str(), kind.c_str(), movedTo->c_str());
  return true;
}

bool FIRInstanceIDBackupExcludedPlist::writeDictionary(const os::Dictionary& dict,
                                                       os::ErrorPtr* error) {
  std::string path = plistPathInDirectory(plistDirectory());
  os::ErrorPtr writeError;
  bool written = false;
  std::optional<os::HeldFolder> folder;
  const std::string name = nameOf(path);
  if (!path.empty()) {
    os::Data bytes =
        os::PropertyList::write(os::Value(dict), os::PropertyListFormat::XML, &writeError);
    if (!writeError) folder = holdFolder(folderOf(path), &writeError);
    if (folder) {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      written = os::writeOwnFileAtomicallyAt(folder->fd(), name, path, text, &writeError);
      // What stands in the list's place and is not the client's own is set
      // aside once, and the list written in its place.
      if (!written && !os::fileKind(writeError).empty() &&
          setAside(*folder, name, os::fileKind(writeError))) {
        written = os::writeOwnFileAtomicallyAt(folder->fd(), name, path, text, &writeError);
      }
      // The flag is set only on the file just made, never through a link
      // put there meanwhile.
      if (written && !isOwnFileAt(*folder, name)) {
        written = false;
        writeError = os::makeError("NSCocoaErrorDomain", 512);
      }
    }
  }
  if (!written) {
    FIRInstanceIDLoggerError(6000, "Failed to write to %s.plist", fileName_.c_str());
    if (error) {
      *error = writeError ? writeError : os::makeError("NSCocoaErrorDomain", 512);
    }
    return false;
  }
  cachedPlistContents_ = dict;
  os::ErrorPtr flagError;
  // In the folder the list was written in, whatever its path leads to now.
  auto excluded = os::BackupExclusion::isExcludedFromBackupAt(folder->fd(), name, path, &flagError);
  if (!excluded || !*excluded) {
    if (!flagError)
      os::BackupExclusion::setExcludedFromBackupAt(folder->fd(), name, path, true, &flagError);
  }
  if (flagError) {
    std::string last = path.substr(path.rfind('/') + 1);
    FIRInstanceIDLoggerError(6001, "Error excluding %s from backup, %s", last.c_str(),
                             flagError->localizedDescription().c_str());
    if (error) *error = flagError;
    return false;
  }
  return true;
}

bool FIRInstanceIDBackupExcludedPlist::deleteFile(os::ErrorPtr* error) {
  bool ok = true;
  std::string path = plistPathInDirectory(plistDirectory());
  cachedPlistContents_.reset();
  if (path.empty()) return true;
  auto folder = holdFolder(folderOf(path), error);
  if (!folder) return false;
  const std::string name = nameOf(path);
  auto kind = folder->kindOf(name);
  if (!kind.isHere()) {
    if (kind.isAbsent()) return true;  // nothing there
    kind.passError(error);
    return false;
  }
  if (!kind->empty()) {
    // Not the client's: moved aside, never removed.
    return setAside(*folder, name, *kind);
  }
  ok = folder->removeEntry(name, error);
  return ok;
}

void FIRInstanceIDBackupExcludedPlist::sayUnreadable(const std::string& path,
                                                     const os::ErrorPtr& error) const {
  const int code = os::posixCode(error);
  const std::string said = path + ":" + std::to_string(code);
  if (said == unreadableSaid_) return;
  unreadableSaid_ = said;
  FIRInstanceIDLoggerError(
      6006,
      "Cannot read %s for now: %s; it is kept as it is, nothing is made anew "
      "over it, and it is read again at the next use",
      path.c_str(),
      code != 0 ? std::strerror(code) : (error ? error->localizedDescription().c_str() : ""));
}

std::optional<os::Dictionary> FIRInstanceIDBackupExcludedPlist::contentAsDictionary(
    os::ErrorPtr* error) {
  if (error) *error = nullptr;
  if (cachedPlistContents_) return cachedPlistContents_;
  os::ErrorPtr lookError;
  if (!doesFileExist(&lookError)) {
    if (error) *error = lookError;
    return std::nullopt;
  }
  const std::string path = plistPathInDirectory(plistDirectory());
  os::ErrorPtr readError;
  auto folder = holdFolder(folderOf(path), &readError);
  std::optional<os::Data> bytes;
  if (folder) {
    auto read = folder->readFile(nameOf(path), kPlistReadBound);
    if (read.isHere()) {
      bytes = std::move(read).value();
    } else {
      readError = read.error();
    }
  }
  if (!bytes) {
    if (folder && !os::fileKind(readError).empty()) {
      setAside(*folder, nameOf(path), os::fileKind(readError));
      return std::nullopt;
    }
    const int code = os::posixCode(readError);
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;  // gone meanwhile
    // A read that failed for now is no list without contents: the callers
    // see the error, and nothing is written over the file.
    sayUnreadable(path, readError);
    if (error) *error = readError ? readError : os::makeError("NSCocoaErrorDomain", 256);
    return std::nullopt;
  }
  unreadableSaid_.clear();
  // A damaged file reads as no contents; the next write replaces it.
  os::ErrorPtr parseError;
  os::Value v = os::PropertyList::read(*bytes, &parseError);
  if (const os::Dictionary* d = v.getDictionary()) cachedPlistContents_ = *d;
  return cachedPlistContents_;
}

bool FIRInstanceIDBackupExcludedPlist::doesFileExist(os::ErrorPtr* error) const {
  return doesFileExistInDirectory(plistDirectory(), error);
}

FIRInstanceIDPlistDirectory FIRInstanceIDBackupExcludedPlist::plistDirectory() const {
  return fileInStandardDirectory_ ? FIRInstanceIDPlistDirectoryApplicationSupport
                                  : FIRInstanceIDPlistDirectoryDocuments;
}

std::string FIRInstanceIDBackupExcludedPlist::plistPathInDirectory(unsigned long directory) const {
  return pathWithName(fileName_, directory);
}

std::string FIRInstanceIDBackupExcludedPlist::pathWithName(const std::string& name,
                                                           unsigned long directory) const {
  std::string file = name + ".plist";
  switch (directory) {
    case FIRInstanceIDPlistDirectoryDocuments:
      return os::FileManager::join(os::Container::documents(), file);
    case FIRInstanceIDPlistDirectoryApplicationSupport:
      return os::FileManager::join(os::FileManager::join(supportedDirectory(), subDirectoryName_),
                                   file);
    default:
      FIRInstanceIDLoggerError(6003, "Invalid plist directory type: %lu", directory);
      return "";
  }
}

bool FIRInstanceIDBackupExcludedPlist::doesFileExistInDirectory(unsigned long directory,
                                                                os::ErrorPtr* error) const {
  if (error) *error = nullptr;
  std::string path = plistPathInDirectory(directory);
  if (path.empty()) return false;
  // Looked at in its folder, a link there not followed: whatever stands
  // there counts, so that it is dealt with where it is read or written.
  os::ErrorPtr lookError;
  auto folder = holdFolder(folderOf(path), &lookError);
  if (folder) {
    auto kind = folder->kindOf(nameOf(path));
    if (kind.isHere()) return true;
    if (kind.isAbsent()) return false;
    lookError = kind.error();
  }
  // A look that failed (no folder to look in, an I/O error, too many open
  // files) is not "no file": said, and told to a caller that asks.
  sayUnreadable(path, lookError);
  if (error) *error = lookError ? lookError : os::makeError("NSCocoaErrorDomain", 256);
  return false;
}
