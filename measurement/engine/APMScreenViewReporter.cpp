#include "measurement/engine/APMScreenViewReporter.h"

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  static const auto shared = std::make_shared<APMScreenViewReporter>();
  return shared;
}

APMObjectMap APMScreenViewReporter::screenParameters() const {
  return {};
}

bool APMScreenViewReporter::isAppActive() const {
  return false;
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>&,
                                          const std::optional<std::string>&) {}
