#include "DurudirKit/ANSRotateCrashMetadataOperation.h"

#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

ANSRotateCrashMetadataOperation::ANSRotateCrashMetadataOperation(
    std::string crashMetadataURL, std::shared_ptr<const ANSMetadataProviding> currentMetadata)
    : crashMetadataURL_(std::move(crashMetadataURL)), currentMetadata_(std::move(currentMetadata)) {
  const double now = os::Date::now().secondsSince1970;
  const uint64_t seconds = now > 0 ? static_cast<uint64_t>(now) : 0;
  if (currentMetadata_) {
    currentMetadataDictionary_ =
        currentMetadata_->dictionaryRepresentationWithStartTime(seconds).value_or(os::Dictionary{});
  }
}

void ANSRotateCrashMetadataOperation::main() {
  os::Dictionary previous;
  // What a run killed while writing left beside the file goes first.
  removeLeftTemporaries();
  auto kind = os::ownFileKind(crashMetadataURL_);
  if (kind && kind->empty()) {
    auto stored = ANSCrashMetadata::readSerializedDictionaryFromURL(crashMetadataURL_);
    // An unreadable file counts as an empty one: the crash of that run must
    // still be filed, with what is known.
    if (stored && stored->isDictionary()) previous = *stored->getDictionary();
    os::FileManager::remove(crashMetadataURL_);
  }
  // Anything else there is named and moved aside when the new one is
  // written: nothing of it is read.
  crashMetadata_ = std::make_shared<ANSCrashMetadata>(std::move(previous));
  ANSCrashMetadata::writeSerializedDictionary(currentMetadataDictionary_, crashMetadataURL_);
}

void ANSRotateCrashMetadataOperation::removeLeftTemporaries() const {
  const size_t slash = crashMetadataURL_.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = crashMetadataURL_.substr(0, slash);
  // The names an atomic write gives its new file: ".<name>.tmp.XXXXXX".
  const std::string prefix = "." + crashMetadataURL_.substr(slash + 1) + ".tmp.";
  auto entries = os::OwnFolder::list(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.isOwnFile() && entry.name.size() == prefix.size() + 6 &&
        entry.name.compare(0, prefix.size(), prefix) == 0) {
      os::FileManager::remove(folder + "/" + entry.name);
    }
  }
}
