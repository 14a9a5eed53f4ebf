/*
 * Stores one dictionary as a JSON file and reads it back, working by name inside a folder held
 * open. The forms that take a path split it with ANSFileUtils::folderOf and hand the folder and
 * leaf name to the forms that do the work. Writing serializes first, then looks at what stands
 * under the name, and replaces it last, so a dictionary that cannot be serialized leaves the disk
 * untouched.
 */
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
  auto folder = ANSFileUtils::folderOf(path, &name);
  if (!folder.isHere()) {
    // An absent folder is an ordinary miss, like an absent file below: nullopt without a log line.
    if (!folder.isAbsent())
      ANSFileUtils::logFileFailure("Unable to read the crash metadata", path, folder.error());
    return std::nullopt;
  }
  return readSerializedDictionary(*folder, name);
}

std::optional<os::Value> ANSCrashMetadata::readSerializedDictionary(const os::HeldFolder& folder,
                                                                    const std::string& name,
                                                                    os::ErrorPtr* readError) {
  auto bytes = folder.readFile(name, kMaxEventFileBytes);
  if (!bytes.isHere()) {
    if (bytes.isAbsent()) return std::nullopt;
    if (readError) {
      *readError = bytes.error();
    } else {
      ANSFileUtils::logFileFailure("Unable to read the crash metadata", folder.pathOf(name),
                                   bytes.error());
    }
    return std::nullopt;
  }
  os::ErrorPtr error;
  os::Value value = os::JSON::parse(*bytes, {}, &error);
  // Bytes that do not parse are dropped without a log line and with readError left untouched, so
  // to the caller they look the same as an absent file.
  if (error) return std::nullopt;
  return value;
}

bool ANSCrashMetadata::writeSerializedDictionary(const os::Dictionary& dictionary,
                                                 const std::string& path) {
  std::string name;
  auto folder = ANSFileUtils::folderOf(path, &name);
  // Unlike in reading, an absent folder is a failure here: it is logged and the write gives up.
  if (!folder.isHere()) {
    ANSFileUtils::logFileFailure("Unable to write the crash metadata", path, folder.error());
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
  // What cannot be looked at now is not written over.
  auto kind = folder.kindOf(name);
  if (!kind.isHere() && !kind.isAbsent()) {
    ANSFileUtils::logFileFailure("Unable to write the crash metadata", path, kind.error());
    return false;
  }
  // An empty kind needs no moving and goes straight to the write, as an absent name does.
  // Otherwise the string is both the test and the wording of the log lines.
  if (kind.isHere() && !kind->empty()) {
    if (*kind == "a folder") {
      ANSLogger::systemLog("[Durudir] Leaving " + path +
                           " as it is: it is a folder, not a file of the app's own");
      return false;
    }
    // This has to come before the write. When the move fails, the early return keeps the write
    // from replacing an entry that is not ours.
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
