/*
 * Answers questions about the runtime environment: some are fixed, the others are read afresh on
 * each call from an environment variable, the main bundle's path or the system names. Nothing is
 * cached.
 */
#include "os/rarivu/GULAppEnvironmentUtil.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "os/foundation/Bundle.h"
#include "os/foundation/ProcessInfo.h"

bool GULAppEnvironmentUtil::isFromAppStore() {
  return false;
}
bool GULAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  return false;
}
bool GULAppEnvironmentUtil::isSimulator() {
  // MORVI_SIMULATOR=0 makes the program answer as a device build would, so a
  // test can have the push environment read from a provisioning profile.
  const char* setting = getenv("MORVI_SIMULATOR");
  // Only the exact text "0" turns this off; an unset variable, an empty one or "false" still
  // answers true.
  return !(setting && std::string(setting) == "0");
}
bool GULAppEnvironmentUtil::isJailbroken() {
  return false;
}

bool GULAppEnvironmentUtil::isAppExtension() {
  auto bundle = os::Bundle::mainBundle();
  if (!bundle) return false;
  std::string path = bundle->bundlePath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  static constexpr std::string_view kSuffix = ".appex";
  // The strict comparison keeps the subtraction from wrapping below zero and also rejects a path
  // that is nothing but the suffix.
  return path.size() > kSuffix.size() &&
         path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string GULAppEnvironmentUtil::deviceModel() {
  const auto names = os::ProcessInfo::systemNames();
  // Empty when the system names could not be read.
  return names ? names->machine : "";
}

std::string GULAppEnvironmentUtil::systemVersion() {
  const auto names = os::ProcessInfo::systemNames();
  if (!names) return "";
  const std::string& release = names->release;
  std::string version;
  // Digits and single dots between them: "6.1.0-18-amd64" -> "6.1.0".
  for (size_t i = 0; i < release.size(); ++i) {
    char c = release[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      version += c;
    } else if (c == '.' && !version.empty() && version.back() != '.' && i + 1 < release.size() &&
               std::isdigit(static_cast<unsigned char>(release[i + 1]))) {
      version += c;
    } else {
      // The first character that does not fit ends the scan: "6.1-rc2" gives "6.1", "6..1" gives
      // "6", and a release that starts with a letter gives "".
      break;
    }
  }
  return version;
}
