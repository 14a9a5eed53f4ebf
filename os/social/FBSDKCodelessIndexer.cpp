/*
 * Builds the device description from the main bundle's Info.plist and the system's names, and
 * writes it as JSON text. Values are read anew on each call, with nothing cached here.
 */
#include "os/social/FBSDKCodelessIndexer.h"

#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/foundation/ProcessInfo.h"

std::string FBSDKCodelessIndexer::extInfo() {
  auto bundle = os::Bundle::mainBundle();
  auto info = [&](const char* key) {
    return bundle ? bundle->objectForInfoDictionaryKey(key).asString() : std::string();
  };
  const auto names = os::ProcessInfo::systemNames();
  std::string machine = names ? names->machine : "";
  // The fields carry no names, so position alone identifies them: an unknown one must stay as an
  // empty string, or those after it would shift.
  os::Array fields{os::Value("i2"),
                   os::Value(bundle ? bundle->bundleIdentifier() : std::string()),
                   os::Value(info("CFBundleVersion")),
                   os::Value(info("CFBundleShortVersionString")),
                   os::Value(os::ProcessInfo::operatingSystemVersionString()),
                   os::Value(machine)};
  return os::JSON::write(os::Value(std::move(fields)));
}
