/*
 * Builds the event parameters that describe a screen, once as the current and once as the previous
 * one, admitting a class or name only after it passes the validator.
 */
#include "measurement/engine/APMScreen.h"

#include "measurement/engine/APMValueObject.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMValue.h"

namespace {

bool passes(const std::string& value, int64_t* failureCode = nullptr) {
  return APMDataTypeValidator::isValidScreenParameterValue(APMObject(value), failureCode);
}

}  // namespace

APMObjectMap APMScreenParameters(const APMScreen& screen) {
  APMObjectMap parameters{{"_si", APMInt64Object(screen.instanceID())}};
  const auto& monitor = APMMonitor::shared();
  if (screen.className().empty()) {
    monitor->logWithLevel(4, 31014, "Screen class name is empty");
    return parameters;
  }
  int64_t failure = 0;
  if (!passes(screen.className(), &failure)) {
    monitor->logWithLevel(4, 31015, "Screen class name is invalid. Error code", failure);
    return parameters;
  }
  parameters["_sc"] = APMStringObject(screen.className());
  // Reached only after the class has passed, so "_sn" never goes out without "_sc"; a rejected
  // name is dropped without a monitor line.
  if (screen.name() && passes(*screen.name())) parameters["_sn"] = APMStringObject(*screen.name());
  return parameters;
}

// A rejected class empties the whole result here, ID included and unlogged, so merging it into an
// event's parameters adds nothing.
APMObjectMap APMPreviousScreenParameters(const APMScreen& screen) {
  APMObjectMap parameters;
  if (screen.className().empty() || !passes(screen.className())) return parameters;
  parameters["_pc"] = APMStringObject(screen.className());
  parameters["_pi"] = APMInt64Object(screen.instanceID());
  if (screen.name() && passes(*screen.name())) parameters["_pn"] = APMStringObject(*screen.name());
  return parameters;
}
