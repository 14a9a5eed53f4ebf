// Fuzzes the measurement configuration the measurement server sends: the
// protobuf message read, its settings parsed into the engine's settings and
// event configurations, and its audiences' event and property filters
// evaluated against an event and a user property.
//
// Checks: nothing in a configuration crashes the engine; a message that
// decodes encodes again to bytes that decode and encode to the same bytes.
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "measurement/store/APMAudienceFilterMatching.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMUserAttribute.h"
#include "measurement/store/APMValue.h"

MORVI_FUZZ_TARGET(measurement_config) {
  morvi_fuzz::workFolder();
  auto config = APMPBMeasurementConfig::initWithBuffer(os::Data(data, data + size));
  if (!config || !config->protoBuffer()) return 0;
  const os::Data encoded = *config->protoBuffer();
  auto again = APMPBMeasurementConfig::initWithBuffer(encoded);
  if (!again || !again->protoBuffer() || *again->protoBuffer() != encoded) std::abort();

  // The app the seeds' configurations are for (viz_app_id).
  APMMeasurementRemoteConfig remote("1:1234567890:ios:f00d", {}, false);
  remote.parseRemoteConfigFromMeasurementConfig(*config);
  for (const char* name : {"purchase", "_vs", "level_up", "spam"}) {
    (void)remote.eventConfigWithName(name);
    (void)remote.isEventBlacklisted(name);
    (void)remote.isEventCustomConversion(name);
    (void)remote.samplingRateForEvent(name);
  }
  (void)remote.experimentIDs();
  (void)remote.version();

  const APMParameters parameters{
      {"value", APMValue::initWithDouble(9.99)},
      {"level", APMValue::initWithInt64(7)},
      {"currency", APMValue::initWithString(APMObject(std::string("EUR")))}};
  auto property = APMUserAttribute::initWithOrigin(
      "app", "tier", APMValue::initWithString(APMObject(std::string("gold"))), 1700000000);
  for (const auto& audience :
       APMPBRepeatedMessages<APMPBAudience>(config.get(), APMPBMeasurementConfig::kAudiences)) {
    for (const auto& filter :
         APMPBRepeatedMessages<APMPBEventFilter>(audience.get(), APMPBAudience::kEventFilters)) {
      for (const char* name : {"purchase", "level_up"})
        (void)APMEvaluateEventFilter(filter.get(), name, parameters, nullptr);
    }
    for (const auto& filter : APMPBRepeatedMessages<APMPBPropertyFilter>(
             audience.get(), APMPBAudience::kPropertyFilters)) {
      (void)APMEvaluatePropertyFilter(filter.get(), property.get());
    }
  }
  return 0;
}
