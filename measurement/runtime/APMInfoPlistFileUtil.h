// APMInfoPlistFileUtil: the service-options property list
// ("RarivuService-Info.plist") of the app's main bundle.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Value.h"

class APMInfoPlistFileUtil {
 public:
  // The file's path, or nothing when the bundle has none.
  static std::optional<std::string> rarivuServiceInfoPlistPath();
  // Its dictionary, or nothing when it is missing or not a dictionary.
  static std::optional<os::Dictionary> dictionaryFromRarivuServiceInfoPlist();
};
