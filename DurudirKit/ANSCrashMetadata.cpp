#include "DurudirKit/ANSCrashMetadata.h"

#include <cerrno>

#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

std::optional<os::Value> ANSCrashMetadata::readSerializedDictionaryFromURL(
    const std::string& path) {
  std::string name;
  os::ErrorPtr error;
  auto folder = ANSFileUtils::folderOf(path, &name, &error);
  if (!folder) {
    if (os::posixCode(error) != ENOENT)
      ANSFileUtils::logFileFailure("Unable to read the crash metadata", path, error);
    return std::nullopt;
  }
  return readSerializedDictionary(*folder, name);
}

std::optional<os::Value> ANSCrashMetadata::readSerializedDictionary(const os::HeldFolder& folder,
                                                                    const std::string& name,
                                                                    os::ErrorPtr* readError) {
  os::ErrorPtr failure;
  auto bytes = folder.readFile(name, kMaxEventFileBytes, &failure);
  if (!bytes) {
    if (ANSFileUtils::isAbsence(failure)) return std::nullopt;
    if (readError) {
      *readError = failure;
    } else {
      ANSFileUtils::logFileFailure("Unable to read the crash metadata", folder.pathOf(name),
                                   failure);
    }
    return std::nullopt;
  }
  os::ErrorPtr error;
  os::Value value = os::JSON::parse(*bytes, {}, &error);
  if (error) return std::nullopt;
  return value;
}

bool ANSCrashMetadata::writeSerializedDictionary(const os::Dictionary& dictionary,
                                                 const std::string& path) {
  std::string name;
  os::ErrorPtr error;
  auto folder = ANSFileUtils::folderOf(path, &name, &error);
  if (!folder) {
    ANSFileUtils::logFileFailure("Unable to write the crash metadata", path, error);
    return false;
  }
  return writeSerializedDictionary(dictionary, *folder, name);
}

bool ANSCrashMetadata::writeSerializedDictionary(const os::Dictionary& dictionary,
                                                 const os::HeldFolder& folder,
                                                 const std::string& name) {
  os::ErrorPtr error;
  const std::string text = os::JSON::write(os::Value(dictionary), {}, &error);
  if (error) return false;
  const std::string path = folder.pathOf(name);
  // The kit's own name: what stands there that is not ours goes aside.
  if (auto kind = folder.kindOf(name); kind && !kind->empty()) {
    if (*kind == "a folder") {
      ANSLogger::systemLog("[Durudir] Leaving " + path +
                           " as it is: it is a folder, not a file of the app's own");
      return false;
    }
    auto aside = os::moveAsideAt(folder.fd(), name, path, &error);
    if (!aside) {
      ANSFileUtils::logFileFailure("Could not move aside " + *kind, path, error);
      return false;
    }
    ANSLogger::systemLog("[Durudir] " + path + " is " + *kind +
                         ", not a file of the app's own: moved aside to " + *aside);
  }
  if (os::writeOwnFileAtomicallyAt(folder.fd(), name, path, text, &error, 0644)) return true;
  ANSFileUtils::logFileFailure("Unable to write the crash metadata", path, error);
  return false;
}
