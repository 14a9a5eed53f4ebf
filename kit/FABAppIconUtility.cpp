/*
 * Finds the application's icon by trying the Info.plist icon fields in a fixed order, then a list
 * of conventional file names. Each source yields names, which are expanded with scale and device
 * variants, measured from their PNG headers and reduced to the largest that fits the area limit.
 * The first source with a usable image wins, and its bytes are loaded with a SHA-1 hash. The
 * outcome, found or not, is remembered in the object.
 */
#include "kit/FABAppIconUtility.h"

#include <algorithm>

#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/FileManager.h"

namespace {

// A dot before the last slash belongs to a folder and does not count: "a.b/Icon" has no extension,
// "a.b/Icon.png" has "png".
std::string pathExtension(const std::string& name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot + 1);
}

bool equalsPNG(const std::string& ext) {
  std::string lowered = ext;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
  return lowered == "png";
}

void malformed(const std::string& key) {
  FABLog("Info.plist field " + key + " appears malformed");
}

// Items that are not strings are left out; nullopt is kept for a value that is no array. An empty
// list thus leads to no icon without a malformed message.
std::optional<std::vector<std::string>> stringArray(const os::Value& value) {
  const auto* array = value.getArray();
  if (!array) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *array) {
    if (const auto* s = item.getString()) names.push_back(*s);
  }
  return names;
}

}  // namespace

std::shared_ptr<FABIcon> FABIcon::initWithData(os::Data data, FABSize size, bool prerendered) {
  // Hashed before the call below, because data is moved from there.
  std::string hash = FABSHA1HexFromData(data);
  return std::make_shared<FABIcon>(std::move(data), std::move(hash), size, prerendered);
}

std::shared_ptr<FABIcon> FABIcon::initWithPNGImageAtPath(const std::string& path, FABSize size,
                                                         bool prerendered) {
  auto bytes = os::FileManager::readFile(path);
  // The measurement serves here just to check that the file is a PNG; the icon takes the size the
  // caller passed.
  if (!bytes || !FABAppIconUtility::sizeForImage(path)) return nullptr;
  std::string hash = FABSHA1HexFromData(*bytes);
  return std::make_shared<FABIcon>(std::move(*bytes), std::move(hash), size, prerendered);
}

// looked_ records the search apart from its result, so a null result is kept too and the files are
// not searched again.
std::shared_ptr<FABIcon> FABAppIconUtility::applicationIcon() {
  if (!looked_) {
    applicationIcon_ = fetchApplicationIcon();
    looked_ = true;
  }
  return applicationIcon_;
}

std::shared_ptr<FABIcon> FABAppIconUtility::fetchApplicationIcon() const {
  if (auto icon = iconFromIOS7StyleCFBundleIconsInFieldWithKey("CFBundleIcons~ipad")) return icon;
  if (auto icon = iconFromIOS7StyleCFBundleIconsInFieldWithKey("CFBundleIcons")) return icon;
  if (auto icon = iconFromCFBundleIconFiles()) return icon;
  if (auto icon = iconFromCFBundleIconFile()) return icon;
  if (auto icon = iconByFallingBackOnDefaultIconNamingConvention()) return icon;
  FABLog("Unable to locate application icon");
  return nullptr;
}

os::Dictionary FABAppIconUtility::appInfoDictionary() const {
  return os::Bundle::mainBundle()->infoDictionary();
}

std::string FABAppIconUtility::iconRootPath() const {
  return os::Bundle::mainBundle()->bundlePath();
}

// Reads the size from the PNG header without decoding the image. The signature takes bytes 0-7,
// the first chunk's type bytes 12-15, the width 16-19 and the height 20-23, hence the minimum of
// 24 bytes.
std::optional<FABSize> FABAppIconUtility::sizeForImage(const std::string& path) {
  auto bytes = os::FileManager::readFile(path);
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!bytes || bytes->size() < 24 || !std::equal(kSignature, kSignature + 8, bytes->begin()) ||
      std::string(bytes->begin() + 12, bytes->begin() + 16) != "IHDR") {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    // PNG integers are big-endian: 00 00 00 78 gives 120. Widening to uint32_t before the shift
    // keeps a high first byte from overflowing int.
    return (uint32_t{(*bytes)[at]} << 24) | (uint32_t{(*bytes)[at + 1]} << 16) |
           (uint32_t{(*bytes)[at + 2]} << 8) | uint32_t{(*bytes)[at + 3]};
  };
  return FABSize{static_cast<double>(be32(16)), static_cast<double>(be32(20))};
}

