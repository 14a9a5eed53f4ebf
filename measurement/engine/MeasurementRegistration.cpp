/*
 * Prepares the process for measurement in a fixed order: endpoint overrides first, then the load
 * hooks, then the facade class, and last the run of the hooks. The one-time part sits behind a
 * once flag, while the class check and the hook run happen on each call.
 */
#include "measurement/engine/MeasurementRegistration.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMMeasurementHooks.h"
#include "measurement/engine/RIRUzuvededu.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "os/runtime/Runtime.h"

namespace measurement {
namespace {

// An unset variable and one set to nothing both come back as an empty string, which the caller
// takes as no override.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void applyEndpointSettings() {
  const std::string uploadURL = environmentValue("MORVI_MEASUREMENT_UPLOAD_URL");
  if (!uploadURL.empty()) {
    if (uploadURL.rfind("https://", 0) == 0) {
      APMMeasurementEngine::setUploadURL(uploadURL);
    } else {
      std::fprintf(stderr,
                   "measurement: MORVI_MEASUREMENT_UPLOAD_URL is not an https URL; the built-in "
                   "upload endpoint stays\n");
    }
  }
  const std::string configHost = environmentValue("MORVI_MEASUREMENT_CONFIG_HOST");
  if (!configHost.empty()) APMMeasurementRemoteConfig::setConfigurationHost(configHost);
}

}  // namespace

void registerRuntimeClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    applyEndpointSettings();
    // The facade's load time is its load timestamp.
    os::runtime::addLoadHook("APMAnalytics", [] { APMAnalytics::loadTimestamp(); });
    // Screen tracking, the launch observer, the connector and purchases.
    APMRegisterMeasurementHooks();
  });
  // The lookup keeps a repeated call from registering the class a second time.
  if (!os::runtime::lookUpClass("RIRUzuvededu"))
    os::runtime::registerClass(RIRUzuvededu::classInfo());
  os::runtime::runLoadHooks();
}

}  // namespace measurement
