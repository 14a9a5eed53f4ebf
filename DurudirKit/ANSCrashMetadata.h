// ANSCrashMetadata: the metadata dictionary the previous run stored in the
// "crash_metadata" file (one compact JSON object), answered unchanged as
// the metadata line of that run's crash event.
//
// What a caller may rely on:
//  - readSerializedDictionaryFromURL() answers the parsed JSON value, or
//    nullopt when the file cannot be read or parsed.
//  - writeSerializedDictionary() writes beside the file and renames it into
//    place, so a reader sees the old content or the new one, never a part.
//  - Both reach the file from its folder held open (a link at the folder's
//    name not followed); the forms taking a HeldFolder act in that folder.
#pragma once

#include <optional>
#include <string>

#include "DurudirKit/ANSMetadataProviding.h"
#include "os/foundation/OwnFile.h"

class ANSCrashMetadata : public ANSMetadataProviding {
 public:
  explicit ANSCrashMetadata(std::optional<os::Dictionary> dictionary)
      : rawMetadataDictionary_(std::move(dictionary)) {}
  static std::optional<os::Value> readSerializedDictionaryFromURL(const std::string& path);
  static bool writeSerializedDictionary(const os::Dictionary& dictionary, const std::string& path);
  // With `readError`, a file there that could not be read (not absent, not
  // one whose bytes are no JSON) sets it, and no line is said here.
  static std::optional<os::Value> readSerializedDictionary(const os::HeldFolder& folder,
                                                           const std::string& name,
                                                           os::ErrorPtr* readError = nullptr);
  static bool writeSerializedDictionary(const os::Dictionary& dictionary,
                                        const os::HeldFolder& folder, const std::string& name);
  std::optional<os::Dictionary> dictionaryRepresentationWithStartTime(uint64_t) const override {
    return rawMetadataDictionary_;
  }
  const std::optional<os::Dictionary>& rawMetadataDictionary() const {
    return rawMetadataDictionary_;
  }

 private:
  std::optional<os::Dictionary> rawMetadataDictionary_;
};
