/*
 * Answers questions about the app bundle, the kernel and byte strings through free functions that
 * build on each other. Optional bundle strings come through one Info.plist helper. Version text
 * goes from the system names through FABSysctlString and the parser to the display form, and the
 * digest functions all end in one hex encoder.
 */
#include "kit/FABFunctions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os/foundation/Bundle.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/ProcessInfo.h"
#include "os/security/Digest.h"

namespace {

// A value of another type than string is treated like an absent key, so callers see nullopt for
// both.
std::optional<std::string> infoString(std::string_view key) {
  auto value = os::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  if (const auto* s = value.getString()) return *s;
  return std::nullopt;
}

}  // namespace

std::string FABEscapedBundleIdentifier() {
  std::string identifier = os::Bundle::mainBundle()->bundleIdentifier();
  // The identifier becomes a single path component: "a/b" turns into "a_b", while every other
  // character stays as it is.
  for (char& c : identifier) {
    if (c == '/') c = '_';
  }
  return identifier;
}

std::optional<std::string> FABBundleBuildVersion() {
  return infoString("CFBundleVersion");
}

std::optional<std::string> FABBundleDisplayVersion() {
  return infoString("CFBundleShortVersionString");
}

std::optional<std::string> FABBundleDisplayName() {
  // The names are tried in order and the first string found wins, even an empty one, because the
  // test is on the optional and not on its text. The build version is the last resort, so the
  // answer is nullopt when all three are missing.
  if (auto name = infoString("CFBundleDisplayName")) return name;
  if (auto name = infoString("CFBundleName")) return name;
  return FABBundleBuildVersion();
}

bool FABSignedForDistribution() {
  return os::Bundle::mainBundle()
      ->objectForInfoDictionaryKey("DozedudezarSignedForDistribution")
      .asBool(false);
}

bool FABAppStoreReceiptPresent() {
  if (FABOperatingSystemVersionNow().major < 7) return false;
  return os::FileManager::exists(os::Bundle::mainBundle()->bundlePath() + "/StoreKit/receipt");
}

int64_t FABAppInstallSource() {
  // The order matters: a receipt decides the answer even when the distribution flag is set too.
  if (FABAppStoreReceiptPresent()) return 4;
  if (FABSignedForDistribution()) return 3;
  return 1;
}

std::string FABNewUUIDString() {
  return os::ProcessInfo::globallyUniqueString();
}

void FABHexEncodeBytes(const void* bytes, size_t length, char* output) {
  if (output == nullptr) return;
  static const char kDigits[] = "0123456789abcdef";
  // The fill covers 2 * length + 1 bytes, so the caller's buffer must hold that many even for
  // length 0, where one NUL is written.
  std::memset(output, 0, 2 * length + 1);
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xA7 gives 'a' at 2 * i and '7' right after it.
    output[2 * i] = kDigits[in[i] >> 4];
    output[2 * i + 1] = kDigits[in[i] & 0x0f];
  }
}

std::string FABHexStringFromData(const os::Data& data) {
  // The extra byte is room for the encoder's closing NUL and is dropped again below: 2 bytes of
  // data need 5 characters here and leave a text of 4.
  std::string out(2 * data.size() + 1, '\0');
  FABHexEncodeBytes(data.data(), data.size(), out.data());
  out.pop_back();
  return out;
}

std::string FABHexStringFromUUIDBytes(const uint8_t uuid[16]) {
  return FABHexStringFromData(os::Data(uuid, uuid + 16));
}

std::string FABSHA1HexFromBytes(const void* bytes, size_t length) {
  return FABHexStringFromData(os::security::sha1(bytes, length));
}

std::string FABSHA1HexFromData(const os::Data& data) {
  return FABSHA1HexFromBytes(data.data(), data.size());
}

std::string FABSHA256HexFromBytes(const void* bytes, size_t length) {
  return FABHexStringFromData(os::security::sha256(bytes, length));
}

std::string FABSHA256HexFromData(const os::Data& data) {
  return FABSHA256HexFromBytes(data.data(), data.size());
}

void FABEnumerateDataByteRanges(const os::Data& data,
                                const std::function<void(const uint8_t* bytes, size_t offset,
                                                         size_t length, bool* stop)>& block) {
  bool stop = false;
  // Empty data still gets its one call, with length 0. Nothing follows that call, so the stop flag
  // is not read back.
  block(data.data(), 0, data.size(), &stop);
}

FABOperatingSystemVersion FABOperatingSystemVersionFromString(std::string_view text) {
  FABOperatingSystemVersion version;
  int64_t* parts[] = {&version.major, &version.minor, &version.patch};
  size_t start = 0;
  // A text ending in a dot is still in range: "9." leaves start at 2, equal to the size, and
  // substr() gives an empty piece that counts as 0.
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t value = 0;
    for (char c : piece) {
      // A piece ends at its first character that is not a digit, so "6.8.0-45" parses as 6, 8, 0,
      // and a piece that starts with a letter is 0.
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
    }
    *parts[i] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

FABOperatingSystemVersion FABOperatingSystemVersionNow() {
  return FABOperatingSystemVersionFromString(FABSysctlString("kern.osrelease").value_or(""));
}

std::string FABOSDisplayVersion() {
  auto v = FABOperatingSystemVersionNow();
  // Three numbers of 20 characters, two dots and the NUL take 63 bytes, so the text fits.
  char text[64];
  std::snprintf(text, sizeof text, "%ld.%ld.%ld", static_cast<long>(v.major),
                static_cast<long>(v.minor), static_cast<long>(v.patch));
  return text;
}

std::optional<std::string> FABOSBuildVersion() {
  return FABSysctlString("kern.osversion");
}

std::optional<std::string> FABDeviceModel() {
  return FABSysctlString("hw.machine");
}

std::optional<std::string> FABSysctlString(std::string_view name) {
  const auto facts = os::ProcessInfo::systemNames();
  if (!facts) return std::nullopt;
  // The pointer refers into the local facts, so the text has to be copied out before returning, as
  // substr() does.
  const std::string* value = name == "hw.machine"       ? &facts->machine
                             : name == "kern.osversion" ? &facts->version
                             : name == "kern.osrelease" ? &facts->release
                                                        : nullptr;
  if (value == nullptr) return std::nullopt;
  // The platform reads into a 128-byte buffer: at most 127 bytes, cut
  // before a character.
  size_t size = std::min<size_t>(value->size(), 127);
  // The loop steps back while the first byte cut off is a UTF-8 continuation byte. With a
  // three-byte character at bytes 126 to 128, size goes from 127 to 126 and the whole character is
  // left out. A shorter value skips the loop, as size then equals its full length.
  while (size < value->size() && (static_cast<unsigned char>((*value)[size]) & 0xC0) == 0x80) {
    --size;
  }
  return value->substr(0, size);
}
