// ANSRotateCrashMetadataOperation: swaps the stored metadata of the previous
// run for this run's, so a crash of the previous run is filed with the facts
// of that run.
//
// What a caller may rely on:
//  - After main(), crashMetadata() holds what the previous run stored; an
//    absent or unreadable file (or one that holds no JSON object) gives an
//    empty dictionary, so that run's crash event is still written.
//  - The file then holds this run's metadata, taken when the operation was
//    made, written atomically. A file that cannot be looked at or read for
//    now (an I/O error, no memory) is left as it is, said in one line, and
//    this run's metadata is not written over it.
#pragma once

#include <memory>
#include <string>

#include "DurudirKit/ANSCrashMetadata.h"
#include "DurudirKit/ANSMetadata.h"
#include "os/dispatch/Operation.h"

class ANSRotateCrashMetadataOperation : public os::dispatch::Operation {
 public:
  ANSRotateCrashMetadataOperation(std::string crashMetadataURL,
                                  std::shared_ptr<const ANSMetadataProviding> currentMetadata);
  // The folder that holds the file, held by the caller for as long as the
  // operation runs: reached through it rather than by the file's path.
  void setFolder(const os::HeldFolder* folder) { folder_ = folder; }
  void main() override;
  const std::string& crashMetadataURL() const { return crashMetadataURL_; }
  const std::shared_ptr<ANSCrashMetadata>& crashMetadata() const { return crashMetadata_; }
  const os::Dictionary& currentMetadataDictionary() const { return currentMetadataDictionary_; }

 private:
  // Removes the temporaries of an atomic write a killed run left beside
  // the file (files of our own only).
  void removeLeftTemporaries(const os::HeldFolder& folder, const std::string& name) const;
  std::string crashMetadataURL_;
  const os::HeldFolder* folder_ = nullptr;
  std::shared_ptr<const ANSMetadataProviding> currentMetadata_;
  std::shared_ptr<ANSCrashMetadata> crashMetadata_;
  os::Dictionary currentMetadataDictionary_;
};
