// First open, app and OS update events, the personalized-ads property and the
// session events of the engine. Call points: they report nothing yet; the
// sessions work fills them in.
#include "measurement/engine/APMMeasurementEngine.h"

void APMMeasurementEngine::reportFirstOpenOnWorkerQueue() {}

void APMMeasurementEngine::reportAppUpdateOnWorkerQueue() {}

void APMMeasurementEngine::reportOSUpdateOnWorkerQueue() {}

void APMMeasurementEngine::setPersonalizedAdsUserPropertyOnWorkerQueue() {}

void APMMeasurementEngine::backfillSessionNumber() {}

void APMMeasurementEngine::reportSessionStartOnWorkerQueueWithTimestamp(double) {}

void APMMeasurementEngine::setSessionTimeoutInterval(double) {}
