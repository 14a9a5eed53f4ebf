#include "measurement/runtime/APMInfoPlistFileUtil.h"

#include "os/foundation/Bundle.h"
#include "os/foundation/PropertyList.h"

std::optional<std::string> APMInfoPlistFileUtil::rarivuServiceInfoPlistPath() {
  // The engine is linked into the program, so the bundle that contains it is
  // the main bundle.
  std::string path = os::Bundle::mainBundle()->pathForResource("RarivuService-Info", "plist");
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<os::Dictionary> APMInfoPlistFileUtil::dictionaryFromRarivuServiceInfoPlist() {
  auto path = rarivuServiceInfoPlistPath();
  if (!path) return std::nullopt;
  os::Value v = os::PropertyList::readFile(*path);
  if (const os::Dictionary* d = v.getDictionary()) return *d;
  return std::nullopt;
}
