// os::Bundle: a bundle folder (Info.plist plus resources).
//
//  - mainBundle() is the bundle at the path set by setMainBundlePath() (the
//    app sets "<repo>/resources"; tests set their own). Setting the path again
//    replaces the main bundle (objects handed out earlier keep the old one).
//  - infoDictionary() is Info.plist parsed (XML or binary), empty when the file
//    is missing or holds no property list. A file that cannot be read for
//    now (an I/O error, no memory or descriptors) is not a missing one: it
//    is read again a few times as the bundle is made, and if it still
//    cannot be read, that is said in one line naming it and the error, the
//    dictionary is empty for the run and infoReadFailure() says why, so
//    that what needs it can tell. Tests may replace it or set single keys;
//    the change is in memory only (a replaced dictionary is read). Every string in it (keys too) is valid UTF-8:
//    bytes of another encoding are read as Strings::textFromBytes() does
//    ("1.0\xe9" gives "1.0é"), and so is a localized string.
//  - pathForResource() answers an absolute path, or "" when absent.
//  - All members are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

namespace os {

class Bundle {
 public:
  explicit Bundle(std::string path);

  static std::shared_ptr<Bundle> mainBundle();
  static void setMainBundlePath(const std::string& path);
  // A bundle for another folder; nullptr when the folder does not exist.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  Dictionary infoDictionary() const;
  // The Info.plist entry, or Null.
  Value objectForInfoDictionaryKey(std::string_view key) const;
  // "CFBundleIdentifier", or "" when absent.
  std::string bundleIdentifier() const;
  // nullopt when Info.plist was read, or is not there; otherwise its path
  // and why it could not be read.
  std::optional<std::string> infoReadFailure() const;

  // The bytes of a bundle's file (Info.plist, or a resource at the path
  // pathForResource() gave) to its end, or nullopt with the errno in
  // `failure`. An open or a read that fails for now (an I/O error, no memory
  // or descriptors) is made again, where it failed, a few times.
  static std::optional<Data> readFile(const std::string& path, int* failure);

  // "<bundle>[/<directory>]/<name>[.<type>]" when that file exists, else "".
  // `type` may be empty (then `name` may carry its own extension) or start
  // with '.'.
  std::string pathForResource(std::string_view name, std::string_view type,
                              std::string_view directory = {}) const;

  // The text for `key` in the strings table `<table>.strings` (a property
  // list dictionary at the bundle's top level); `value` when the table or
  // the key is missing or not a string.
  std::string localizedStringForKey(std::string_view key, std::string_view value,
                                    std::string_view table) const;
  // Test hooks: replace the whole dictionary, or set/remove one key (Null
  // removes).
  void setInfoDictionary(Dictionary info);
  void setInfoDictionaryValue(const std::string& key, Value value);

 private:
  std::string path_;
  mutable std::mutex mu_;
  Dictionary info_;
  std::optional<std::string> infoReadFailure_;
};

}  // namespace os
