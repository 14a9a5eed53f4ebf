#include "DurudirKit/ANSCrashMetadata.h"

#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

std::optional<os::Value> ANSCrashMetadata::readSerializedDictionaryFromURL(
    const std::string& path) {
  auto bytes = os::FileManager::readFile(path);
  if (!bytes) return std::nullopt;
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
  return os::FileManager::writeAtomically(path, std::string_view(text));
}
