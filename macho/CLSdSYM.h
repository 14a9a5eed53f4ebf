// CLSdSYM: a debug-symbol bundle ("<name>.dSYM") and the binary inside it.
//
//  - dSYMWithURL()/initWithURL() answer nullptr unless the path is a folder
//    holding a "Contents/Resources/DWARF" folder; the first entry of that
//    folder (in directory order) is the binary. The bundle is answered even
//    when that binary cannot be mapped (binary() is then nullptr).
//  - The Info.plist is the bundle's "Contents/Info.plist" (or a flat
//    "Info.plist"). bundleIdentifier() drops the developer tools' prefix
//    (everything up to and including ".dsym.") when present.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "macho/CLSMachOBinary.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Value.h"

class CLSdSYM {
 public:
  static std::shared_ptr<CLSdSYM> dSYMWithURL(const std::string& url) { return initWithURL(url); }
  // `url` is a "file://" URL or an absolute path.
  static std::shared_ptr<CLSdSYM> initWithURL(const std::string& url);

  std::string bundleIdentifier() const;
  std::string executableURL() const { return binary_ ? binary_->URL() : std::string(); }
  std::string executablePath() const { return binary_ ? binary_->path() : std::string(); }
  // "CFBundleVersion" and "CFBundleShortVersionString"; "" when absent.
  std::string bundleVersion() const;
  std::string shortBundleVersion() const;
  void enumerateUUIDs(const std::function<void(const std::string& uuid,
                                               const std::string& architecture)>& block) const;
  const std::shared_ptr<CLSMachOBinary>& binary() const { return binary_; }
  const std::shared_ptr<os::Bundle>& bundle() const { return bundle_; }

 private:
  std::string infoString(const char* key) const;

  std::shared_ptr<CLSMachOBinary> binary_;
  std::shared_ptr<os::Bundle> bundle_;
  os::Dictionary info_;
};
