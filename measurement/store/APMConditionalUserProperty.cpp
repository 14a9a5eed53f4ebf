/*
 * Copies a record field by field through its setters. The setters copy the three events, so the
 * new record can be changed without touching this one, while the value pointer is shared between
 * both.
 */
#include "measurement/store/APMConditionalUserProperty.h"

std::shared_ptr<APMConditionalUserProperty> APMConditionalUserProperty::copy() const {
  auto out = std::make_shared<APMConditionalUserProperty>();
  out->setName(name_);
  out->setOrigin(origin_);
  out->setValue(value_);
  out->setTriggerEventName(triggerEventName_);
  out->setTriggerTimeout(triggerTimeout_);
  out->setTimeToLive(timeToLive_);
  out->setTriggeredEvent(triggeredEvent_);
  out->setTimedOutEvent(timedOutEvent_);
  out->setExpiredEvent(expiredEvent_);
  out->setCreationTimestamp(creationTimestamp_);
  out->setActive(active_);
  out->setTriggeredTimestamp(triggeredTimestamp_);
  return out;
}
