// The kit framework's small shared functions: facts about the app bundle,
// the device and the operating system, UUID strings, hex text and digests.
// The event analytics kit and the crash reporter use them too.
//
// What a caller may rely on:
//  - Bundle facts read the main bundle's Info.plist on every call; an absent
//    key answers nullopt (a string fact) or false.
//  - System-control names are stood in for by the kernel's uname(2) facts:
//    "hw.machine" is the machine ("x86_64"), "kern.osversion" the kernel's
//    build text, "kern.osrelease" its release; other names answer nullopt.
//  - Digests and hex are lower-case; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

std::string FABEscapedBundleIdentifier();
std::optional<std::string> FABBundleBuildVersion();
std::optional<std::string> FABBundleDisplayVersion();
std::optional<std::string> FABBundleDisplayName();
bool FABSignedForDistribution();
bool FABAppStoreReceiptPresent();
// 4 App Store, 3 signed for distribution, 1 otherwise.
int64_t FABAppInstallSource();

std::string FABNewUUIDString();
// Writes 2 lower-case hex digits per byte into `output` (2n+1 bytes, zero
// filled first, so the text ends with NUL); nothing when output is null.
void FABHexEncodeBytes(const void* bytes, size_t length, char* output);
std::string FABHexStringFromData(const os::Data& data);
std::string FABHexStringFromUUIDBytes(const uint8_t uuid[16]);
std::string FABSHA1HexFromBytes(const void* bytes, size_t length);
std::string FABSHA1HexFromData(const os::Data& data);
std::string FABSHA256HexFromBytes(const void* bytes, size_t length);
std::string FABSHA256HexFromData(const os::Data& data);
// One call per contiguous byte range (our data objects hold one): bytes,
// offset, length, stop flag.
void FABEnumerateDataByteRanges(const os::Data& data,
                                const std::function<void(const uint8_t* bytes, size_t offset,
                                                         size_t length, bool* stop)>& block);

struct FABOperatingSystemVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};
FABOperatingSystemVersion FABOperatingSystemVersionNow();
// Parses "9.3" style text: the first three pieces as integers, missing ones 0.
FABOperatingSystemVersion FABOperatingSystemVersionFromString(std::string_view text);
std::string FABOSDisplayVersion();
std::optional<std::string> FABOSBuildVersion();
std::optional<std::string> FABDeviceModel();
std::optional<std::string> FABSysctlString(std::string_view name);
