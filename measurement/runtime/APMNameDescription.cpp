/*
 * Labels internal names for debug logs by scanning the table's values, since the map is keyed by
 * public name; the cheap name checks come before the monitor and class look-ups.
 */
#include "measurement/runtime/APMNameDescription.h"

#include "measurement/runtime/APMMonitor.h"
#include "os/runtime/Runtime.h"

std::string APMNameDescriptionFromTable(std::string_view name,
                                        const APMPublicToInternalNameTable& table) {
  if (name.empty() || table.empty() || name.front() != '_' ||
      !APMMonitor::shared()->isDebugModeEnabled() || !os::runtime::lookUpClass("RIRUzuvededu")) {
    return std::string(name);
  }
  for (const auto& [publicName, internalName] : table) {
    if (internalName == name) return publicName + " (" + std::string(name) + ")";
  }
  return std::string(name);
}
