#include "DurudirKit/ANSRotateCrashMetadataOperation.h"

#include "os/foundation/FileManager.h"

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
  if (os::FileManager::exists(crashMetadataURL_)) {
    auto stored = ANSCrashMetadata::readSerializedDictionaryFromURL(crashMetadataURL_);
    // An unreadable file counts as an empty one: the crash of that run must
    // still be filed, with what is known.
    if (stored && stored->isDictionary()) previous = *stored->getDictionary();
    os::FileManager::remove(crashMetadataURL_);
  }
  crashMetadata_ = std::make_shared<ANSCrashMetadata>(std::move(previous));
  ANSCrashMetadata::writeSerializedDictionary(currentMetadataDictionary_, crashMetadataURL_);
}
