#include "DurudirKit/ANSCrashMetadata.h"

#include <cerrno>

#include "DurudirKit/ANSFileUtils.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

std::optional<os::Value> ANSCrashMetadata::readSerializedDictionaryFromURL(
    const std::string& path) {
  os::ErrorPtr readError;
  auto bytes = os::readOwnFile(path, kMaxEventFileBytes, &readError);
  if (!bytes) {
    if (os::posixCode(readError) != ENOENT)
      ANSFileUtils::logFileFailure("Unable to read the crash metadata", path, readError);
    return std::nullopt;
  }
  os::ErrorPtr error;
  os::Value value = os::JSON::parse(*bytes, {}, &error);
  if (error) return std::nullopt;
  return value;
}

bool ANSCrashMetadata::writeSerializedDictionary(const os::Dictionary& dictionary,
                                                 const std::string& path) {
  os::ErrorPtr error;
  const std::string text = os::JSON::write(os::Value(dictionary), {}, &error);
  if (error) return false;
  // The kit's own name: what stands there that is not ours goes aside.
  if (!ANSFileUtils::moveAsideUnlessOwn(path)) return false;
  if (os::writeOwnFileAtomically(path, text, &error, 0644)) return true;
  ANSFileUtils::logFileFailure("Unable to write the crash metadata", path, error);
  return false;
}
