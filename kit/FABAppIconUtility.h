// FABIcon and FABAppIconUtility: the app icon sent with the onboarding
// form: the largest PNG the Info.plist names (or the default names) whose
// pixel area is at most 152 x 152.
//
// What a caller may rely on:
//  - An icon's hash is the SHA-1 of its file as stored; its data is the PNG
//    file's bytes (a file that is not a PNG is no icon).
//  - Sizes are pixel sizes, read from the PNG header.
//  - The search order: "CFBundleIcons~ipad", "CFBundleIcons",
//    "CFBundleIconFiles", "CFBundleIconFile", then the fixed names; a value
//    of the wrong kind logs "[Dezudo] Info.plist field <key> appears
//    malformed" and counts as none.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/foundation/Value.h"

struct FABSize {
  double width = 0;
  double height = 0;
};

class FABIcon {
 public:
  static constexpr double kMaxSurfaceArea = 23104;  // 152 x 152 pixels
  FABIcon(os::Data data, std::string dataHash, FABSize size, bool prerendered)
      : data_(std::move(data)),
        dataHash_(std::move(dataHash)),
        size_(size),
        prerendered_(prerendered) {}
  static std::shared_ptr<FABIcon> initWithData(os::Data data, FABSize size, bool prerendered);
  static std::shared_ptr<FABIcon> initWithPNGImageAtPath(const std::string& path, FABSize size,
                                                         bool prerendered);

  double surfaceArea() const { return size_.width * size_.height; }
  bool isWithinMaxSurfaceArea() const { return surfaceArea() <= kMaxSurfaceArea; }
  bool largerThanSize(FABSize size) const { return surfaceArea() > size.width * size.height; }

  const os::Data& data() const { return data_; }
  const std::string& dataHash() const { return dataHash_; }
  FABSize size() const { return size_; }
  bool prerendered() const { return prerendered_; }

 private:
  os::Data data_;
  std::string dataHash_;
  FABSize size_;
  bool prerendered_;
};

class FABAppIconUtility {
 public:
  std::shared_ptr<FABIcon> applicationIcon();
  std::shared_ptr<FABIcon> fetchApplicationIcon() const;
  os::Dictionary appInfoDictionary() const;
  std::string iconRootPath() const;
  // Pixel size of a PNG file; nullopt when it is none.
  static std::optional<FABSize> sizeForImage(const std::string& path);
  static bool isIconImageFileNameExtensionPresentInName(const std::string& name);
  static std::set<std::string> iconNameSetWithAlternateNamesAddedToIconNameSet(
      const std::set<std::string>& names);
  std::shared_ptr<FABIcon> largestIconInIconNames(const std::vector<std::string>& names,
                                                  bool prerendered) const;
  std::shared_ptr<FABIcon> iconFromIOS7StyleCFBundleIconsInFieldWithKey(
      const std::string& key) const;
  std::shared_ptr<FABIcon> iconFromCFBundleIconFiles() const;
  std::shared_ptr<FABIcon> iconFromCFBundleIconFile() const;
  std::shared_ptr<FABIcon> iconByFallingBackOnDefaultIconNamingConvention() const;

 private:
  std::shared_ptr<FABIcon> applicationIcon_;
  bool looked_ = false;
};
