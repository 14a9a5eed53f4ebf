/*
 * Builds the app's identity record in one pass: the factory creates the model, reads the Mach-O
 * executable into the UUID map and the two SDK versions, then hashes the UUIDs into the instance
 * identifier. The hash reads only the map, so the executable has to be read first. The string
 * getters format the stored versions, while the icon is looked up separately on demand.
 */
#include "kit/FABApplicationIdentifierModel.h"

#include <cstdio>

#include "kit/FABAppIconUtility.h"
#include "kit/FABFunctions.h"
#include "macho/CLSMachO.h"

std::shared_ptr<FABApplicationIdentifierModel> FABApplicationIdentifierModel::make(
    const std::string& installID) {
  return makeWithExecutable(installID, "");
}

std::shared_ptr<FABApplicationIdentifierModel> FABApplicationIdentifierModel::makeWithExecutable(
    const std::string& installID, const std::string& executablePath) {
  auto model = std::make_shared<FABApplicationIdentifierModel>();
  model->installID_ = installID;
  model->bundleIdentifier_ = FABEscapedBundleIdentifier();
  // An unreadable executable discards the half-filled model here, before an identifier could be
  // derived from an empty map.
  if (!model->computeExecutableInfo(executablePath)) return nullptr;
  model->computeInstanceIdentifier();
  return model;
}

bool FABApplicationIdentifierModel::computeExecutableInfo(const std::string& executablePath) {
  CLSMachOMappedFile file;
  const bool opened = executablePath.empty() ? CLSMachOFileOpenExecutable(&file)
                                             : CLSMachOFileOpen(&file, executablePath.c_str());
  if (!opened) return false;
  CLSMachOFileEnumerateSlices(&file, [this](const CLSMachOSliceRecord& slice) {
    const std::string arch = CLSMachOSliceArchitectureName(&slice);
    uint8_t uuid[16];
    // A slice without a UUID gets no entry, so it adds nothing to the instance identifier either.
    if (CLSMachOSliceUUID(&slice, uuid)) uuids_[arch] = FABHexStringFromUUIDBytes(uuid);
    CLSMachOSliceEnumerateLoadCommands(&slice, [this](uint32_t command, uint32_t size,
                                                      const uint8_t* bytes) {
      if (command != kCLSLoadCommandVersionMinMacOS && command != kCLSLoadCommandVersionMinIOS) {
        return;
      }
      CLSMachOVersion minimum = CLSMachOMinimumOSVersionFromLoadCommand(bytes, size);
      CLSMachOVersion sdk = CLSMachOSDKVersionFromLoadCommand(bytes, size);
      // The versions are kept per model, not per slice: with several version-min commands, the
      // last one enumerated wins.
      minimumSDK_ = {minimum.major, minimum.minor, minimum.patch};
      builtSDK_ = {sdk.major, sdk.minor, sdk.patch};
    });
  });
  CLSMachOFileClose(&file);
  return true;
}

bool FABApplicationIdentifierModel::computeInstanceIdentifier() {
  std::string joined;
  // For slices named "armv7" and "arm64", the arm64 text comes first whatever their order in the
  // file, because '6' sorts before 'v'.
  for (const auto& [arch, uuid] : uuids_) joined += uuid;  // the map is in name order
  instanceIdentifier_ = FABSHA1HexFromBytes(joined.data(), joined.size());
  return true;
}

namespace {
std::string versionText(const std::array<uint32_t, 3>& v) {
  // Three ints of up to 11 characters, two dots and the terminator need 36 bytes, so 48 cannot
  // truncate.
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(v[0]), static_cast<int>(v[1]),
                static_cast<int>(v[2]));
  return text;
}
}  // namespace

std::string FABApplicationIdentifierModel::builtSDKString() const {
  return versionText(builtSDK_);
}

std::string FABApplicationIdentifierModel::minimumSDKString() const {
  return versionText(minimumSDK_);
}

std::shared_ptr<FABIcon> FABApplicationIdentifierModel::icon() const {
  return FABAppIconUtility().applicationIcon();
}