bool FABAppIconUtility::isIconImageFileNameExtensionPresentInName(const std::string& name) {
  return equalsPNG(pathExtension(name));
}

std::set<std::string> FABAppIconUtility::iconNameSetWithAlternateNamesAddedToIconNameSet(
    const std::set<std::string>& names) {
  // Additions go to a copy, so variants are not expanded in turn: "Icon" gives "Icon", "Icon@2x",
  // "Icon~ipad" and "Icon@2x~ipad", while "Icon.png" stays alone.
  std::set<std::string> out = names;
  for (const auto& name : names) {
    if (isIconImageFileNameExtensionPresentInName(name)) continue;
    for (const char* modifier : {"@2x", "~ipad", "@2x~ipad"}) out.insert(name + modifier);
  }
  return out;
}

std::shared_ptr<FABIcon> FABAppIconUtility::largestIconInIconNames(
    const std::vector<std::string>& names, bool prerendered) const {
  auto all = iconNameSetWithAlternateNamesAddedToIconNameSet(
      std::set<std::string>(names.begin(), names.end()));
  std::optional<std::string> best;
  FABSize bestSize;
  for (const auto& name : all) {
    std::string path = os::FileManager::join(iconRootPath(), name);
    if (!isIconImageFileNameExtensionPresentInName(name)) path += ".png";
    auto size = sizeForImage(path);
    if (!size) continue;
    const double area = size->width * size->height;
    // The comparison is strict, so of two equal areas the name that sorts first stays. An image of
    // 114 by 114 (12996) beats one of 57 by 57 (3249), provided it is within the limit; unreadable
    // candidates were skipped above.
    if (area > bestSize.width * bestSize.height && area <= FABIcon::kMaxSurfaceArea) {
      best = path;
      bestSize = *size;
    }
  }
  if (!best) return nullptr;
  return FABIcon::initWithPNGImageAtPath(*best, bestSize, prerendered);
}

// A missing field returns nullptr silently and one of the wrong type is logged first; either way
// fetchApplicationIcon() moves on to its next source.
std::shared_ptr<FABIcon> FABAppIconUtility::iconFromIOS7StyleCFBundleIconsInFieldWithKey(
    const std::string& key) const {
  auto info = appInfoDictionary();
  auto it = info.find(key);
  if (it == info.end()) return nullptr;
  if (!it->second.isDictionary()) {
    malformed(key);
    return nullptr;
  }
  const auto* primary = it->second.find("CFBundlePrimaryIcon");
  if (!primary) return nullptr;
  if (!primary->isDictionary()) {
    malformed("CFBundlePrimaryIcon");
    return nullptr;
  }
  const auto* files = primary->find("CFBundleIconFiles");
  if (!files) return nullptr;
  auto names = stringArray(*files);
  if (!names) {
    malformed("CFBundleIconFiles");
    return nullptr;
  }
  // The flag sits beside the file list in the primary icon's dictionary; the other sources pass
  // false.
  bool prerendered = (*primary)["UIPrerenderedIcon"].asBool(false);
  return largestIconInIconNames(*names, prerendered);
}

std::shared_ptr<FABIcon> FABAppIconUtility::iconFromCFBundleIconFiles() const {
  auto info = appInfoDictionary();
  auto it = info.find("CFBundleIconFiles");
  if (it == info.end()) return nullptr;
  auto names = stringArray(it->second);
  if (!names) {
    malformed("CFBundleIconFiles");
    return nullptr;
  }
  return largestIconInIconNames(*names, false);
}

std::shared_ptr<FABIcon> FABAppIconUtility::iconFromCFBundleIconFile() const {
  auto info = appInfoDictionary();
  auto it = info.find("CFBundleIconFile");
  if (it == info.end()) return nullptr;
  const auto* name = it->second.getString();
  if (!name) {
    malformed("CFBundleIconFile");
    return nullptr;
  }
  return largestIconInIconNames({*name}, false);
}

std::shared_ptr<FABIcon> FABAppIconUtility::iconByFallingBackOnDefaultIconNamingConvention() const {
  // These names carry their extension, so no variants are added to them, which is why the "@2x"
  // files are listed too.
  return largestIconInIconNames(
      {"Icon.png", "Icon@2x.png", "Icon-72.png", "Icon-72@2x.png", "Icon-Small.png",
       "Icon-Small@2x.png", "Icon-Small-50.png", "Icon-Small-50@2x.png"},
      false);
}
