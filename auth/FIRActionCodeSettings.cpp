/*
 * Sets the bundle identifier a new object starts with and stores the three Android values in one
 * call.
 */
#include "auth/FIRActionCodeSettings.h"

#include "os/foundation/Bundle.h"

FIRActionCodeSettings::FIRActionCodeSettings() {
  std::string id = os::Bundle::mainBundle()->bundleIdentifier();
  // Left unset when the bundle has no identifier, so readers can tell none from an empty one.
  if (!id.empty()) iOSBundleID_ = id;
}

void FIRActionCodeSettings::setAndroidPackageName(std::optional<std::string> packageName,
                                                  bool installIfNotAvailable,
                                                  std::optional<std::string> minimumVersion) {
  androidPackageName_ = std::move(packageName);
  androidInstallIfNotAvailable_ = installIfNotAvailable;
  androidMinimumVersion_ = std::move(minimumVersion);
}
