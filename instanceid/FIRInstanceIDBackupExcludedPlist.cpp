#include "instanceid/FIRInstanceIDBackupExcludedPlist.h"

#include "instanceid/FIRInstanceIDLogger.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"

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
  if (!os::FileManager::exists(subDirectory)) return false;
  if (doesFileExistInDirectory(FIRInstanceIDPlistDirectoryDocuments)) {
    if (doesFileExistInDirectory(FIRInstanceIDPlistDirectoryApplicationSupport)) return false;
    std::string oldPath = plistPathInDirectory(FIRInstanceIDPlistDirectoryDocuments);
    std::string newPath = plistPathInDirectory(FIRInstanceIDPlistDirectoryApplicationSupport);
    os::ErrorPtr error;
    if (!os::FileManager::move(oldPath, newPath, &error)) {
      FIRInstanceIDLoggerError(6002, "Failed to move file %s from %s to %s. Error: %s",
                               fileName_.c_str(), oldPath.c_str(), newPath.c_str(),
                               error ? error->localizedDescription().c_str() : "");
      return false;
    }
  }
  return true;
}

bool FIRInstanceIDBackupExcludedPlist::writeDictionary(const os::Dictionary& dict,
                                                       os::ErrorPtr* error) {
  std::string path = plistPathInDirectory(plistDirectory());
  os::ErrorPtr writeError;
  if (path.empty() || !os::PropertyList::writeFile(os::Value(dict), path,
                                                   os::PropertyListFormat::XML, &writeError)) {
    FIRInstanceIDLoggerError(6000, "Failed to write to %s.plist", fileName_.c_str());
    if (error) {
      *error = writeError ? writeError : os::makeError("NSCocoaErrorDomain", 512);
    }
    return false;
  }
  cachedPlistContents_ = dict;
  os::ErrorPtr flagError;
  auto excluded = os::BackupExclusion::isExcludedFromBackup(path, &flagError);
  if (!excluded || !*excluded) {
    if (!flagError) os::BackupExclusion::setExcludedFromBackup(path, true, &flagError);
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
  if (os::FileManager::exists(path)) ok = os::FileManager::remove(path, error);
  cachedPlistContents_.reset();
  return ok;
}

std::optional<os::Dictionary> FIRInstanceIDBackupExcludedPlist::contentAsDictionary() {
  if (!cachedPlistContents_ && doesFileExist()) {
    os::ErrorPtr error;
    os::Value v = os::PropertyList::readFile(plistPathInDirectory(plistDirectory()), &error);
    // A damaged file reads as no contents; the next write replaces it.
    if (const os::Dictionary* d = v.getDictionary()) cachedPlistContents_ = *d;
  }
  return cachedPlistContents_;
}

bool FIRInstanceIDBackupExcludedPlist::doesFileExist() const {
  return doesFileExistInDirectory(plistDirectory());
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

bool FIRInstanceIDBackupExcludedPlist::doesFileExistInDirectory(unsigned long directory) const {
  std::string path = plistPathInDirectory(directory);
  return !path.empty() && os::FileManager::exists(path);
}
