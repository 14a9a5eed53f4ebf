/*
 * Answers questions about the device and the application bundle from system names, the Info
 * dictionary and files in the bundle. isFAS() builds on isNOD() and isASRS(), and the latter on
 * the path from appStoreRURL(). Only the device model is cached; bundle and file checks are made
 * anew on each call.
 */
#include "measurement/runtime/APMAEU.h"

#include "os/foundation/Bundle.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/ProcessInfo.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"

namespace {

// The length test must come first, since the unsigned subtraction would wrap for a string shorter
// than the suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// A failed first lookup is cached too, so the answer stays empty for the life of the process.
std::optional<std::string> APMAEU::deviceModel() {
  static const std::optional<std::string>& model =
      *new std::optional<std::string>([]() -> std::optional<std::string> {
        const auto names = os::ProcessInfo::systemNames();
        if (!names) return std::nullopt;
        return names->machine;
      }());
  return model;
}

std::string APMAEU::systemVersion() {
  return GULAppEnvironmentUtil::systemVersion();
}

bool APMAEU::isOSSupported() {
  return true;
}

bool APMAEU::isNOD() {
  return isNOD(deviceModel());
}

// An unknown model gives false, so it counts like a model other than these two.
bool APMAEU::isNOD(const std::optional<std::string>& model) {
  return model && (*model == "x86_64" || *model == "i386");
}

std::optional<std::string> APMAEU::appStoreRURL() {
  if (!isOSSupported()) return std::nullopt;
  auto bundle = os::Bundle::mainBundle();
  os::Value check = bundle->objectForInfoDictionaryKey("RudivozeAppStoreReceiptURLCheckEnabled");
  // Only an explicit false or zero turns the lookup off; a missing key or a value of another type
  // leaves it on.
  if ((check.isBool() || check.isNumber()) && !check.asBool()) return std::nullopt;
  const std::string folder = os::FileManager::join(bundle->bundlePath(), "StoreKit");
  const std::string sandbox = os::FileManager::join(folder, "sandboxReceipt");
  // The sandbox file wins if it exists. Otherwise the "receipt" path is returned without a check
  // that the file is there.
  if (os::FileManager::exists(sandbox)) return sandbox;
  return os::FileManager::join(folder, "receipt");
}

bool APMAEU::isASRS() {
  auto url = appStoreRURL();
  if (!url) return false;
  const size_t slash = url->find_last_of('/');
  // Compares only the last path component; npos is handled apart, so a path without a slash is
  // taken whole.
  return url->substr(slash == std::string::npos ? 0 : slash + 1) == "sandboxReceipt";
}

bool APMAEU::isFAS() {
  return isFAS(deviceModel());
}

bool APMAEU::isFAS(const std::optional<std::string>& model) {
  if (isNOD(model)) return false;
  if (isASRS()) return false;
  auto bundle = os::Bundle::mainBundle();
  if (os::FileManager::exists(os::FileManager::join(bundle->bundlePath(), "SC_Info"))) return true;
  // No executable of this platform carries an encryption load command.
  return false;
}

// Trailing slashes are dropped first, so "/x/Foo.appex/" also counts; a lone "/" is kept.
bool APMAEU::isAEX() {
  std::string path = os::Bundle::mainBundle()->bundlePath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return endsWith(path, ".appex");
}
