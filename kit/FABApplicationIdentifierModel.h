// FABApplicationIdentifierModel: the app's identity for the kit services:
// the UUID of every architecture slice of its executable, the SDK versions it
// was built with, and the instance identifier derived from the UUIDs.
//
// What a caller may rely on:
//  - make() answers nullptr when the executable cannot be read.
//  - The instance identifier is the SHA-1 (40 lower-case hex digits) of the
//    slices' UUID texts concatenated in ascending order of their
//    architecture names (of the empty text without slices).
//  - Without a version-min command both SDK versions are 0.0.0.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>

class FABIcon;

class FABApplicationIdentifierModel {
 public:
  // The running program's executable, or the file at `executablePath`.
  static std::shared_ptr<FABApplicationIdentifierModel> make(const std::string& installID);
  static std::shared_ptr<FABApplicationIdentifierModel> makeWithExecutable(
      const std::string& installID, const std::string& executablePath);

  bool computeExecutableInfo(const std::string& executablePath);
  bool computeInstanceIdentifier();
  std::string builtSDKString() const;
  std::string minimumSDKString() const;
  // A fresh icon search on every call.
  std::shared_ptr<FABIcon> icon() const;

  const std::map<std::string, std::string>& architectureUUIDMap() const { return uuids_; }
  const std::string& installID() const { return installID_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::string& instanceIdentifier() const { return instanceIdentifier_; }
  const std::array<uint32_t, 3>& builtSDK() const { return builtSDK_; }
  const std::array<uint32_t, 3>& minimumSDK() const { return minimumSDK_; }

 private:
  std::map<std::string, std::string> uuids_;
  std::string installID_;
  std::string bundleIdentifier_;
  std::string instanceIdentifier_;
  std::array<uint32_t, 3> builtSDK_{0, 0, 0};
  std::array<uint32_t, 3> minimumSDK_{0, 0, 0};
};
