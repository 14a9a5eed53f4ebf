#include "measurement/engine/APMSessionReporter.h"

#include "measurement/store/APMUserAttribute.h"

APMSessionReporter::APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)) {}

void APMSessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_ = enabled;
}

bool APMSessionReporter::isSessionExpired() const {
  return false;
}

void APMSessionReporter::extendSession() {}

void APMSessionReporter::updatePropertiesForNewSessionStart() {}

std::shared_ptr<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(double) const {
  return nullptr;
}

std::shared_ptr<APMUserAttribute> APMSessionReporter::sessionNumberProperty() const {
  return nullptr;
}

void APMSessionReporter::setTimeoutSessionInterval(double) {}

void APMSessionReporter::setMinimumSessionInterval(double) {}
