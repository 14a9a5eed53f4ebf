#include "DurudirKit/ANSRotateCrashMetadataOperation.h"

#include <cerrno>

#include "DurudirKit/ANSFileUtils.h"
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
  // Looked at, read, removed and written in its folder held open: the
  // folder swapped for a link meanwhile changes nothing of what is done.
  std::string name;
  os::ErrorPtr error;
  std::optional<os::HeldFolder> opened;
  const os::HeldFolder* folder = folder_;
  if (folder) {
    name = ANSFileUtils::lastPathComponent(crashMetadataURL_);
  } else if (auto held = ANSFileUtils::folderOf(crashMetadataURL_, &name); held.isHere()) {
    opened = std::move(held).value();
    folder = &*opened;
  } else if (!held.isAbsent()) {
    error = held.error();
  }
  // A file that cannot be looked at or read for now is not an absent or
  // empty one: it stays as it is for a later start, and this run's
  // metadata is not written over it.
  os::ErrorPtr unread;
  if (folder) {
    // What a run killed while writing left beside the file goes first.
    removeLeftTemporaries(*folder, name);
    auto kind = folder->kindOf(name);
    if (!kind.isHere() && !kind.isAbsent()) unread = kind.error();
    if (kind.isHere() && kind->empty()) {
      auto stored = ANSCrashMetadata::readSerializedDictionary(*folder, name, &unread);
      // Bytes that hold no JSON object count as an empty record: the crash
      // of that run must still be filed, with what is known.
      if (stored && stored->isDictionary()) previous = *stored->getDictionary();
      // Removed only while it is still ours.
      if (!unread) {
        if (auto now = folder->kindOf(name); now.isHere() && now->empty())
          folder->removeEntry(name);
      }
    }
  } else if (error) {
    unread = error;
  }
  // Anything else there is named and moved aside when the new one is
  // written: nothing of it is read.
  crashMetadata_ = std::make_shared<ANSCrashMetadata>(std::move(previous));
  if (unread) {
    ANSFileUtils::logFileFailure(
        "Keeping for a later start, and not writing this run's over it, the crash metadata",
        crashMetadataURL_, unread);
    return;
  }
  if (folder) {
    ANSCrashMetadata::writeSerializedDictionary(currentMetadataDictionary_, *folder, name);
  } else {
    ANSCrashMetadata::writeSerializedDictionary(currentMetadataDictionary_, crashMetadataURL_);
  }
}

void ANSRotateCrashMetadataOperation::removeLeftTemporaries(const os::HeldFolder& folder,
                                                            const std::string& name) const {
  // The names an atomic write gives its new file: ".<name>.tmp.XXXXXX".
  const std::string prefix = "." + name + ".tmp.";
  // A listing that failed removes nothing: what is there stays.
  auto entries = folder.list();
  if (!entries.isHere()) {
    if (entries.hasFailed()) {
      ANSFileUtils::logFileFailure("Leaving for now what a stopped write left beside",
                                   folder.pathOf(name), entries.error());
    }
    return;
  }
  for (const auto& entry : *entries) {
    if (entry.isOwnFile() && entry.name.size() == prefix.size() + 6 &&
        entry.name.compare(0, prefix.size(), prefix) == 0) {
      folder.removeEntry(entry.name);
    }
  }
}
