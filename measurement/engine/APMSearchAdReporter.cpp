#include "measurement/engine/APMSearchAdReporter.h"

APMSearchAdReporter::APMSearchAdReporter(os::dispatch::QueuePtr workerQueue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : workerQueue_(std::move(workerQueue)), persistedConfig_(std::move(persistedConfig)) {}

void APMSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  enabled_ = enabled;
}

void APMSearchAdReporter::start() {}
