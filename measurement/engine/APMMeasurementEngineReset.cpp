// Reset and wipe of the engine's data. Call points: nothing is wiped yet;
// the reset work fills them in.
#include "measurement/engine/APMMeasurementEngine.h"

void APMMeasurementEngine::wipeoutAnalyticsDataAndResetComponents() {}

void APMMeasurementEngine::resetAnalyticsData() {}
