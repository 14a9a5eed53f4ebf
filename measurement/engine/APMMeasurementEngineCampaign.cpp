// The stored campaign link of the engine. A call point: nothing is reported
// yet; the campaign work fills it in.
#include "measurement/engine/APMMeasurementEngine.h"

void APMMeasurementEngine::reportStoredCampaignEventOnWorkerQueue(
    const std::optional<std::string>&) {}
